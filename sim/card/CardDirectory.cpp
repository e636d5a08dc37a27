// The card's directory: its contents (the card level and the applications with their keys
// and files, and the file space), which application is selected, the card file that keeps
// them, and the rights checks: who may list, create, delete and change, and how a file's data
// travel for the authenticated key. Its commands are those of keys, applications and files.
#include "CardDirectory.h"

#include <cstdio>
#include <cstring>

#include "CardFile.h"
#include "CardSession.h"
#include "CardTransactions.h"
#include "CardTransfer.h"

namespace ztsim {

namespace {

// The application list goes in whole identifiers: 19 of 3 bytes fill a frame.
constexpr unsigned kAidLength = 3;
constexpr unsigned kAidsPerFrame = CardTransfer::kFrameData / kAidLength;
constexpr unsigned kLongestCryptogram = 48;
// Command and file number, then the type's own settings.
constexpr unsigned kCreateDataFileLength = 8;
constexpr unsigned kCreateValueFileLength = 18;
constexpr unsigned kCreateRecordFileLength = 11;
// The key count byte of CreateApplication: the count, a bit of no meaning, the ISO flag.
constexpr unsigned char kKeyCountMask = 0x0F;
constexpr unsigned char kReservedKeyCountBit = 0x10;
constexpr unsigned char kIsoFileIdsFlag = 0x20;

int32_t Signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

}  // namespace

// --- keys ----------------------------------------------------------------------------------------

unsigned CardDirectory::GetKeySettings(const unsigned char *, unsigned length,
                                       unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    // The free directory bit opens the key settings as it opens the file list.
    if (!Allows(Selected(), kFreeDirectoryList)) {
        return Status(answer, kAuthenticationError);
    }
    answer[0] = kOk;
    answer[1] = Selected().keySettings;
    // The key type shows in the top bits of the count, as the card sets them at creation:
    // hosts written for real cards mask them off (libfreefare, mifare_desfire_get_key_settings:
    // the count is the low nibble) or read the type from them (AndroidCrypto's "Talk to your
    // DESFire card", ApplicationKeySettings: 0x00 DES, 0x40 three-key, 0x80 AES). Whether the
    // ISO flag (0x20) of CreateApplication shows there too no source tells; it is left out.
    // An EV1 gives the card level's master key type the same way.
    answer[2] = static_cast<unsigned char>(Selected().keyCount | Selected().keyType);
    return 3;
}

unsigned CardDirectory::ChangeKeySettings(const unsigned char *command, unsigned length,
                                          unsigned char *answer) {
    // The settings byte and its CRC_A (CRC32 in an EV1 session), padded to whole blocks: one
    // DES block, or in an EV1 session one block of its cipher (16 bytes with AES).
    // In an EV2 session: the settings byte padded to one AES block, its MAC already checked.
    const unsigned total = m_session.Ev2()   ? 16
                           : m_session.Ev1() ? RoundUp(1 + kCrc32Length, m_session.Ev1Block())
                                             : kBlockLength;
    if (length != 1 + total) {
        return Status(answer, kLengthError);
    }
    if (!m_session.IsMasterKeyAuthenticated()) {
        return Status(answer, kAuthenticationError);
    }
    Level &level = Selected();
    if ((level.keySettings & kSettingsChangeable) == 0) {
        return Status(answer, kPermissionDenied);
    }
    unsigned char plain[2 * kBlockLength];
    bool intact = false;
    if (m_session.Ev2()) {
        std::memcpy(plain, command + 1, total);
        intact = m_session.DecipherEv2(kChangeKeySettings, plain, total) == 1;
    } else if (m_session.Ev1()) {
        std::memcpy(plain, command + 1, total);
        m_session.DecipherEv1(kChangeKeySettings, plain, total);
        intact = CardSession::Ev1SealIntact(command, 1, plain, 1, total);
    } else {
        m_session.DecipherParameters(kChangeKeySettings, command + 1, 1, plain);
        intact = SealIntact(plain, 1, kBlockLength);
    }
    if (!intact) {
        return m_session.IntegrityFault(answer);
    }
    level.keySettings = plain[0];
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::ChangeKey(const unsigned char *command, unsigned length,
                                  unsigned char *answer) {
    if (m_session.Ev1() || m_session.Ev2()) {
        return Ev1ChangeKey(command, length, answer);
    }
    if (length < 2) {
        return Status(answer, kLengthError);
    }
    if (m_session.AuthenticatedKey() < 0) {
        return Status(answer, kAuthenticationError);
    }
    // At the card level the key number carries the type the card master key becomes, in a
    // legacy session as in an EV1 one: a factory card's DES master key moves to AES (0x80) or
    // three-key DES (0x40) after the legacy authentication (libfreefare builds this form for
    // real cards, mifare_desfire_change_key; NXP's forum confirms key number 0x80 for AES).
    KeyChange change;
    const unsigned char refusal = KeyChangeTarget(command[1], &change);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    // The legacy cryptogram: the key (16 bytes, 24 for three-key DES), an AES key's version
    // byte, the CRC16 of those, for another key than the authenticated one the CRC16 of the
    // new key, zeros to whole DES blocks: 24 bytes, or 32 for a three-key key.
    const unsigned covered = change.keyLength + change.versionLength;
    const unsigned sealed = covered + kCrcLength + (change.own ? 0 : kCrcLength);
    const unsigned cryptogram = RoundUp(sealed, kBlockLength);
    if (length != 2 + cryptogram) {
        return Status(answer, kLengthError);
    }
    unsigned char plain[kLongestCryptogram];
    m_session.DecipherParameters(kChangeKey, command + 2, cryptogram / kBlockLength, plain);
    // The card knows the authenticated key, so that one goes plain; any other key travels
    // XORed with its old value and carries the new key's CRC besides, which proves that the
    // host knew the old one.
    unsigned char newKey[kMaxKeyLength] = {};
    RecoverNewKey(change, plain, newKey);
    const bool sound =
        CrcMatches(plain, covered, plain + covered) &&
        (change.own || CrcMatches(newKey, change.keyLength, plain + covered + kCrcLength)) &&
        AllZero(plain + sealed, cryptogram - sealed);
    if (!sound) {
        return m_session.IntegrityFault(answer);
    }
    return StoreNewKey(change, newKey, plain, answer);
}

unsigned CardDirectory::Ev1ChangeKey(const unsigned char *command, unsigned length,
                                     unsigned char *answer) {
    if (length < 2) {
        return Status(answer, kLengthError);
    }
    KeyChange change;
    const unsigned char refusal = KeyChangeTarget(command[1], &change);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const unsigned covered = change.keyLength + change.versionLength;
    const unsigned sealed = covered + kCrc32Length + (change.own ? 0 : kCrc32Length);
    // An EV2 session sends the key (XORed with the old one when another), its version and,
    // for another key, the new key's CRC32, padded with 0x80 00..00: its MAC covers the rest
    // (AN12196 rev 2.0 table 26; AN12343 rev 1.1 table 40).
    const unsigned ev2Sealed = covered + (change.own ? 0 : kCrc32Length);
    const bool ev2 = m_session.Ev2();
    const unsigned total = ev2 ? (ev2Sealed / 16 + 1) * 16 : RoundUp(sealed, m_session.Ev1Block());
    if (length != 2 + total) {
        return Status(answer, kLengthError);
    }
    unsigned char plain[kLongestCryptogram];
    std::memcpy(plain, command + 2, total);
    if (ev2) {
        if (m_session.DecipherEv2(kChangeKey, plain, total) != static_cast<int>(ev2Sealed)) {
            return m_session.IntegrityFault(answer);
        }
    } else {
        m_session.DecipherEv1(kChangeKey, plain, total);
    }
    // The authenticated key goes whole; any other XORed with its old value and with the new
    // key's CRC32 besides, which proves that the host knew the old one.
    unsigned char newKey[kMaxKeyLength] = {};
    RecoverNewKey(change, plain, newKey);
    const bool sound =
        ev2 ? change.own || Get32(plain + covered) == Crc32(newKey, change.keyLength)
        : change.own
            ? CardSession::Ev1SealIntact(command, 2, plain, covered, total)
            : CardSession::Ev1SealIntact(command, 2, plain, covered, covered + kCrc32Length) &&
                  Get32(plain + covered + kCrc32Length) == Crc32(newKey, change.keyLength) &&
                  AllZero(plain + covered + 2 * kCrc32Length, total - covered - 2 * kCrc32Length);
    if (!sound) {
        return m_session.IntegrityFault(answer);
    }
    return StoreNewKey(change, newKey, plain, answer);
}

unsigned char CardDirectory::KeyChangeTarget(unsigned char keyByte, KeyChange *change) const {
    const Level &level = Selected();
    change->keyNo = AtCardLevel() ? keyByte & ~kKeyTypeMask : keyByte;
    change->newType = AtCardLevel() ? keyByte & kKeyTypeMask : level.keyType;
    if (change->newType == kKeyTypeMask) {
        return kParameterError;
    }
    if (change->keyNo >= level.keyCount) {
        return kNoSuchKey;
    }
    const unsigned char refusal = KeyChangeRight(level, change->keyNo);
    if (refusal != kOk) {
        return refusal;
    }
    change->keyLength = change->newType == kKeyTypeThreeKey ? kMaxKeyLength : kKeyLength;
    change->versionLength = change->newType == kKeyTypeAes ? 1 : 0;
    change->own = static_cast<int>(change->keyNo) == m_session.AuthenticatedKey();
    return kOk;
}

void CardDirectory::RecoverNewKey(const KeyChange &change, const unsigned char *plain,
                                  unsigned char *newKey) const {
    const unsigned char *oldKey = Selected().keys[change.keyNo];
    for (unsigned i = 0; i < change.keyLength; ++i) {
        newKey[i] = static_cast<unsigned char>(plain[i] ^ (change.own ? 0 : oldKey[i]));
    }
}

unsigned CardDirectory::StoreNewKey(const KeyChange &change, const unsigned char *newKey,
                                    const unsigned char *plain, unsigned char *answer) {
    Level &level = Selected();
    std::memcpy(level.keys[change.keyNo], newKey, kMaxKeyLength);
    // An AES key's version is its own byte; a DES kind keeps it in its parity bits.
    level.keyVersions[change.keyNo] = change.versionLength != 0 ? plain[change.keyLength] : 0;
    if (AtCardLevel()) {
        level.keyType = change.newType;
    }
    // A changed authenticated key ends the session it opened.
    if (change.own) {
        m_session.End();
    }
    Changed();
    return Status(answer, kOk);
}

unsigned char CardDirectory::KeyChangeRight(const Level &level, unsigned keyNo) const {
    if (keyNo == 0) {
        if (!m_session.IsMasterKeyAuthenticated()) {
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
    return m_session.AuthenticatedKey() != static_cast<int>(required) ? kAuthenticationError : kOk;
}

unsigned CardDirectory::GetKeyVersion(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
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

// --- card level and applications --------------------------------------------------------------

unsigned CardDirectory::CreateApplication(const unsigned char *command, unsigned length,
                                          unsigned char *answer) {
    // The native form (aid, key settings, key count byte), or with the DF's ISO/IEC 7816-4
    // file identifier and a DF name of up to 16 bytes after it (NXP's EV1 data sheet; as
    // libfreefare creates them on real cards, test_mifare_desfire_ev1_iso.c, where a DF of a
    // file identifier alone is created and listed too).
    constexpr unsigned kNative = 6;
    constexpr unsigned kWithIsoFileId = kNative + kIsoFileIdLength;
    if (length != kNative &&
        (length < kWithIsoFileId || length > kWithIsoFileId + kMaxDfNameLength)) {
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
    // The key count byte: the count in the low nibble, bit 5 for ISO file identifiers of the
    // files, the key type in the top two bits; bit 4 means nothing.
    const unsigned keyCount = command[5] & kKeyCountMask;
    const bool isoFileIds = (command[5] & kIsoFileIdsFlag) != 0;
    const unsigned char keyType = command[5] & kKeyTypeMask;
    // An application of no keys is what real cards take too: libfreefare's suite, run on real
    // cards, creates application AAAAAA with 0 keys (test_mifare_desfire.c), and field cards
    // with "max keys 0" applications are publicly reported. It can only hold files of free
    // access.
    if (aid == 0 || keyCount > kMaxKeys || keyType == kKeyTypeMask ||
        (command[5] & kReservedKeyCountBit) != 0) {
        return Status(answer, kParameterError);
    }
    if (FindLevel(aid) >= 0) {
        return Status(answer, kDuplicateError);
    }
    const bool hasIsoFileId = length >= kWithIsoFileId;
    const uint16_t isoFileId =
        hasIsoFileId ? static_cast<uint16_t>(command[6] | (command[7] << 8)) : 0;
    const unsigned nameLength = hasIsoFileId ? length - kWithIsoFileId : 0;
    // File identifiers and DF names are unique on the card (libfreefare's ISO test sees 0xDE
    // for a second DF of either).
    for (unsigned i = 1; i < kLevelCount && hasIsoFileId; ++i) {
        const Level &other = m_contents.levels[i];
        if (!other.exists) {
            continue;
        }
        if ((other.hasIsoFileId && other.isoFileId == isoFileId) ||
            (nameLength > 0 && other.dfNameLength == nameLength &&
             std::memcmp(other.dfName, command + kWithIsoFileId, nameLength) == 0)) {
            return Status(answer, kDuplicateError);
        }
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
    level.isoFileIds = isoFileIds;
    level.hasIsoFileId = hasIsoFileId;
    level.isoFileId = isoFileId;
    level.dfNameLength = static_cast<unsigned char>(nameLength);
    if (nameLength > 0) {
        std::memcpy(level.dfName, command + kWithIsoFileId, nameLength);
    }
    Changed();
    return Status(answer, kOk);
}

// One application with ISO identifiers in each frame: its aid, DF file identifier (least
// significant byte first) and DF name, 0xAF while more follow (NXP's EV1 data sheet,
// GetDFNames; libfreefare reads one DF per frame from real cards, mifare_desfire_get_df_names).
unsigned CardDirectory::GetDfNames(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    if (!AtCardLevel()) {
        return Status(answer, kPermissionDenied);
    }
    if (!Allows(Selected(), kFreeDirectoryList)) {
        return Status(answer, kAuthenticationError);
    }
    m_dfCursor = 1;
    return SendDfName(answer);
}

unsigned CardDirectory::SendDfName(unsigned char *answer) {
    m_transfer.Set(CardTransfer::Kind::None);
    unsigned index = m_dfCursor;
    while (index < kLevelCount &&
           !(m_contents.levels[index].exists && m_contents.levels[index].hasIsoFileId)) {
        ++index;
    }
    if (index == kLevelCount) {
        return Status(answer, kOk);
    }
    const Level &level = m_contents.levels[index];
    Put24(level.aid, answer + 1);
    answer[4] = static_cast<unsigned char>(level.isoFileId & 0xFF);
    answer[5] = static_cast<unsigned char>(level.isoFileId >> 8);
    std::memcpy(answer + 6, level.dfName, level.dfNameLength);
    const unsigned answered = 6 + level.dfNameLength;
    // The last entry goes with the final status; an empty list is the status alone.
    unsigned next = index + 1;
    while (next < kLevelCount &&
           !(m_contents.levels[next].exists && m_contents.levels[next].hasIsoFileId)) {
        ++next;
    }
    m_dfCursor = next;
    if (next == kLevelCount) {
        answer[0] = kOk;
    } else {
        answer[0] = kAdditionalFrame;
        m_transfer.Set(CardTransfer::Kind::DfNames);
    }
    return answered;
}

unsigned CardDirectory::DeleteApplication(const unsigned char *command, unsigned length,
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
    const bool allowed = m_session.IsMasterKeyAuthenticated() && (AtCardLevel() || byOwnMaster);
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
        SelectLevel(kPiccLevel);
        m_session.End();
        m_transactions.End();
    }
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::SelectApplication(const unsigned char *command, unsigned length,
                                          unsigned char *answer) {
    // Changes not committed before another application is selected are lost.
    m_session.End();
    m_transactions.End();
    if (length != 4) {
        return Status(answer, kLengthError);
    }
    const int index = FindLevel(Get24(command + 1));
    if (index < 0) {
        return Status(answer, kApplicationNotFound);
    }
    SelectLevel(static_cast<unsigned>(index));
    return Status(answer, kOk);
}

unsigned CardDirectory::GetApplicationIds(const unsigned char *, unsigned length,
                                          unsigned char *answer) {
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
            Put24(level.aid, m_transfer.Stream() + count);
            count += kAidLength;
        }
    }
    return m_transfer.StartRead(count, Protection::Plain, false, kAidsPerFrame * kAidLength,
                                answer);
}

unsigned CardDirectory::FormatPicc(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    if (!AtCardLevel() || !m_session.IsMasterKeyAuthenticated()) {
        return Status(answer, kAuthenticationError);
    }
    for (unsigned i = 1; i < kLevelCount; ++i) {
        std::memset(&m_contents.levels[i], 0, sizeof m_contents.levels[i]);
    }
    std::memset(m_contents.memory, 0, sizeof m_contents.memory);
    m_contents.memoryUsed = 0;
    m_transactions.End();
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::GetFreeMemory(const unsigned char *, unsigned length,
                                      unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    answer[0] = kOk;
    Put24(kMemoryBytes - m_contents.memoryUsed, answer + 1);
    return 4;
}

// --- files ---------------------------------------------------------------------------------------

unsigned CardDirectory::GetFileIds(const unsigned char *, unsigned length, unsigned char *answer) {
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

// The ISO file identifiers of the selected application's files, 2 bytes each, least
// significant first, over continuation frames as the application list goes (NXP's EV1 data
// sheet, GetISOFileIDs; libfreefare's ISO test reads them back from a real card in file
// number order, test_mifare_desfire_ev1_iso.c).
unsigned CardDirectory::GetIsoFileIds(const unsigned char *, unsigned length,
                                      unsigned char *answer) {
    const unsigned char refusal = DirectoryRight(length, 1, kFreeDirectoryList);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const Level &level = Selected();
    unsigned count = 0;
    for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
        const FileRecord &file = level.files[fileNo];
        if (file.exists && file.hasIsoFileId) {
            m_transfer.Stream()[count++] = static_cast<unsigned char>(file.isoFileId & 0xFF);
            m_transfer.Stream()[count++] = static_cast<unsigned char>(file.isoFileId >> 8);
        }
    }
    constexpr unsigned kIdsPerFrame = CardTransfer::kFrameData / kIsoFileIdLength;
    return m_transfer.StartRead(count, Protection::Plain, false, kIdsPerFrame * kIsoFileIdLength,
                                answer);
}

unsigned CardDirectory::CreateFileWithIsoFileId(const unsigned char *command, unsigned char *answer,
                                                unsigned nativeLength, DirectoryCommand create) {
    // The identifier follows the file number (NXP's EV1 data sheet; libfreefare's
    // create_file*_iso on real cards); the card keeps it unique in the application.
    unsigned char native[kCreateValueFileLength] = {};
    native[0] = command[0];
    native[1] = command[1];
    std::memcpy(native + 2, command + 2 + kIsoFileIdLength, nativeLength - 2);
    const auto isoFileId = static_cast<uint16_t>(command[2] | (command[3] << 8));
    for (const FileRecord &other : Selected().files) {
        if (other.exists && other.hasIsoFileId && other.isoFileId == isoFileId) {
            return Status(answer, kDuplicateError);
        }
    }
    const unsigned answered = (this->*create)(native, nativeLength, answer);
    if (answer[0] == kOk) {
        FileRecord *file = SelectedFile(command[1]);
        file->hasIsoFileId = true;
        file->isoFileId = isoFileId;
        Changed();
    }
    return answered;
}

bool CardDirectory::IsoCreateForm(unsigned length, unsigned nativeLength) const {
    return !AtCardLevel() && Selected().isoFileIds && length == nativeLength + kIsoFileIdLength;
}

unsigned CardDirectory::GetFileSettings(const unsigned char *command, unsigned length,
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
    // records and the committed records. So libfreefare reads them from real cards
    // (mifare_desfire_get_file_settings) and its suite checks them there: limits 0 and 1000,
    // limited-credit value 97 and its flag 0; record size 4, most records 10, 9 held by a
    // cyclic file of 10 (test_mifare_desfire.c).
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

unsigned CardDirectory::ChangeFileSettings(const unsigned char *command, unsigned length,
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
        const unsigned total = m_session.Ev2() ? 16
                               : m_session.Ev1()
                                   ? RoundUp(kSettingsLength + kCrc32Length, m_session.Ev1Block())
                                   : kBlockLength;
        if (length != 2 + total) {
            return Status(answer, kLengthError);
        }
        if (m_session.AuthenticatedKey() != static_cast<int>(changeRight)) {
            return Status(answer, kAuthenticationError);
        }
        bool intact = false;
        if (m_session.Ev2()) {
            std::memcpy(plain, command + 2, total);
            intact = m_session.DecipherEv2(kChangeFileSettings, plain, total) ==
                     static_cast<int>(kSettingsLength);
        } else if (m_session.Ev1()) {
            std::memcpy(plain, command + 2, total);
            m_session.DecipherEv1(kChangeFileSettings, plain, total);
            intact = CardSession::Ev1SealIntact(command, 2, plain, kSettingsLength, total);
        } else {
            m_session.DecipherParameters(kChangeFileSettings, command + 2, 1, plain);
            intact = SealIntact(plain, kSettingsLength, kBlockLength);
        }
        if (!intact) {
            return m_session.IntegrityFault(answer);
        }
    }
    if ((plain[0] & ~kCommunicationMask) != 0) {
        return Status(answer, kParameterError);
    }
    file.communication = plain[0];
    file.accessRights = static_cast<uint16_t>(plain[1] | (plain[2] << 8));
    Changed();
    // A card answers the change with its status byte alone, after a native authentication as
    // without one: the command returns no data.
    return Status(answer, kOk);
}

unsigned CardDirectory::CreateStdDataFile(const unsigned char *command, unsigned length,
                                          unsigned char *answer) {
    if (IsoCreateForm(length, kCreateDataFileLength)) {
        return CreateFileWithIsoFileId(command, answer, kCreateDataFileLength,
                                       &CardDirectory::CreateStdDataFile);
    }
    const uint64_t size = length >= 8 ? Get24(command + 5) : 0;
    FileRecord *file = nullptr;
    const unsigned char refusal =
        PlaceFile(command, length, 8, kStandardDataFile, FileMemoryCost(kStandardDataFile, size, 0),
                  true, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->size = static_cast<uint32_t>(size);
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::CreateBackupDataFile(const unsigned char *command, unsigned length,
                                             unsigned char *answer) {
    if (IsoCreateForm(length, kCreateDataFileLength)) {
        return CreateFileWithIsoFileId(command, answer, kCreateDataFileLength,
                                       &CardDirectory::CreateBackupDataFile);
    }
    const uint64_t size = length >= kCreateDataFileLength ? Get24(command + 5) : 0;
    FileRecord *file = nullptr;
    const unsigned char refusal = PlaceFile(command, length, kCreateDataFileLength, kBackupDataFile,
                                            FileMemoryCost(kBackupDataFile, size, 0), true, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->size = static_cast<uint32_t>(size);
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::CreateValueFile(const unsigned char *command, unsigned length,
                                        unsigned char *answer) {
    int32_t lower = 0, upper = 0, value = 0;
    unsigned char options = 0;
    bool valid = false;
    if (length == kCreateValueFileLength) {
        lower = Signed(Get32(command + 5));
        upper = Signed(Get32(command + 9));
        value = Signed(Get32(command + 13));
        options = command[17];
        valid = lower <= upper && lower <= value && value <= upper &&
                (options & ~kValueOptionMask) == 0;
    }
    FileRecord *file = nullptr;
    const unsigned char refusal = PlaceFile(command, length, kCreateValueFileLength, kValueFile,
                                            FileMemoryCost(kValueFile, 0, 0), valid, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->lowerLimit = lower;
    file->upperLimit = upper;
    file->value = value;
    file->valueOptions = options;
    Changed();
    return Status(answer, kOk);
}

unsigned CardDirectory::CreateLinearRecordFile(const unsigned char *command, unsigned length,
                                               unsigned char *answer) {
    if (IsoCreateForm(length, kCreateRecordFileLength)) {
        return CreateFileWithIsoFileId(command, answer, kCreateRecordFileLength,
                                       &CardDirectory::CreateLinearRecordFile);
    }
    return CreateRecordFile(command, length, answer, kLinearRecordFile);
}

unsigned CardDirectory::CreateCyclicRecordFile(const unsigned char *command, unsigned length,
                                               unsigned char *answer) {
    if (IsoCreateForm(length, kCreateRecordFileLength)) {
        return CreateFileWithIsoFileId(command, answer, kCreateRecordFileLength,
                                       &CardDirectory::CreateCyclicRecordFile);
    }
    return CreateRecordFile(command, length, answer, kCyclicRecordFile);
}

unsigned CardDirectory::CreateRecordFile(const unsigned char *command, unsigned length,
                                         unsigned char *answer, unsigned char type) {
    uint32_t recordSize = 0, maxRecords = 0;
    if (length == kCreateRecordFileLength) {
        recordSize = Get24(command + 5);
        maxRecords = Get24(command + 8);
    }
    // A cyclic file keeps one record free for the record being written, so it needs two.
    const uint32_t fewest = type == kCyclicRecordFile ? 2 : 1;
    const bool valid = recordSize > 0 && maxRecords >= fewest;
    FileRecord *file = nullptr;
    const unsigned char refusal =
        PlaceFile(command, length, kCreateRecordFileLength, type,
                  FileMemoryCost(type, recordSize, maxRecords), valid, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->size = recordSize;
    file->maxRecords = maxRecords;
    Changed();
    return Status(answer, kOk);
}

unsigned char CardDirectory::PlaceFile(const unsigned char *command, unsigned length,
                                       unsigned expected, unsigned char type, uint64_t cost,
                                       bool settingsValid, FileRecord **placed) {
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
    m_transactions.Forget(fileNo);
    *placed = &file;
    return kOk;
}

unsigned CardDirectory::DeleteFile(const unsigned char *command, unsigned length,
                                   unsigned char *answer) {
    const unsigned char refusal = DirectoryRight(length, 2, kFreeCreateDelete);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    FileRecord *const file = SelectedFile(command[1]);
    if (file == nullptr) {
        return Status(answer, kFileNotFound);
    }
    file->exists = false;
    m_transactions.Forget(command[1]);
    Changed();
    return Status(answer, kOk);
}

// --- rights ------------------------------------------------------------------------------------

unsigned char CardDirectory::DirectoryRight(unsigned length, unsigned expected,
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

bool CardDirectory::Allows(const Level &level, unsigned char freeBit) const {
    return (level.keySettings & freeBit) != 0 || m_session.IsMasterKeyAuthenticated();
}

Access CardDirectory::DataAccess(const FileRecord &file, unsigned firstShift,
                                 unsigned secondShift) const {
    const unsigned first = Nibble(file.accessRights, firstShift);
    const unsigned second = Nibble(file.accessRights, secondShift);
    // A key that grants the access secures the transfer even where a free right grants it
    // too; only access by the free right alone goes plain. libfreefare's suite shows it on
    // real cards: a cyclic record file of rights 0x12E0 written under key 2 with its MAC or
    // encipherment and read under key 1 with them (test_mifare_desfire.c, application C), and
    // its choice of the mode follows the same rule (madame_soleil_get_read_communication_settings).
    if (m_session.AuthenticatedKey() >= 0 &&
        (static_cast<unsigned>(m_session.AuthenticatedKey()) == first ||
         static_cast<unsigned>(m_session.AuthenticatedKey()) == second)) {
        return Access::Secured;
    }
    if (first == kFreeAccess || second == kFreeAccess) {
        return Access::Plain;
    }
    if (first == kNoAccess && second == kNoAccess) {
        return Access::Never;
    }
    return Access::NotAuthenticated;
}

Protection CardDirectory::ProtectionOf(const FileRecord &file, Access access) {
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

unsigned char CardDirectory::FileForCommand(const unsigned char *command,
                                            bool (*typeFits)(const FileRecord &),
                                            const unsigned *shifts, unsigned shiftCount,
                                            FileRecord **found, Protection *protection) {
    if (AtCardLevel()) {
        return kPermissionDenied;
    }
    FileRecord *const file = SelectedFile(command[1]);
    if (file == nullptr) {
        return kFileNotFound;
    }
    if (!typeFits(*file)) {
        return kParameterError;
    }
    // Any of the rights that the command accepts will do; a free one makes it plain unless the
    // authenticated key is one that grants it (as DataAccess).
    bool free = false;
    bool granted = false;
    bool never = true;
    for (unsigned i = 0; i < shiftCount; ++i) {
        const unsigned right = Nibble(file->accessRights, shifts[i]);
        free = free || right == kFreeAccess;
        granted = granted || (m_session.AuthenticatedKey() >= 0 &&
                              static_cast<unsigned>(m_session.AuthenticatedKey()) == right);
        never = never && right == kNoAccess;
    }
    if (!free && !granted) {
        return never ? kPermissionDenied : kAuthenticationError;
    }
    *found = file;
    *protection = ProtectionOf(*file, granted ? Access::Secured : Access::Plain);
    return kOk;
}

// --- finding and keeping ---------------------------------------------------------------------

int CardDirectory::FindLevel(uint32_t aid) const {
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

int CardDirectory::FindKeyLevel(uint32_t aid, unsigned keyNo) const {
    const int index = FindLevel(aid);
    return index >= 0 && keyNo < m_contents.levels[index].keyCount ? index : -1;
}

FileRecord *CardDirectory::SelectedFile(unsigned fileNo) {
    if (fileNo >= kMaxFiles || !Selected().files[fileNo].exists) {
        return nullptr;
    }
    return &Selected().files[fileNo];
}

const FileRecord *CardDirectory::FindFile(uint32_t aid, unsigned fileNo) const {
    const int index = FindLevel(aid);
    if (index < 0 || fileNo >= kMaxFiles || !m_contents.levels[index].files[fileNo].exists) {
        return nullptr;
    }
    return &m_contents.levels[index].files[fileNo];
}

void CardDirectory::Changed() {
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

void CardDirectory::KeepIn(const char *path, unsigned length) {
    std::memcpy(m_path, path, length + 1);
    m_saveFailed = false;
}

}  // namespace ztsim
