// The card's EV1 secure messaging: ISO (0x1A) and AES (0xAA) authentication, the CMAC chain
// around every command and answer of the session, and the EV1 form of ChangeKey with its
// CRC32s.
//
// After either authentication the session key is formed from both challenges and the IV
// starts at zero. From then on the card MACs each command as it arrives (all its frames, the
// continuation code left out) to advance the IV, and appends to each answer the first 8 bytes
// of its CMAC over the answer's data and status, which becomes the IV; an answer in several
// frames is MACed as one string. Enciphered parameters advance the IV by their CBC
// decipherment instead of a MAC. An error status, an authentication, selecting and changing
// the authenticated key end the session, and those answers carry no MAC.
#include <cstring>

#include "Card.h"
#include "CardCodes.h"
#include "CardCrypto.h"

namespace ztsim {

namespace {

constexpr unsigned kLongestChallenge = 16;
constexpr unsigned kLongestCryptogram = 48;

uint32_t Crc32Of(const unsigned char *clear, unsigned clearLength, const unsigned char *data,
                 unsigned length) {
    return Crc32Continue(data, length, Crc32Continue(clear, clearLength, kCrc32Start));
}

// A two-key key draws a challenge of one DES block, the others one of 16 bytes.
unsigned ChallengeLength(Ev1Cipher cipher) {
    return cipher == Ev1Cipher::TwoKeyTripleDes ? 8 : kLongestChallenge;
}

// Four bytes of each challenge in turn, from the offsets given.
void JoinChallenges(const unsigned char *host, const unsigned char *card, const unsigned *offsets,
                    unsigned pieces, unsigned char *key) {
    for (unsigned i = 0; i < pieces; ++i) {
        std::memcpy(key + 8 * i, host + offsets[i], 4);
        std::memcpy(key + 8 * i + 4, card + offsets[i], 4);
    }
}

}  // namespace

Ev1Cipher Card::CipherOfLevel(const Level &level) const {
    switch (level.keyType) {
        case kKeyTypeAes:
            return Ev1Cipher::Aes128;
        case kKeyTypeThreeKey:
            return Ev1Cipher::ThreeKeyTripleDes;
        default:
            return Ev1Cipher::TwoKeyTripleDes;
    }
}

// --- authentication ----------------------------------------------------------------------------

unsigned Card::AuthenticateEv1(const unsigned char *command, unsigned length,
                               unsigned char *answer) {
    EndAuthentication();
    EndTransaction();
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    const unsigned keyNo = command[1];
    const Level &level = Selected();
    if (keyNo >= level.keyCount) {
        return Status(answer, kNoSuchKey);
    }
    // AES keys take the AES authentication, the DES kinds the ISO one.
    if ((command[0] == kAesAuthenticate) != (level.keyType == kKeyTypeAes)) {
        return Status(answer, kAuthenticationError);
    }
    const Ev1Cipher cipher = CipherOfLevel(level);
    const unsigned challenge = ChallengeLength(cipher);
    m_authentication = command[0];
    m_challengeKey = keyNo;
    DrawChallenge(m_challenge);
    DrawChallenge(m_challenge + 8);
    std::memset(m_authenticationIv, 0, sizeof m_authenticationIv);
    std::memcpy(answer + 1, m_challenge, challenge);
    Ev1Encipher(cipher, level.keys[keyNo], m_authenticationIv, answer + 1, challenge);
    m_transfer = Transfer::Authentication;
    answer[0] = kAdditionalFrame;
    return 1 + challenge;
}

unsigned Card::FinishEv1Authentication(const unsigned char *command, unsigned length,
                                       unsigned char *answer) {
    m_transfer = Transfer::None;
    const Level &level = Selected();
    const Ev1Cipher cipher = CipherOfLevel(level);
    const unsigned challenge = ChallengeLength(cipher);
    if (length != 1 + 2 * challenge) {
        return Status(answer, kLengthError);
    }
    const unsigned char *key = level.keys[m_challengeKey];
    unsigned char plain[2 * kLongestChallenge];
    std::memcpy(plain, command + 1, 2 * challenge);
    Ev1Decipher(cipher, key, m_authenticationIv, plain, 2 * challenge);
    unsigned char expected[kLongestChallenge];
    RotateLeftOneByte(m_challenge, expected, challenge);
    if (std::memcmp(plain + challenge, expected, challenge) != 0) {
        return Status(answer, kAuthenticationError);
    }
    const unsigned char *host = plain;
    static constexpr unsigned kTwoKey[] = {0, 4};
    static constexpr unsigned kSingleDes[] = {0, 0};
    static constexpr unsigned kThreeKey[] = {0, 6, 12};
    static constexpr unsigned kAes[] = {0, 12};
    switch (cipher) {
        case Ev1Cipher::ThreeKeyTripleDes:
            JoinChallenges(host, m_challenge, kThreeKey, 3, m_ev1Key);
            break;
        case Ev1Cipher::Aes128:
            JoinChallenges(host, m_challenge, kAes, 2, m_ev1Key);
            break;
        default:
            // A single-DES key (equal halves) gets a single-DES session key.
            JoinChallenges(host, m_challenge,
                           std::memcmp(key, key + 8, 8) == 0 ? kSingleDes : kTwoKey, 2, m_ev1Key);
            break;
    }
    m_ev1 = true;
    m_ev1Cipher = cipher;
    std::memset(m_iv, 0, sizeof m_iv);
    m_authenticatedKey = static_cast<int>(m_challengeKey);

    RotateLeftOneByte(host, answer + 1, challenge);
    Ev1Encipher(cipher, key, m_authenticationIv, answer + 1, challenge);
    answer[0] = kOk;
    return 1 + challenge;
}

// --- the MAC chain -----------------------------------------------------------------------------

void Card::BeginCommandMac(const unsigned char *command, unsigned length) {
    if (command[0] == kContinue) {
        // More of a command being written joins its MAC; a request for the next frame of an
        // answer carries nothing.
        if (m_transfer == Transfer::Write && m_commandMac.Active()) {
            m_commandMac.Update(command + 1, length - 1);
        }
        return;
    }
    m_answerMac.Reset();
    m_answerSealed = false;
    m_commandMac.Reset();
    if (command[0] == kChangeKeySettings || command[0] == kChangeKey ||
        command[0] == kChangeFileSettings) {
        return;  // their decipherment advances the IV
    }
    m_commandMac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
    m_commandMac.Update(command, length);
}

void Card::FinishCommandMac() {
    if (m_commandMac.Active()) {
        m_commandMac.Finish(m_iv);
    }
}

unsigned Card::SealAnswer(unsigned char *answer, unsigned length) {
    const unsigned char status = answer[0];
    if (status == kAdditionalFrame && m_transfer == Transfer::Write) {
        return length;  // the rest of the command is still to come
    }
    FinishCommandMac();
    if (status != kOk && status != kAdditionalFrame) {
        EndAuthentication();
        return length;
    }
    if (m_answerSealed) {
        return length;
    }
    if (!m_answerMac.Active()) {
        m_answerMac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
    }
    m_answerMac.Update(answer + 1, length - 1);
    if (status == kAdditionalFrame) {
        return length;
    }
    m_answerMac.Update(&status, 1);
    m_answerMac.Finish(m_iv);
    if (length + kEv1MacLength > kMaxAnswer) {
        EndAuthentication();
        return Status(answer, kLengthError);
    }
    std::memcpy(answer + length, m_iv, kEv1MacLength);
    return length + kEv1MacLength;
}

void Card::SealEv1Stream(uint32_t count) {
    FinishCommandMac();
    m_answerSealed = true;
    if (m_protection == Protection::Enciphered) {
        // The data, the CRC32 over the data and the status, zeros to whole blocks, enciphered.
        m_stream[count] = kOk;
        Put32(Crc32(m_stream, count + 1), m_stream + count);
        const unsigned block = Ev1BlockLength(m_ev1Cipher);
        // Asked for the rest of the file, the card marks where the data end.
        const unsigned marker = m_markEnd ? 1 : 0;
        m_streamLength = RoundUp(count + kCrc32Length + marker, block);
        std::memset(m_stream + count + kCrc32Length, 0, m_streamLength - count - kCrc32Length);
        if (m_markEnd) {
            m_stream[count + kCrc32Length] = kPaddingMarker;
        }
        Ev1Encipher(m_ev1Cipher, m_ev1Key, m_iv, m_stream, m_streamLength);
        return;
    }
    // Plain and MACed answers alike end with the CMAC over the data and the status.
    Ev1Mac mac;
    mac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
    mac.Update(m_stream, count);
    const unsigned char status = kOk;
    mac.Update(&status, 1);
    mac.Finish(m_iv);
    std::memcpy(m_stream + count, m_iv, kEv1MacLength);
    m_streamLength = count + kEv1MacLength;
}

bool Card::Ev1WriteIntact() {
    const unsigned header = sizeof m_writeHeader;
    if (m_protection == Protection::Maced) {
        // The host's CMAC over the command as the card reads it and the data; it becomes the IV.
        Ev1Mac mac;
        mac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
        mac.Update(m_writeHeader, header);
        mac.Update(m_stream, m_length);
        mac.Finish(m_iv);
        return std::memcmp(m_iv, m_stream + m_length, kEv1MacLength) == 0;
    }
    if (m_protection == Protection::Enciphered) {
        // Deciphered under the IV, which ends on the last cryptogram block; the data, the CRC32
        // over the header and the data, then zeros.
        Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, m_stream, m_streamLength);
        uint32_t crc = Crc32Continue(m_writeHeader, header, kCrc32Start);
        crc = Crc32Continue(m_stream, m_length, crc);
        return Get32(m_stream + m_length) == crc &&
               AllZero(m_stream + m_length + kCrc32Length,
                       m_streamLength - m_length - kCrc32Length);
    }
    return true;
}

