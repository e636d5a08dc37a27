// The transaction that holds the changes of backup, value and record files, and the commands
// of value and record files (their creation is the directory's, CardDirectory.cpp).
//
// What the card does here follows its data sheet's public descriptions (the MF3ICD40 data
// sheet, as the DESFire API remarks of reader SDKs restate it, and the EV1 data sheet):
// changes to these files are kept aside until CommitTransaction and dropped by
// AbortTransaction, by selecting an application and by the card leaving the field; GetValue,
// ReadData on a backup file and ReadRecords see only what was committed; a value stays within its
// limits (0xBE); LimitedCredit gives back at most the debits of the last committed transaction that
// had any, once; a linear record file that is full refuses further records (0xBE) and a cyclic one
// overwrites its oldest, keeping one record free for the one being written, so N records hold N-1;
// records are read newest counted 0 and travel oldest first; a write after ClearRecordFile in the
// same transaction fails; an empty record file cannot be read (0xBE); CommitTransaction and
// AbortTransaction with nothing to do answer 0x0C.
//
// An authentication keeps the transaction: the sources disagree here, and the card that was
// tested decides. The reader SDKs' restatements of the MF3ICD40 data sheet drop it on
// Authenticate, but libfreefare's suite, run on real cards, writes a record under key 2,
// authenticates with key 1 and commits, and reads the record back (test_mifare_desfire.c,
// application C); so the transaction survives every authentication here.
#include "CardTransactions.h"

#include <cstring>

#include "CardCodes.h"
#include "CardDirectory.h"
#include "CardSession.h"
#include "CardTransfer.h"

namespace ztsim {

namespace {

constexpr unsigned char kNoChanges = 0x0C;
constexpr unsigned kValueBytes = 4;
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

void CardTransactions::End() {
    for (Pending &pending : m_pending) {
        pending = Pending{};
    }
}

void CardTransactions::Forget(unsigned fileNo) {
    m_pending[fileNo] = Pending{};
}

void CardTransactions::WriteBackup(unsigned fileNo, uint32_t offset, const unsigned char *data,
                                   uint32_t length) {
    CardContents &contents = m_directory.Contents();
    const FileRecord &file = m_directory.Selected().files[fileNo];
    Pending &pending = m_pending[fileNo];
    // The mirror starts as the committed contents, and only a commit copies it back.
    if (!pending.backupWritten) {
        std::memcpy(contents.memory + BackupMirrorOffset(file), contents.memory + file.dataOffset,
                    file.size);
        pending.backupWritten = true;
    }
    std::memcpy(contents.memory + BackupMirrorOffset(file) + offset, data, length);
}

void CardTransactions::WriteNewRecord(unsigned fileNo, uint32_t offset, const unsigned char *data,
                                      uint32_t length) {
    const FileRecord &file = m_directory.Selected().files[fileNo];
    Pending &pending = m_pending[fileNo];
    // The record the transaction writes lies outside the committed ones; it starts cleared,
    // and further writes before the commit go on filling it.
    unsigned char *record = m_directory.Contents().memory + file.dataOffset +
                            ((file.firstRecord + file.recordCount) % file.maxRecords) * file.size;
    if (!pending.recordWritten) {
        std::memset(record, 0, file.size);
        pending.recordWritten = true;
    }
    std::memcpy(record + offset, data, length);
}

// --- value files -----------------------------------------------------------------------------

unsigned CardTransactions::GetValue(const unsigned char *command, unsigned length,
                                    unsigned char *answer) {
    // Outside an EV2 session the file number is all; in one a MAC may follow it.
    if (length < 2 || (!m_session.Ev2() && length != 2)) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadShift, kWriteShift, kReadWriteShift};
    FileRecord *file = m_directory.AtCardLevel() ? nullptr : m_directory.SelectedFile(command[1]);
    Protection protection = Protection::Plain;
    // A file created with free GetValue answers anyone, in plain.
    if (file == nullptr || !IsValueFile(*file) || (file->valueOptions & kFreeGetValue) == 0) {
        const unsigned char refusal =
            m_directory.FileForCommand(command, IsValueFile, kRights, 3, &file, &protection);
        if (refusal != kOk) {
            return Status(answer, refusal);
        }
    }
    // In an EV2 session the command carries its MAC unless the value travels plain.
    const unsigned char check = m_session.CheckReadCommand(command, length, 2, protection);
    if (check == kIntegrityError) {
        return m_session.IntegrityFault(answer);
    }
    if (check != kOk) {
        return Status(answer, check);
    }
    // Only the committed value is shown, whatever the transaction holds.
    unsigned char *value = answer + 1;
    Put32(static_cast<uint32_t>(file->value), value);
    answer[0] = kOk;
    // In an EV1 session plain and MACed alike get the CMAC that the session puts behind every
    // answer; an enciphered value goes with the CRC32 over it and the status, under the IV. A
    // legacy session MACs or enciphers the value as it does a read's data.
    if (m_session.ValueTravelsPlain(protection)) {
        return 1 + kValueBytes;
    }
    // The host named the length (the value's four bytes): the padding is zeros alone.
    unsigned char *stream = m_transfer.Stream();
    std::memcpy(stream, value, kValueBytes);
    const unsigned sealed = m_session.SealStream(stream, kValueBytes, protection, false);
    std::memcpy(value, stream, sealed);
    return 1 + sealed;
}

unsigned CardTransactions::Credit(const unsigned char *command, unsigned length,
                                  unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::Credit);
}

