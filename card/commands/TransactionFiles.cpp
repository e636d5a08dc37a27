// Backup, value and record files, and the transaction that holds their changes until the card
// commits them. Each command is one card exchange, or a transfer over continuation frames as
// ReadData and WriteData make them; amounts, values and records travel in the file's
// communication mode through FileDataSealing, as data files' contents do. What is allowed,
// and whether a change fits the file's limits, is the card's decision.
#include <cstdint>
#include <cstring>

#include "AnswerFrames.h"
#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "FileDataFrames.h"
#include "FileDataSealing.h"
#include "Outcome.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

// Card commands.
constexpr unsigned char kCreateBackupDataFile = 0xCB;
constexpr unsigned char kCreateValueFile = 0xCC;
constexpr unsigned char kCreateLinearRecordFile = 0xC1;
constexpr unsigned char kCreateCyclicRecordFile = 0xC0;
constexpr unsigned char kGetValue = 0x6C;
constexpr unsigned char kCredit = 0x0C;
constexpr unsigned char kDebit = 0xDC;
constexpr unsigned char kLimitedCredit = 0x1C;
constexpr unsigned char kWriteRecord = 0x3B;
constexpr unsigned char kReadRecords = 0xBB;
constexpr unsigned char kClearRecordFile = 0xEB;
constexpr unsigned char kCommitTransaction = 0xC7;
constexpr unsigned char kAbortTransaction = 0xA7;
constexpr unsigned char kGetFileSettings = 0xF5;

// Card bytes of each request, command byte included: the file number, communication settings
// and access rights (2), then the size (3); the limits and value (4 each) and the options; or
// the record size and the most records (3 each).
constexpr unsigned char kWithFileNumber = 2;
constexpr unsigned char kCreateDataFileBytes = 8;
constexpr unsigned char kCreateValueFileBytes = 18;
constexpr unsigned char kCreateRecordFileBytes = 11;
// A value or an amount: 4 bytes, least significant first. Behind the command and the file
// number it travels as secure messaging makes it: as it is, with a MAC, or enciphered with
// its CRC. A legacy session's MAC and CRC16 cover the 4 bytes alone (one enciphered block of
// value, CRC and two zero bytes, as reader modules' DESFire instructions show GetValue, Credit
// and Debit, e.g. the QM-ABCM7 module's); an EV1 session's CMAC and CRC32 of a command cover
// the command byte and all its parameters before the data, and those of an answer its data
// and then its status ("DESFire EV1 Communication Examples", RFDoorLock project).
constexpr unsigned kValueBytes = 4;
constexpr unsigned kValueHeaderBytes = 2;

// Sizes, offsets, lengths and record numbers travel as 24-bit fields; values as signed 32-bit.
constexpr unsigned long kMaxField = 0xFFFFFF;
constexpr int64_t kLowestValue = INT32_MIN;
constexpr int64_t kHighestValue = INT32_MAX;

// GetFileSettings of a record file: card status, type, communication settings, access rights
// (2), record size, most records and records held (3 each).
constexpr unsigned char kRecordSettingsAnswer = 14;
constexpr unsigned kRecordSizeAt = ztcard::kCardDataAt + 4;
constexpr unsigned kRecordsHeldAt = ztcard::kCardDataAt + 10;

// The records a read gathers before any reaches the caller, so that a read that fails part
// way, or would not fit, delivers nothing: room for every record of an 8 KB card.
constexpr unsigned long kRecordStageSize = 8192;
unsigned char RecordStage[kRecordStageSize];

// long is 32 bits on Windows and 64 on Linux; the card takes 32.
bool FitsValue(long value) {
    return static_cast<int64_t>(value) >= kLowestValue &&
           static_cast<int64_t>(value) <= kHighestValue;
}

unsigned char *PutLe32(unsigned char *at, long value) {
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(value));
    return ztcard::PutLe16(ztcard::PutLe16(at, bits & 0xFFFF), bits >> 16);
}

long GetLe32(const unsigned char *at) {
    const uint32_t bits = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                          (static_cast<uint32_t>(at[2]) << 16) |
                          (static_cast<uint32_t>(at[3]) << 24);
    return static_cast<long>(static_cast<int32_t>(bits));
}

