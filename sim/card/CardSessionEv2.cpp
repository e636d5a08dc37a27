// The card's EV2 secure messaging, as EV2 and EV3 cards run it (AN12196 rev 2.0 sections 4.3,
// 4.4 and 6.6; AN12343 rev 1.1 sections 4.4 and 4.5).
//
// AuthenticateEV2First (0x71) runs under the AES key with a zero IV for each message: the card
// sends E(RndB), takes E(RndA || RndB rotated) and proves E(TI || RndA rotated || PDcap2 ||
// PCDcap2), drawing a new transaction identifier TI and starting the command counter at zero.
// AuthenticateEV2NonFirst (0x77) changes the key within the session: the same first two
// messages, then E(RndA rotated) alone; TI and the counter stay. Both derive SesAuthENC and
// SesAuthMAC by CMAC under the key over SV1 and SV2. A card without an EV2 session refuses
// 0x77 with a permission error, as a real NTAG 424 answers it (91 9D, drusifer/
// ntag424_sdm_provisioner, its test of 0x77 after EV2First).
//
// In the session, each command in MAC mode ends with the MAC of cmd || CmdCtr || TI || the
// rest of the command, truncated to the CMAC's bytes at odd offsets; the card checks it and
// answers with data || the MAC of status || CmdCtr+1 || TI || data. In full mode the data of
// both directions also travel enciphered, padded with 0x80 00..00, from the IVs E(A5 5A || TI ||
// CmdCtr || 0^8) and E(5A A5 || TI || CmdCtr+1 || 0^8). Each completed command moves the counter
// on by one. File commands take the mode of their file: one that travels plain carries no MAC
// either way, and the counter still moves. A wrong MAC (a wrong counter or TI among its causes)
// ends the session with an integrity error; any error status ends it, and carries no MAC.
#include <cstring>

#include "CardDirectory.h"
#include "CardSession.h"
#include "CardTransfer.h"

