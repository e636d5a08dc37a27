#include "Card.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "CardCodes.h"
#include "CardCrypto.h"
#include "CardFile.h"

namespace ztsim {

namespace {

// The card sends at most this many data bytes behind its status byte in one frame.
constexpr unsigned kFrameData = Card::kMaxAnswer - 1;
// The application list goes in whole identifiers: 19 of 3 bytes fill a frame.
constexpr unsigned kAidLength = 3;
constexpr unsigned kAidsPerFrame = kFrameData / kAidLength;
// Command, file number, offset and length (three bytes each) open a read or a write.
constexpr unsigned kTransferHeader = 8;

// The version answer of each generation, as real 8 KB cards of it give it: hardware vendor,
// type, subtype, major and minor version, storage size (0x1A: 8192 bytes), protocol; the same
// for the software; then, behind the card's own UID, batch number and production week and year
// (binary-coded decimal). Taken from GetVersion answers of real cards: EV1 from the example of
// the Quio QM-ABCM7 module manual (a 2 KB EV1, software 1.4), EV2 from a Flipper Zero log in
// flipperzero-firmware issue 3338 (an 8 KB EV2), EV3 from a Proxmark3 log in Proxmark/proxmark3
// issue 1029 (a 4 KB EV3, software 3.0); each with the storage byte of 8 KB.
struct VersionProfile {
    unsigned char hardware[7];
    unsigned char software[7];
    unsigned char batch[5];
    unsigned char week;
    unsigned char year;
};
constexpr VersionProfile kVersionProfiles[] = {
    {{0x04, 0x01, 0x01, 0x01, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x01, 0x04, 0x1A, 0x05},
     {0xBA, 0x24, 0x17, 0xA9, 0x20},
     0x07,
     0x11},
    {{0x04, 0x01, 0x02, 0x12, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x02, 0x01, 0x1A, 0x05},
     {0xCF, 0x5D, 0x14, 0x55, 0x40},
     0x40,
     0x21},
    {{0x04, 0x01, 0x01, 0x33, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x05},
     {0x20, 0x88, 0x54, 0x30, 0x30},
     0x42,
     0x23},
};
constexpr unsigned kVersionUidLength = 7;
constexpr unsigned kVersionParts = 3;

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

Card::Card() {
    // Challenges need only differ between runs and cards; they are no secret in a simulator.
    m_random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    Factory();
}

void Card::Factory() {
    std::memset(&m_contents, 0, sizeof m_contents);
    std::memcpy(m_contents.uid, kFactoryUid, sizeof kFactoryUid);
    m_contents.uidLength = sizeof kFactoryUid;
    Level &picc = m_contents.levels[kPiccLevel];
    picc.exists = true;
    picc.aid = 0;
    picc.keySettings = kFactoryPiccKeySettings;
    picc.keyCount = 1;
    std::memset(m_plaintextLength, 0, sizeof m_plaintextLength);
    Activate();
    ContentsChanged();
}

void Card::Activate() {
    if (m_randomUid) {
        DrawRandomId();
    }
    m_selected = kPiccLevel;
    EndAuthentication();
    // A card that lost the field keeps only what was committed.
    EndTransaction();
    m_transfer = Transfer::None;
}

void Card::EndAuthentication() {
    m_authenticatedKey = -1;
    std::memset(m_sessionKey, 0, sizeof m_sessionKey);
    m_ev1 = false;
    std::memset(m_ev1Key, 0, sizeof m_ev1Key);
    std::memset(m_iv, 0, sizeof m_iv);
    m_commandMac.Reset();
    m_answerMac.Reset();
    m_answerSealed = false;
}

unsigned Card::Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    // An EV1 session runs every command and answer through its MAC chain; a command that ends
    // the session (an authentication, selecting, changing the authenticated key, an error)
    // answers without a MAC.
    const bool inSession = m_ev1;
    if (inSession && command != nullptr && length > 0) {
        BeginCommandMac(command, length);
    }
    const unsigned answered = ExchangeInSession(command, length, answer);
    return inSession && m_ev1 ? SealAnswer(answer, answered) : answered;
}

unsigned Card::ExchangeInSession(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    if (command == nullptr || length == 0) {
        m_transfer = Transfer::None;
        return Status(answer, kLengthError);
    }
    if (command[0] == kContinue) {
        return Continue(command, length, answer);
    }
    // Any other command abandons a transfer half done; the card keeps nothing of it.
    if (m_transfer == Transfer::Authentication) {
        EndAuthentication();
    }
    m_transfer = Transfer::None;
    return Dispatch(command, length, answer);
}

unsigned Card::Dispatch(const unsigned char *command, unsigned length, unsigned char *answer) {
    struct Route {
        unsigned char code;
        Command Card::*handler;
    };
    static constexpr Route kRoutes[] = {
        {kAuthenticate, &Card::Authenticate},
        {kIsoAuthenticate, &Card::AuthenticateEv1},
        {kAesAuthenticate, &Card::AuthenticateEv1},
        {kChangeKeySettings, &Card::ChangeKeySettings},
        {kChangeKey, &Card::ChangeKey},
        {kGetKeySettings, &Card::GetKeySettings},
        {kCreateApplication, &Card::CreateApplication},
        {kDeleteApplication, &Card::DeleteApplication},
        {kSelectApplication, &Card::SelectApplication},
        {kGetApplicationIds, &Card::GetApplicationIds},
        {kFormatPicc, &Card::FormatPicc},
        {kGetFileIds, &Card::GetFileIds},
        {kGetFileSettings, &Card::GetFileSettingsCommand},
        {kChangeFileSettings, &Card::ChangeFileSettings},
        {kCreateStdDataFile, &Card::CreateStdDataFile},
        {kDeleteFile, &Card::DeleteFile},
        {kReadData, &Card::ReadData},
        {kWriteData, &Card::WriteData},
        {kCreateBackupDataFile, &Card::CreateBackupDataFile},
        {kCreateValueFile, &Card::CreateValueFile},
        {kCreateLinearRecordFile, &Card::CreateLinearRecordFile},
        {kCreateCyclicRecordFile, &Card::CreateCyclicRecordFile},
        {kGetValue, &Card::GetValue},
        {kCredit, &Card::Credit},
        {kDebit, &Card::Debit},
        {kLimitedCredit, &Card::LimitedCredit},
        {kWriteRecord, &Card::WriteRecord},
        {kReadRecords, &Card::ReadRecords},
        {kClearRecordFile, &Card::ClearRecordFile},
        {kCommitTransaction, &Card::CommitTransaction},
        {kAbortTransaction, &Card::AbortTransaction},
        {kGetVersion, &Card::GetVersion},
        {kGetFreeMemory, &Card::GetFreeMemory},
        {kGetKeyVersion, &Card::GetKeyVersion},
        {kGetCardUid, &Card::GetCardUid},
    };
    for (const Route &route : kRoutes) {
        if (route.code == command[0]) {
            return (this->*route.handler)(command, length, answer);
        }
    }
    return Status(answer, kIllegalCommand);
}

unsigned Card::Continue(const unsigned char *command, unsigned length, unsigned char *answer) {
    switch (m_transfer) {
        case Transfer::Authentication:
            return m_authentication == kAuthenticate
                       ? FinishAuthentication(command, length, answer)
                       : FinishEv1Authentication(command, length, answer);
        case Transfer::Read:
            return SendReadFrame(answer);
        case Transfer::Write:
            return TakeWriteData(command + 1, length - 1, answer);
        case Transfer::Version:
            if (length != 1) {
                m_transfer = Transfer::None;
                return Status(answer, kLengthError);
            }
            return SendVersionPart(answer);
        case Transfer::None:
        default:
            return Status(answer, kIllegalCommand);
    }
}

// --- authentication ----------------------------------------------------------------------------

unsigned Card::Authenticate(const unsigned char *command, unsigned length, unsigned char *answer) {
    // A new authentication ends the old one whatever comes of it, and drops the changes of
    // the transaction in progress as AbortTransaction would.
    EndAuthentication();
    EndTransaction();
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    const unsigned keyNo = command[1];
    if (keyNo >= Selected().keyCount) {
        return Status(answer, kNoSuchKey);
    }
    // The native authentication knows DES and two-key keys only.
    if (Selected().keyType != kKeyTypeDes) {
        return Status(answer, kAuthenticationError);
    }
    m_authentication = kAuthenticate;
    m_challengeKey = keyNo;
    DrawChallenge(m_challenge);
    CardEncipherBlock(Selected().keys[keyNo], m_challenge, answer + 1);
    m_transfer = Transfer::Authentication;
    answer[0] = kAdditionalFrame;
    return 1 + kBlockLength;
}

unsigned Card::FinishAuthentication(const unsigned char *command, unsigned length,
                                    unsigned char *answer) {
    m_transfer = Transfer::None;
    if (length != 1 + 2 * kBlockLength) {
        return Status(answer, kLengthError);
    }
    const unsigned char *key = Selected().keys[m_challengeKey];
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

// --- enciphered commands -----------------------------------------------------------------------

unsigned Card::ChangeKeySettings(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    // The settings byte and its CRC_A (CRC32 in an EV1 session), padded to whole blocks: one
    // DES block, or in an EV1 session one block of its cipher (16 bytes with AES).
    const unsigned total =
        m_ev1 ? RoundUp(1 + kCrc32Length, Ev1BlockLength(m_ev1Cipher)) : kBlockLength;
    if (length != 1 + total) {
        return Status(answer, kLengthError);
    }
    if (!IsMasterKeyAuthenticated()) {
        return Status(answer, kAuthenticationError);
    }
    Level &level = Selected();
    if ((level.keySettings & kSettingsChangeable) == 0) {
        return Status(answer, kPermissionDenied);
    }
    unsigned char plain[2 * kBlockLength];
    bool intact = false;
    if (m_ev1) {
        std::memcpy(plain, command + 1, total);
        DecipherEv1(kChangeKeySettings, plain, total);
        intact = Ev1SealIntact(command, 1, plain, 1, total);
    } else {
        DecipherParameters(kChangeKeySettings, command + 1, 1, plain);
        intact = SealIntact(plain, 1, kBlockLength);
    }
    if (!intact) {
        return IntegrityFault(answer);
    }
    level.keySettings = plain[0];
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::ChangeKey(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (m_ev1) {
        return Ev1ChangeKey(command, length, answer);
    }
    constexpr unsigned kCryptogram = 3 * kBlockLength;
    if (length != 2 + kCryptogram) {
        return Status(answer, kLengthError);
    }
    if (m_authenticatedKey < 0) {
        return Status(answer, kAuthenticationError);
    }
    Level &level = Selected();
    const unsigned keyNo = command[1];
    if (keyNo >= level.keyCount) {
        return Status(answer, kNoSuchKey);
    }
    const unsigned char refusal = KeyChangeRight(level, keyNo);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }

    unsigned char plain[kCryptogram];
    DecipherParameters(kChangeKey, command + 2, kCryptogram / kBlockLength, plain);
    // The card knows the authenticated key, so that one goes plain; any other key travels
    // XORed with its old value and carries the new key's CRC besides, which proves that the
    // host knew the old one.
    const bool changesAuthenticatedKey = static_cast<int>(keyNo) == m_authenticatedKey;
    unsigned char newKey[kKeyLength];
    bool sound = false;
    if (changesAuthenticatedKey) {
        std::memcpy(newKey, plain, kKeyLength);
        sound = SealIntact(plain, kKeyLength, kCryptogram);
    } else {
        for (unsigned i = 0; i < kKeyLength; ++i) {
            newKey[i] = plain[i] ^ level.keys[keyNo][i];
        }
        // The XOR's CRC, then the new key's, then the zeros.
        sound =
            CrcMatches(plain, kKeyLength, plain + kKeyLength) &&
            CrcMatches(newKey, kKeyLength, plain + kKeyLength + kCrcLength) &&
            AllZero(plain + kKeyLength + 2 * kCrcLength, kCryptogram - kKeyLength - 2 * kCrcLength);
    }
    if (!sound) {
        return IntegrityFault(answer);
    }
    std::memcpy(level.keys[keyNo], newKey, kKeyLength);
    if (changesAuthenticatedKey) {
        EndAuthentication();
    }
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned char Card::KeyChangeRight(const Level &level, unsigned keyNo) const {
    if (keyNo == 0) {
        if (!IsMasterKeyAuthenticated()) {
            return kAuthenticationError;
        }
        return (level.keySettings & kMasterKeyChangeable) == 0 ? kPermissionDenied : kOk;
    }
    const unsigned changeKey = level.keySettings >> kChangeKeyShift;
    if (changeKey == kNoAccess) {
        return kPermissionDenied;
    }
    // 0xE: each key changes itself.
    const unsigned required = changeKey == kFreeAccess ? keyNo : changeKey;
    return m_authenticatedKey != static_cast<int>(required) ? kAuthenticationError : kOk;
}

unsigned Card::ChangeFileSettings(const unsigned char *command, unsigned length,
                                  unsigned char *answer) {
    constexpr unsigned kSettingsLength = 3;
    if (length < 2) {
        return Status(answer, kLengthError);
    }
    if (AtCardLevel()) {
        return Status(answer, kPermissionDenied);
    }
    FileRecord *const found = SelectedFile(command[1]);
    if (found == nullptr) {
        return Status(answer, kFileNotFound);
    }
    FileRecord &file = *found;
    const unsigned changeRight = Nibble(file.accessRights, kChangeShift);
    if (changeRight == kNoAccess) {
        return Status(answer, kPermissionDenied);
    }
    // One DES block, or in an EV1 session one block of its cipher (16 bytes with AES).
    unsigned char plain[2 * kBlockLength] = {};
    if (changeRight == kFreeAccess) {
        // A change that anyone may make travels in clear.
        if (length != 2 + kSettingsLength) {
            return Status(answer, kLengthError);
        }
        std::memcpy(plain, command + 2, kSettingsLength);
    } else {
        // The settings and their CRC_A (CRC32 in an EV1 session), padded to whole blocks.
        const unsigned total =
            m_ev1 ? RoundUp(kSettingsLength + kCrc32Length, Ev1BlockLength(m_ev1Cipher))
                  : kBlockLength;
        if (length != 2 + total) {
            return Status(answer, kLengthError);
        }
        if (m_authenticatedKey != static_cast<int>(changeRight)) {
            return Status(answer, kAuthenticationError);
        }
        bool intact = false;
        if (m_ev1) {
            std::memcpy(plain, command + 2, total);
            DecipherEv1(kChangeFileSettings, plain, total);
            intact = Ev1SealIntact(command, 2, plain, kSettingsLength, total);
        } else {
            DecipherParameters(kChangeFileSettings, command + 2, 1, plain);
            intact = SealIntact(plain, kSettingsLength, kBlockLength);
        }
        if (!intact) {
            return IntegrityFault(answer);
        }
    }
    if ((plain[0] & ~kCommunicationMask) != 0) {
        return Status(answer, kParameterError);
    }
    file.communication = plain[0];
    file.accessRights = static_cast<uint16_t>(plain[1] | (plain[2] << 8));
    ContentsChanged();
    // A card answers the change with its status byte alone, after a native authentication as
    // without one: the command returns no data.
    return Status(answer, kOk);
}

// --- card level and applications --------------------------------------------------------------

unsigned Card::GetKeySettings(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    // The free directory bit opens the key settings as it opens the file list.
    if (!Allows(Selected(), kFreeDirectoryList)) {
        return Status(answer, kAuthenticationError);
    }
    answer[0] = kOk;
    answer[1] = Selected().keySettings;
    // The key type shows in the top bits of the count, as the card sets them at creation.
    answer[2] = static_cast<unsigned char>(Selected().keyCount | Selected().keyType);
    return 3;
}

unsigned Card::CreateApplication(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    if (length != 6) {
        return Status(answer, kLengthError);
    }
    if (!AtCardLevel()) {
        return Status(answer, kPermissionDenied);
    }
    const Level &picc = m_contents.levels[kPiccLevel];
    if (!Allows(picc, kFreeCreateDelete)) {
        return Status(answer, kAuthenticationError);
    }
    const uint32_t aid = Get24(command + 1);
    const unsigned keyCount = command[5] & ~kKeyTypeMask;
    const unsigned char keyType = command[5] & kKeyTypeMask;
    if (aid == 0 || keyCount == 0 || keyCount > kMaxKeys || keyType == kKeyTypeMask) {
        return Status(answer, kParameterError);
    }
    if (FindLevel(aid) >= 0) {
        return Status(answer, kDuplicateError);
    }
    unsigned slot = 0;
    for (unsigned i = 1; i < kLevelCount && slot == 0; ++i) {
        if (!m_contents.levels[i].exists) {
            slot = i;
        }
    }
    if (slot == 0) {
        return Status(answer, kCountError);
    }
    if (m_contents.memoryUsed + kApplicationCost > kMemoryBytes) {
        return Status(answer, kOutOfMemory);
    }
    m_contents.memoryUsed += kApplicationCost;
    Level &level = m_contents.levels[slot];
    std::memset(&level, 0, sizeof level);
    level.exists = true;
    level.aid = aid;
    level.keySettings = command[4];
    level.keyCount = static_cast<unsigned char>(keyCount);
    level.keyType = keyType;
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::DeleteApplication(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    if (length != 4) {
        return Status(answer, kLengthError);
    }
    const uint32_t aid = Get24(command + 1);
    if (aid == 0) {
        return Status(answer, kParameterError);
    }
    const int index = FindLevel(aid);
    if (index < 0) {
        return Status(answer, kApplicationNotFound);
    }
    // The card master key deletes any application. An application's own master key deletes it
    // only where the card's key settings free creating and deleting; otherwise deleting is
    // for the card master key alone.
    const bool freeCreateDelete =
        (m_contents.levels[kPiccLevel].keySettings & kFreeCreateDelete) != 0;
    const bool byOwnMaster = freeCreateDelete && m_selected == static_cast<unsigned>(index);
    const bool allowed = IsMasterKeyAuthenticated() && (AtCardLevel() || byOwnMaster);
    if (!allowed) {
        return Status(answer, kAuthenticationError);
    }
    m_contents.levels[index].exists = false;
    // The selected application goes with the keys of the session: the card drops the
    // authentication before it answers, so the status goes without a MAC, and is back at its
    // own level. Hosts tested on real cards take that answer so: SpringCard's DesfireAPI
    // (springcard/springcard.pcsc.sdk, sprox_desfire_mgmt.c) checks its CMAC only loosely, as it
    // does ChangeKey's of the session's own key, and then forgets the session; an ELATEC SDK
    // that waits for a MAC fails after the card has deleted (c3rebro/RFiDGear issue 209).
    if (m_selected == static_cast<unsigned>(index)) {
        m_selected = kPiccLevel;
        EndAuthentication();
        EndTransaction();
    }
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::SelectApplication(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    // Changes not committed before another application is selected are lost.
    EndAuthentication();
    EndTransaction();
    if (length != 4) {
        return Status(answer, kLengthError);
    }
    const int index = FindLevel(Get24(command + 1));
    if (index < 0) {
        return Status(answer, kApplicationNotFound);
    }
    m_selected = static_cast<unsigned>(index);
    return Status(answer, kOk);
}

unsigned Card::GetApplicationIds(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    if (!AtCardLevel()) {
        return Status(answer, kPermissionDenied);
    }
    if (!Allows(Selected(), kFreeDirectoryList)) {
        return Status(answer, kAuthenticationError);
    }
    // More identifiers than one frame holds follow in continuation frames, as a data read's do.
    unsigned count = 0;
    for (unsigned i = 1; i < kLevelCount; ++i) {
        const Level &level = m_contents.levels[i];
        if (level.exists) {
            Put24(level.aid, m_stream + count);
            count += kAidLength;
        }
    }
    m_streamLength = count;
    if (m_ev1) {
        m_protection = Protection::Plain;
        SealEv1Stream(count);
    }
    m_streamPosition = 0;
    m_frameData = kAidsPerFrame * kAidLength;
    m_transfer = Transfer::Read;
    return SendReadFrame(answer);
}

unsigned Card::FormatPicc(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    if (!AtCardLevel() || !IsMasterKeyAuthenticated()) {
        return Status(answer, kAuthenticationError);
    }
    for (unsigned i = 1; i < kLevelCount; ++i) {
        std::memset(&m_contents.levels[i], 0, sizeof m_contents.levels[i]);
    }
    std::memset(m_contents.memory, 0, sizeof m_contents.memory);
    m_contents.memoryUsed = 0;
    EndTransaction();
    ContentsChanged();
    return Status(answer, kOk);
}

// --- what the card tells of itself ------------------------------------------------------------

void Card::SetRandomUid(bool on) {
    m_randomUid = on;
    if (on) {
        DrawRandomId();
    }
}

void Card::DrawRandomId() {
    // ISO 14443-3: a single-size UID starting with 0x08 is a random identifier, drawn anew at
    // each activation. An EV1 starts its random identifier with 0x80 instead, as NXP's support
    // confirms and readers of real EV1 cards show; EV2 and EV3 keep to the standard.
    constexpr unsigned char kRandomIdTag = 0x08;
    constexpr unsigned char kEv1RandomIdTag = 0x80;
    unsigned char drawn[kBlockLength];
    DrawChallenge(drawn);
    m_randomId[0] = m_generation == Generation::Ev1 ? kEv1RandomIdTag : kRandomIdTag;
    std::memcpy(m_randomId + 1, drawn, kRandomIdLength - 1);
}

bool Card::ParseGeneration(const char *name, Generation *generation) {
    static constexpr struct {
        const char *name;
        Generation generation;
    } kNames[] = {{"EV1", Generation::Ev1}, {"EV2", Generation::Ev2}, {"EV3", Generation::Ev3}};
    if (name == nullptr) {
        return false;
    }
    for (const auto &entry : kNames) {
        bool same = true;
        for (unsigned i = 0; same && i <= 3; ++i) {
            const char c = name[i];
            same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == entry.name[i];
        }
        if (same) {
            *generation = entry.generation;
            return true;
        }
    }
    return false;
}

unsigned Card::GetVersion(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    m_versionPart = 0;
    m_transfer = Transfer::Version;
    return SendVersionPart(answer);
}

unsigned Card::SendVersionPart(unsigned char *answer) {
    const VersionProfile &profile = kVersionProfiles[static_cast<unsigned>(m_generation)];
    const unsigned part = m_versionPart++;
    if (part == 0 || part == 1) {
        std::memcpy(answer + 1, part == 0 ? profile.hardware : profile.software,
                    sizeof profile.hardware);
        answer[0] = kAdditionalFrame;
        return 1 + sizeof profile.hardware;
    }
    static_assert(kVersionParts == 3, "hardware, software, then production");
    m_transfer = Transfer::None;
    unsigned char *data = answer + 1;
    // Seven UID bytes; a card made with a shorter UID shows zeros after it.
    std::memset(data, 0, kVersionUidLength);
    std::memcpy(
        data, m_contents.uid,
        m_contents.uidLength < kVersionUidLength ? m_contents.uidLength : kVersionUidLength);
    std::memcpy(data + kVersionUidLength, profile.batch, sizeof profile.batch);
    data[kVersionUidLength + sizeof profile.batch] = profile.week;
    data[kVersionUidLength + sizeof profile.batch + 1] = profile.year;
    answer[0] = kOk;
    return 1 + kVersionUidLength + sizeof profile.batch + 2;
}

unsigned Card::GetFreeMemory(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    answer[0] = kOk;
    Put24(kMemoryBytes - m_contents.memoryUsed, answer + 1);
    return 4;
}

unsigned Card::GetKeyVersion(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    const unsigned keyNo = command[1];
    if (keyNo >= Selected().keyCount) {
        return Status(answer, kNoSuchKey);
    }
    if (Selected().keyType == kKeyTypeAes) {
        answer[0] = kOk;
        answer[1] = Selected().keyVersions[keyNo];
        return 2;
    }
    // A DES key keeps its version in the lowest bit of each of its first eight bytes (the bits
    // DES itself ignores), the first byte's bit the most significant.
    const unsigned char *key = Selected().keys[keyNo];
    unsigned char version = 0;
    for (unsigned i = 0; i < kBlockLength; ++i) {
        version = static_cast<unsigned char>(version << 1 | (key[i] & 1));
    }
    answer[0] = kOk;
    answer[1] = version;
    return 2;
}

// --- files ---------------------------------------------------------------------------------------

unsigned Card::GetFileIds(const unsigned char *, unsigned length, unsigned char *answer) {
    const unsigned char refusal = DirectoryRight(length, 1, kFreeDirectoryList);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const Level &level = Selected();
    unsigned count = 0;
    answer[0] = kOk;
    for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
        if (level.files[fileNo].exists) {
            answer[1 + count++] = static_cast<unsigned char>(fileNo);
        }
    }
    return 1 + count;
}

unsigned Card::GetFileSettingsCommand(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
    const unsigned char refusal = DirectoryRight(length, 2, kFreeDirectoryList);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const FileRecord *const found = SelectedFile(command[1]);
    if (found == nullptr) {
        return Status(answer, kFileNotFound);
    }
    const FileRecord &file = *found;
    answer[0] = kOk;
    answer[1] = file.type;
    answer[2] = file.communication;
    answer[3] = static_cast<unsigned char>(file.accessRights & 0xFF);
    answer[4] = static_cast<unsigned char>(file.accessRights >> 8);
    // What follows depends on the type: a data file's size; a value file's limits, the
    // committed limited credit and its options; a record file's record size, its most
    // records and the committed records.
    if (file.type == kValueFile) {
        Put32(static_cast<uint32_t>(file.lowerLimit), answer + 5);
        Put32(static_cast<uint32_t>(file.upperLimit), answer + 9);
        Put32(static_cast<uint32_t>(file.limitedCredit), answer + 13);
        answer[17] = file.valueOptions;
        return 18;
    }
    Put24(file.size, answer + 5);
    if (IsRecordFile(file)) {
        Put24(file.maxRecords, answer + 8);
        Put24(file.recordCount, answer + 11);
        return 14;
    }
    return 8;
}

unsigned Card::CreateStdDataFile(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    const uint64_t size = length >= 8 ? Get24(command + 5) : 0;
    FileRecord *file = nullptr;
    const unsigned char refusal =
        PlaceFile(command, length, 8, kStandardDataFile, FileMemoryCost(kStandardDataFile, size, 0),
                  true, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->size = static_cast<uint32_t>(size);
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned char Card::PlaceFile(const unsigned char *command, unsigned length, unsigned expected,
                              unsigned char type, uint64_t cost, bool settingsValid,
                              FileRecord **placed) {
    const unsigned char refusal = DirectoryRight(length, expected, kFreeCreateDelete);
    if (refusal != kOk) {
        return refusal;
    }
    Level &level = Selected();
    const unsigned fileNo = command[1];
    const unsigned char communication = command[2];
    if (fileNo >= kMaxFiles || (communication & ~kCommunicationMask) != 0 || !settingsValid) {
        return kParameterError;
    }
    if (level.files[fileNo].exists) {
        return kDuplicateError;
    }
    if (cost > kMemoryBytes - m_contents.memoryUsed) {
        return kOutOfMemory;
    }
    FileRecord &file = level.files[fileNo];
    file = FileRecord{};
    file.exists = true;
    file.type = type;
    file.communication = communication;
    file.accessRights = static_cast<uint16_t>(command[3] | (command[4] << 8));
    file.dataOffset = m_contents.memoryUsed;
    std::memset(m_contents.memory + file.dataOffset, 0, static_cast<size_t>(cost));
    m_contents.memoryUsed += static_cast<uint32_t>(cost);
    m_pending[fileNo] = Pending{};
    *placed = &file;
    return kOk;
}

unsigned Card::DeleteFile(const unsigned char *command, unsigned length, unsigned char *answer) {
    const unsigned char refusal = DirectoryRight(length, 2, kFreeCreateDelete);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    FileRecord *const file = SelectedFile(command[1]);
    if (file == nullptr) {
        return Status(answer, kFileNotFound);
    }
    file->exists = false;
    m_pending[command[1]] = Pending{};
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned char Card::DirectoryRight(unsigned length, unsigned expected,
                                   unsigned char freeBit) const {
    if (length != expected) {
        return kLengthError;
    }
    if (AtCardLevel()) {
        return kPermissionDenied;
    }
    if (!Allows(Selected(), freeBit)) {
        return kAuthenticationError;
    }
    return kOk;
}

Card::Access Card::DataAccess(const FileRecord &file, unsigned firstShift,
                              unsigned secondShift) const {
    const unsigned first = Nibble(file.accessRights, firstShift);
    const unsigned second = Nibble(file.accessRights, secondShift);
    if (first == kFreeAccess || second == kFreeAccess) {
        return Access::Plain;
    }
    if (m_authenticatedKey >= 0 && (static_cast<unsigned>(m_authenticatedKey) == first ||
                                    static_cast<unsigned>(m_authenticatedKey) == second)) {
        return Access::Secured;
    }
    if (first == kNoAccess && second == kNoAccess) {
        return Access::Never;
    }
    return Access::NotAuthenticated;
}

Card::Protection Card::ProtectionOf(const FileRecord &file, Access access) {
    // Free access always travels plain, whatever the file's own setting.
    if (access != Access::Secured) {
        return Protection::Plain;
    }
    switch (file.communication & kCommunicationMask) {
        case kMaced:
            return Protection::Maced;
        case kEnciphered:
            return Protection::Enciphered;
        default:
            return Protection::Plain;
    }
}

unsigned char Card::BeginTransfer(const unsigned char *command, unsigned rightShift,
                                  bool wholeFileWhenZero) {
    if (AtCardLevel()) {
        return kPermissionDenied;
    }
    const unsigned fileNo = command[1];
    const FileRecord *const found = SelectedFile(fileNo);
    if (found == nullptr) {
        return kFileNotFound;
    }
    const FileRecord &file = *found;
    // ReadData and WriteData serve the data files; values and records have commands of their
    // own.
    if (!IsDataFile(file)) {
        return kParameterError;
    }
    const Access access = DataAccess(file, rightShift, kReadWriteShift);
    if (access == Access::Never) {
        return kPermissionDenied;
    }
    if (access == Access::NotAuthenticated) {
        return kAuthenticationError;
    }
    const uint32_t offset = Get24(command + 2);
    uint32_t count = Get24(command + 5);
    if (count == 0 && !wholeFileWhenZero) {
        return kLengthError;
    }
    if (offset > file.size || count > file.size - offset) {
        return kBoundaryError;
    }
    // A read of length 0 asks for everything from the offset to the end of the file.
    if (count == 0) {
        count = file.size - offset;
    }
    m_protection = ProtectionOf(file, access);
    m_file = fileNo;
    m_offset = offset;
    m_length = count;
    m_streamPosition = 0;
    m_markEnd = false;
    m_writeTarget =
        file.type == kBackupDataFile ? WriteTarget::BackupMirror : WriteTarget::Contents;
    return kOk;
}

unsigned Card::ReadData(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length != kTransferHeader) {
        return Status(answer, kLengthError);
    }
    const unsigned char refusal = BeginTransfer(command, kReadShift, true);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const uint32_t count = m_length;
    std::memcpy(m_stream, m_contents.memory + Selected().files[m_file].dataOffset + m_offset,
                count);
    // Asked for the rest of the file, the card marks where the data end in the padding: 0x80,
    // then zeros, in a legacy session as in an EV1 one (the sources are named beside the
    // host's check, card/SecureMessaging.cpp).
    m_markEnd = Get24(command + 5) == 0;
    SealReadStream(count);
    m_frameData = kFrameData;
    m_transfer = Transfer::Read;
    return SendReadFrame(answer);
}

void Card::SealReadStream(uint32_t count) {
    if (m_ev1) {
        SealEv1Stream(count);
        return;
    }
    m_streamLength = count;
    if (m_protection == Protection::Maced) {
        CardMac(m_sessionKey, m_stream, count, m_stream + count);
        m_streamLength = count + kMacLength;
    } else if (m_protection == Protection::Enciphered) {
        const uint16_t crc = CrcA(m_stream, count);
        m_stream[count] = static_cast<unsigned char>(crc & 0xFF);
        m_stream[count + 1] = static_cast<unsigned char>(crc >> 8);
        const unsigned marker = m_markEnd ? 1 : 0;
        m_streamLength = RoundUp(count + kCrcLength + marker, kBlockLength);
        std::memset(m_stream + count + kCrcLength, 0, m_streamLength - count - kCrcLength);
        if (m_markEnd) {
            m_stream[count + kCrcLength] = kPaddingMarker;
        }
        CardEncipherChain(m_sessionKey, m_stream, m_stream, m_streamLength / kBlockLength);
    }
}

unsigned Card::SendReadFrame(unsigned char *answer) {
    unsigned count = m_streamLength - m_streamPosition;
    if (count > m_frameData) {
        count = m_frameData;
    }
    std::memcpy(answer + 1, m_stream + m_streamPosition, count);
    m_streamPosition += count;
    if (m_streamPosition < m_streamLength) {
        answer[0] = kAdditionalFrame;
    } else {
        answer[0] = kOk;
        m_transfer = Transfer::None;
    }
    return 1 + count;
}

unsigned Card::WriteData(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length < kTransferHeader) {
        return Status(answer, kLengthError);
    }
    const unsigned char refusal = BeginTransfer(command, kWriteShift, false);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    return StartWrite(command, kTransferHeader, length, answer);
}

unsigned Card::StartWrite(const unsigned char *command, unsigned headerLength, unsigned length,
                          unsigned char *answer) {
    const unsigned char *data = command + headerLength;
    const unsigned count = length - headerLength;
    const unsigned kept = headerLength < sizeof m_writeHeader ? headerLength : sizeof m_writeHeader;
    std::memcpy(m_writeHeader, command, kept);
    // A secured write in an EV1 session carries its own MAC or cryptogram, which the commit
    // checks; it is not MACed as it arrives.
    if (m_ev1 && m_protection != Protection::Plain) {
        m_commandMac.Reset();
    }
    const unsigned block = m_ev1 ? Ev1BlockLength(m_ev1Cipher) : kBlockLength;
    switch (m_protection) {
        case Protection::Maced:
            m_streamLength = m_length + (m_ev1 ? kEv1MacLength : kMacLength);
            break;
        case Protection::Enciphered:
            m_streamLength = RoundUp(m_length + (m_ev1 ? kCrc32Length : kCrcLength), block);
            break;
        case Protection::Plain:
        default:
            m_streamLength = m_length;
            break;
    }
    m_transfer = Transfer::Write;
    return TakeWriteData(data, count, answer);
}

unsigned Card::TakeWriteData(const unsigned char *data, unsigned count, unsigned char *answer) {
    if (count > m_streamLength - m_streamPosition) {
        m_transfer = Transfer::None;
        return Status(answer, kLengthError);
    }
    std::memcpy(m_stream + m_streamPosition, data, count);
    m_streamPosition += count;
    if (m_streamPosition < m_streamLength) {
        return Status(answer, kAdditionalFrame);
    }
    return CommitWrite(answer);
}

unsigned Card::CommitWrite(unsigned char *answer) {
    m_transfer = Transfer::None;
    if (m_ev1) {
        if (!Ev1WriteIntact()) {
            return IntegrityFault(answer);
        }
    } else if (m_protection == Protection::Maced) {
        unsigned char mac[kMacLength];
        CardMac(m_sessionKey, m_stream, m_length, mac);
        if (std::memcmp(mac, m_stream + m_length, kMacLength) != 0) {
            return IntegrityFault(answer);
        }
    } else if (m_protection == Protection::Enciphered) {
        RecoverHostChain(m_sessionKey, m_stream, m_stream, m_streamLength / kBlockLength);
        if (!SealIntact(m_stream, m_length, m_streamLength)) {
            return IntegrityFault(answer);
        }
    }
    FileRecord &file = Selected().files[m_file];
    Pending &pending = m_pending[m_file];
    switch (m_writeTarget) {
        case WriteTarget::BackupMirror:
            // The mirror starts as the committed contents, and only a commit copies it back.
            if (!pending.backupWritten) {
                std::memcpy(m_contents.memory + BackupMirrorOffset(file),
                            m_contents.memory + file.dataOffset, file.size);
                pending.backupWritten = true;
            }
            std::memcpy(m_contents.memory + BackupMirrorOffset(file) + m_offset, m_stream,
                        m_length);
            return Status(answer, kOk);
        case WriteTarget::NewRecord: {
            // The record the transaction writes lies outside the committed ones; it starts
            // cleared, and further writes before the commit go on filling it.
            unsigned char *record =
                m_contents.memory + file.dataOffset +
                ((file.firstRecord + file.recordCount) % file.maxRecords) * file.size;
            if (!pending.recordWritten) {
                std::memset(record, 0, file.size);
                pending.recordWritten = true;
            }
            std::memcpy(record + m_offset, m_stream, m_length);
            return Status(answer, kOk);
        }
        case WriteTarget::Contents:
        default:
            std::memcpy(m_contents.memory + file.dataOffset + m_offset, m_stream, m_length);
            ContentsChanged();
            return Status(answer, kOk);
    }
}

// --- helpers -------------------------------------------------------------------------------------

int Card::FindLevel(uint32_t aid) const {
    if (aid == 0) {
        return kPiccLevel;
    }
    for (unsigned i = 1; i < kLevelCount; ++i) {
        if (m_contents.levels[i].exists && m_contents.levels[i].aid == aid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

FileRecord *Card::SelectedFile(unsigned fileNo) {
    if (fileNo >= kMaxFiles || !Selected().files[fileNo].exists) {
        return nullptr;
    }
    return &Selected().files[fileNo];
}

const FileRecord *Card::FindFile(uint32_t aid, unsigned fileNo) const {
    const int index = FindLevel(aid);
    if (index < 0 || fileNo >= kMaxFiles || !m_contents.levels[index].files[fileNo].exists) {
        return nullptr;
    }
    return &m_contents.levels[index].files[fileNo];
}

bool Card::Allows(const Level &level, unsigned char freeBit) const {
    return (level.keySettings & freeBit) != 0 || IsMasterKeyAuthenticated();
}

unsigned Card::IntegrityFault(unsigned char *answer) {
    EndAuthentication();
    return Status(answer, kIntegrityError);
}

void Card::DecipherParameters(unsigned char command, const unsigned char *cryptogram,
                              unsigned blocks, unsigned char *plain) {
    RecoverHostChain(m_sessionKey, cryptogram, plain, blocks);
    KeepPlaintext(command, plain, blocks * kBlockLength);
}

void Card::KeepPlaintext(unsigned char command, const unsigned char *plain, unsigned length) {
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

void Card::DrawChallenge(unsigned char *out8) {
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

void Card::ContentsChanged() {
    if (m_path[0] == '\0') {
        return;
    }
    if (!CardFile::Save(m_path, m_contents)) {
        if (!m_saveFailed) {
            std::fprintf(stderr, "ztsim: cannot write the card file %s; changes stay in memory\n",
                         m_path);
        }
        m_saveFailed = true;
    } else {
        m_saveFailed = false;
    }
}

bool Card::LoadFile(const char *setting) {
    char problem[CardFile::kProblemSize];
    switch (CardFile::Load(m_path, m_contents, problem)) {
        case CardFile::LoadResult::Loaded:
            Activate();
            return true;
        case CardFile::LoadResult::Missing:
            // The card as it stands becomes the file's first contents.
            ContentsChanged();
            return true;
        case CardFile::LoadResult::Invalid:
        default:
            return RefuseFile(setting, m_path, problem);
    }
}

bool Card::RefuseFile(const char *setting, const char *path, const char *problem) {
    std::fprintf(stderr,
                 "ztsim: %s \"%s\": %s; the encoder answers nothing until the file can be "
                 "used\n",
                 setting != nullptr ? setting : "the card file", path, problem);
    m_path[0] = '\0';
    Factory();
    m_unusable = true;
    return false;
}

// --- outside view --------------------------------------------------------------------------------

bool Card::SetUid(const unsigned char *uid, unsigned length) {
    if (uid == nullptr || (length != 4 && length != 7 && length != 10)) {
        return false;
    }
    std::memcpy(m_contents.uid, uid, length);
    m_contents.uidLength = length;
    ContentsChanged();
    return true;
}

bool Card::UseFile(const char *path, const char *setting) {
    m_unusable = false;
    if (path == nullptr || path[0] == '\0') {
        m_path[0] = '\0';
        return true;
    }
    const size_t length = std::strlen(path);
    if (length >= kMaxPathLength) {
        char problem[64];
        std::snprintf(problem, sizeof problem, "the name is longer than %u characters",
                      kMaxPathLength - 1);
        return RefuseFile(setting, path, problem);
    }
    std::memcpy(m_path, path, length + 1);
    m_saveFailed = false;
    return LoadFile(setting);
}

void Card::ForgetFile() {
    m_path[0] = '\0';
    m_unusable = false;
}

bool Card::HasApplication(uint32_t aid) const {
    return FindLevel(aid) >= 0;
}

int Card::FindKeyLevel(uint32_t aid, unsigned keyNo) const {
    const int index = FindLevel(aid);
    return index >= 0 && keyNo < m_contents.levels[index].keyCount ? index : -1;
}

bool Card::GetKey(uint32_t aid, unsigned keyNo, unsigned char *key16) const {
    const int index = FindKeyLevel(aid, keyNo);
    if (index < 0 || key16 == nullptr) {
        return false;
    }
    std::memcpy(key16, m_contents.levels[index].keys[keyNo], kKeyLength);
    return true;
}

bool Card::SetKey(uint32_t aid, unsigned keyNo, const unsigned char *key16) {
    const int index = FindKeyLevel(aid, keyNo);
    if (index < 0 || key16 == nullptr) {
        return false;
    }
    std::memcpy(m_contents.levels[index].keys[keyNo], key16, kKeyLength);
    ContentsChanged();
    return true;
}

int Card::KeySettings(uint32_t aid) const {
    const int index = FindLevel(aid);
    return index < 0 ? -1 : m_contents.levels[index].keySettings;
}

bool Card::GetFileSettings(uint32_t aid, unsigned fileNo, unsigned *communication,
                           unsigned *accessRights, uint32_t *size) const {
    const FileRecord *file = FindFile(aid, fileNo);
    if (file == nullptr) {
        return false;
    }
    if (communication != nullptr) {
        *communication = file->communication;
    }
    if (accessRights != nullptr) {
        *accessRights = file->accessRights;
    }
    if (size != nullptr) {
        *size = file->size;
    }
    return true;
}

long Card::FileData(uint32_t aid, unsigned fileNo, unsigned char *out, unsigned capacity) const {
    const FileRecord *file = FindFile(aid, fileNo);
    if (file == nullptr) {
        return -1;
    }
    const unsigned count = file->size < capacity ? file->size : capacity;
    if (out != nullptr && count > 0) {
        std::memcpy(out, m_contents.memory + file->dataOffset, count);
    }
    return static_cast<long>(file->size);
}

unsigned Card::LastPlaintext(unsigned char command, unsigned char *out, unsigned capacity) const {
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

}  // namespace ztsim