unsigned Card::GetCardUid(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    // Only a host in an EV1 session asks for it; a legacy session is not modelled here.
    if (m_authenticatedKey < 0 || !m_ev1) {
        return Status(answer, kAuthenticationError);
    }
    // The UID, its CRC32 with the status, zeros to whole blocks, enciphered under the IV the
    // command's MAC left; the answer carries no MAC of its own.
    constexpr unsigned kUidBytes = 7;
    unsigned char *plain = answer + 1;
    std::memset(plain, 0, 2 * kLongestChallenge);
    std::memcpy(plain, m_contents.uid, m_contents.uidLength < kUidBytes ? m_contents.uidLength : kUidBytes);
    plain[kUidBytes] = kOk;
    Put32(Crc32(plain, kUidBytes + 1), plain + kUidBytes);
    FinishCommandMac();
    const unsigned total = RoundUp(kUidBytes + kCrc32Length, Ev1BlockLength(m_ev1Cipher));
    Ev1Encipher(m_ev1Cipher, m_ev1Key, m_iv, plain, total);
    m_answerSealed = true;
    answer[0] = kOk;
    return 1 + total;
}

// --- enciphered commands -----------------------------------------------------------------------

void Card::DecipherEv1(unsigned char command, unsigned char *data, unsigned length) {
    Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, data, length);
    KeepPlaintext(command, data, length);
}

