// The EV2 authentications with an AES key: AuthenticateEV2First (0x71) opens an EV2 session,
// AuthenticateEV2NonFirst (0x77) changes its key and keeps its transaction identifier and
// command counter. Both run the same two steps (Ev2Crypto.h): the card's E(RndB), the host's
// E(RndA || RndB'), the card's proof. The first authentication sends LenCap 0, no PCDcap2,
// as the application notes' examples do (AN12196 rev 2.0 section 6.6), and checks that the
// card echoes the six zero bytes of PCDcap2 beside its PDcap2.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Ev2Crypto.h"
#include "Outcome.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

namespace ev2 = ztcard::ev2;

constexpr unsigned char kAuthenticateEv2First = 0x71;
constexpr unsigned char kAuthenticateEv2NonFirst = 0x77;
// Command, key number, LenCap (0: no PCDcap2); command and key number.
constexpr unsigned char kFirstCardBytes = 3;
constexpr unsigned char kNonFirstCardBytes = 2;
constexpr unsigned char kNoCapabilities = 0;

// Everything that held a challenge or a session key, cleared on every way out.
struct Ev2Secrets {
    unsigned char rndA[ev2::kRandomSize] = {};
    unsigned char rndB[ev2::kRandomSize] = {};
    unsigned char answer[ev2::kChallengeAnswerSize] = {};
    unsigned char encKey[ev2::kKeySize] = {};
    unsigned char macKey[ev2::kKeySize] = {};
    ev2::FirstProof proof = {};

    Ev2Secrets() = default;
    Ev2Secrets(const Ev2Secrets &) = delete;
    Ev2Secrets &operator=(const Ev2Secrets &) = delete;
    ~Ev2Secrets() { platform::SecureZero(this, sizeof *this); }
};

int Ev2Authenticate(CTCLprotocol &protocol, bool first, unsigned char keyNo,
                    const unsigned char *key) {
    // The first authentication ends whatever session there is as it goes out; the non-first
    // one stays outside the session's secure messaging, which it rekeys.
    const ztcard::Chain chain = first ? ztcard::Chain::Full : ztcard::Chain::Unsecured;
    unsigned char *parameters =
        ztcard::BeginCardCommand(first ? kAuthenticateEv2First : kAuthenticateEv2NonFirst,
                                 first ? kFirstCardBytes : kNonFirstCardBytes);
    parameters[0] = keyNo;
    if (first) {
        parameters[1] = kNoCapabilities;
    }
    constexpr auto kChallengeAnswer =
        static_cast<unsigned char>(ztcard::kStatusOnly + ev2::kRandomSize);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait, chain);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, kChallengeAnswer,
                          ztcard::kCardMoreFrames)) {
        return 0;
    }
    Ev2Secrets secrets;
    // Drawn only now, so that a card that never answers costs no randomness.
    if (!platform::SecureRandom(secrets.rndA, sizeof secrets.rndA)) {
        return ztcard::Fail(ZT_E_RANDOM);
    }
    if (!ev2::AnswerChallenge(key, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt,
                              secrets.rndA, secrets.rndB, secrets.answer)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *reply = ztcard::BeginCardCommand(
        ztcard::kContinuation,
        static_cast<unsigned char>(ztcard::kCommandOnly + sizeof secrets.answer));
    std::memcpy(reply, secrets.answer, sizeof secrets.answer);
    const auto proofAnswer = static_cast<unsigned char>(
        ztcard::kStatusOnly + (first ? ev2::kFirstProofSize : ev2::kNonFirstProofSize));
    ztcard::Object().LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait, chain);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, proofAnswer, ztcard::kCardOk)) {
        return 0;
    }
    const unsigned char *proof = ztcard::Object().ResponseBuffer + ztcard::kCardDataAt;
    static constexpr unsigned char kZeroCapabilities[ev2::kCapabilitySize] = {};
    const bool proven =
        first ? ev2::CheckFirstProof(key, proof, secrets.rndA, kZeroCapabilities, &secrets.proof)
              : ev2::CheckNonFirstProof(key, proof, secrets.rndA);
    if (!proven) {
        return ztcard::Fail(ZT_E_AUTH_PROOF);
    }
    if (!ev2::DeriveSessionKeys(key, secrets.rndA, secrets.rndB, secrets.encKey, secrets.macKey)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (first) {
        ztcard::Object().CardSession.BeginEv2(secrets.encKey, secrets.macKey, secrets.proof.ti,
                                              secrets.proof.pdCap2);
    } else {
        ztcard::Object().CardSession.RekeyEv2(secrets.encKey, secrets.macKey);
    }
    return 1;
}

// A non-first authentication that fails has ended the card's session: the host's ends too.
int EndingOnFailure(int result) {
    if (result == 0) {
        ztcard::Object().CardSession.End();
    }
    return result;
}

}  // namespace

int CZTDESFireProtocol::AuthenticateEV2First(unsigned char keyNo, const unsigned char *key) {
    const ztcard::ApiCall call(*this, "AuthenticateEV2First");
    if (!ztcard::Given(key)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return EndingOnFailure(Ev2Authenticate(ztcard::Link(), true, keyNo, key));
}

int CZTDESFireProtocol::AuthenticateEV2NonFirst(unsigned char keyNo, const unsigned char *key) {
    const ztcard::ApiCall call(*this, "AuthenticateEV2NonFirst");
    if (!ztcard::Given(key)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!ztcard::Object().CardSession.Rekeyable()) {
        return ztcard::Fail(ZT_E_NO_SESSION);
    }
    return EndingOnFailure(Ev2Authenticate(ztcard::Link(), false, keyNo, key));
}

int CZTDESFireProtocol::GetEV2Capabilities(unsigned char *pdCap2) const {
    const ztcard::ReadingCall reading(*this);
    const unsigned char *agreed = ztcard::Object().CardSession.Ev2PdCap2();
    if (pdCap2 == nullptr || agreed == nullptr) {
        return 0;
    }
    std::memcpy(pdCap2, agreed, ev2::kCapabilitySize);
    return 1;
}
