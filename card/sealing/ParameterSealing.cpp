#include "ParameterSealing.h"

#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "FileDataSealing.h"
#include "Outcome.h"
#include "SecureRandom.h"
#include "Session.h"

namespace ztcard {

namespace {

constexpr unsigned char kKeyNumberBits = 0x0F;

}  // namespace

SealedParameters::~SealedParameters() {
    platform::SecureZero(m_message, sizeof m_message);
}

bool SealedParameters::Begin(unsigned char command, const unsigned char *clear,
                             unsigned clearLength) {
    const Session &session = Object().CardSession;
    if (!session.IsLegacy() && !session.IsEv1OrEv2()) {
        return Fail(ZT_E_NO_SESSION) != 0;
    }
    m_message[0] = command;
    if (clearLength > 0) {
        std::memcpy(m_message + 1, clear, clearLength);
    }
    m_header = 1 + clearLength;
    m_length = 0;
    m_newKey = nullptr;
    m_newKeyLength = 0;
    m_endsSession = false;
    return true;
}

void SealedParameters::Add(const unsigned char *bytes, unsigned count) {
    std::memcpy(m_message + m_header + m_length, bytes, count);
    m_length += count;
}

void SealedParameters::AddKey(unsigned char keyNumberByte, const unsigned char *newKey,
                              unsigned length, const unsigned char *oldKey) {
    const bool legacy = Object().CardSession.IsLegacy();
    const bool otherKey = oldKey != nullptr && (!legacy || (keyNumberByte & kKeyNumberBits) != 0);
    unsigned char *key = m_message + m_header + m_length;
    Add(newKey, length);
    if (otherKey) {
        for (unsigned i = 0; i < length; ++i) {
            key[i] ^= oldKey[i];
        }
        m_newKey = newKey;
        m_newKeyLength = length;
    }
    // The card ends an EV1 or EV2 session when the authenticated key changes.
    m_endsSession = !legacy && oldKey == nullptr;
}

int SealedParameters::Send(CTCLprotocol &protocol, bool alsoLongAnswer) {
    constexpr unsigned char kLongAnswer = 3;
    // The forms are those of enciphered file data, with the new key's CRC behind.
    SecureSender sender;
    if (!sender.BeginParameters(m_message, m_header, m_message + m_header, m_length, m_newKey,
                                m_newKeyLength)) {
        return 0;
    }
    const unsigned long cryptogram = sender.Length();
    unsigned char *parameters =
        BeginCardCommand(m_message[0], static_cast<unsigned char>(m_header + cryptogram));
    std::memcpy(parameters, m_message + 1, m_header - 1);
    if (!sender.Take(parameters + m_header - 1, cryptogram)) {
        return 0;
    }
    Object().LastExchangeResult = Exchange(
        protocol, kCommandWait, m_endsSession ? Chain::EndsSession : sender.ExchangeChain());
    const int16_t result = Object().LastExchangeResult;
    return Accepted(result, kStatusOnly, kCardOk) ||
                   (alsoLongAnswer && Accepted(result, kLongAnswer, kCardOk))
               ? 1
               : 0;
}

}  // namespace ztcard
