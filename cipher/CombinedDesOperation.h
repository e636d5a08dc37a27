// The DES engine: one 8-byte block per call under an operation word.
//
// Operation words: bits 0x0FFFFFFF name the primitive (0x51: single DES under key bytes 0..7;
// 0x412211: two-key triple DES, key bytes 0..7 and 8..15), bit 0x20000000 marks the send
// direction, which chains, and bit 0x10000000 starts a chain. Both primitives are decipher
// operations (DES-D(K1); or DES-D(K1), DES-E(K2), DES-D(K1)); the card applies the inverse.
//   receive (0x10......): output = primitive(input)
//   send    (0x30......): output = primitive(input XOR chain), chain = the chaining buffer's
//                         contents (zero when null)
//   send    (0x20......): output = primitive(input XOR previous output of this chain)
// The engine carries the chain in the caller's chaining buffer when one is passed, and in
// state of its own otherwise. A null input processes output in place.
//
// Returns 0 on success, -1 for an unknown operation word, a null output or key pointer, or a
// failure of the crypto library beneath; the output and the chain are then left as they were.
// Weak DES keys work (the card's factory key is all zeros) and parity bits are ignored.
#ifndef ZT_COMBINED_DES_OPERATION_H
#define ZT_COMBINED_DES_OPERATION_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ZT_DES_BUILDING)
#define ZT_DES_API __declspec(dllexport)
#else
#define ZT_DES_API __declspec(dllimport)
#endif
#else
#define ZT_DES_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZT_DES_API int CombinedDesOperation(unsigned char *output, const unsigned char *input,
                                    unsigned char *chaining, const unsigned char *key,
                                    uint32_t reserved, uint32_t operation);

#ifdef __cplusplus
}
#endif

#endif
