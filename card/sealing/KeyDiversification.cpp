// AN10922 key diversification over the cipher engines of des/ (block encryption and CBC).
//
// The note's MAC is the CMAC of NIST SP 800-38B with one difference that decides the result
// for short inputs: the message (constant and input) is always padded to two whole blocks, so
// an input that fits one block is padded across two and finished with the second subkey,
// where a plain CMAC would pad it to one block. Only a message of exactly two blocks is a
// plain CMAC. That is why the MAC is built here from its subkeys rather than by ztcrypto::Cmac.
#include "KeyDiversification.h"

#include <cstring>

#include "CipherBackend.h"
#include "SecureRandom.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

namespace ztcard {

namespace {

using ztcrypto::Cipher;

// The note's constants: the first byte of each MAC's message, one MAC per block of the key.
constexpr unsigned char kAes128Constants[] = {0x01};
constexpr unsigned char kTwoKeyConstants[] = {0x21, 0x22};
constexpr unsigned char kThreeKeyConstants[] = {0x31, 0x32, 0x33};

// CMAC's padding, and the constants of its subkey doubling for 128-bit and 64-bit blocks.
constexpr unsigned char kPaddingStart = 0x80;
constexpr unsigned char kReduction128 = 0x87;
constexpr unsigned char kReduction64 = 0x1B;

constexpr std::size_t kDesVersionBytes = 8;

// Everything secret one MAC holds, in one place so that one wipe clears it.
struct MacWork {
    unsigned char message[2 * ztcrypto::kMaxBlockSize];
    unsigned char subkey[ztcrypto::kMaxBlockSize];
    unsigned char chain[ztcrypto::kMaxBlockSize];
};

// Multiplies by x in GF(2^n), the step from L to K1 and from K1 to K2; no branch on the
// secret's top bit.
void DoubleBlock(unsigned char *block, unsigned size) {
    const unsigned char reduction = size == ztcrypto::kAesBlockSize ? kReduction128 : kReduction64;
    const unsigned char carry = static_cast<unsigned char>(0u - (block[0] >> 7));
    for (unsigned i = 0; i + 1 < size; ++i) {
        block[i] = static_cast<unsigned char>(block[i] << 1 | block[i + 1] >> 7);
    }
    block[size - 1] = static_cast<unsigned char>(block[size - 1] << 1 ^ (carry & reduction));
}

// One block of the diversified key: the MAC of constant || input under key, into out.
bool DiversifiedBlock(Cipher cipher, const unsigned char *key, unsigned char constant,
                      const unsigned char *input, std::size_t length, unsigned char *out,
                      MacWork &work) {
    const unsigned block = ztcrypto::BlockSize(cipher);
    const std::size_t used = 1 + length;
    std::memset(&work, 0, sizeof work);
    work.message[0] = constant;
    std::memcpy(work.message + 1, input, length);
    const bool whole = used == 2 * block;
    if (!whole) {
        work.message[used] = kPaddingStart;
    }
    // L = E(K, 0); K1 = 2L finishes a whole message, K2 = 4L a padded one.
    if (!ztcrypto::EncryptBlock(cipher, key, work.chain, work.subkey)) {
        return false;
    }
    DoubleBlock(work.subkey, block);
    if (!whole) {
        DoubleBlock(work.subkey, block);
    }
    for (unsigned i = 0; i < block; ++i) {
        work.message[block + i] ^= work.subkey[i];
    }
    if (!ztcrypto::CbcEncrypt(cipher, key, work.chain, work.message, work.message, 2 * block)) {
        return false;
    }
    std::memcpy(out, work.chain, block);
    return true;
}

// The key version of a DES kind lives in the low bit of its first 8 bytes. The result takes
// the master key's version there, and for two-key triple DES its inverse in the second 8
// bytes, which so never equal the first (the key cannot turn into single DES). This is what
// the note's worked examples of both DES kinds show; a three-key result keeps its other 16
// bytes as the MACs gave them.
void KeepMasterVersion(unsigned char keyType, const unsigned char *master, unsigned char *key) {
    for (std::size_t i = 0; i < kDesVersionBytes; ++i) {
        const unsigned char bit = master[i] & 1u;
        key[i] = static_cast<unsigned char>((key[i] & 0xFEu) | bit);
        if (keyType == ZT_KEY_DES) {
            key[kDesVersionBytes + i] =
                static_cast<unsigned char>((key[kDesVersionBytes + i] & 0xFEu) | (bit ^ 1u));
        }
    }
}

}  // namespace

std::size_t DiversificationInputLimit(unsigned char keyType) {
    switch (keyType) {
        case ZT_KEY_AES:
            return kAesDiversificationInputLimit;
        case ZT_KEY_DES:
        case ZT_KEY_3K3DES:
            return kDesDiversificationInputLimit;
        default:
            return 0;
    }
}

std::size_t DiversifiedKeyLength(unsigned char keyType) {
    switch (keyType) {
        case ZT_KEY_AES:
        case ZT_KEY_DES:
            return ZTDESFIRE_KEY_SIZE;
        case ZT_KEY_3K3DES:
            return ZTDESFIRE_3K3DES_KEY_SIZE;
        default:
            return 0;
    }
}

}  // namespace ztcard

