// Backup, value and record files, and the transaction that holds their changes.
//
// What the card does here follows its data sheet's public descriptions (the MF3ICD40 data
// sheet, as the DESFire API remarks of reader SDKs restate it, and the EV1 data sheet):
// changes to these files are kept aside until CommitTransaction and dropped by
// AbortTransaction, by selecting an application, by authenticating, and by the card leaving
// the field; GetValue, ReadData on a backup file and ReadRecords see only what was
// committed; a value stays within its limits (0xBE); LimitedCredit gives back at most the
// debits of the last committed transaction that had any, once; a linear record file that is
// full refuses further records (0xBE) and a cyclic one overwrites its oldest, keeping one
// record free for the one being written, so N records hold N-1; records are read newest
// counted 0 and travel oldest first; a write after ClearRecordFile in the same transaction
// fails; an empty record file cannot be read (0xBE); CommitTransaction and AbortTransaction
// with nothing to do answer 0x0C.
#include <cstring>

#include "Card.h"
#include "CardCodes.h"
#include "CardCrypto.h"

namespace ztsim {

namespace {

constexpr unsigned char kNoChanges = 0x0C;

// Command and file number, then the type's own settings.
constexpr unsigned kCreateDataFileLength = 8;
constexpr unsigned kCreateValueFileLength = 18;
constexpr unsigned kCreateRecordFileLength = 11;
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
// Command, file number, offset and length (three bytes each), as ReadData and WriteData.
constexpr unsigned kRecordHeader = 8;

bool IsValueFile(const FileRecord &file) {
    return file.type == kValueFile;
}

bool IsBackupFile(const FileRecord &file) {
    return file.type == kBackupDataFile;
}

int32_t Signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

}  // namespace

void Card::EndTransaction() {
    for (Pending &pending : m_pending) {
        pending = Pending{};
    }
}

unsigned char Card::FileForCommand(const unsigned char *command,
                                   bool (*typeFits)(const FileRecord &), const unsigned *shifts,
                                   unsigned shiftCount, FileRecord **found,
                                   Protection *protection) {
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
    // Any of the rights that the command accepts will do; a free one makes it plain.
    bool free = false;
    bool granted = false;
    bool never = true;
    for (unsigned i = 0; i < shiftCount; ++i) {
        const unsigned right = Nibble(file->accessRights, shifts[i]);
        free = free || right == kFreeAccess;
        granted = granted ||
                  (m_authenticatedKey >= 0 && static_cast<unsigned>(m_authenticatedKey) == right);
        never = never && right == kNoAccess;
    }
    if (!free && !granted) {
        return never ? kPermissionDenied : kAuthenticationError;
    }
    *found = file;
    *protection = ProtectionOf(*file, free ? Access::Plain : Access::Secured);
    return kOk;
}

// --- creating the files --------------------------------------------------------------------

unsigned Card::CreateBackupDataFile(const unsigned char *command, unsigned length,
                                    unsigned char *answer) {
    const uint64_t size = length >= kCreateDataFileLength ? Get24(command + 5) : 0;
    FileRecord *file = nullptr;
    const unsigned char refusal = PlaceFile(command, length, kCreateDataFileLength, kBackupDataFile,
                                            FileMemoryCost(kBackupDataFile, size, 0), true, &file);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    file->size = static_cast<uint32_t>(size);
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::CreateValueFile(const unsigned char *command, unsigned length,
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
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::CreateLinearRecordFile(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
    return CreateRecordFile(command, length, answer, kLinearRecordFile);
}

unsigned Card::CreateCyclicRecordFile(const unsigned char *command, unsigned length,
                                      unsigned char *answer) {
    return CreateRecordFile(command, length, answer, kCyclicRecordFile);
}

unsigned Card::CreateRecordFile(const unsigned char *command, unsigned length,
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
    ContentsChanged();
    return Status(answer, kOk);
}

// --- value files -----------------------------------------------------------------------------

unsigned Card::GetValue(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadShift, kWriteShift, kReadWriteShift};
    FileRecord *file = AtCardLevel() ? nullptr : SelectedFile(command[1]);
    Protection protection = Protection::Plain;
    // A file created with free GetValue answers anyone, in plain.
    if (file == nullptr || !IsValueFile(*file) || (file->valueOptions & kFreeGetValue) == 0) {
        const unsigned char refusal =
            FileForCommand(command, IsValueFile, kRights, 3, &file, &protection);
        if (refusal != kOk) {
            return Status(answer, refusal);
        }
    }
    // Only the committed value is shown, whatever the transaction holds.
    unsigned char *value = answer + 1;
    Put32(static_cast<uint32_t>(file->value), value);
    // The host named the length (the value's four bytes): the padding is zeros alone.
    m_markEnd = false;
    answer[0] = kOk;
    // In an EV1 session plain and MACed alike get the CMAC that the session puts behind every
    // answer; an enciphered value goes with the CRC32 over it and the status, under the IV. A
    // legacy session MACs or enciphers the value as it does a read's data.
    if (protection == Protection::Plain || (m_ev1 && protection == Protection::Maced)) {
        return 1 + kValueBytes;
    }
    std::memcpy(m_stream, value, kValueBytes);
    m_protection = protection;
    SealReadStream(kValueBytes);
    std::memcpy(value, m_stream, m_streamLength);
    return 1 + m_streamLength;
}

unsigned Card::Credit(const unsigned char *command, unsigned length, unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::Credit);
}

unsigned Card::Debit(const unsigned char *command, unsigned length, unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::Debit);
}

