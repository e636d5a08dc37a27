#include "Session.h"

#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "SameBytes.h"
#include "SecureRandom.h"

namespace ztcard {

namespace {

// Commands after which the card has no session to MAC with: any authentication starts over,
// and selecting an application ends the authentication before the card answers.
constexpr unsigned char kLegacyAuthenticate = 0x0A;
constexpr unsigned char kIsoAuthenticate = 0x1A;
constexpr unsigned char kAesAuthenticate = 0xAA;
constexpr unsigned char kEv2AuthenticateFirst = 0x71;
constexpr unsigned char kSelectApplication = 0x5A;

bool EndsSessionByItself(unsigned char command) {
    return command == kLegacyAuthenticate || command == kIsoAuthenticate ||
           command == kAesAuthenticate || command == kEv2AuthenticateFirst ||
           command == kSelectApplication;
}

// The CRC32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register 0xFFFFFFFF) without its
// final inversion, as the card computes it.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// Table k holds the register's change for a byte followed by k zero bytes: table 0 is the
// bytewise table, and each further one is the one before moved on by a zero byte.
struct Crc32Tables {
    static constexpr int kSlices = 16;
    uint32_t table[kSlices][256];
    constexpr Crc32Tables() : table() {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t crc = byte;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
            }
            table[0][byte] = crc;
        }
        for (int k = 1; k < kSlices; ++k) {
            for (uint32_t byte = 0; byte < 256; ++byte) {
                const uint32_t before = table[k - 1][byte];
                table[k][byte] = (before >> 8) ^ table[0][before & 0xFF];
            }
        }
    }
    constexpr const uint32_t *operator[](int k) const { return table[k]; }
};
constexpr Crc32Tables kCrc32Tables;

// Four bytes, least significant first, as the CRC takes them.
uint32_t Le32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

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
    // Should the crypto library fail, the context stays unkeyed and every MAC and CBC run of
    // the session fails, which ends it at its first exchange.
    m_keyed.SetKey(m_cipher, key);
}

void Session::BeginLegacy(SessionKind kind, const unsigned char *key, uint32_t sendWord,
                          uint32_t receiveWord) {
    End();
    m_kind = kind;
    std::memcpy(m_legacyKey, key, sizeof m_legacyKey);
    m_legacySendWord = sendWord;
    m_legacyReceiveWord = receiveWord;
}

void Session::End() {
    m_kind = SessionKind::None;
    platform::SecureZero(m_legacyKey, sizeof m_legacyKey);
    platform::SecureZero(&m_legacySendWord, sizeof m_legacySendWord);
    platform::SecureZero(&m_legacyReceiveWord, sizeof m_legacyReceiveWord);
    platform::SecureZero(m_iv, sizeof m_iv);
    platform::SecureZero(m_tail, sizeof m_tail);
    m_tailLength = 0;
    m_macInEarlierFrames = 0;
    m_checkAnswer = false;
    m_commandMac.Reset();
    m_answerMac.Reset();
    m_keyed.Clear();
    m_ev2.End();
    platform::SecureZero(m_pdCap2, sizeof m_pdCap2);
    m_ev2Exchange = Ev2Exchange::None;
    m_legacyMac.Clear();
}

const ztcrypto::KeyedCipher *Session::LegacyMacCipher() {
    if (!IsLegacy()) {
        return nullptr;
    }
    if (!m_legacyMac.Ready()) {
        constexpr unsigned kHalf = kLegacyKeySize / 2;
        unsigned char key[kLegacyKeySize];
        std::memcpy(key, m_legacyKey, kLegacyKeySize);
        // Two equal halves make the triple-DES cipher collapse into single DES.
        if (m_kind == SessionKind::LegacyDes) {
            std::memcpy(key + kHalf, key, kHalf);
        }
        const bool keyed = m_legacyMac.SetKey(ztcrypto::Cipher::TwoKeyTripleDes, key);
        platform::SecureZero(key, sizeof key);
        if (!keyed) {
            return nullptr;
        }
    }
    return &m_legacyMac;
}

bool Session::Encipher(unsigned char *data, size_t length) {
    return IsEv1() && m_keyed.CbcEncrypt(m_iv, data, data, length);
}

bool Session::Decipher(unsigned char *data, size_t length) {
    return IsEv1() && m_keyed.CbcDecrypt(m_iv, data, data, length);
}

bool Session::Decipher(const unsigned char *in, unsigned char *out, size_t length) {
    return IsEv1() && m_keyed.CbcDecrypt(m_iv, in, out, length);
}

bool Session::Mac(const unsigned char *data, size_t length, unsigned char *mac) {
    ztcrypto::Cmac cmac;
    if (!IsEv1() || !cmac.Begin(m_keyed, m_iv) || !cmac.Update(data, length) || !cmac.Finish(mac)) {
        return false;
    }
    std::memcpy(m_iv, mac, BlockSize());
    return true;
}

