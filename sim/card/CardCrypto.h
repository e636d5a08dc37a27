// The card's side of its native DES processing. The card only ever enciphers: what it sends
// it enciphers, and what the host sent (which the host made by deciphering) it recovers by
// enciphering again. Keys are 16 bytes; equal halves make two-key triple DES collapse into
// single DES, so one routine serves both key kinds.
#ifndef ZT_SIM_CARD_CRYPTO_H
#define ZT_SIM_CARD_CRYPTO_H

#include <cstdint>

#include "CipherBackend.h"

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

// B[1], ..., B[n-1], B[0]: the rotation both sides apply to the other's challenge (8 bytes in
// the native authentication, 8 or 16 in the EV1 ones).
void RotateLeftOneByte(const unsigned char *in, unsigned char *out, unsigned length = kBlockLength);

}  // namespace ztsim

// --- the EV1 secure messaging ---------------------------------------------------------------
// Written on the bare block ciphers of the crypto library, apart from the host library's own
// CBC and CMAC, so that the two sides check each other.

namespace ztsim {

using Ev1Cipher = ztcrypto::Cipher;

// Key bytes of each kind, and its block.
unsigned Ev1KeyLength(Ev1Cipher cipher);
unsigned Ev1BlockLength(Ev1Cipher cipher);

// CBC from `iv` over whole blocks, in place; `iv` then holds the last ciphertext block.
void Ev1Encipher(Ev1Cipher cipher, const unsigned char *key, unsigned char *iv, unsigned char *data,
                 unsigned length);
void Ev1Decipher(Ev1Cipher cipher, const unsigned char *key, unsigned char *iv, unsigned char *data,
                 unsigned length);

// The CMAC of NIST SP 800-38B, fed in pieces, its chain starting from `iv` (the last MAC).
class Ev1Mac {
  public:
    void Begin(Ev1Cipher cipher, const unsigned char *key, const unsigned char *iv);
    void Update(const unsigned char *data, unsigned length);
    // The whole MAC, one block.
    void Finish(unsigned char *mac);
    bool Active() const { return m_active; }
    void Reset() { m_active = false; }

  private:
    Ev1Cipher m_cipher = Ev1Cipher::Aes128;
    unsigned char m_key[ztcrypto::kMaxKeySize] = {};
    unsigned char m_chain[ztcrypto::kMaxBlockSize] = {};
    unsigned char m_pending[ztcrypto::kMaxBlockSize] = {};
    unsigned m_pendingLength = 0;
    bool m_active = false;
};

// IEEE 802.3's CRC32 without its final inversion, as the card seals EV1 parameters with it.
uint32_t Crc32(const unsigned char *data, unsigned length);
// The same over data in pieces: each piece's result starts the next, the first kCrc32Start.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
uint32_t Crc32Continue(const unsigned char *data, unsigned length, uint32_t crc);

}  // namespace ztsim

#endif
