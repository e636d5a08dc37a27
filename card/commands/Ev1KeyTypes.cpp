// The EV1 authentications, applications with a key type, and key changes of every type.
//
// Both authentications run the same three-pass exchange as the native one, under CBC with
// one chain across the whole exchange: the card's challenge B is deciphered from a zero IV,
// the host's answer A || B' (B rotated left by one byte) enciphered from there, and the card's
// proof A' deciphered after it. The session key is formed from both challenges as the key type
// prescribes, and the session's IV starts at zero.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "CipherBackend.h"
#include "KeyAndSettingsChanges.h"
#include "Outcome.h"
#include "SameBytes.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

using ztcrypto::Cipher;

constexpr unsigned char kIsoAuthenticate = 0x1A;
constexpr unsigned char kAesAuthenticate = 0xAA;
constexpr unsigned char kCreateApplication = 0xCA;

constexpr unsigned char kAuthenticateCardBytes = 2;  // command, key number
constexpr unsigned kTwoKeyLength = 16;
constexpr unsigned kThreeKeyLength = 24;
constexpr unsigned kLongestChallenge = 16;

constexpr unsigned kAidSize = 3;
constexpr unsigned char kCreateApplicationBytes = 6;
constexpr unsigned char kMaxKeyCount = 14;
constexpr unsigned char kKeyTypeBits = 0xC0;

// The parity bits of a DES key's first 8 bytes carry its version, highest bit first.
constexpr unsigned kVersionBytes = 8;

// Everything that held a challenge, a plaintext or a session key, cleared on every way out.
struct ChallengeSecrets {
    unsigned char iv[kLongestChallenge] = {};
    unsigned char cardChallenge[kLongestChallenge] = {};
    unsigned char hostChallenge[kLongestChallenge] = {};
    unsigned char answer[2 * kLongestChallenge] = {};
    unsigned char proof[kLongestChallenge] = {};
    unsigned char sessionKey[ztcrypto::kMaxKeySize] = {};

    ChallengeSecrets() = default;
    ChallengeSecrets(const ChallengeSecrets &) = delete;
    ChallengeSecrets &operator=(const ChallengeSecrets &) = delete;
    ~ChallengeSecrets() { platform::SecureZero(this, sizeof *this); }
};

void RotateLeftOneByte(const unsigned char *in, unsigned char *out, unsigned length) {
    std::memcpy(out, in + 1, length - 1);
    out[length - 1] = in[0];
}

// Four bytes of each challenge in turn, from the offsets given.
void FormSessionKey(const ChallengeSecrets &secrets, const unsigned *offsets, unsigned pieces,
                    unsigned char *key) {
    constexpr unsigned kPiece = 4;
    for (unsigned i = 0; i < pieces; ++i) {
        std::memcpy(key + 2 * kPiece * i, secrets.hostChallenge + offsets[i], kPiece);
        std::memcpy(key + 2 * kPiece * i + kPiece, secrets.cardChallenge + offsets[i], kPiece);
    }
}

void DeriveSessionKey(ztcard::SessionKind kind, bool singleDes, const ChallengeSecrets &secrets,
                      unsigned char *key) {
    static constexpr unsigned kTwoKey[] = {0, 4};
    static constexpr unsigned kSingleDes[] = {0, 0};
    static constexpr unsigned kThreeKey[] = {0, 6, 12};
    static constexpr unsigned kAes[] = {0, 12};
    switch (kind) {
        case ztcard::SessionKind::Ev1ThreeKey:
            FormSessionKey(secrets, kThreeKey, 3, key);
            break;
        case ztcard::SessionKind::Ev1Aes:
            FormSessionKey(secrets, kAes, 2, key);
            break;
        default:
            // A single-DES key keeps a single-DES session key: its halves are equal too.
            FormSessionKey(secrets, singleDes ? kSingleDes : kTwoKey, 2, key);
            break;
    }
}

