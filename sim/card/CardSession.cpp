// The card's sessions: the native authentication (0x0A) and the EV1 ones, ISO (0x1A) and AES
// (0xAA), the CMAC chain around every command and answer of an EV1 session, and the sealing of
// everything secured that the other parts of the card send or take.
//
// After an EV1 authentication the session key is formed from both challenges and the IV
// starts at zero. From then on the card MACs each command as it arrives (all its frames, the
// continuation code left out) to advance the IV, and appends to each answer the first 8 bytes
// of its CMAC over the answer's data and status, which becomes the IV; an answer in several
// frames is MACed as one string. Enciphered parameters advance the IV by their CBC
// decipherment instead of a MAC. An error status, an authentication, selecting and changing
// the authenticated key end the session, and those answers carry no MAC.
//
// Sources: libfreefare, whose suite runs on real EV1 cards (nfc-tools/libfreefare,
// mifare_desfire.c and mifare_desfire_crypto.c: the session key from four-byte pieces of both
// challenges, the IV reset to zero, CMAC_COMMAND over every command, CMAC_VERIFY of the
// answer's MAC over its data and status, the CRC32 over the command and the data before
// encipherment, no MAC verified on an error status); NXP's AN10922 for the CMAC itself; and the
// "DESFire EV1 Communication Examples" with worked bytes (RFDoorLock project), which the
// library's own tests replay.
#include "CardSession.h"

#include <cstring>

#include "CardDirectory.h"
#include "CardTransfer.h"

