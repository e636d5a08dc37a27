// Backup, value and record files, and the transaction that holds their changes until the card
// commits them. Each command is one card exchange, or a transfer over continuation frames as
// ReadData and WriteData make them; what is allowed, and whether a change fits the file's
// limits, is the card's decision.
#include <cstdint>
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"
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
// Command, file number and a 4-byte amount.
constexpr unsigned char kValueCommandBytes = 6;
// Card status and the 4-byte value.
constexpr unsigned char kValueAnswer = 5;

// Command, file number, offset (3 bytes) and length (3 bytes) open a record transfer, as they
// open a data transfer.
constexpr unsigned char kTransferHeaderBytes = 8;
constexpr unsigned kFirstFrameData = ztcard::kMaxCardBytes - kTransferHeaderBytes;    // 52
constexpr unsigned kContinuationData = ztcard::kMaxCardBytes - ztcard::kCommandOnly;  // 59

// Sizes, offsets, lengths and record numbers travel as 24-bit fields; values as signed 32-bit.
constexpr unsigned long kMaxField = 0xFFFFFF;
constexpr int64_t kLowestValue = INT32_MIN;
constexpr int64_t kHighestValue = INT32_MAX;

// Communication settings whose data travels as it is: bit 0 clear.
constexpr unsigned char kPlain = 0x00;
constexpr unsigned char kPlainAlternative = 0x02;

// GetFileSettings of a record file: card status, type, communication settings, access rights
// (2), record size, most records and records held (3 each).
constexpr unsigned char kRecordSettingsAnswer = 14;
constexpr unsigned kRecordSizeAt = ztcard::kCardDataAt + 4;
constexpr unsigned kRecordsHeldAt = ztcard::kCardDataAt + 10;

// The records a read gathers before any reaches the caller, so that a read that fails part
// way, or would not fit, delivers nothing: room for every record of an 8 KB card.
constexpr unsigned long kRecordStageSize = 8192;
unsigned char RecordStage[kRecordStageSize];

bool Plain(unsigned char commMode) {
    return commMode == kPlain || commMode == kPlainAlternative;
}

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
unsigned char *BeginCreateFile(unsigned char command, unsigned char cardBytes,
                               unsigned char fileNo, unsigned char commSettings,
                               unsigned short accessRights) {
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
    if (amount < 0 || !FitsValue(amount)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!Plain(commMode)) {
        return ztcard::Fail(ZT_E_NOT_PLAIN);
    }
    unsigned char *parameters = ztcard::BeginCardCommand(command, kValueCommandBytes);
    parameters[0] = fileNo;
    PutLe32(parameters + 1, amount);
    return StatusOnlyExchange(protocol, ztcard::kCommandWait);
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
        const unsigned long recordSize = GetLe24(ztcard::ResponseBuffer + kRecordSizeAt);
        const unsigned long held = GetLe24(ztcard::ResponseBuffer + kRecordsHeldAt);
        const unsigned long wanted =
            recordCount != 0 ? recordCount : (firstRecord < held ? held - firstRecord : 0);
        *bytes = static_cast<uint64_t>(wanted) * recordSize;
    }
    return true;
}

// The frames of a write as WriteData sends them: 52 data bytes behind the header, 59 in each
// continuation frame, the card asking for more (0xAF) until the last.
int SendTransfer(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                 unsigned long offset, unsigned long length, const unsigned char *data) {
    unsigned long sent = length < kFirstFrameData ? length : kFirstFrameData;
    unsigned char *parameters = ztcard::BeginCardCommand(
        command, static_cast<unsigned char>(kTransferHeaderBytes + sent));
    parameters[0] = fileNo;
    unsigned char *dataAt = ztcard::PutLe24(ztcard::PutLe24(parameters + 1, offset), length);
    if (sent > 0) {
        std::memcpy(dataAt, data, sent);
    }
    for (;;) {
        const bool last = sent == length;
        if (!ztcard::Accepted(ztcard::Exchange(protocol, ztcard::kDataWait), ztcard::kStatusOnly,
                              last ? ztcard::kCardOk : ztcard::kCardMoreFrames)) {
            return 0;
        }
        ztcard::LastOutcome.transferred = sent;
        if (last) {
            return 1;
        }
        const unsigned long left = length - sent;
        const unsigned frameData =
            static_cast<unsigned>(left < kContinuationData ? left : kContinuationData);
        std::memcpy(ztcard::BeginCardCommand(
                        ztcard::kContinuation,
                        static_cast<unsigned char>(ztcard::kCommandOnly + frameData)),
                    data + sent, frameData);
        sent += frameData;
    }
}

}  // namespace