bool Card::Ev1SealIntact(const unsigned char *clear, unsigned clearLength,
                         const unsigned char *plain, unsigned length, unsigned total) {
    return Get32(plain + length) == Crc32Of(clear, clearLength, plain, length) &&
           AllZero(plain + length + kCrc32Length, total - length - kCrc32Length);
}

unsigned Card::Ev1ChangeKey(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length < 2) {
        return Status(answer, kLengthError);
    }
    Level &level = Selected();
    // At the card level the key number carries the type the card master key becomes.
    const unsigned char keyByte = command[1];
    const unsigned keyNo = AtCardLevel() ? keyByte & ~kKeyTypeMask : keyByte;
    const unsigned char newType = AtCardLevel() ? keyByte & kKeyTypeMask : level.keyType;
    if (newType == kKeyTypeMask) {
        return Status(answer, kParameterError);
    }
    if (keyNo >= level.keyCount) {
        return Status(answer, kNoSuchKey);
    }
    const unsigned char refusal = KeyChangeRight(level, keyNo);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const unsigned keyLength = newType == kKeyTypeThreeKey ? kMaxKeyLength : kKeyLength;
    const unsigned versionLength = newType == kKeyTypeAes ? 1 : 0;
    const bool own = static_cast<int>(keyNo) == m_authenticatedKey;
    const unsigned sealed = keyLength + versionLength + kCrc32Length + (own ? 0 : kCrc32Length);
    const unsigned total = RoundUp(sealed, Ev1BlockLength(m_ev1Cipher));
    if (length != 2 + total) {
        return Status(answer, kLengthError);
    }
    unsigned char plain[kLongestCryptogram];
    std::memcpy(plain, command + 2, total);
    DecipherEv1(kChangeKey, plain, total);
    // The authenticated key goes whole; any other XORed with its old value and with the new
    // key's CRC32 besides, which proves that the host knew the old one.
    unsigned char newKey[kMaxKeyLength] = {};
    for (unsigned i = 0; i < keyLength; ++i) {
        newKey[i] = static_cast<unsigned char>(plain[i] ^ (own ? 0 : level.keys[keyNo][i]));
    }
    const unsigned covered = keyLength + versionLength;
    const bool sound =
        own ? Ev1SealIntact(command, 2, plain, covered, total)
            : Ev1SealIntact(command, 2, plain, covered, covered + kCrc32Length) &&
                  Get32(plain + covered + kCrc32Length) == Crc32(newKey, keyLength) &&
                  AllZero(plain + covered + 2 * kCrc32Length, total - covered - 2 * kCrc32Length);
    if (!sound) {
        return IntegrityFault(answer);
    }
    std::memcpy(level.keys[keyNo], newKey, kMaxKeyLength);
    level.keyVersions[keyNo] = versionLength != 0 ? plain[keyLength] : 0;
    if (AtCardLevel()) {
        level.keyType = newType;
    }
    if (own) {
        EndAuthentication();
    }
    ContentsChanged();
    return Status(answer, kOk);
}

}  // namespace ztsim