int Ev1Authenticate(CTCLprotocol &protocol, unsigned char command, unsigned char keyNo,
                    ztcard::SessionKind kind, const unsigned char *key) {
    const Cipher cipher = kind == ztcard::SessionKind::Ev1Aes        ? Cipher::Aes128
                          : kind == ztcard::SessionKind::Ev1ThreeKey ? Cipher::ThreeKeyTripleDes
                                                                     : Cipher::TwoKeyTripleDes;
    // The card's challenge is one block of its cipher, 16 bytes for three-key DES too.
    const unsigned challenge = kind == ztcard::SessionKind::Ev1TwoKey ? 8u : 16u;
    const auto challengeAnswer = static_cast<unsigned char>(ztcard::kStatusOnly + challenge);

    ztcard::BeginCardCommand(command, kAuthenticateCardBytes)[0] = keyNo;
    ztcard::Object().LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, challengeAnswer,
                          ztcard::kCardMoreFrames)) {
        return 0;
    }
    ChallengeSecrets secrets;
    if (!ztcrypto::CbcDecrypt(cipher, key, secrets.iv,
                              ztcard::Object().ResponseBuffer + ztcard::kCardDataAt,
                              secrets.cardChallenge, challenge)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Drawn only now, so that a card that never answers costs no randomness.
    if (!platform::SecureRandom(secrets.hostChallenge, challenge)) {
        return ztcard::Fail(ZT_E_RANDOM);
    }
    std::memcpy(secrets.answer, secrets.hostChallenge, challenge);
    RotateLeftOneByte(secrets.cardChallenge, secrets.answer + challenge, challenge);
    if (!ztcrypto::CbcEncrypt(cipher, key, secrets.iv, secrets.answer, secrets.answer,
                              2 * challenge)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }

    unsigned char *parameters = ztcard::BeginCardCommand(
        ztcard::kContinuation, static_cast<unsigned char>(ztcard::kCommandOnly + 2 * challenge));
    std::memcpy(parameters, secrets.answer, 2 * challenge);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, challengeAnswer, ztcard::kCardOk)) {
        return 0;
    }
    if (!ztcrypto::CbcDecrypt(cipher, key, secrets.iv,
                              ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, secrets.proof,
                              challenge)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    RotateLeftOneByte(secrets.hostChallenge, secrets.answer, challenge);
    if (!ztcard::SameBytes(secrets.proof, secrets.answer, challenge)) {
        return ztcard::Fail(ZT_E_AUTH_PROOF);
    }
    const bool singleDes = kind == ztcard::SessionKind::Ev1TwoKey &&
                           std::memcmp(key, key + kTwoKeyLength / 2, kTwoKeyLength / 2) == 0;
    DeriveSessionKey(kind, singleDes, secrets, secrets.sessionKey);
    // The legacy session that this one replaces ended when the authentication went out (and
    // its key with it); beginning wipes again whatever session there is.
    ztcard::Object().CardSession.BeginEv1(kind, secrets.sessionKey);
    return 1;
}

// The DES kinds keep the key version in the low bit of each of the key's first 8 bytes; a
// single-DES key (equal halves) gets it in both halves, so that it stays one.
void PutVersionInParity(unsigned char *key, unsigned char version) {
    const bool singleDes = std::memcmp(key, key + kVersionBytes, kVersionBytes) == 0;
    for (unsigned i = 0; i < kVersionBytes; ++i) {
        const auto bit = static_cast<unsigned char>((version >> (kVersionBytes - 1 - i)) & 1u);
        key[i] = static_cast<unsigned char>((key[i] & 0xFE) | bit);
        if (singleDes) {
            key[kVersionBytes + i] = key[i];
        }
    }
}

}  // namespace

int CZTDESFireProtocol::AuthenticateISO(unsigned char keyNo, const unsigned char *key,
                                        unsigned char keyLength) {
    const ztcard::ApiCall call(*this, "AuthenticateISO");
    if (!ztcard::Given(key)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (keyLength != kTwoKeyLength && keyLength != kThreeKeyLength) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return Ev1Authenticate(ztcard::Link(), kIsoAuthenticate, keyNo,
                           keyLength == kThreeKeyLength ? ztcard::SessionKind::Ev1ThreeKey
                                                        : ztcard::SessionKind::Ev1TwoKey,
                           key);
}

int CZTDESFireProtocol::AuthenticateAES(unsigned char keyNo, const unsigned char *key) {
    const ztcard::ApiCall call(*this, "AuthenticateAES");
    if (!ztcard::Given(key)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return Ev1Authenticate(ztcard::Link(), kAesAuthenticate, keyNo, ztcard::SessionKind::Ev1Aes,
                           key);
}

int CZTDESFireProtocol::CreateApplicationEx(unsigned char *aid, unsigned char keySettings,
                                            unsigned char keyCount, unsigned char keyType) {
    const ztcard::ApiCall call(*this, "CreateApplicationEx");
    if (!ztcard::Given(aid)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if ((keyType != ZT_KEY_DES && keyType != ZT_KEY_3K3DES && keyType != ZT_KEY_AES) ||
        keyCount > kMaxKeyCount) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters =
        ztcard::BeginCardCommand(kCreateApplication, kCreateApplicationBytes);
    std::memcpy(parameters, aid, kAidSize);
    parameters[kAidSize] = keySettings;
    parameters[kAidSize + 1] = static_cast<unsigned char>(keyCount | keyType);
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

int CZTDESFireProtocol::ChangeKeyEx(unsigned char keyNo, unsigned char keyType,
                                    const unsigned char *newKey, unsigned char keyVersion,
                                    const unsigned char *oldKey) {
    const ztcard::ApiCall call(*this, "ChangeKeyEx");
    if (!ztcard::Given(newKey)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    const bool desKind = keyType == ZT_KEY_DES || keyType == ZT_KEY_3K3DES;
    if ((!desKind && keyType != ZT_KEY_AES) || (keyNo & kKeyTypeBits) != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char key[kThreeKeyLength];
    const unsigned keyLength = keyType == ZT_KEY_3K3DES ? kThreeKeyLength : kTwoKeyLength;
    std::memcpy(key, newKey, keyLength);
    if (desKind) {
        PutVersionInParity(key, keyVersion);
    }
    // The card master key's number names the type it becomes. Moving it from DES to AES or
    // three-key DES is a legacy session's work too (the first step of moving factory cards
    // on), with the same key number.
    const auto keyNumberByte =
        static_cast<unsigned char>(ztcard::Object().CardLevelSelected ? keyNo | keyType : keyNo);
    const int result = ztcard::ChangeKeyOfType(ztcard::Link(), keyNumberByte, key, keyLength,
                                               keyType == ZT_KEY_AES, keyVersion, oldKey);
    platform::SecureZero(key, sizeof key);
    return result;
}
