// Comparison of secrets a card or a line could probe byte by byte: MACs, CRCs and the proofs
// of an authentication.
#ifndef ZT_CARD_SAME_BYTES_H
#define ZT_CARD_SAME_BYTES_H

#include <cstddef>

namespace ztcard {

// Whether `length` bytes at a and b are equal, in a time that depends on `length` alone: every
// byte is read, and the differences are gathered through a volatile so that the compiler
// cannot stop at the first. memcmp returns at the first difference, which tells whoever times
// the answers how many leading bytes of a forged MAC were right.
inline bool SameBytes(const unsigned char *a, const unsigned char *b, size_t length) {
    volatile unsigned char differences = 0;
    for (size_t i = 0; i < length; ++i) {
        differences = static_cast<unsigned char>(differences | (a[i] ^ b[i]));
    }
    return differences == 0;
}

}  // namespace ztcard

#endif
