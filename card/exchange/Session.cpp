#include "Session.h"

#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "SameBytes.h"
#include "SecureRandom.h"

namespace ztcard {

Session CardSession;

namespace {

// Commands after which the card has no session to MAC with: any authentication starts over,
// and selecting an application ends the authentication before the card answers.
constexpr unsigned char kLegacyAuthenticate = 0x0A;
constexpr unsigned char kIsoAuthenticate = 0x1A;
constexpr unsigned char kAesAuthenticate = 0xAA;
constexpr unsigned char kSelectApplication = 0x5A;

bool EndsSessionByItself(unsigned char command) {
    return command == kLegacyAuthenticate || command == kIsoAuthenticate ||
           command == kAesAuthenticate || command == kSelectApplication;
}

// The CRC32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register 0xFFFFFFFF) without its
// final inversion, as the card computes it.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

ztcrypto::Cipher CipherOf(SessionKind kind) {
    switch (kind) {
        case SessionKind::Ev1ThreeKey:
            return ztcrypto::Cipher::ThreeKeyTripleDes;
        case SessionKind::Ev1Aes:
            return ztcrypto::Cipher::Aes128;
        default:
            return ztcrypto::Cipher::TwoKeyTripleDes;
    }
}

}  // namespace

void Session::BeginEv1(SessionKind kind, const unsigned char *key) {
    End();
    m_kind = kind;
    m_cipher = CipherOf(kind);
    std::memcpy(m_key, key, ztcrypto::KeySize(m_cipher));
}

void Session::BeginLegacy(SessionKind kind, const unsigned char *key, uint32_t sendWord,
                          uint32_t receiveWord) {
    End();
    m_kind = kind;
    std::memcpy(SessionKey, key, kSessionKeySize);
    SendCipherWord = sendWord;
    ReceiveCipherWord = receiveWord;
}

void Session::End() {
    m_kind = SessionKind::None;
    platform::SecureZero(SessionKey, sizeof SessionKey);
    platform::SecureZero(&SendCipherWord, sizeof SendCipherWord);
    platform::SecureZero(&ReceiveCipherWord, sizeof ReceiveCipherWord);
    platform::SecureZero(m_key, sizeof m_key);
    platform::SecureZero(m_iv, sizeof m_iv);
    platform::SecureZero(m_tail, sizeof m_tail);
    m_tailLength = 0;
    m_macInEarlierFrames = 0;
    m_checkAnswer = false;
    m_commandMac.Reset();
    m_answerMac.Reset();
}

bool Session::Encipher(unsigned char *data, size_t length) {
    return IsEv1() && ztcrypto::CbcEncrypt(m_cipher, m_key, m_iv, data, data, length);
}

bool Session::Decipher(unsigned char *data, size_t length) {
    return IsEv1() && ztcrypto::CbcDecrypt(m_cipher, m_key, m_iv, data, data, length);
}

bool Session::Mac(const unsigned char *data, size_t length, unsigned char *mac) {
    ztcrypto::Cmac cmac;
    if (!IsEv1() || !cmac.Begin(m_cipher, m_key, m_iv) || !cmac.Update(data, length) ||
        !cmac.Finish(mac)) {
        return false;
    }
    std::memcpy(m_iv, mac, BlockSize());
    return true;
}

bool Session::StartMac(ztcrypto::Cmac &cmac) const {
    return IsEv1() && cmac.Begin(m_cipher, m_key, m_iv);
}

bool Session::FinishMac(ztcrypto::Cmac &cmac, unsigned char *mac) {
    if (!IsEv1() || !cmac.Finish(mac)) {
        return false;
    }
    std::memcpy(m_iv, mac, BlockSize());
    return true;
}

uint32_t Session::Crc32(const unsigned char *data, size_t length, uint32_t start) {
    uint32_t crc = start;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
        }
    }
    return crc;
}

void Session::PutCrc32(const unsigned char *data, size_t length, unsigned char *out) {
    const uint32_t crc = Crc32(data, length);
    for (unsigned i = 0; i < kCrc32Size; ++i) {
        out[i] = static_cast<unsigned char>(crc >> (8 * i));
    }
}

