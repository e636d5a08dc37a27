#include "SecureRandom.h"

namespace platform {

bool SystemSecureRandom(unsigned char *out, size_t length);

namespace {
RandomSource g_source = nullptr;
}

bool SecureRandom(unsigned char *out, size_t length) {
    return g_source != nullptr ? g_source(out, length) : SystemSecureRandom(out, length);
}

void SetRandomSourceForTesting(RandomSource source) { g_source = source; }

}  // namespace platform
