#include "ParameterSealing.h"

#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "CombinedDesOperation.h"
#include "Crc.h"
#include "Outcome.h"
#include "SecureRandom.h"
#include "Session.h"

namespace ztcard {

namespace {

constexpr unsigned char kKeyNumberBits = 0x0F;

unsigned PadZeros(unsigned length, unsigned block) {
    return (length + block - 1) / block * block;
}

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
    const bool otherKey =
        oldKey != nullptr && (!legacy || (keyNumberByte & kKeyNumberBits) != 0);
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

// The cryptogram in place of the plaintext; its length, or 0 when the crypto library failed.
unsigned SealedParameters::Seal() {
    Session &session = Object().CardSession;
    unsigned char *plaintext = m_message + m_header;
    if (session.IsLegacy()) {
        CalcIso14443ACrc(plaintext, m_length, plaintext + m_length);
        m_length += kCrcSize;
        if (m_newKey != nullptr) {
            CalcIso14443ACrc(m_newKey, m_newKeyLength, plaintext + m_length);
            m_length += kCrcSize;
        }
        const unsigned padded = PadZeros(m_length, kCipherBlockSize);
        unsigned char chaining[kCipherBlockSize] = {};
        uint32_t word = Object().SendCipherWord;
        for (unsigned at = 0; at < padded; at += kCipherBlockSize) {
            if (CombinedDesOperation(plaintext + at, nullptr, chaining, Object().SessionKey, 0,
                                     word) != 0) {
                return 0;
            }
            word = Object().SendCipherWord & ~kChainStartBit;
        }
        return padded;
    }
    if (!session.IsEv2()) {
        Session::PutCrc32(m_message, m_header + m_length, plaintext + m_length);
        m_length += kCrc32Size;
    }
    if (m_newKey != nullptr) {
        Session::PutCrc32(m_newKey, m_newKeyLength, plaintext + m_length);
        m_length += kCrc32Size;
    }
    if (session.IsEv2()) {
        const auto padded = static_cast<unsigned>(ev2::PaddedLength(m_length));
        ev2::Pad(plaintext, m_length);
        return session.Ev2().EncipherCommandData(plaintext, padded) ? padded : 0;
    }
    const unsigned padded = PadZeros(m_length, session.BlockSize());
    return session.Encipher(plaintext, padded) ? padded : 0;
}

int SealedParameters::Send(CTCLprotocol &protocol, bool alsoLongAnswer) {
    constexpr unsigned char kLongAnswer = 3;
    const unsigned cryptogram = Seal();
    // The engine refuses only for a word it does not know, which an open session never has.
    if (cryptogram == 0) {
        return Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters =
        BeginCardCommand(m_message[0], static_cast<unsigned char>(m_header + cryptogram));
    std::memcpy(parameters, m_message + 1, m_header - 1 + cryptogram);
    // EV1: the encipherment advanced the IV; EV2: the exchange puts the MAC behind.
    Chain chain = Chain::Full;
    if (m_endsSession) {
        chain = Chain::EndsSession;
    } else if (Object().CardSession.IsEv1()) {
        chain = Chain::AnswerOnly;
    }
    Object().LastExchangeResult = Exchange(protocol, kCommandWait, chain);
    const int16_t result = Object().LastExchangeResult;
    return Accepted(result, kStatusOnly, kCardOk) ||
                   (alsoLongAnswer && Accepted(result, kLongAnswer, kCardOk))
               ? 1
               : 0;
}

}  // namespace ztcard
