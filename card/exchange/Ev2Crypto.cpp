#include "Ev2Crypto.h"

#include <cstring>

#include "SecureRandom.h"

namespace ztcard {
namespace ev2 {

namespace {

using ztcrypto::Cipher;

// The labels that open the session vectors and the IVs (AN12196 rev 2.0 sections 4.3 and 4.4).
constexpr unsigned char kSv1Label[] = {0xA5, 0x5A};
constexpr unsigned char kSv2Label[] = {0x5A, 0xA5};
// What follows the label in both session vectors: counter 0001, length 0080 (128 bits).
constexpr unsigned char kSvContext[] = {0x00, 0x01, 0x00, 0x80};
constexpr unsigned kSessionVectorSize = 32;
constexpr unsigned char kPaddingStart = 0x80;

// Everything that held a challenge or a plaintext proof, cleared on every way out.
template <size_t N>
struct Scratch {
    unsigned char bytes[N] = {};
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { platform::SecureZero(bytes, sizeof bytes); }
};

void RotateLeft(const unsigned char *in, unsigned char *out) {
    std::memcpy(out, in + 1, kRandomSize - 1);
    out[kRandomSize - 1] = in[0];
}

bool DecipherFromZero(const unsigned char *key, const unsigned char *in, unsigned char *out,
                      size_t length) {
    unsigned char iv[kBlockSize] = {};
    return ztcrypto::CbcDecrypt(Cipher::Aes128, key, iv, in, out, length);
}

// SV = label || 00 01 00 80 || RndA[15..14] || (RndA[13..8] xor RndB[15..10]) || RndB[9..0] ||
// RndA[7..0], the byte numbers counted from the least significant end, so that RndA[15] is
// the first byte sent.
void SessionVector(const unsigned char *label, const unsigned char *rndA, const unsigned char *rndB,
                   unsigned char *sv) {
    std::memcpy(sv, label, 2);
    std::memcpy(sv + 2, kSvContext, sizeof kSvContext);
    std::memcpy(sv + 6, rndA, 2);
    for (unsigned i = 0; i < 6; ++i) {
        sv[8 + i] = static_cast<unsigned char>(rndA[2 + i] ^ rndB[i]);
    }
    std::memcpy(sv + 14, rndB + 6, 10);
    std::memcpy(sv + 24, rndA + 8, 8);
}

bool CmacOf(const unsigned char *key, const unsigned char *data, size_t length,
            unsigned char *out) {
    ztcrypto::Cmac cmac;
    return cmac.Begin(Cipher::Aes128, key, nullptr) && cmac.Update(data, length) &&
           cmac.Finish(out);
}

}  // namespace

bool AnswerChallenge(const unsigned char *key, const unsigned char *encryptedRndB,
                     const unsigned char *rndA, unsigned char *rndB, unsigned char *answer) {
    if (!DecipherFromZero(key, encryptedRndB, rndB, kRandomSize)) {
        return false;
    }
    Scratch<kChallengeAnswerSize> plain;
    std::memcpy(plain.bytes, rndA, kRandomSize);
    RotateLeft(rndB, plain.bytes + kRandomSize);
    unsigned char iv[kBlockSize] = {};
    return ztcrypto::CbcEncrypt(Cipher::Aes128, key, iv, plain.bytes, answer, sizeof plain.bytes);
}

bool CheckFirstProof(const unsigned char *key, const unsigned char *encrypted,
                     const unsigned char *rndA, const unsigned char *pcdCap2, FirstProof *proof) {
    Scratch<kFirstProofSize> plain;
    Scratch<kRandomSize> rotated;
    if (!DecipherFromZero(key, encrypted, plain.bytes, kFirstProofSize)) {
        return false;
    }
    RotateLeft(rndA, rotated.bytes);
    const unsigned char *at = plain.bytes;
    const unsigned char *theirRndA = at + kTiSize;
    const unsigned char *pdCap2 = theirRndA + kRandomSize;
    const unsigned char *echo = pdCap2 + kCapabilitySize;
    if (std::memcmp(theirRndA, rotated.bytes, kRandomSize) != 0 ||
        std::memcmp(echo, pcdCap2, kCapabilitySize) != 0) {
        return false;
    }
    std::memcpy(proof->ti, at, kTiSize);
    std::memcpy(proof->pdCap2, pdCap2, kCapabilitySize);
    std::memcpy(proof->pcdCap2, echo, kCapabilitySize);
    return true;
}

bool CheckNonFirstProof(const unsigned char *key, const unsigned char *encrypted,
                        const unsigned char *rndA) {
    Scratch<kNonFirstProofSize> plain;
    Scratch<kRandomSize> rotated;
    if (!DecipherFromZero(key, encrypted, plain.bytes, kNonFirstProofSize)) {
        return false;
    }
    RotateLeft(rndA, rotated.bytes);
    return std::memcmp(plain.bytes, rotated.bytes, kRandomSize) == 0;
}

bool DeriveSessionKeys(const unsigned char *key, const unsigned char *rndA,
                       const unsigned char *rndB, unsigned char *encKey, unsigned char *macKey) {
    Scratch<kSessionVectorSize> sv;
    SessionVector(kSv1Label, rndA, rndB, sv.bytes);
    if (!CmacOf(key, sv.bytes, sizeof sv.bytes, encKey)) {
        return false;
    }
    SessionVector(kSv2Label, rndA, rndB, sv.bytes);
    return CmacOf(key, sv.bytes, sizeof sv.bytes, macKey);
}

void TruncateMac(const unsigned char *cmac, unsigned char *mac) {
    for (unsigned i = 0; i < kMacSize; ++i) {
        mac[i] = cmac[2 * i + 1];
    }
}

void Pad(unsigned char *data, size_t length) {
    const size_t padded = PaddedLength(length);
    data[length] = kPaddingStart;
    std::memset(data + length + 1, 0, padded - length - 1);
}

bool Unpadded(const unsigned char *data, size_t length, size_t *plainLength) {
    if (length == 0 || length % kBlockSize != 0) {
        return false;
    }
    // The padding is one to kBlockSize bytes: its 0x80 lies in the last block.
    for (size_t at = length; at-- > length - kBlockSize;) {
        if (data[at] == kPaddingStart) {
            *plainLength = at;
            return true;
        }
        if (data[at] != 0) {
            return false;
        }
    }
    return false;
}

void Ev2Keys::Begin(const unsigned char *encKey, const unsigned char *macKey,
                    const unsigned char *ti, uint16_t counter) {
    End();
    std::memcpy(m_encKey, encKey, kKeySize);
    std::memcpy(m_macKey, macKey, kKeySize);
    std::memcpy(m_ti, ti, kTiSize);
    m_counter = counter;
    m_active = true;
}

void Ev2Keys::Rekey(const unsigned char *encKey, const unsigned char *macKey) {
    std::memcpy(m_encKey, encKey, kKeySize);
    std::memcpy(m_macKey, macKey, kKeySize);
}

void Ev2Keys::End() {
    m_active = false;
    m_counter = 0;
    platform::SecureZero(m_ti, sizeof m_ti);
    platform::SecureZero(m_encKey, sizeof m_encKey);
    platform::SecureZero(m_macKey, sizeof m_macKey);
}

bool Ev2Keys::StartCommandMac(ztcrypto::Cmac &cmac, unsigned char code) const {
    const unsigned char head[] = {code, static_cast<unsigned char>(m_counter),
                                  static_cast<unsigned char>(m_counter >> 8)};
    return m_active && cmac.Begin(Cipher::Aes128, m_macKey, nullptr) &&
           cmac.Update(head, sizeof head) && cmac.Update(m_ti, kTiSize);
}

bool Ev2Keys::StartAnswerMac(ztcrypto::Cmac &cmac, unsigned char status) const {
    const unsigned char head[] = {status, static_cast<unsigned char>(m_counter),
                                  static_cast<unsigned char>(m_counter >> 8)};
    return m_active && cmac.Begin(Cipher::Aes128, m_macKey, nullptr) &&
           cmac.Update(head, sizeof head) && cmac.Update(m_ti, kTiSize);
}

bool Ev2Keys::FinishMac(ztcrypto::Cmac &cmac, unsigned char *mac) {
    unsigned char whole[kBlockSize];
    const bool done = cmac.Finish(whole);
    TruncateMac(whole, mac);
    platform::SecureZero(whole, sizeof whole);
    return done;
}

bool Ev2Keys::Iv(unsigned char label0, unsigned char label1, unsigned char *iv) const {
    unsigned char input[kBlockSize] = {label0, label1};
    std::memcpy(input + 2, m_ti, kTiSize);
    input[6] = static_cast<unsigned char>(m_counter);
    input[7] = static_cast<unsigned char>(m_counter >> 8);
    return m_active && ztcrypto::EncryptBlock(Cipher::Aes128, m_encKey, input, iv);
}

bool Ev2Keys::CommandIv(unsigned char *iv) const {
    return Iv(kSv1Label[0], kSv1Label[1], iv);
}

bool Ev2Keys::AnswerIv(unsigned char *iv) const {
    return Iv(kSv2Label[0], kSv2Label[1], iv);
}

bool Ev2Keys::Encipher(unsigned char *iv, unsigned char *data, size_t length) const {
    return m_active && length % kBlockSize == 0 &&
           ztcrypto::CbcEncrypt(Cipher::Aes128, m_encKey, iv, data, data, length);
}

bool Ev2Keys::Decipher(unsigned char *iv, unsigned char *data, size_t length) const {
    return m_active && length % kBlockSize == 0 &&
           ztcrypto::CbcDecrypt(Cipher::Aes128, m_encKey, iv, data, data, length);
}

bool Ev2Keys::EncipherCommandData(unsigned char *data, size_t length) const {
    unsigned char iv[kBlockSize];
    return CommandIv(iv) && Encipher(iv, data, length);
}

bool Ev2Keys::DecipherAnswerData(unsigned char *data, size_t length) const {
    unsigned char iv[kBlockSize];
    return AnswerIv(iv) && Decipher(iv, data, length);
}

}  // namespace ev2
}  // namespace ztcard