namespace ztsim {

namespace {

constexpr unsigned kLongestChallenge = 16;

// Command, file number and a 4-byte amount; a secured amount adds its MAC, or fills one
// enciphered block with its CRC and padding.
constexpr unsigned kPlainValueLength = 6;
constexpr unsigned kSecuredValueLength = 2 + kBlockLength;
constexpr unsigned kValueBytes = 4;
// An EV1 session MACs with the first 8 bytes of the CMAC (kEv1MacLength) and seals with a
// CRC32.
constexpr unsigned kEv1CrcLength = kCrc32Length;
// Command and file number: what an EV1 session's MAC and CRC cover besides the amount.
constexpr unsigned kValueHeader = 2;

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

Ev1Cipher CipherOfLevel(const Level &level) {
    switch (level.keyType) {
        case kKeyTypeAes:
            return Ev1Cipher::Aes128;
        case kKeyTypeThreeKey:
            return Ev1Cipher::ThreeKeyTripleDes;
        default:
            return Ev1Cipher::TwoKeyTripleDes;
    }
}

int PlaintextSlot(unsigned char command) {
    switch (command) {
        case kChangeKeySettings:
            return 0;
        case kChangeKey:
            return 1;
        case kChangeFileSettings:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

void CardSession::End() {
    m_authenticatedKey = -1;
    std::memset(m_sessionKey, 0, sizeof m_sessionKey);
    m_ev1 = false;
    std::memset(m_ev1Key, 0, sizeof m_ev1Key);
    std::memset(m_iv, 0, sizeof m_iv);
    m_commandMac.Reset();
    m_answerMac.Reset();
    m_answerSealed = false;
    m_ev2 = false;
    std::memset(m_ev2EncKey, 0, sizeof m_ev2EncKey);
    std::memset(m_ev2MacKey, 0, sizeof m_ev2MacKey);
    std::memset(m_ti, 0, sizeof m_ti);
    m_counter = 0;
    m_ev2Command = false;
    m_ev2Plain = false;
}

// --- the native authentication -------------------------------------------------------------

unsigned CardSession::Authenticate(const unsigned char *command, unsigned length,
                                   unsigned char *answer) {
    // A new authentication ends the old one whatever comes of it; the transaction in progress
    // goes on (CardTransactions.cpp names the source).
    End();
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    const Level &level = m_directory.Selected();
    const unsigned keyNo = command[1];
    if (keyNo >= level.keyCount) {
        return Status(answer, kNoSuchKey);
    }
    // The native authentication knows DES and two-key keys only.
    if (level.keyType != kKeyTypeDes) {
        return Status(answer, kAuthenticationError);
    }
    m_authentication = kAuthenticate;
    m_challengeKey = keyNo;
    DrawChallenge(m_challenge);
    CardEncipherBlock(level.keys[keyNo], m_challenge, answer + 1);
    m_transfer.Set(CardTransfer::Kind::Authentication);
    answer[0] = kAdditionalFrame;
    return 1 + kBlockLength;
}

unsigned CardSession::FinishAuthentication(const unsigned char *command, unsigned length,
                                           unsigned char *answer) {
    if (m_authentication == kAuthenticateEv2First || m_authentication == kAuthenticateEv2NonFirst) {
        return FinishEv2Authentication(command, length, answer);
    }
    return m_authentication == kAuthenticate ? FinishNativeAuthentication(command, length, answer)
                                             : FinishEv1Authentication(command, length, answer);
}

unsigned CardSession::FinishNativeAuthentication(const unsigned char *command, unsigned length,
                                                 unsigned char *answer) {
    m_transfer.Set(CardTransfer::Kind::None);
    if (length != 1 + 2 * kBlockLength) {
        return Status(answer, kLengthError);
    }
    const unsigned char *key = m_directory.Selected().keys[m_challengeKey];
    unsigned char plain[2 * kBlockLength];
    RecoverHostChain(key, command + 1, plain, 2);
    const unsigned char *hostChallenge = plain;
    unsigned char expected[kBlockLength];
    RotateLeftOneByte(m_challenge, expected);
    if (std::memcmp(plain + kBlockLength, expected, kBlockLength) != 0) {
        return Status(answer, kAuthenticationError);
    }
    // Single DES keeps its session key in both halves so that the same triple-DES routine
    // collapses into single DES under it.
    const bool singleDes = std::memcmp(key, key + kBlockLength, kBlockLength) == 0;
    std::memcpy(m_sessionKey, hostChallenge, 4);
    std::memcpy(m_sessionKey + 4, m_challenge, 4);
    if (singleDes) {
        std::memcpy(m_sessionKey + 8, m_sessionKey, 8);
    } else {
        std::memcpy(m_sessionKey + 8, hostChallenge + 4, 4);
        std::memcpy(m_sessionKey + 12, m_challenge + 4, 4);
    }
    m_authenticatedKey = static_cast<int>(m_challengeKey);

    unsigned char rotated[kBlockLength];
    RotateLeftOneByte(hostChallenge, rotated);
    CardEncipherBlock(key, rotated, answer + 1);
    answer[0] = kOk;
    return 1 + kBlockLength;
}

// --- the EV1 authentications -----------------------------------------------------------------

unsigned CardSession::AuthenticateEv1(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
    End();
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    const unsigned keyNo = command[1];
    const Level &level = m_directory.Selected();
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
    m_transfer.Set(CardTransfer::Kind::Authentication);
    answer[0] = kAdditionalFrame;
    return 1 + challenge;
}

unsigned CardSession::FinishEv1Authentication(const unsigned char *command, unsigned length,
                                              unsigned char *answer) {
    m_transfer.Set(CardTransfer::Kind::None);
    const Level &level = m_directory.Selected();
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

void CardSession::BeginCommandMac(const unsigned char *command, unsigned length) {
    if (command[0] == kContinue) {
        // More of a command being written joins its MAC; a request for the next frame of an
        // answer carries nothing.
        if (m_transfer.Current() == CardTransfer::Kind::Write && m_commandMac.Active()) {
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

void CardSession::FinishCommandMac() {
    if (m_commandMac.Active()) {
        m_commandMac.Finish(m_iv);
    }
}

unsigned CardSession::SealAnswer(unsigned char *answer, unsigned length) {
    const unsigned char status = answer[0];
    if (status == kAdditionalFrame && m_transfer.Current() == CardTransfer::Kind::Write) {
        return length;  // the rest of the command is still to come
    }
    FinishCommandMac();
    if (status != kOk && status != kAdditionalFrame) {
        End();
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
    if (length + kEv1MacLength > kMaxCardAnswer) {
        End();
        return Status(answer, kLengthError);
    }
    std::memcpy(answer + length, m_iv, kEv1MacLength);
    return length + kEv1MacLength;
}

// --- sealing what is read, checking what is written ------------------------------------------

unsigned CardSession::SealStream(unsigned char *stream, uint32_t count, Protection protection,
                                 bool markEnd) {
    unsigned streamLength = count;
    if (m_ev2) {
        return SealEv2Stream(stream, count, protection);
    }
    if (m_ev1) {
        SealEv1Stream(stream, count, protection, markEnd, &streamLength);
        return streamLength;
    }
    if (protection == Protection::Maced) {
        CardMac(m_sessionKey, stream, count, stream + count);
        streamLength = count + kMacLength;
    } else if (protection == Protection::Enciphered) {
        const uint16_t crc = CrcA(stream, count);
        stream[count] = static_cast<unsigned char>(crc & 0xFF);
        stream[count + 1] = static_cast<unsigned char>(crc >> 8);
        const unsigned marker = markEnd ? 1 : 0;
        streamLength = RoundUp(count + kCrcLength + marker, kBlockLength);
        std::memset(stream + count + kCrcLength, 0, streamLength - count - kCrcLength);
        if (markEnd) {
            stream[count + kCrcLength] = kPaddingMarker;
        }
        CardEncipherChain(m_sessionKey, stream, stream, streamLength / kBlockLength);
    }
    return streamLength;
}

void CardSession::SealEv1Stream(unsigned char *stream, uint32_t count, Protection protection,
                                bool markEnd, unsigned *streamLength) {
    FinishCommandMac();
    m_answerSealed = true;
    if (protection == Protection::Enciphered) {
        // The data, the CRC32 over the data and the status, zeros to whole blocks, enciphered.
        stream[count] = kOk;
        Put32(Crc32(stream, count + 1), stream + count);
        const unsigned block = Ev1BlockLength(m_ev1Cipher);
        // Asked for the rest of the file, the card marks where the data end.
        const unsigned marker = markEnd ? 1 : 0;
        *streamLength = RoundUp(count + kCrc32Length + marker, block);
        std::memset(stream + count + kCrc32Length, 0, *streamLength - count - kCrc32Length);
        if (markEnd) {
            stream[count + kCrc32Length] = kPaddingMarker;
        }
        Ev1Encipher(m_ev1Cipher, m_ev1Key, m_iv, stream, *streamLength);
        return;
    }
    // Plain and MACed answers alike end with the CMAC over the data and the status.
    Ev1Mac mac;
    mac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
    mac.Update(stream, count);
    const unsigned char status = kOk;
    mac.Update(&status, 1);
    mac.Finish(m_iv);
    std::memcpy(stream + count, m_iv, kEv1MacLength);
    *streamLength = count + kEv1MacLength;
}

unsigned CardSession::BeginSecuredWrite(uint32_t length, Protection protection) {
    if (m_ev2) {
        return BeginEv2Write(length, protection);
    }
    if (m_ev1 && protection != Protection::Plain) {
        m_commandMac.Reset();
    }
    const unsigned block = m_ev1 ? Ev1BlockLength(m_ev1Cipher) : kBlockLength;
    switch (protection) {
        case Protection::Maced:
            return length + (m_ev1 ? kEv1MacLength : kMacLength);
        case Protection::Enciphered:
            return RoundUp(length + (m_ev1 ? kCrc32Length : kCrcLength), block);
        case Protection::Plain:
        default:
            return length;
    }
}

bool CardSession::WriteIntact(const unsigned char *header, unsigned headerLength,
                              unsigned char *stream, uint32_t length, unsigned streamLength,
                              Protection protection) {
    if (m_ev2) {
        return Ev2WriteIntact(header, headerLength, stream, length, streamLength, protection);
    }
    if (m_ev1) {
        return Ev1WriteIntact(header, headerLength, stream, length, streamLength, protection);
    }
    if (protection == Protection::Maced) {
        unsigned char mac[kMacLength];
        CardMac(m_sessionKey, stream, length, mac);
        return std::memcmp(mac, stream + length, kMacLength) == 0;
    }
    if (protection == Protection::Enciphered) {
        RecoverHostChain(m_sessionKey, stream, stream, streamLength / kBlockLength);
        return SealIntact(stream, length, streamLength);
    }
    return true;
}

bool CardSession::Ev1WriteIntact(const unsigned char *header, unsigned headerLength,
                                 unsigned char *stream, uint32_t length, unsigned streamLength,
                                 Protection protection) {
    if (protection == Protection::Maced) {
        // The host's CMAC over the command as the card reads it and the data; it becomes the IV.
        Ev1Mac mac;
        mac.Begin(m_ev1Cipher, m_ev1Key, m_iv);
        mac.Update(header, headerLength);
        mac.Update(stream, length);
        mac.Finish(m_iv);
        return std::memcmp(m_iv, stream + length, kEv1MacLength) == 0;
    }
    if (protection == Protection::Enciphered) {
        // Deciphered under the IV, which ends on the last cryptogram block; the data, the CRC32
        // over the header and the data, then zeros.
        Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, stream, streamLength);
        uint32_t crc = Crc32Continue(header, headerLength, kCrc32Start);
        crc = Crc32Continue(stream, length, crc);
        return Get32(stream + length) == crc &&
               AllZero(stream + length + kCrc32Length, streamLength - length - kCrc32Length);
    }
    return true;
}

unsigned CardSession::ValueCommandLength(Protection protection) const {
    const unsigned ev1Block = Ev1BlockLength(m_ev1Cipher);
    if (m_ev2) {
        // The amount as it is, or behind its MAC, or in one enciphered block behind which the
        // MAC follows.
        return protection == Protection::Plain   ? kPlainValueLength
               : protection == Protection::Maced ? kPlainValueLength + kEv2MacLength
                                                 : kValueHeader + 16 + kEv2MacLength;
    }
    return protection == Protection::Plain ? kPlainValueLength
           : !m_ev1                        ? kSecuredValueLength
           : protection == Protection::Maced
               ? kPlainValueLength + kEv1MacLength
               : kValueHeader + RoundUp(kValueBytes + kEv1CrcLength, ev1Block);
}

bool CardSession::RecoverAmount(const unsigned char *command, unsigned length,
                                Protection protection, unsigned char *amount4) {
    const unsigned ev1Block = Ev1BlockLength(m_ev1Cipher);
    if (m_ev2) {
        return RecoverEv2Amount(command, protection, amount4);
    }
    unsigned char amountBytes[kValueHeader + kValueBytes + kEv1CrcLength + 16];
    if (m_ev1 && protection != Protection::Plain) {
        // The session's MAC of this command is the one it carries (over the command and the
        // amount), or, enciphered, none: the decipherment advances the IV instead.
        m_commandMac.Reset();
        if (protection == Protection::Maced) {
            unsigned char mac[16];
            Ev1Mac check;
            check.Begin(m_ev1Cipher, m_ev1Key, m_iv);
            check.Update(command, kPlainValueLength);
            check.Finish(mac);
            if (std::memcmp(mac, command + kPlainValueLength, kEv1MacLength) != 0) {
                return false;
            }
            std::memcpy(m_iv, mac, ev1Block);
            std::memcpy(amountBytes, command + kValueHeader, kValueBytes);
        } else {
            const unsigned sealed = length - kValueHeader;
            std::memcpy(amountBytes, command + kValueHeader, sealed);
            Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, amountBytes, sealed);
            if (!Ev1SealIntact(command, kValueHeader, amountBytes, kValueBytes, sealed)) {
                return false;
            }
        }
    } else if (protection == Protection::Enciphered) {
        RecoverHostChain(m_sessionKey, command + 2, amountBytes, 1);
        if (!SealIntact(amountBytes, kValueBytes, kBlockLength)) {
            return false;
        }
    } else {
        std::memcpy(amountBytes, command + 2, kValueBytes);
        if (protection == Protection::Maced) {
            unsigned char mac[kMacLength];
            CardMac(m_sessionKey, amountBytes, kValueBytes, mac);
            if (std::memcmp(mac, command + 2 + kValueBytes, kMacLength) != 0) {
                return false;
            }
        }
    }
    std::memcpy(amount4, amountBytes, kValueBytes);
    return true;
}

unsigned CardSession::GetCardUid(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    if (m_ev2) {
        return Ev2CardUid(answer);
    }
    // Only a host in an EV1 session asks for it; a legacy session is not modelled here.
    if (m_authenticatedKey < 0 || !m_ev1) {
        return Status(answer, kAuthenticationError);
    }
    // The UID, its CRC32 with the status, zeros to whole blocks, enciphered under the IV the
    // command's MAC left; the answer carries no MAC of its own.
    constexpr unsigned kUidBytes = 7;
    const CardContents &contents = m_directory.Contents();
    unsigned char *plain = answer + 1;
    std::memset(plain, 0, 2 * kLongestChallenge);
    std::memcpy(plain, contents.uid,
                contents.uidLength < kUidBytes ? contents.uidLength : kUidBytes);
    plain[kUidBytes] = kOk;
    Put32(Crc32(plain, kUidBytes + 1), plain + kUidBytes);
    FinishCommandMac();
    const unsigned total = RoundUp(kUidBytes + kCrc32Length, Ev1BlockLength(m_ev1Cipher));
    Ev1Encipher(m_ev1Cipher, m_ev1Key, m_iv, plain, total);
    m_answerSealed = true;
    answer[0] = kOk;
    return 1 + total;
}

// --- enciphered parameters -------------------------------------------------------------------

void CardSession::DecipherEv1(unsigned char command, unsigned char *data, unsigned length) {
    Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, data, length);
    KeepPlaintext(command, data, length);
}

bool CardSession::Ev1SealIntact(const unsigned char *clear, unsigned clearLength,
                                const unsigned char *plain, unsigned length, unsigned total) {
    return Get32(plain + length) == Crc32Of(clear, clearLength, plain, length) &&
           AllZero(plain + length + kCrc32Length, total - length - kCrc32Length);
}

void CardSession::DecipherParameters(unsigned char command, const unsigned char *cryptogram,
                                     unsigned blocks, unsigned char *plain) {
    RecoverHostChain(m_sessionKey, cryptogram, plain, blocks);
    KeepPlaintext(command, plain, blocks * kBlockLength);
}

unsigned CardSession::IntegrityFault(unsigned char *answer) {
    End();
    return Status(answer, kIntegrityError);
}

void CardSession::KeepPlaintext(unsigned char command, const unsigned char *plain,
                                unsigned length) {
    const int slot = PlaintextSlot(command);
    if (slot < 0) {
        return;
    }
    if (length > sizeof m_plaintext[slot]) {
        length = sizeof m_plaintext[slot];
    }
    std::memcpy(m_plaintext[slot], plain, length);
    m_plaintextLength[slot] = length;
}

unsigned CardSession::LastPlaintext(unsigned char command, unsigned char *out,
                                    unsigned capacity) const {
    const int slot = PlaintextSlot(command);
    if (slot < 0) {
        return 0;
    }
    const unsigned length = m_plaintextLength[slot];
    const unsigned count = length < capacity ? length : capacity;
    if (out != nullptr && count > 0) {
        std::memcpy(out, m_plaintext[slot], count);
    }
    return length;
}

void CardSession::ForgetPlaintexts() {
    std::memset(m_plaintextLength, 0, sizeof m_plaintextLength);
}

void CardSession::DrawChallenge(unsigned char *out8) {
    // splitmix64
    m_random += 0x9E3779B97F4A7C15ULL;
    uint64_t z = m_random;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (unsigned i = 0; i < kBlockLength; ++i) {
        out8[i] = static_cast<unsigned char>(z >> (8 * i));
    }
}

}  // namespace ztsim
