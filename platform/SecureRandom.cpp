#include "SecureRandom.h"

namespace platform {

bool SystemSecureRandom(unsigned char *out, size_t length);

namespace {
// Null means the system source; a test puts its own here to draw known challenges or to make
// the draw fail, which the system source almost never does.
RandomSource g_source = nullptr;
}  // namespace

bool SecureRandom(unsigned char *out, size_t length) {
    return g_source != nullptr ? g_source(out, length) : SystemSecureRandom(out, length);
}

void SetRandomSourceForTesting(RandomSource source) {
    g_source = source;
}

}  // namespace platform
