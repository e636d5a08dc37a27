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

void RotateLeftOneByte(const unsigned char *in, unsigned char *out, unsigned length) {
    const unsigned char first = in[0];
    std::memmove(out, in + 1, length - 1);
    out[length - 1] = first;
}

}  // namespace ztsim

namespace ztsim {

namespace {

// The subkey constants of NIST SP 800-38B for 64- and 128-bit blocks.
constexpr unsigned char kRb64 = 0x1B;
constexpr unsigned char kRb128 = 0x87;
constexpr unsigned char kPadStart = 0x80;
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

void Xor(unsigned char *into, const unsigned char *with, unsigned length) {
    for (unsigned i = 0; i < length; ++i) {
        into[i] ^= with[i];
    }
}

// One left shift of the block, and the constant in when a bit fell out.
void Double(const unsigned char *in, unsigned char *out, unsigned length) {
    const bool carry = (in[0] & 0x80) != 0;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char next = i + 1 < length ? in[i + 1] : 0;
        out[i] = static_cast<unsigned char>((in[i] << 1) | (next >> 7));
    }
    if (carry) {
        out[length - 1] ^= length == 16 ? kRb128 : kRb64;
    }
}

}  // namespace

unsigned Ev1KeyLength(Ev1Cipher cipher) {
    return ztcrypto::KeySize(cipher);
}

unsigned Ev1BlockLength(Ev1Cipher cipher) {
    return ztcrypto::BlockSize(cipher);
}

void Ev1Encipher(Ev1Cipher cipher, const unsigned char *key, unsigned char *iv, unsigned char *data,
                 unsigned length) {
    const unsigned block = Ev1BlockLength(cipher);
    for (unsigned at = 0; at + block <= length; at += block) {
        Xor(data + at, iv, block);
        ztcrypto::EncryptBlock(cipher, key, data + at, data + at);
        std::memcpy(iv, data + at, block);
    }
}

void Ev1Decipher(Ev1Cipher cipher, const unsigned char *key, unsigned char *iv, unsigned char *data,
                 unsigned length) {
    const unsigned block = Ev1BlockLength(cipher);
    unsigned char cipherText[ztcrypto::kMaxBlockSize];
    for (unsigned at = 0; at + block <= length; at += block) {
        std::memcpy(cipherText, data + at, block);
        ztcrypto::DecryptBlock(cipher, key, data + at, data + at);
        Xor(data + at, iv, block);
        std::memcpy(iv, cipherText, block);
    }
}

void Ev1Mac::Begin(Ev1Cipher cipher, const unsigned char *key, const unsigned char *iv) {
    m_cipher = cipher;
    std::memcpy(m_key, key, Ev1KeyLength(cipher));
    std::memcpy(m_chain, iv, Ev1BlockLength(cipher));
    m_pendingLength = 0;
    m_active = true;
}

void Ev1Mac::Update(const unsigned char *data, unsigned length) {
    const unsigned block = Ev1BlockLength(m_cipher);
    for (unsigned i = 0; i < length; ++i) {
        // A full block is chained only once more data shows that it is not the last.
        if (m_pendingLength == block) {
            Xor(m_chain, m_pending, block);
            ztcrypto::EncryptBlock(m_cipher, m_key, m_chain, m_chain);
            m_pendingLength = 0;
        }
        m_pending[m_pendingLength++] = data[i];
    }
}

void Ev1Mac::Finish(unsigned char *mac) {
    const unsigned block = Ev1BlockLength(m_cipher);
    unsigned char subkey[ztcrypto::kMaxBlockSize] = {};
    unsigned char zero[ztcrypto::kMaxBlockSize] = {};
    ztcrypto::EncryptBlock(m_cipher, m_key, zero, subkey);
    Double(subkey, subkey, block);
    if (m_pendingLength < block) {
        Double(subkey, subkey, block);
        m_pending[m_pendingLength] = kPadStart;
        std::memset(m_pending + m_pendingLength + 1, 0, block - m_pendingLength - 1);
    }
    Xor(m_pending, subkey, block);
    Xor(m_chain, m_pending, block);
    ztcrypto::EncryptBlock(m_cipher, m_key, m_chain, mac);
    m_active = false;
}

uint32_t Crc32(const unsigned char *data, unsigned length) {
    return Crc32Continue(data, length, kCrc32Start);
}

uint32_t Crc32Continue(const unsigned char *data, unsigned length, uint32_t crc) {
    for (unsigned i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
        }
    }
    return crc;
}

}  // namespace ztsim
