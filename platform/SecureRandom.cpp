#include "SecureRandom.h"

#include <atomic>

namespace platform {

bool SystemSecureRandom(unsigned char *out, size_t length);

namespace {
// Null means the system source; a test puts its own here to draw known challenges or to make
// the draw fail, which the system source almost never does. Every encoder's thread draws at
// once: the system sources keep no state of their own here (the kernel's generator serves each
// call), and the choice of source is atomic.
std::atomic<RandomSource> g_source{nullptr};
}  // namespace

bool SecureRandom(unsigned char *out, size_t length) {
    const RandomSource source = g_source.load();
    return source != nullptr ? source(out, length) : SystemSecureRandom(out, length);
}

void SetRandomSourceForTesting(RandomSource source) {
    g_source = source;
}

}  // namespace platform
