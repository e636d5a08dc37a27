// Authentication to the card with its native DES challenge exchange, which leaves the session
// key and the cipher words behind for the enciphered commands.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "CombinedDesOperation.h"
#include "SameBytes.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

using ztcard::kCipherBlockSize;

constexpr unsigned char kAuthenticate = 0x0A;
constexpr unsigned char kAuthenticateCardBytes = 2;        // command, key number
constexpr unsigned char kChallengeAnswerCardBytes = 0x11;  // continuation, two cryptograms
constexpr unsigned char kAnswerWithBlock = 9;              // card status and one 8-byte block

constexpr uint32_t kSingleDesSend = 0x30000051;
constexpr uint32_t kSingleDesReceive = 0x10000051;
constexpr uint32_t kTripleDesSend = 0x30412211;
constexpr uint32_t kTripleDesReceive = 0x10412211;

void RotateLeftOneByte(const unsigned char *in, unsigned char *out) {
    std::memcpy(out, in + 1, kCipherBlockSize - 1);
    out[kCipherBlockSize - 1] = in[0];
}

// Everything that held a challenge or a plaintext, cleared on every way out of the call.
struct AuthenticationSecrets {
    unsigned char cardChallenge[kCipherBlockSize] = {};
    unsigned char rotatedCardChallenge[kCipherBlockSize] = {};
    unsigned char hostChallenge[kCipherBlockSize] = {};
    unsigned char rotatedHostChallenge[kCipherBlockSize] = {};
    unsigned char cardProof[kCipherBlockSize] = {};
    unsigned char chaining[kCipherBlockSize] = {};
    unsigned char sessionKey[ztcard::kSessionKeySize] = {};

    AuthenticationSecrets() = default;
    AuthenticationSecrets(const AuthenticationSecrets &) = delete;
    AuthenticationSecrets &operator=(const AuthenticationSecrets &) = delete;
    ~AuthenticationSecrets() { platform::SecureZero(this, sizeof *this); }
};

}  // namespace

int CZTDESFireProtocol::Authenticate(unsigned char keyNo, const unsigned char *key) {
    const ztcard::ApiCall call(*this, "Authenticate");
    if (!ztcard::Given(key)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // The words follow the key given; they become the session's only once the card has proved
    // that it holds the key, so that a refused or failed attempt leaves none behind.
    const bool singleDes = std::memcmp(key, key + kCipherBlockSize, kCipherBlockSize) == 0;
    const uint32_t sendWord = singleDes ? kSingleDesSend : kTripleDesSend;
    const uint32_t receiveWord = singleDes ? kSingleDesReceive : kTripleDesReceive;

    unsigned char *parameters = ztcard::BeginCardCommand(kAuthenticate, kAuthenticateCardBytes);
    parameters[0] = keyNo;
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, kAnswerWithBlock,
                          ztcard::kCardMoreFrames)) {
        return 0;
    }

    AuthenticationSecrets secrets;
    if (CombinedDesOperation(secrets.cardChallenge,
                             ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, nullptr, key, 0,
                             receiveWord) != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    RotateLeftOneByte(secrets.cardChallenge, secrets.rotatedCardChallenge);

    // Drawn only now, so that a card that never answers costs no randomness.
    if (!platform::SecureRandom(secrets.hostChallenge, kCipherBlockSize)) {
        return ztcard::Fail(ZT_E_RANDOM);
    }

    // A cryptogram that the engine could not form is not sent at all.
    parameters = ztcard::BeginCardCommand(ztcard::kContinuation, kChallengeAnswerCardBytes);
    if (CombinedDesOperation(parameters, secrets.hostChallenge, secrets.chaining, key, 0,
                             sendWord) != 0 ||
        CombinedDesOperation(parameters + kCipherBlockSize, secrets.rotatedCardChallenge,
                             secrets.chaining, key, 0, sendWord & ~ztcard::kChainStartBit) != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, kAnswerWithBlock, ztcard::kCardOk)) {
        return 0;
    }

    if (CombinedDesOperation(secrets.cardProof,
                             ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, nullptr, key, 0,
                             receiveWord) != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    RotateLeftOneByte(secrets.hostChallenge, secrets.rotatedHostChallenge);
    if (!ztcard::SameBytes(secrets.cardProof, secrets.rotatedHostChallenge, kCipherBlockSize)) {
        return ztcard::Fail(ZT_E_AUTH_PROOF);
    }

    constexpr unsigned kHalf = kCipherBlockSize / 2;
    unsigned char *sessionKey = secrets.sessionKey;
    std::memcpy(sessionKey, secrets.hostChallenge, kHalf);
    std::memcpy(sessionKey + kHalf, secrets.cardChallenge, kHalf);
    std::memcpy(sessionKey + kCipherBlockSize, secrets.hostChallenge + kHalf, kHalf);
    std::memcpy(sessionKey + kCipherBlockSize + kHalf, secrets.cardChallenge + kHalf, kHalf);
    ztcard::Object().CardSession.BeginLegacy(
        singleDes ? ztcard::SessionKind::LegacyDes : ztcard::SessionKind::LegacyTripleDes,
        sessionKey, sendWord, receiveWord);
    return 1;
}