namespace ztsim {

namespace {

constexpr unsigned kAesBlock = 16;
constexpr unsigned kRandom = 16;
constexpr unsigned kTi = 4;
constexpr unsigned kCapabilities = 6;
constexpr unsigned kSessionVector = 32;

// The answer of a file command whose file travels plain keeps no MAC: the part decides it.
bool IsFileCommand(unsigned char code) {
    switch (code) {
        case kReadData:
        case kWriteData:
        case kGetValue:
        case kCredit:
        case kDebit:
        case kLimitedCredit:
        case kWriteRecord:
        case kReadRecords:
            return true;
        default:
            return false;
    }
}

// Commands outside the secure messaging: the authentications, and selecting, which ends it.
bool OutsideSecureMessaging(unsigned char code) {
    return code == kAuthenticate || code == kIsoAuthenticate || code == kAesAuthenticate ||
           code == kAuthenticateEv2First || code == kAuthenticateEv2NonFirst ||
           code == kSelectApplication;
}

unsigned Padded(unsigned length) {
    return (length / kAesBlock + 1) * kAesBlock;
}

// The padding's length behind `length` deciphered bytes, or -1.
int Unpadded(const unsigned char *data, unsigned length) {
    if (length == 0 || length % kAesBlock != 0) {
        return -1;
    }
    for (unsigned at = length; at-- > length - kAesBlock;) {
        if (data[at] == kPaddingMarker) {
            return static_cast<int>(at);
        }
        if (data[at] != 0) {
            return -1;
        }
    }
    return -1;
}

void SessionVector(unsigned char label0, unsigned char label1, const unsigned char *rndA,
                   const unsigned char *rndB, unsigned char *sv) {
    const unsigned char head[] = {label0, label1, 0x00, 0x01, 0x00, 0x80};
    std::memcpy(sv, head, sizeof head);
    std::memcpy(sv + 6, rndA, 2);
    for (unsigned i = 0; i < 6; ++i) {
        sv[8 + i] = static_cast<unsigned char>(rndA[2 + i] ^ rndB[i]);
    }
    std::memcpy(sv + 14, rndB + 6, 10);
    std::memcpy(sv + 24, rndA + 8, 8);
}

void CmacFromZero(const unsigned char *key, const unsigned char *data, unsigned length,
                  unsigned char *out) {
    const unsigned char zero[kAesBlock] = {};
    Ev1Mac mac;
    mac.Begin(Ev1Cipher::Aes128, key, zero);
    mac.Update(data, length);
    mac.Finish(out);
}

}  // namespace

// --- the authentications ----------------------------------------------------------------------

unsigned CardSession::AuthenticateEv2(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
    const bool first = command[0] == kAuthenticateEv2First;
    const bool inEv2 = m_ev2;
    std::memcpy(m_pendingTi, m_ti, kTi);
    m_pendingCounter = m_counter;
    // Like the other authentications it ends the session, not the transaction in progress.
    End();
    if (!first && !inEv2) {
        return Status(answer, kPermissionDenied);
    }
    // First: key number, LenCap and LenCap bytes of PCDcap2 (at most six); non-first: the key
    // number alone.
    const bool fits = first
                          ? length >= 3 && command[2] <= kCapabilities && length == 3u + command[2]
                          : length == 2;
    if (!fits) {
        return Status(answer, kLengthError);
    }
    const unsigned keyNo = command[1];
    const Level &level = m_directory.Selected();
    if (keyNo >= level.keyCount) {
        return Status(answer, kNoSuchKey);
    }
    if (level.keyType != kKeyTypeAes) {
        return Status(answer, kAuthenticationError);
    }
    std::memset(m_pcdCap2, 0, sizeof m_pcdCap2);
    if (first) {
        std::memcpy(m_pcdCap2, command + 3, command[2]);
    }
    m_authentication = command[0];
    m_challengeKey = keyNo;
    DrawChallenge(m_challenge);
    DrawChallenge(m_challenge + 8);
    unsigned char iv[kAesBlock] = {};
    std::memcpy(answer + 1, m_challenge, kRandom);
    Ev1Encipher(Ev1Cipher::Aes128, level.keys[keyNo], iv, answer + 1, kRandom);
    m_transfer.Set(CardTransfer::Kind::Authentication);
    answer[0] = kAdditionalFrame;
    return 1 + kRandom;
}

unsigned CardSession::FinishEv2Authentication(const unsigned char *command, unsigned length,
                                              unsigned char *answer) {
    m_transfer.Set(CardTransfer::Kind::None);
    if (length != 1 + 2 * kRandom) {
        return Status(answer, kLengthError);
    }
    const unsigned char *key = m_directory.Selected().keys[m_challengeKey];
    unsigned char plain[2 * kRandom];
    unsigned char iv[kAesBlock] = {};
    std::memcpy(plain, command + 1, sizeof plain);
    Ev1Decipher(Ev1Cipher::Aes128, key, iv, plain, sizeof plain);
    unsigned char expected[kRandom];
    RotateLeftOneByte(m_challenge, expected, kRandom);
    if (std::memcmp(plain + kRandom, expected, kRandom) != 0) {
        return Status(answer, kAuthenticationError);
    }
    const unsigned char *rndA = plain;
    unsigned char sv[kSessionVector];
    SessionVector(0xA5, 0x5A, rndA, m_challenge, sv);
    CmacFromZero(key, sv, sizeof sv, m_ev2EncKey);
    SessionVector(0x5A, 0xA5, rndA, m_challenge, sv);
    CmacFromZero(key, sv, sizeof sv, m_ev2MacKey);

    unsigned char *proof = answer + 1;
    unsigned proofLength = kRandom;
    if (m_authentication == kAuthenticateEv2First) {
        unsigned char drawn[8];
        DrawChallenge(drawn);
        std::memcpy(m_ti, drawn, kTi);
        m_counter = 0;
        // TI || RndA' || PDcap2 (this card claims no capabilities) || PCDcap2 echoed.
        std::memcpy(proof, m_ti, kTi);
        RotateLeftOneByte(rndA, proof + kTi, kRandom);
        std::memset(proof + kTi + kRandom, 0, kCapabilities);
        std::memcpy(proof + kTi + kRandom + kCapabilities, m_pcdCap2, kCapabilities);
        proofLength = 2 * kRandom;
    } else {
        std::memcpy(m_ti, m_pendingTi, kTi);
        m_counter = m_pendingCounter;
        RotateLeftOneByte(rndA, proof, kRandom);
    }
    std::memset(iv, 0, sizeof iv);
    Ev1Encipher(Ev1Cipher::Aes128, key, iv, proof, proofLength);
    m_ev2 = true;
    m_authenticatedKey = static_cast<int>(m_challengeKey);
    answer[0] = kOk;
    return 1 + proofLength;
}

// --- around every command ----------------------------------------------------------------------

void CardSession::StartEv2Mac(Ev1Mac &mac, unsigned char code, uint16_t counter) const {
    const unsigned char zero[kAesBlock] = {};
    const unsigned char head[] = {code, static_cast<unsigned char>(counter),
                                  static_cast<unsigned char>(counter >> 8)};
    mac.Begin(Ev1Cipher::Aes128, m_ev2MacKey, zero);
    mac.Update(head, sizeof head);
    mac.Update(m_ti, kTi);
}

void CardSession::FinishEv2Mac(Ev1Mac &mac, unsigned char *mac8) const {
    unsigned char whole[kAesBlock];
    mac.Finish(whole);
    for (unsigned i = 0; i < kEv2MacLength; ++i) {
        mac8[i] = whole[2 * i + 1];
    }
}

bool CardSession::Ev2MacMatches(unsigned char code, const unsigned char *data, unsigned length,
                                const unsigned char *mac8) const {
    Ev1Mac mac;
    StartEv2Mac(mac, code, m_counter);
    mac.Update(data, length);
    unsigned char expected[kEv2MacLength];
    FinishEv2Mac(mac, expected);
    return std::memcmp(expected, mac8, kEv2MacLength) == 0;
}

void CardSession::Ev2Iv(bool ofAnswer, unsigned char *iv) const {
    const auto counter = static_cast<uint16_t>(ofAnswer ? m_counter + 1 : m_counter);
    unsigned char zero[kAesBlock] = {};
    iv[0] = ofAnswer ? 0x5A : 0xA5;
    iv[1] = ofAnswer ? 0xA5 : 0x5A;
    std::memcpy(iv + 2, m_ti, kTi);
    iv[6] = static_cast<unsigned char>(counter);
    iv[7] = static_cast<unsigned char>(counter >> 8);
    std::memset(iv + 8, 0, 8);
    Ev1Encipher(Ev1Cipher::Aes128, m_ev2EncKey, zero, iv, kAesBlock);
}

unsigned CardSession::OpenEv2Command(const unsigned char *command, unsigned *length,
                                     unsigned char *answer) {
    if (command == nullptr || *length == 0 || command[0] == kContinue) {
        return 0;  // more of the command in progress, or the next frame of its answer
    }
    if (OutsideSecureMessaging(command[0])) {
        m_ev2Command = false;
        return 0;
    }
    m_ev2Command = true;
    m_ev2Plain = false;
    m_answerSealed = false;
    m_answerMac.Reset();
    if (IsFileCommand(command[0])) {
        return 0;
    }
    if (*length < 1 + kEv2MacLength) {
        End();
        return Status(answer, kLengthError);
    }
    const unsigned body = *length - kEv2MacLength;
    if (!Ev2MacMatches(command[0], command + 1, body - 1, command + body)) {
        return IntegrityFault(answer);
    }
    *length = body;
    return 0;
}

unsigned CardSession::SealEv2Answer(unsigned char *answer, unsigned length) {
    if (!m_ev2Command) {
        return length;
    }
    const unsigned char status = answer[0];
    if (status == kAdditionalFrame && m_transfer.Current() == CardTransfer::Kind::Write) {
        return length;  // the rest of the command is still to come
    }
    if (!m_ev2) {
        // The command ended the session (a change of the authenticated key): no MAC.
        m_ev2Command = false;
        return length;
    }
    if (status != kOk && status != kAdditionalFrame) {
        End();
        return length;
    }
    if (!m_ev2Plain && !m_answerSealed) {
        // An answer over several frames is MACed as one string, its MAC behind the last.
        if (!m_answerMac.Active()) {
            StartEv2Mac(m_answerMac, kOk, static_cast<uint16_t>(m_counter + 1));
        }
        m_answerMac.Update(answer + 1, length - 1);
        if (status == kAdditionalFrame) {
            return length;
        }
        if (length + kEv2MacLength > kMaxCardAnswer) {
            End();
            return Status(answer, kLengthError);
        }
        FinishEv2Mac(m_answerMac, answer + length);
        length += kEv2MacLength;
    }
    if (status == kOk) {
        ++m_counter;
        m_ev2Command = false;
    }
    return length;
}

unsigned char CardSession::CheckReadCommand(const unsigned char *command, unsigned length,
                                            unsigned headerLength, Protection protection) {
    if (!m_ev2 || protection == Protection::Plain) {
        m_ev2Plain = m_ev2;
        return length == headerLength ? kOk : kLengthError;
    }
    if (length != headerLength + kEv2MacLength) {
        return kLengthError;
    }
    return Ev2MacMatches(command[0], command + 1, headerLength - 1, command + headerLength)
               ? kOk
               : kIntegrityError;
}

int CardSession::DecipherEv2(unsigned char command, unsigned char *data, unsigned length) {
    if (length == 0 || length % kAesBlock != 0) {
        return -1;
    }
    unsigned char iv[kAesBlock];
    Ev2Iv(false, iv);
    Ev1Decipher(Ev1Cipher::Aes128, m_ev2EncKey, iv, data, length);
    KeepPlaintext(command, data, length);
    return Unpadded(data, length);
}

// --- file data ---------------------------------------------------------------------------------

unsigned CardSession::SealEv2Stream(unsigned char *stream, uint32_t count, Protection protection) {
    if (protection == Protection::Plain) {
        m_ev2Plain = true;
        return count;
    }
    m_answerSealed = true;
    unsigned length = count;
    if (protection == Protection::Enciphered) {
        length = Padded(count);
        stream[count] = kPaddingMarker;
        std::memset(stream + count + 1, 0, length - count - 1);
        unsigned char iv[kAesBlock];
        Ev2Iv(true, iv);
        Ev1Encipher(Ev1Cipher::Aes128, m_ev2EncKey, iv, stream, length);
    }
    Ev1Mac mac;
    StartEv2Mac(mac, kOk, static_cast<uint16_t>(m_counter + 1));
    mac.Update(stream, length);
    FinishEv2Mac(mac, stream + length);
    return length + kEv2MacLength;
}

unsigned CardSession::BeginEv2Write(uint32_t length, Protection protection) {
    switch (protection) {
        case Protection::Maced:
            return length + kEv2MacLength;
        case Protection::Enciphered:
            return Padded(length) + kEv2MacLength;
        case Protection::Plain:
        default:
            m_ev2Plain = true;
            return length;
    }
}

bool CardSession::Ev2WriteIntact(const unsigned char *header, unsigned headerLength,
                                 unsigned char *stream, uint32_t length, unsigned streamLength,
                                 Protection protection) {
    if (protection == Protection::Plain) {
        return true;
    }
    // The MAC covers the header and the data as they travel (enciphered in full mode).
    const unsigned body = streamLength - kEv2MacLength;
    Ev1Mac mac;
    StartEv2Mac(mac, header[0], m_counter);
    mac.Update(header + 1, headerLength - 1);
    mac.Update(stream, body);
    unsigned char expected[kEv2MacLength];
    FinishEv2Mac(mac, expected);
    if (std::memcmp(expected, stream + body, kEv2MacLength) != 0) {
        return false;
    }
    if (protection == Protection::Maced) {
        return true;
    }
    unsigned char iv[kAesBlock];
    Ev2Iv(false, iv);
    Ev1Decipher(Ev1Cipher::Aes128, m_ev2EncKey, iv, stream, body);
    return Unpadded(stream, body) == static_cast<int>(length);
}

bool CardSession::RecoverEv2Amount(const unsigned char *command, Protection protection,
                                   unsigned char *amount4) {
    // Command, file number, then the amount: as it is, behind its MAC, or enciphered in one
    // padded block behind which the MAC follows.
    constexpr unsigned kHeader = 2;
    constexpr unsigned kAmount = 4;
    if (protection == Protection::Plain) {
        m_ev2Plain = true;
        std::memcpy(amount4, command + kHeader, kAmount);
        return true;
    }
    const unsigned sealed = protection == Protection::Maced ? kAmount : kAesBlock;
    if (!Ev2MacMatches(command[0], command + 1, kHeader - 1 + sealed, command + kHeader + sealed)) {
        return false;
    }
    if (protection == Protection::Maced) {
        std::memcpy(amount4, command + kHeader, kAmount);
        return true;
    }
    unsigned char block[kAesBlock];
    std::memcpy(block, command + kHeader, kAesBlock);
    unsigned char iv[kAesBlock];
    Ev2Iv(false, iv);
    Ev1Decipher(Ev1Cipher::Aes128, m_ev2EncKey, iv, block, kAesBlock);
    if (Unpadded(block, kAesBlock) != static_cast<int>(kAmount)) {
        return false;
    }
    std::memcpy(amount4, block, kAmount);
    return true;
}

unsigned CardSession::Ev2CardUid(unsigned char *answer) {
    // The UID (seven bytes) padded to one block and enciphered under the answer's IV, then
    // the answer's MAC (AN12196 rev 2.0 section 7.3).
    constexpr unsigned kUidBytes = 7;
    const CardContents &contents = m_directory.Contents();
    unsigned char *data = answer + 1;
    std::memset(data, 0, kAesBlock);
    std::memcpy(data, contents.uid,
                contents.uidLength < kUidBytes ? contents.uidLength : kUidBytes);
    answer[0] = kOk;
    return 1 + SealEv2Stream(data, kUidBytes, Protection::Enciphered);
}

}  // namespace ztsim