// Command, file number, communication settings and access rights: the opening every file
// creation shares. Returns where the type's own settings go.
unsigned char *BeginCreateFile(unsigned char command, unsigned char cardBytes, unsigned char fileNo,
                               unsigned char commSettings, unsigned short accessRights) {
    unsigned char *parameters = ztcard::BeginCardCommand(command, cardBytes);
    parameters[0] = fileNo;
    parameters[1] = commSettings;
    return ztcard::PutLe16(parameters + 2, accessRights);
}

int StatusOnlyExchange(CTCLprotocol &protocol, unsigned char wait) {
    const int16_t result = ztcard::Exchange(protocol, wait);
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

int CreateRecordFile(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                     unsigned char commSettings, unsigned short accessRights,
                     unsigned long recordSize, unsigned long maxRecords) {
    if (recordSize > kMaxField || maxRecords > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::PutLe24(ztcard::PutLe24(BeginCreateFile(command, kCreateRecordFileBytes, fileNo,
                                                    commSettings, accessRights),
                                    recordSize),
                    maxRecords);
    return StatusOnlyExchange(protocol, ztcard::kCommandWait);
}

int ChangeValue(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                unsigned char commMode, long amount) {
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (amount < 0 || !FitsValue(amount) || !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    const unsigned char header[kValueHeaderBytes] = {command, fileNo};
    // The amount in clear, which an enciphered file keeps from the air, is wiped on every way
    // out; the sender reads it until its last Take.
    struct AmountInClear {
        unsigned char bytes[kValueBytes] = {};
        ~AmountInClear() { platform::SecureZero(bytes, sizeof bytes); }
    } amountBytes;
    PutLe32(amountBytes.bytes, amount);
    ztcard::SecureSender sender;
    if (!sender.Begin(mode, header, kValueHeaderBytes, amountBytes.bytes, kValueBytes)) {
        return 0;
    }
    unsigned char *parameters = ztcard::BeginCardCommand(
        command, static_cast<unsigned char>(kValueHeaderBytes + sender.Length()));
    parameters[0] = fileNo;
    if (!sender.Take(parameters + 1, sender.Length())) {
        return 0;
    }
    const int16_t result = ztcard::Exchange(protocol, ztcard::kCommandWait, sender.ExchangeChain());
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

unsigned long GetLe24(const unsigned char *at) {
    return static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
           static_cast<unsigned long>(at[2]) << 16;
}

// How many bytes of records a read of recordCount records (0: all) from firstRecord brings:
// the record size and the records held, from the file's settings. A file of another type
// brings none, and the card refuses the read itself.
bool RecordBytes(CTCLprotocol &protocol, unsigned char fileNo, unsigned long firstRecord,
                 unsigned long recordCount, uint64_t *bytes) {
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(protocol, ztcard::kDataWait);
    if (!ztcard::AcceptedLength(result, ztcard::kStatusOnly, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return false;
    }
    *bytes = 0;
    if (ztcard::AnswerLength() == kRecordSettingsAnswer) {
        const unsigned long recordSize = GetLe24(ztcard::Object().ResponseBuffer + kRecordSizeAt);
        const unsigned long held = GetLe24(ztcard::Object().ResponseBuffer + kRecordsHeldAt);
        const unsigned long wanted =
            recordCount != 0 ? recordCount : (firstRecord < held ? held - firstRecord : 0);
        *bytes = static_cast<uint64_t>(wanted) * recordSize;
    }
    return true;
}

// The records of a plain read, staged in RecordStage (room for `room` bytes).
class RecordFrames final : public ztcard::FrameSink {
  public:
    explicit RecordFrames(unsigned long room) : m_room(room) {}
    bool Take(const unsigned char *data, unsigned count, bool) override {
        if (count > m_room - m_received) {
            return ztcard::Fail(ZT_E_CAPACITY) != 0;
        }
        std::memcpy(RecordStage + m_received, data, count);
        m_received += count;
        return true;
    }
    unsigned long Received() const { return m_received; }

  private:
    unsigned long m_room;
    unsigned long m_received = 0;
};

// Outside an EV1 session plain records come with nothing behind them, so the card's status
// alone ends the read, and what does not fit the caller's room fails it.
int ReadPlainRecords(CTCLprotocol &protocol, unsigned char fileNo, unsigned long firstRecord,
                     unsigned long recordCount, unsigned long room, unsigned char *buffer,
                     unsigned long *bytesRead) {
    unsigned char *parameters =
        ztcard::BeginCardCommand(kReadRecords, ztcard::kTransferHeaderBytes);
    parameters[0] = fileNo;
    ztcard::PutLe24(ztcard::PutLe24(parameters + 1, firstRecord), recordCount);
    // In an EV2 session a plain file's records carry no MAC either way.
    RecordFrames frames(room);
    if (!ztcard::GatherAnswer(protocol, ztcard::kDataWait, ztcard::Chain::Plain, frames)) {
        return 0;
    }
    const unsigned long received = frames.Received();
    std::memcpy(buffer, RecordStage, received);
    *bytesRead = received;
    ztcard::Object().LastOutcome.transferred = received;
    return 1;
}

}  // namespace

int CZTDESFireProtocol::CreateBackupDataFile(unsigned char fileNo, unsigned char commSettings,
                                             unsigned short accessRights, unsigned long fileSize) {
    const ztcard::ApiCall call(*this, "CreateBackupDataFile");
    if (fileSize > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::PutLe24(BeginCreateFile(kCreateBackupDataFile, kCreateDataFileBytes, fileNo,
                                    commSettings, accessRights),
                    fileSize);
    return StatusOnlyExchange(ztcard::Link(), ztcard::kCommandWait);
}

int CZTDESFireProtocol::CreateValueFile(unsigned char fileNo, unsigned char commSettings,
                                        unsigned short accessRights, long lowerLimit,
                                        long upperLimit, long value,
                                        unsigned char limitedCreditEnabled) {
    const ztcard::ApiCall call(*this, "CreateValueFile");
    if (!FitsValue(lowerLimit) || !FitsValue(upperLimit) || !FitsValue(value)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *settings = BeginCreateFile(kCreateValueFile, kCreateValueFileBytes, fileNo,
                                              commSettings, accessRights);
    PutLe32(PutLe32(PutLe32(settings, lowerLimit), upperLimit), value)[0] = limitedCreditEnabled;
    return StatusOnlyExchange(ztcard::Link(), ztcard::kCommandWait);
}

int CZTDESFireProtocol::CreateLinearRecordFile(unsigned char fileNo, unsigned char commSettings,
                                               unsigned short accessRights,
                                               unsigned long recordSize, unsigned long maxRecords) {
    const ztcard::ApiCall call(*this, "CreateLinearRecordFile");
    return CreateRecordFile(ztcard::Link(), kCreateLinearRecordFile, fileNo, commSettings,
                            accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::CreateCyclicRecordFile(unsigned char fileNo, unsigned char commSettings,
                                               unsigned short accessRights,
                                               unsigned long recordSize, unsigned long maxRecords) {
    const ztcard::ApiCall call(*this, "CreateCyclicRecordFile");
    return CreateRecordFile(ztcard::Link(), kCreateCyclicRecordFile, fileNo, commSettings,
                            accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::GetValue(unsigned char fileNo, unsigned char commMode, long *value) {
    const ztcard::ApiCall call(*this, "GetValue");
    if (!ztcard::Given(value)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (!ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // The value reaches the caller only once its MAC or CRC holds.
    unsigned char staged[kValueBytes] = {};
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(mode, kValueBytes, false, staged)) {
        return 0;
    }
    ztcard::BeginCardCommand(kGetValue, kWithFileNumber)[0] = fileNo;
    if (!ztcard::ReceiveOneFrame(ztcard::Link(), receiver)) {
        return 0;
    }
    *value = GetLe32(staged);
    platform::SecureZero(staged, sizeof staged);
    return 1;
}

int CZTDESFireProtocol::Credit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call(*this, "Credit");
    return ChangeValue(ztcard::Link(), kCredit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::Debit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call(*this, "Debit");
    return ChangeValue(ztcard::Link(), kDebit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::LimitedCredit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call(*this, "LimitedCredit");
    return ChangeValue(ztcard::Link(), kLimitedCredit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::WriteRecord(unsigned char fileNo, unsigned char commMode,
                                    unsigned long offset, unsigned long length,
                                    const unsigned char *data) {
    const ztcard::ApiCall call(*this, "WriteRecord");
    if (data == nullptr && length != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (offset > kMaxField || length > kMaxField || !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return ztcard::SendFileData(ztcard::Link(), kWriteRecord, fileNo, mode, offset, length, data);
}

int CZTDESFireProtocol::ReadRecords(unsigned char fileNo, unsigned char commMode,
                                    unsigned long firstRecord, unsigned long recordCount,
                                    unsigned char *buffer, unsigned long capacity,
                                    unsigned long *bytesRead) {
    const ztcard::ApiCall call(*this, "ReadRecords");
    if (!ztcard::Given(buffer, bytesRead)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (firstRecord > kMaxField || recordCount > kMaxField ||
        !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    const unsigned long room = capacity < kRecordStageSize ? capacity : kRecordStageSize;
    if (!ztcard::SecureReceiver::Sealed(mode)) {
        return ReadPlainRecords(ztcard::Link(), fileNo, firstRecord, recordCount, room, buffer,
                                bytesRead);
    }
    if (!ztcard::SecureReceiver::Ready(mode)) {
        return 0;
    }
    // A MAC or CRC follows the records in the same string of frames, and may begin in a frame
    // that holds the last of them; where the records end is known only from their length,
    // which the file's settings give.
    uint64_t expected = 0;
    if (!RecordBytes(ztcard::Link(), fileNo, firstRecord, recordCount, &expected)) {
        return 0;
    }
    if (expected > room) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    const unsigned long length = static_cast<unsigned long>(expected);
    // Asked for every record, the card does not know that the host knows their length, and
    // marks their end in its padding as it does for a whole-file read.
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(mode, length, recordCount == 0, RecordStage) ||
        !ztcard::ReceiveFileData(ztcard::Link(), kReadRecords, fileNo, firstRecord, recordCount,
                                 receiver)) {
        return 0;
    }
    if (length > 0) {
        std::memcpy(buffer, RecordStage, length);
        platform::SecureZero(RecordStage, length);
    }
    *bytesRead = length;
    ztcard::Object().LastOutcome.transferred = length;
    return 1;
}

int CZTDESFireProtocol::ClearRecordFile(unsigned char fileNo) {
    const ztcard::ApiCall call(*this, "ClearRecordFile");
    ztcard::BeginCardCommand(kClearRecordFile, kWithFileNumber)[0] = fileNo;
    return StatusOnlyExchange(ztcard::Link(), ztcard::kCommandWait);
}

int CZTDESFireProtocol::CommitTransaction() {
    const ztcard::ApiCall call(*this, "CommitTransaction");
    ztcard::BeginCardCommand(kCommitTransaction, ztcard::kCommandOnly);
    return StatusOnlyExchange(ztcard::Link(), ztcard::kCommandWait);
}

int CZTDESFireProtocol::AbortTransaction() {
    const ztcard::ApiCall call(*this, "AbortTransaction");
    ztcard::BeginCardCommand(kAbortTransaction, ztcard::kCommandOnly);
    return StatusOnlyExchange(ztcard::Link(), ztcard::kCommandWait);
}

int CZTDESFireProtocol::GetFileSettingsEx(unsigned char fileNo, unsigned char *settings,
                                          unsigned char capacity, unsigned char *length) {
    const ztcard::ApiCall call(*this, "GetFileSettingsEx");
    if (!ztcard::Given(settings, length)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kDataWait);
    if (!ztcard::AcceptedLength(result, ztcard::kStatusOnly, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return 0;
    }
    const unsigned bytes = ztcard::AnswerLength() - ztcard::kStatusOnly;
    if (bytes > capacity) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    if (bytes > 0) {
        std::memcpy(settings, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, bytes);
    }
    *length = static_cast<unsigned char>(bytes);
    return 1;
}
