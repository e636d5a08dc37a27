// Byte strings as the tests write them: hex text as captures and vector tables print it, and
// filler data that differ from one test's choice of seed to the next.
#ifndef ZT_TEST_TEST_BYTES_H
#define ZT_TEST_TEST_BYTES_H

#include <cstddef>
#include <string>
#include <vector>

namespace zttest {

using Bytes = std::vector<unsigned char>;

// The bytes of hex text; spaces anywhere are ignored ("AF 04 4B" and "AF044B" are the same).
Bytes Hex(const std::string &text);

// `length` bytes of a linear congruential sequence started at `seed`: data without a shape of
// their own, so that a byte moved, lost or read from the wrong place shows.
Bytes Pattern(std::size_t length, unsigned seed = 1);

// a, then b.
Bytes Cat(Bytes a, const Bytes &b);

}  // namespace zttest

#endif
