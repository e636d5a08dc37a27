// The host's random bytes fixed, so that a replayed conversation of a real card sends the
// challenges its capture shows: one entry for each authentication in turn, the last one
// repeating for any later ones.
#ifndef ZT_TEST_HOST_RANDOM_H
#define ZT_TEST_HOST_RANDOM_H

#include <vector>

namespace zttest {

using Bytes = std::vector<unsigned char>;

// From now on the library draws these; a draw longer than its entry fails, as a failing
// system source would. An empty list makes every draw fail.
void UseHostRandoms(const std::vector<Bytes> &randoms);
void UseHostRandom(const Bytes &random);
// The system's source again.
void UseSystemRandom();

}  // namespace zttest

#endif