unsigned Card::LimitedCredit(const unsigned char *command, unsigned length, unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::LimitedCredit);
}

unsigned Card::ChangeValue(const unsigned char *command, unsigned length, unsigned char *answer,
                           ValueChange change) {
    if (length < 2) {
        return Status(answer, kLengthError);
    }
    // Credit needs the read-and-write key; Debit any key that may look at the value;
    // LimitedCredit a key that may write.
    static constexpr unsigned kCreditRights[] = {kReadWriteShift};
    static constexpr unsigned kDebitRights[] = {kReadShift, kWriteShift, kReadWriteShift};
    static constexpr unsigned kLimitedCreditRights[] = {kWriteShift, kReadWriteShift};
    const unsigned *rights = change == ValueChange::Credit  ? kCreditRights
                             : change == ValueChange::Debit ? kDebitRights
                                                            : kLimitedCreditRights;
    const unsigned rightCount = change == ValueChange::Credit  ? 1
                                : change == ValueChange::Debit ? 3
                                                               : 2;
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        FileForCommand(command, IsValueFile, rights, rightCount, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    if (change == ValueChange::LimitedCredit && (file->valueOptions & kLimitedCreditEnabled) == 0) {
        return Status(answer, kPermissionDenied);
    }
    const unsigned ev1Block = Ev1BlockLength(m_ev1Cipher);
    const unsigned expected =
        protection == Protection::Plain ? kPlainValueLength
        : !m_ev1                        ? kSecuredValueLength
        : protection == Protection::Maced
            ? kPlainValueLength + kEv1MacLength
            : kValueHeader + RoundUp(kValueBytes + kEv1CrcLength, ev1Block);
    if (length != expected) {
        return Status(answer, kLengthError);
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
                return IntegrityFault(answer);
            }
            std::memcpy(m_iv, mac, ev1Block);
            std::memcpy(amountBytes, command + kValueHeader, kValueBytes);
        } else {
            const unsigned sealed = length - kValueHeader;
            std::memcpy(amountBytes, command + kValueHeader, sealed);
            Ev1Decipher(m_ev1Cipher, m_ev1Key, m_iv, amountBytes, sealed);
            if (!Ev1SealIntact(command, kValueHeader, amountBytes, kValueBytes, sealed)) {
                return IntegrityFault(answer);
            }
        }
    } else if (protection == Protection::Enciphered) {
        RecoverHostChain(m_sessionKey, command + 2, amountBytes, 1);
        if (!SealIntact(amountBytes, kValueBytes, kBlockLength)) {
            return IntegrityFault(answer);
        }
    } else {
        std::memcpy(amountBytes, command + 2, kValueBytes);
        if (protection == Protection::Maced) {
            unsigned char mac[kMacLength];
            CardMac(m_sessionKey, amountBytes, kValueBytes, mac);
            if (std::memcmp(mac, command + 2 + kValueBytes, kMacLength) != 0) {
                return IntegrityFault(answer);
            }
        }
    }
    const int64_t amount = Signed(Get32(amountBytes));
    if (amount < 0) {
        return Status(answer, kParameterError);
    }
    Pending &pending = m_pending[command[1]];
    const int64_t current = pending.valueChanged ? pending.value : file->value;
    int64_t next = current;
    switch (change) {
        case ValueChange::Credit:
            next = current + amount;
            break;
        case ValueChange::Debit:
            next = current - amount;
            break;
        case ValueChange::LimitedCredit: {
            // What the last debiting transaction took may come back, once.
            const int64_t available = pending.limitedCreditUsed ? 0 : file->limitedCredit;
            if (amount > available) {
                return Status(answer, kBoundaryError);
            }
            next = current + amount;
            break;
        }
    }
    if (next < file->lowerLimit || next > file->upperLimit) {
        return Status(answer, kBoundaryError);
    }
    if (!pending.valueChanged) {
        pending.debits = 0;
    }
    pending.valueChanged = true;
    pending.value = next;
    if (change == ValueChange::Debit) {
        pending.debits += amount;
    } else if (change == ValueChange::LimitedCredit) {
        pending.limitedCreditUsed = true;
    }
    return Status(answer, kOk);
}

// --- record files ----------------------------------------------------------------------------