int CZTDESFireProtocol::CreateBackupDataFile(unsigned char fileNo, unsigned char commSettings,
                                             unsigned short accessRights,
                                             unsigned long fileSize) {
    const ztcard::ApiCall call("CreateBackupDataFile");
    if (fileSize > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::PutLe24(BeginCreateFile(kCreateBackupDataFile, kCreateDataFileBytes, fileNo,
                                    commSettings, accessRights),
                    fileSize);
    return StatusOnlyExchange(*m_pProtocol, ztcard::kCommandWait);
}

int CZTDESFireProtocol::CreateValueFile(unsigned char fileNo, unsigned char commSettings,
                                        unsigned short accessRights, long lowerLimit,
                                        long upperLimit, long value,
                                        unsigned char limitedCreditEnabled) {
    const ztcard::ApiCall call("CreateValueFile");
    if (!FitsValue(lowerLimit) || !FitsValue(upperLimit) || !FitsValue(value)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *settings = BeginCreateFile(kCreateValueFile, kCreateValueFileBytes, fileNo,
                                              commSettings, accessRights);
    PutLe32(PutLe32(PutLe32(settings, lowerLimit), upperLimit), value)[0] = limitedCreditEnabled;
    return StatusOnlyExchange(*m_pProtocol, ztcard::kCommandWait);
}

int CZTDESFireProtocol::CreateLinearRecordFile(unsigned char fileNo, unsigned char commSettings,
                                               unsigned short accessRights,
                                               unsigned long recordSize,
                                               unsigned long maxRecords) {
    const ztcard::ApiCall call("CreateLinearRecordFile");
    return CreateRecordFile(*m_pProtocol, kCreateLinearRecordFile, fileNo, commSettings,
                            accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::CreateCyclicRecordFile(unsigned char fileNo, unsigned char commSettings,
                                               unsigned short accessRights,
                                               unsigned long recordSize,
                                               unsigned long maxRecords) {
    const ztcard::ApiCall call("CreateCyclicRecordFile");
    return CreateRecordFile(*m_pProtocol, kCreateCyclicRecordFile, fileNo, commSettings,
                            accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::GetValue(unsigned char fileNo, unsigned char commMode, long *value) {
    const ztcard::ApiCall call("GetValue");
    if (!Plain(commMode)) {
        return ztcard::Fail(ZT_E_NOT_PLAIN);
    }
    ztcard::BeginCardCommand(kGetValue, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait);
    if (!ztcard::Accepted(result, kValueAnswer, ztcard::kCardOk)) {
        return 0;
    }
    *value = GetLe32(ztcard::ResponseBuffer + ztcard::kCardDataAt);
    return 1;
}

int CZTDESFireProtocol::Credit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call("Credit");
    return ChangeValue(*m_pProtocol, kCredit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::Debit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call("Debit");
    return ChangeValue(*m_pProtocol, kDebit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::LimitedCredit(unsigned char fileNo, unsigned char commMode, long amount) {
    const ztcard::ApiCall call("LimitedCredit");
    return ChangeValue(*m_pProtocol, kLimitedCredit, fileNo, commMode, amount);
}

int CZTDESFireProtocol::WriteRecord(unsigned char fileNo, unsigned char commMode,
                                    unsigned long offset, unsigned long length,
                                    const unsigned char *data) {
    const ztcard::ApiCall call("WriteRecord");
    if (offset > kMaxField || length > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!Plain(commMode)) {
        return ztcard::Fail(ZT_E_NOT_PLAIN);
    }
    return SendTransfer(*m_pProtocol, kWriteRecord, fileNo, offset, length, data);
}

int CZTDESFireProtocol::ReadRecords(unsigned char fileNo, unsigned char commMode,
                                    unsigned long firstRecord, unsigned long recordCount,
                                    unsigned char *buffer, unsigned long capacity,
                                    unsigned long *bytesRead) {
    const ztcard::ApiCall call("ReadRecords");
    if (firstRecord > kMaxField || recordCount > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!Plain(commMode)) {
        return ztcard::Fail(ZT_E_NOT_PLAIN);
    }
    const unsigned long room = capacity < kRecordStageSize ? capacity : kRecordStageSize;
    // In an EV1 session the card's MAC follows the records in the same string of frames, and
    // may begin in a frame that holds the last of them; where the records end is then known
    // only from their length, which the file's settings give.
    const bool ev1 = ztcard::CardSession.IsEv1();
    uint64_t expected = 0;
    if (ev1) {
        if (!RecordBytes(*m_pProtocol, fileNo, firstRecord, recordCount, &expected)) {
            return 0;
        }
        if (expected > room) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
    }
    unsigned char *parameters = ztcard::BeginCardCommand(kReadRecords, kTransferHeaderBytes);
    parameters[0] = fileNo;
    ztcard::PutLe24(ztcard::PutLe24(parameters + 1, firstRecord), recordCount);
    // Otherwise the card's status alone ends the read; what does not fit the caller's room
    // fails it.
    unsigned long received = 0;
    bool macBegun = false;
    for (;;) {
        const int16_t result = ztcard::Exchange(*m_pProtocol, ztcard::kDataWait);
        if (!ztcard::Delivered(result) || ztcard::AnswerLength() < ztcard::kStatusOnly ||
            (ztcard::CardStatus() != ztcard::kCardOk &&
             ztcard::CardStatus() != ztcard::kCardMoreFrames)) {
            ztcard::RecordRefusal(result, ztcard::kCardOk);
            return 0;
        }
        const bool more = ztcard::CardStatus() == ztcard::kCardMoreFrames;
        unsigned frameData = ztcard::AnswerLength() - ztcard::kStatusOnly;
        if (ev1 && more && received + frameData > expected) {
            // Past the records: the start of the MAC, which the exchange checks once the last
            // frame has come.
            if (macBegun || received + frameData - expected >= ztcard::kMacSize) {
                return ztcard::Fail(ZT_E_ANSWER);
            }
            macBegun = true;
            frameData = static_cast<unsigned>(expected - received);
        }
        if (frameData > room - received) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
        std::memcpy(RecordStage + received, ztcard::ResponseBuffer + ztcard::kCardDataAt,
                    frameData);
        received += frameData;
        if (!more) {
            break;
        }
        // A card that kept announcing more without sending any would hold the caller for ever.
        if (frameData == 0 && !macBegun) {
            return ztcard::Fail(ZT_E_ANSWER);
        }
        ztcard::BeginCardCommand(ztcard::kContinuation, ztcard::kCommandOnly);
    }
    if (ev1 && received != expected) {
        return ztcard::Fail(ZT_E_ANSWER);
    }
    std::memcpy(buffer, RecordStage, received);
    *bytesRead = received;
    ztcard::LastOutcome.transferred = received;
    return 1;
}

int CZTDESFireProtocol::ClearRecordFile(unsigned char fileNo) {
    const ztcard::ApiCall call("ClearRecordFile");
    ztcard::BeginCardCommand(kClearRecordFile, kWithFileNumber)[0] = fileNo;
    return StatusOnlyExchange(*m_pProtocol, ztcard::kCommandWait);
}

int CZTDESFireProtocol::CommitTransaction() {
    const ztcard::ApiCall call("CommitTransaction");
    ztcard::BeginCardCommand(kCommitTransaction, ztcard::kCommandOnly);
    return StatusOnlyExchange(*m_pProtocol, ztcard::kCommandWait);
}

int CZTDESFireProtocol::AbortTransaction() {
    const ztcard::ApiCall call("AbortTransaction");
    ztcard::BeginCardCommand(kAbortTransaction, ztcard::kCommandOnly);
    return StatusOnlyExchange(*m_pProtocol, ztcard::kCommandWait);
}

int CZTDESFireProtocol::GetFileSettingsEx(unsigned char fileNo, unsigned char *settings,
                                          unsigned char capacity, unsigned char *length) {
    const ztcard::ApiCall call("GetFileSettingsEx");
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(*m_pProtocol, ztcard::kDataWait);
    if (!ztcard::AcceptedLength(result, ztcard::kStatusOnly, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return 0;
    }
    const unsigned bytes = ztcard::AnswerLength() - ztcard::kStatusOnly;
    if (bytes > capacity) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    if (bytes > 0) {
        std::memcpy(settings, ztcard::ResponseBuffer + ztcard::kCardDataAt, bytes);
    }
    *length = static_cast<unsigned char>(bytes);
    return 1;
}