void Session::BeforeSendInSession(const unsigned char *cardBytes, unsigned count, Chain chain) {
    const unsigned char command = cardBytes[0];
    if (EndsSessionByItself(command)) {
        End();
        return;
    }
    if (!IsEv1()) {
        return;
    }
    if (command == kContinuation) {
        // More of a command the card asked for joins its MAC; a request for the next answer
        // frame carries nothing to MAC.
        if (m_commandMac.Active() && count > 1) {
            m_commandMac.Update(cardBytes + 1, count - 1);
        }
        return;
    }
    if (chain == Chain::EndsSession) {
        End();
        return;
    }
    m_commandMac.Reset();
    m_answerMac.Reset();
    m_tailLength = 0;
    m_macInEarlierFrames = 0;
    m_checkAnswer = chain == Chain::Full || chain == Chain::AnswerOnly;
    if (chain == Chain::Full || chain == Chain::CommandOnly) {
        if (!m_commandMac.Begin(m_cipher, m_key, m_iv) || !m_commandMac.Update(cardBytes, count)) {
            // Without the command's MAC the IV is lost; the answer will not verify.
            m_commandMac.Reset();
        }
    }
}

int16_t Session::AfterReceiveInEv1(int16_t result) {
    // A lost answer, or one without even a status byte, leaves the card's IV unknown: no later
    // MAC could match.
    if (!Delivered(result) || AnswerLength() < kStatusOnly) {
        End();
        return result;
    }
    const unsigned char status = CardStatus();
    const unsigned data = AnswerLength() - kStatusOnly;
    const unsigned char *at = ResponseBuffer + kCardDataAt;
    // The card takes the next frame of the command. The answer's MAC starts only after the
    // whole command: a command enciphered frame by frame advances the IV up to its last frame.
    if (status == kCardMoreFrames && data == 0 && !m_answerMac.Active()) {
        return result;
    }
    if (status != kCardOk && status != kCardMoreFrames) {
        // The card ends the session on every error and sends no MAC with it.
        End();
        return result;
    }
    if (!FinishCommandMac()) {
        return Broken();
    }
    if (!m_checkAnswer) {
        return result;
    }
    if (!FeedAnswer(at, data)) {
        return Broken();
    }
    if (status == kCardMoreFrames) {
        return result;
    }
    if (m_tailLength < kMacSize) {
        return Broken();
    }
    unsigned char mac[ztcrypto::kMaxBlockSize];
    const bool computed = m_answerMac.Update(&status, 1) && m_answerMac.Finish(mac);
    const bool matches = computed && SameBytes(mac, m_tail, kMacSize);
    std::memcpy(m_iv, mac, BlockSize());
    platform::SecureZero(mac, sizeof mac);
    if (!matches) {
        return Broken();
    }
    m_tailLength = 0;
    // The MAC is the answer's last bytes; should it have begun in an earlier frame, only its
    // end is in this one.
    const unsigned strip = data < kMacSize ? data : kMacSize;
    m_macInEarlierFrames = kMacSize - strip;
    ResponseBuffer[kAnswerLengthAt] = static_cast<unsigned char>(AnswerLength() - strip);
    return static_cast<int16_t>(result - static_cast<int16_t>(strip));
}

bool Session::FinishCommandMac() {
    if (!m_commandMac.Active()) {
        return true;
    }
    unsigned char mac[ztcrypto::kMaxBlockSize];
    const bool done = m_commandMac.Finish(mac);
    std::memcpy(m_iv, mac, BlockSize());
    platform::SecureZero(mac, sizeof mac);
    return done;
}

bool Session::FeedAnswer(const unsigned char *data, unsigned length) {
    if (!m_answerMac.Active() && !m_answerMac.Begin(m_cipher, m_key, m_iv)) {
        return false;
    }
    // The last kMacSize bytes so far stay out of the MAC: they are the card's MAC if the
    // answer ends here.
    unsigned char joined[kMacSize + kLongestAnswer];
    std::memcpy(joined, m_tail, m_tailLength);
    std::memcpy(joined + m_tailLength, data, length);
    const unsigned total = m_tailLength + length;
    bool done = true;
    if (total <= kMacSize) {
        std::memcpy(m_tail, joined, total);
        m_tailLength = total;
    } else {
        const unsigned fed = total - kMacSize;
        done = m_answerMac.Update(joined, fed);
        std::memcpy(m_tail, joined + fed, kMacSize);
        m_tailLength = kMacSize;
    }
    // The answer may be deciphered data a caller protects; no copy of it stays behind.
    platform::SecureZero(joined, total);
    return done;
}

int16_t Session::Broken() {
    End();
    return kIntegrityFailure;
}

}  // namespace ztcard