unsigned Card::WriteRecord(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length < kRecordHeader) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kWriteShift, kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        FileForCommand(command, IsRecordFile, kRights, 2, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    const Pending &pending = m_pending[command[1]];
    if (pending.cleared) {
        return Status(answer, kPermissionDenied);
    }
    // A linear file takes no more records once full; a cyclic one always has its free slot.
    if (file->type == kLinearRecordFile && !pending.recordWritten &&
        file->recordCount >= file->maxRecords) {
        return Status(answer, kBoundaryError);
    }
    const uint32_t offset = Get24(command + 2);
    const uint32_t count = Get24(command + 5);
    if (count == 0) {
        return Status(answer, kLengthError);
    }
    if (offset >= file->size || count > file->size - offset) {
        return Status(answer, kBoundaryError);
    }
    m_protection = protection;
    m_file = command[1];
    m_offset = offset;
    m_length = count;
    m_streamPosition = 0;
    m_writeTarget = WriteTarget::NewRecord;
    return StartWrite(command, kRecordHeader, length, answer);
}

unsigned Card::ReadRecords(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length != kRecordHeader) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadShift, kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        FileForCommand(command, IsRecordFile, kRights, 2, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    // The newest committed record is number 0; a count of 0 reads it and every older one.
    const uint32_t newest = Get24(command + 2);
    uint32_t wanted = Get24(command + 5);
    const uint32_t stored = file->recordCount;
    if (newest >= stored) {
        return Status(answer, kBoundaryError);
    }
    const uint32_t reachable = stored - newest;
    if (wanted == 0) {
        wanted = reachable;
    }
    if (wanted > reachable) {
        return Status(answer, kBoundaryError);
    }
    // Oldest first: chronological positions reachable - wanted up to reachable - 1.
    const uint32_t first = reachable - wanted;
    for (uint32_t i = 0; i < wanted; ++i) {
        const uint32_t slot = (file->firstRecord + first + i) % file->maxRecords;
        std::memcpy(m_stream + i * file->size,
                    m_contents.memory + file->dataOffset + slot * file->size, file->size);
    }
    m_protection = protection;
    // Asked for every record, the card marks where they end in the padding, as it does for a
    // read of a whole data file (SpringCard's DesfireAPI reads records and data alike so,
    // sprox_desfire_read.c).
    m_markEnd = Get24(command + 5) == 0;
    SealReadStream(wanted * file->size);
    m_streamPosition = 0;
    m_frameData = kMaxAnswer - 1;
    m_transfer = Transfer::Read;
    return SendReadFrame(answer);
}

unsigned Card::ClearRecordFile(const unsigned char *command, unsigned length,
                               unsigned char *answer) {
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        FileForCommand(command, IsRecordFile, kRights, 1, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    Pending &pending = m_pending[command[1]];
    pending.cleared = true;
    pending.recordWritten = false;
    return Status(answer, kOk);
}

// --- the transaction -------------------------------------------------------------------------

unsigned Card::CommitTransaction(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    bool changed = false;
    Level &level = Selected();
    for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
        const Pending &pending = m_pending[fileNo];
        FileRecord &file = level.files[fileNo];
        if (!file.exists) {
            continue;
        }
        if (pending.backupWritten && IsBackupFile(file)) {
            std::memcpy(m_contents.memory + file.dataOffset,
                        m_contents.memory + BackupMirrorOffset(file), file.size);
            changed = true;
        }
        if (pending.valueChanged && IsValueFile(file)) {
            file.value = static_cast<int32_t>(pending.value);
            if (pending.limitedCreditUsed) {
                file.limitedCredit = 0;
            } else if (pending.debits > 0 && (file.valueOptions & kLimitedCreditEnabled) != 0) {
                // Debits stay within the limits, whose span may exceed what 31 bits hold.
                file.limitedCredit =
                    pending.debits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(pending.debits);
            }
            changed = true;
        }
        if (IsRecordFile(file)) {
            if (pending.cleared) {
                file.recordCount = 0;
                file.firstRecord = 0;
                changed = true;
            } else if (pending.recordWritten) {
                if (file.type == kCyclicRecordFile && file.recordCount == file.maxRecords - 1) {
                    file.firstRecord = (file.firstRecord + 1) % file.maxRecords;
                } else {
                    ++file.recordCount;
                }
                changed = true;
            }
        }
    }
    EndTransaction();
    if (!changed) {
        return Status(answer, kNoChanges);
    }
    ContentsChanged();
    return Status(answer, kOk);
}

unsigned Card::AbortTransaction(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    bool pending = false;
    for (const Pending &file : m_pending) {
        pending = pending || file.backupWritten || file.valueChanged || file.recordWritten ||
                  file.cleared;
    }
    EndTransaction();
    return Status(answer, pending ? kOk : kNoChanges);
}

// --- outside view ----------------------------------------------------------------------------

int Card::FileType(uint32_t aid, unsigned fileNo) const {
    const FileRecord *file = FindFile(aid, fileNo);
    return file == nullptr ? -1 : file->type;
}

bool Card::FileValue(uint32_t aid, unsigned fileNo, int32_t *value) const {
    const FileRecord *file = FindFile(aid, fileNo);
    if (file == nullptr || !IsValueFile(*file)) {
        return false;
    }
    if (value != nullptr) {
        *value = file->value;
    }
    return true;
}

}  // namespace ztsim
