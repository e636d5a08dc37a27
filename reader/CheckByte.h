// The check byte of a DLE frame: the exclusive-or of its payload bytes. It is summed eight
// bytes at a time and folded to one byte; the last few bytes go in as pieces of four, two and
// one, so that no byte is taken alone in a loop. The order of the bytes in a word does not
// matter to an exclusive-or of all of them.
//
// Header-only: it runs over every frame sent and received.
#ifndef ZT_CHECK_BYTE_H
#define ZT_CHECK_BYTE_H

#include <cstdint>
#include <cstring>

namespace ztreader {

inline uint8_t XorOfBytes(const unsigned char *bytes, unsigned length) {
    uint64_t sum = 0;
    for (; length >= 8; bytes += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        sum ^= word;
    }
    if (length >= 4) {
        uint32_t piece;
        std::memcpy(&piece, bytes, 4);
        sum ^= piece;
        bytes += 4;
        length -= 4;
    }
    if (length >= 2) {
        uint16_t piece;
        std::memcpy(&piece, bytes, 2);
        sum ^= piece;
        bytes += 2;
        length -= 2;
    }
    if (length >= 1) {
        sum ^= bytes[0];
    }
    sum ^= sum >> 32;
    sum ^= sum >> 16;
    sum ^= sum >> 8;
    return static_cast<uint8_t>(sum);
}

}  // namespace ztreader

#endif
