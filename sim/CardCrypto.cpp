#include "CardCrypto.h"

#include <cstring>

#include "DesBackend.h"

namespace ztsim {

namespace {
constexpr uint16_t kCrcAInitial = 0x6363;
constexpr uint16_t kCrcAPolynomial = 0x8408;
}  // namespace

uint16_t CrcA(const unsigned char *data, unsigned length) {
    uint16_t crc = kCrcAInitial;
    for (unsigned i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kCrcAPolynomial)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void CardEncipherBlock(const unsigned char *key16, const unsigned char *in8, unsigned char *out8) {
    const unsigned char *k1 = key16;
    const unsigned char *k2 = key16 + kBlockLength;
    unsigned char first[kBlockLength];
    ztdes::DesEncryptBlock(k1, in8, first);
    if (std::memcmp(k1, k2, kBlockLength) == 0) {
        std::memcpy(out8, first, kBlockLength);
        return;
    }
    unsigned char second[kBlockLength];
    ztdes::DesDecryptBlock(k2, first, second);
    ztdes::DesEncryptBlock(k1, second, out8);
}

void RecoverHostChain(const unsigned char *key16, const unsigned char *in, unsigned char *out,
                      unsigned blocks) {
    unsigned char previous[kBlockLength] = {};
    for (unsigned block = 0; block < blocks; ++block) {
        unsigned char cipher[kBlockLength];
        std::memcpy(cipher, in + block * kBlockLength, kBlockLength);
        unsigned char *plain = out + block * kBlockLength;
        CardEncipherBlock(key16, cipher, plain);
        for (unsigned i = 0; i < kBlockLength; ++i) {
            plain[i] ^= previous[i];
        }
        std::memcpy(previous, cipher, kBlockLength);
    }
}

void CardEncipherChain(const unsigned char *key16, const unsigned char *in, unsigned char *out,
                       unsigned blocks) {
    unsigned char chain[kBlockLength] = {};
    for (unsigned block = 0; block < blocks; ++block) {
        unsigned char mixed[kBlockLength];
        for (unsigned i = 0; i < kBlockLength; ++i) {
            mixed[i] = in[block * kBlockLength + i] ^ chain[i];
        }
        CardEncipherBlock(key16, mixed, chain);
        std::memcpy(out + block * kBlockLength, chain, kBlockLength);
    }
}

void CardMac(const unsigned char *key16, const unsigned char *data, unsigned length,
             unsigned char *mac4) {
    unsigned char chain[kBlockLength] = {};
    unsigned position = 0;
    do {
        unsigned char mixed[kBlockLength];
        for (unsigned i = 0; i < kBlockLength; ++i, ++position) {
            mixed[i] = chain[i] ^ (position < length ? data[position] : 0);
        }
        CardEncipherBlock(key16, mixed, chain);
    } while (position < length);
    std::memcpy(mac4, chain, 4);
}

void RotateLeftOneByte(const unsigned char *in8, unsigned char *out8) {
    const unsigned char first = in8[0];
    std::memmove(out8, in8 + 1, kBlockLength - 1);
    out8[kBlockLength - 1] = first;
}

}  // namespace ztsim