int ZTDiversifyKey(unsigned char keyType, const unsigned char *masterKey,
                   const unsigned char *input, unsigned long inputLength, unsigned char *key) {
    const std::size_t limit = ztcard::DiversificationInputLimit(keyType);
    if (limit == 0 || masterKey == nullptr || input == nullptr || key == nullptr ||
        inputLength == 0 || inputLength > limit) {
        return ZT_E_ARGUMENT;
    }
    using ztcrypto::Cipher;
    Cipher cipher = Cipher::Aes128;
    const unsigned char *constants = ztcard::kAes128Constants;
    std::size_t blocks = sizeof ztcard::kAes128Constants;
    if (keyType == ZT_KEY_DES) {
        cipher = Cipher::TwoKeyTripleDes;
        constants = ztcard::kTwoKeyConstants;
        blocks = sizeof ztcard::kTwoKeyConstants;
    } else if (keyType == ZT_KEY_3K3DES) {
        cipher = Cipher::ThreeKeyTripleDes;
        constants = ztcard::kThreeKeyConstants;
        blocks = sizeof ztcard::kThreeKeyConstants;
    }
    const unsigned block = ztcrypto::BlockSize(cipher);
    // Built here and copied out only whole, so that the caller's key is written on success
    // alone, and may even be the master key itself.
    unsigned char result[ztcrypto::kMaxKeySize];
    ztcard::MacWork work;
    bool done = true;
    for (std::size_t i = 0; i < blocks && done; ++i) {
        done = ztcard::DiversifiedBlock(cipher, masterKey, constants[i], input, inputLength,
                                        result + i * block, work);
    }
    if (done && keyType != ZT_KEY_AES) {
        ztcard::KeepMasterVersion(keyType, masterKey, result);
    }
    if (done) {
        std::memmove(key, result, blocks * block);
    }
    platform::SecureZero(&work, sizeof work);
    platform::SecureZero(result, sizeof result);
    // The engines fail only when the crypto library is broken; the card commands report
    // that as a refused argument too.
    return done ? ZT_OK : ZT_E_ARGUMENT;
}

int ZTDiversificationInput(unsigned char keyType, const unsigned char *uid, unsigned char uidLength,
                           const unsigned char *aid, const unsigned char *systemId,
                           unsigned char systemIdLength, unsigned char *input,
                           unsigned char *inputLength) {
    const std::size_t limit = ztcard::DiversificationInputLimit(keyType);
    const std::size_t length = std::size_t{uidLength} + ZTDESFIRE_AID_SIZE + systemIdLength;
    const bool uidSize = uidLength == 4 || uidLength == 7 || uidLength == 10;
    if (limit == 0 || !uidSize || uid == nullptr || aid == nullptr ||
        (systemId == nullptr && systemIdLength != 0) || input == nullptr ||
        inputLength == nullptr || length > limit) {
        return ZT_E_ARGUMENT;
    }
    std::memmove(input, uid, uidLength);
    std::memmove(input + uidLength, aid, ZTDESFIRE_AID_SIZE);
    if (systemIdLength != 0) {
        std::memmove(input + uidLength + ZTDESFIRE_AID_SIZE, systemId, systemIdLength);
    }
    *inputLength = static_cast<unsigned char>(length);
    return ZT_OK;
}