unsigned CardTransactions::Debit(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::Debit);
}

unsigned CardTransactions::LimitedCredit(const unsigned char *command, unsigned length,
                                         unsigned char *answer) {
    return ChangeValue(command, length, answer, ValueChange::LimitedCredit);
}

unsigned CardTransactions::ChangeValue(const unsigned char *command, unsigned length,
                                       unsigned char *answer, ValueChange change) {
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
        m_directory.FileForCommand(command, IsValueFile, rights, rightCount, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    if (change == ValueChange::LimitedCredit && (file->valueOptions & kLimitedCreditEnabled) == 0) {
        return Status(answer, kPermissionDenied);
    }
    if (length != m_session.ValueCommandLength(protection)) {
        return Status(answer, kLengthError);
    }
    unsigned char amountBytes[kValueBytes];
    if (!m_session.RecoverAmount(command, length, protection, amountBytes)) {
        return m_session.IntegrityFault(answer);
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

unsigned CardTransactions::WriteRecord(const unsigned char *command, unsigned length,
                                       unsigned char *answer) {
    if (length < kRecordHeader) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kWriteShift, kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        m_directory.FileForCommand(command, IsRecordFile, kRights, 2, &file, &protection);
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
    m_transfer.Aim(protection, command[1], offset, count, CardTransfer::WriteTarget::NewRecord);
    return m_transfer.StartWrite(command, kRecordHeader, length, answer);
}

unsigned CardTransactions::ReadRecords(const unsigned char *command, unsigned length,
                                       unsigned char *answer) {
    if (length < kRecordHeader || (!m_session.Ev2() && length != kRecordHeader)) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadShift, kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        m_directory.FileForCommand(command, IsRecordFile, kRights, 2, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    // In an EV2 session the command carries its MAC unless the file travels plain.
    const unsigned char check =
        m_session.CheckReadCommand(command, length, kRecordHeader, protection);
    if (check == kIntegrityError) {
        return m_session.IntegrityFault(answer);
    }
    if (check != kOk) {
        return Status(answer, check);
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
        std::memcpy(m_transfer.Stream() + i * file->size,
                    m_directory.Contents().memory + file->dataOffset + slot * file->size,
                    file->size);
    }
    // Asked for every record, the card marks where they end in the padding, as it does for a
    // read of a whole data file (SpringCard's DesfireAPI reads records and data alike so,
    // sprox_desfire_read.c).
    return m_transfer.StartRead(wanted * file->size, protection, Get24(command + 5) == 0,
                                CardTransfer::kFrameData, answer);
}

unsigned CardTransactions::ClearRecordFile(const unsigned char *command, unsigned length,
                                           unsigned char *answer) {
    if (length != 2) {
        return Status(answer, kLengthError);
    }
    static constexpr unsigned kRights[] = {kReadWriteShift};
    FileRecord *file = nullptr;
    Protection protection = Protection::Plain;
    const unsigned char refusal =
        m_directory.FileForCommand(command, IsRecordFile, kRights, 1, &file, &protection);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    Pending &pending = m_pending[command[1]];
    pending.cleared = true;
    pending.recordWritten = false;
    return Status(answer, kOk);
}

// --- the transaction -------------------------------------------------------------------------

unsigned CardTransactions::CommitTransaction(const unsigned char *, unsigned length,
                                             unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    bool changed = false;
    Level &level = m_directory.Selected();
    CardContents &contents = m_directory.Contents();
    for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
        const Pending &pending = m_pending[fileNo];
        FileRecord &file = level.files[fileNo];
        if (!file.exists) {
            continue;
        }
        if (pending.backupWritten && IsBackupFile(file)) {
            std::memcpy(contents.memory + file.dataOffset,
                        contents.memory + BackupMirrorOffset(file), file.size);
            changed = true;
        }
        if (pending.valueChanged && IsValueFile(file)) {
            file.value = static_cast<int32_t>(pending.value);
            if (pending.limitedCreditUsed) {
                file.limitedCredit = 0;
            } else if (pending.debits > 0 && (m_debitsKeptWithoutLimitedCredit ||
                                              (file.valueOptions & kLimitedCreditEnabled) != 0)) {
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
    End();
    if (!changed) {
        return Status(answer, kNoChanges);
    }
    m_directory.Changed();
    return Status(answer, kOk);
}

unsigned CardTransactions::AbortTransaction(const unsigned char *, unsigned length,
                                            unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    bool pending = false;
    for (const Pending &file : m_pending) {
        pending = pending || file.backupWritten || file.valueChanged || file.recordWritten ||
                  file.cleared;
    }
    End();
    return Status(answer, pending ? kOk : kNoChanges);
}

}  // namespace ztsim
