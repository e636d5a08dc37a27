// The card's side of its native DES processing. The card only ever enciphers: what it sends
// it enciphers, and what the host sent (which the host made by deciphering) it recovers by
// enciphering again. Keys are 16 bytes; equal halves make two-key triple DES collapse into
// single DES, so one routine serves both key kinds.
#ifndef ZT_SIM_CARD_CRYPTO_H
#define ZT_SIM_CARD_CRYPTO_H

#include <cstdint>

namespace ztsim {

constexpr unsigned kBlockLength = 8;

// CRC_A of ISO 14443-3 (reflected polynomial 0x8408, initial value 0x6363, no final XOR).
uint16_t CrcA(const unsigned char *data, unsigned length);

// One block enciphered with TDEA keying option 2 (NIST SP 800-67): E(K1), D(K2), E(K1).
void CardEncipherBlock(const unsigned char *key16, const unsigned char *in8, unsigned char *out8);

// Undoes the host's send chain C1 = D(P1), Cn = D(Pn XOR Cn-1): P1 = E(C1), Pn = E(Cn) XOR
// Cn-1. `in` and `out` hold `blocks` blocks and may be the same buffer.
void RecoverHostChain(const unsigned char *key16, const unsigned char *in, unsigned char *out,
                      unsigned blocks);

// What the card sends under a key: CBC encipherment from a zero start value, which the host
// undoes with a CBC decipherment. `in` and `out` may be the same buffer.
void CardEncipherChain(const unsigned char *key16, const unsigned char *in, unsigned char *out,
                       unsigned blocks);

// The card's MAC of the legacy command set: the first four bytes of the last block of a CBC
// encipherment from a zero start value over the data padded with zeros to whole blocks (one
// zero block for no data).
void CardMac(const unsigned char *key16, const unsigned char *data, unsigned length,
             unsigned char *mac4);

// B[1], ..., B[7], B[0]: the rotation both sides apply to the other's challenge.
void RotateLeftOneByte(const unsigned char *in8, unsigned char *out8);

}  // namespace ztsim

#endif