bool Session::StartMac(ztcrypto::Cmac &cmac) const {
    return IsEv1() && cmac.Begin(m_keyed, m_iv);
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
    // Sixteen bytes a step by slicing: the register's four bytes and the next twelve each look
    // up their contribution sixteen, fifteen, ... one byte ahead, and the sixteen are XORed
    // together; the lookups do not wait on one another.
    while (length >= 16) {
        // Only the first four bytes meet the register; the other twelve index their tables
        // as they lie.
        const uint32_t first = crc ^ Le32(data);
        crc = kCrc32Tables[15][first & 0xFF] ^ kCrc32Tables[14][(first >> 8) & 0xFF] ^
              kCrc32Tables[13][(first >> 16) & 0xFF] ^ kCrc32Tables[12][first >> 24] ^
              kCrc32Tables[11][data[4]] ^ kCrc32Tables[10][data[5]] ^ kCrc32Tables[9][data[6]] ^
              kCrc32Tables[8][data[7]] ^ kCrc32Tables[7][data[8]] ^ kCrc32Tables[6][data[9]] ^
              kCrc32Tables[5][data[10]] ^ kCrc32Tables[4][data[11]] ^ kCrc32Tables[3][data[12]] ^
              kCrc32Tables[2][data[13]] ^ kCrc32Tables[1][data[14]] ^ kCrc32Tables[0][data[15]];
        data += 16;
        length -= 16;
    }
    for (size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ kCrc32Tables[0][(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void Session::PutCrc32(const unsigned char *data, size_t length, unsigned char *out) {
    const uint32_t crc = Crc32(data, length);
    for (unsigned i = 0; i < kCrc32Size; ++i) {
        out[i] = static_cast<unsigned char>(crc >> (8 * i));
    }
}

bool Session::BeforeSendInSession(const unsigned char *cardBytes, unsigned count, Chain chain) {
    const unsigned char command = cardBytes[0];
    // A continuation, every frame after a transfer's first, is none of those commands.
    if (command != kContinuation && EndsSessionByItself(command)) {
        End();
        return true;
    }
    if (IsEv2()) {
        return BeforeSendInEv2(cardBytes, count, chain);
    }
    if (!IsEv1()) {
        return true;
    }
    if (command == kContinuation) {
        // More of a command the card asked for joins its MAC; a request for the next answer
        // frame carries nothing to MAC.
        if (m_commandMac.Active() && count > 1) {
            m_commandMac.Update(cardBytes + 1, count - 1);
        }
        return true;
    }
    if (chain == Chain::EndsSession) {
        End();
        return true;
    }
    // The MAC chain knows no plain command: the EV2 kinds of exchange run as Full.
    if (chain == Chain::Plain || chain == Chain::Unsecured) {
        chain = Chain::Full;
    }
    m_commandMac.Reset();
    m_answerMac.Reset();
    m_tailLength = 0;
    m_macInEarlierFrames = 0;
    m_checkAnswer = chain == Chain::Full || chain == Chain::AnswerOnly;
    if (chain == Chain::Full || chain == Chain::CommandOnly) {
        if (!m_commandMac.Begin(m_keyed, m_iv) || !m_commandMac.Update(cardBytes, count)) {
            // Without the command's MAC the IV is lost; the answer will not verify.
            m_commandMac.Reset();
        }
    }
    return true;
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
    const unsigned char *at = Object().ResponseBuffer + kCardDataAt;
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
    // The whole CMAC becomes the IV: it is finished there, sparing a copy and its wipe.
    const bool computed = m_answerMac.Update(&status, 1) && m_answerMac.Finish(m_iv);
    if (!computed || !SameBytes(m_iv, m_tail, kMacSize)) {
        return Broken();
    }
    m_tailLength = 0;
    // The MAC is the answer's last bytes; should it have begun in an earlier frame, only its
    // end is in this one.
    const unsigned strip = data < kMacSize ? data : kMacSize;
    m_macInEarlierFrames = kMacSize - strip;
    Object().ResponseBuffer[kAnswerLengthAt] = static_cast<unsigned char>(AnswerLength() - strip);
    return static_cast<int16_t>(result - static_cast<int16_t>(strip));
}

bool Session::FinishCommandMac() {
    if (!m_commandMac.Active()) {
        return true;
    }
    return m_commandMac.Finish(m_iv);
}

bool Session::FeedAnswer(const unsigned char *data, unsigned length) {
    if (!m_answerMac.Active() && !m_answerMac.Begin(m_keyed, m_iv)) {
        return false;
    }
    // The last kMacSize bytes so far stay out of the MAC: they are the card's MAC if the
    // answer ends here. What goes in is the held bytes' front and the new bytes' front, each
    // straight from where it lies.
    const unsigned total = m_tailLength + length;
    if (total <= kMacSize) {
        std::memcpy(m_tail + m_tailLength, data, length);
        m_tailLength = total;
        return true;
    }
    const unsigned fed = total - kMacSize;
    const unsigned fromTail = fed < m_tailLength ? fed : m_tailLength;
    const bool done =
        m_answerMac.Update(m_tail, fromTail) && m_answerMac.Update(data, fed - fromTail);
    const unsigned kept = m_tailLength - fromTail;
    std::memmove(m_tail, m_tail + fromTail, kept);
    std::memcpy(m_tail + kept, data + (fed - fromTail), kMacSize - kept);
    m_tailLength = kMacSize;
    return done;
}

int16_t Session::Broken() {
    End();
    return kIntegrityFailure;
}

}  // namespace ztcard
