// The operating system's cryptographically strong random source.
#ifndef ZT_PLATFORM_SECURE_RANDOM_H
#define ZT_PLATFORM_SECURE_RANDOM_H

#include <cstddef>

namespace platform {

// Fills out with length random bytes; false when the source failed (out may then hold
// anything, and must not be used). There is no weaker fallback.
bool SecureRandom(unsigned char *out, size_t length);

// Tests replace the source to draw known challenges or to make it fail; null restores it.
using RandomSource = bool (*)(unsigned char *out, size_t length);
void SetRandomSourceForTesting(RandomSource source);

// Clears memory that held a secret, in a way the compiler may not remove.
void SecureZero(void *memory, size_t length);

}  // namespace platform

#endif
