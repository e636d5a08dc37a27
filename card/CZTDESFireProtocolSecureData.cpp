// Data files read and written in the file's own communication mode, and the card's real UID.
// The frames are those of ReadData and WriteData; what the data become on the way is
// SecureMessaging's, so that a transfer reads the same in every mode and session.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"
#include "SecureMessaging.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kReadData = 0xBD;
constexpr unsigned char kWriteData = 0x3D;
constexpr unsigned char kGetFileSettings = 0xF5;
constexpr unsigned char kGetCardUid = 0x51;

// Command, file number, offset (3 bytes) and length (3 bytes) open a transfer.
constexpr unsigned kTransferHeaderBytes = 8;
constexpr unsigned kFirstFrameData = ztcard::kMaxCardBytes - kTransferHeaderBytes;    // 52
constexpr unsigned kContinuationData = ztcard::kMaxCardBytes - ztcard::kCommandOnly;  // 59
constexpr unsigned long kMaxTransferValue = 0xFFFFFF;

// GetFileSettings: card status, file type, communication settings, access rights (2), size (3).
constexpr unsigned kFileSettingsAnswer = 8;
constexpr unsigned kFileSizeAt = ztcard::kCardDataAt + 4;
constexpr unsigned char kWithFileNumber = 2;

constexpr unsigned char kCardUidSize = 7;

// The transfer's opening bytes as the card reads them: the command and its parameters.
void TransferHeader(unsigned char command, unsigned char fileNo, unsigned long offset,
                    unsigned long length, unsigned char *header) {
    header[0] = command;
    header[1] = fileNo;
    ztcard::PutLe24(ztcard::PutLe24(header + 2, offset), length);
}

// A frame of a read: delivered intact, with the card either done or holding more.
bool ReadFrameAccepted(int16_t result, bool *more) {
    *more = ztcard::Delivered(result) && ztcard::CardStatus() == ztcard::kCardMoreFrames;
    return ztcard::AcceptedLength(result, ztcard::kStatusOnly, ztcard::kLongestAnswer,
                                  *more ? ztcard::kCardMoreFrames : ztcard::kCardOk);
}

// The card must hold further frames back until the last one has been sent.
bool WriteFrameAccepted(int16_t result, bool last) {
    return ztcard::Accepted(result, ztcard::kStatusOnly,
                            last ? ztcard::kCardOk : ztcard::kCardMoreFrames);
}

// The size of file fileNo, for a read of "the rest of the file".
bool FileSize(CTCLprotocol &protocol, unsigned char fileNo, unsigned long *size) {
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(protocol, ztcard::kDataWait);
    if (!ztcard::AcceptedLength(result, kFileSettingsAnswer, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return false;
    }
    const unsigned char *at = ztcard::ResponseBuffer + kFileSizeAt;
    *size = static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
            static_cast<unsigned long>(at[2]) << 16;
    return true;
}

}  // namespace

int CZTDESFireProtocol::ReadDataEx(unsigned char fileNo, unsigned char commMode,
                                   unsigned long offset, unsigned long length,
                                   unsigned char *buffer, unsigned long *count) {
    const ztcard::ApiCall call("ReadDataEx");
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (offset > kMaxTransferValue || length > kMaxTransferValue ||
        !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Asked for "everything", the card sends the rest of the file and marks the end of the data
    // in its padding; the size tells the host how much that is, and bounds the buffer.
    unsigned long expected = length;
    const bool wholeFile = length == 0;
    if (wholeFile) {
        unsigned long size = 0;
        if (!FileSize(*m_pProtocol, fileNo, &size)) {
            return 0;
        }
        expected = offset < size ? size - offset : 0;
    }
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(mode, expected, wholeFile, buffer)) {
        return 0;
    }
    unsigned char *parameters =
        ztcard::BeginCardCommand(kReadData, static_cast<unsigned char>(kTransferHeaderBytes));
    unsigned char header[kTransferHeaderBytes];
    TransferHeader(kReadData, fileNo, offset, length, header);
    std::memcpy(parameters, header + 1, kTransferHeaderBytes - 1);
    int16_t result = ztcard::Exchange(*m_pProtocol, ztcard::kDataWait, receiver.ExchangeChain());
    for (;;) {
        bool more = false;
        if (!ReadFrameAccepted(result, &more)) {
            receiver.Abandon();
            return 0;
        }
        const unsigned frameData = ztcard::AnswerLength() - ztcard::kStatusOnly;
        // A frame that promises more but brings nothing would hold the caller here for ever.
        if (more && frameData == 0) {
            receiver.Abandon();
            return ztcard::Fail(ZT_E_ANSWER);
        }
        if (!receiver.Take(ztcard::ResponseBuffer + ztcard::kCardDataAt, frameData)) {
            return 0;
        }
        if (!more) {
            break;
        }
        ztcard::BeginCardCommand(ztcard::kContinuation, ztcard::kCommandOnly);
        result = ztcard::Exchange(*m_pProtocol, ztcard::kDataWait);
    }
    if (!receiver.Finish(ztcard::kCardOk)) {
        return 0;
    }
    *count = expected;
    return 1;
}

int CZTDESFireProtocol::WriteDataEx(unsigned char fileNo, unsigned char commMode,
                                    unsigned long offset, unsigned long length,
                                    const unsigned char *data) {
    const ztcard::ApiCall call("WriteDataEx");
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (offset > kMaxTransferValue || length > kMaxTransferValue ||
        !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char header[kTransferHeaderBytes];
    TransferHeader(kWriteData, fileNo, offset, length, header);
    ztcard::SecureSender sender;
    if (!sender.Begin(mode, header, kTransferHeaderBytes, data, length)) {
        return 0;
    }
    const unsigned long total = sender.Length();
    unsigned long sent = total < kFirstFrameData ? total : kFirstFrameData;
    unsigned char *parameters = ztcard::BeginCardCommand(
        kWriteData, static_cast<unsigned char>(kTransferHeaderBytes + sent));
    std::memcpy(parameters, header + 1, kTransferHeaderBytes - 1);
    if (!sender.Take(parameters + kTransferHeaderBytes - 1, sent) ||
        !WriteFrameAccepted(
            ztcard::Exchange(*m_pProtocol, ztcard::kDataWait, sender.ExchangeChain()),
            sent == total)) {
        return 0;
    }
    while (sent < total) {
        const unsigned long left = total - sent;
        const unsigned frameData =
            static_cast<unsigned>(left < kContinuationData ? left : kContinuationData);
        unsigned char *dataAt = ztcard::BeginCardCommand(
            ztcard::kContinuation, static_cast<unsigned char>(ztcard::kCommandOnly + frameData));
        if (!sender.Take(dataAt, frameData)) {
            return 0;
        }
        sent += frameData;
        if (!WriteFrameAccepted(ztcard::Exchange(*m_pProtocol, ztcard::kDataWait),
                                sent == total)) {
            return 0;
        }
    }
    return 1;
}

int CZTDESFireProtocol::GetCardUID(unsigned char *uid, unsigned char *uidLength) {
    const ztcard::ApiCall call("GetCardUID");
    if (!ztcard::CardSession.IsEv1()) {
        return ztcard::Fail(ZT_E_NO_SESSION);
    }
    unsigned char staged[kCardUidSize] = {};
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(ztcard::CommMode::Enciphered, kCardUidSize, false, staged)) {
        return 0;
    }
    ztcard::BeginCardCommand(kGetCardUid, ztcard::kCommandOnly);
    const int16_t result =
        ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait, receiver.ExchangeChain());
    const unsigned long cryptogram = receiver.Length();
    if (!ztcard::Accepted(result, static_cast<unsigned char>(ztcard::kStatusOnly + cryptogram),
                          ztcard::kCardOk) ||
        !receiver.Take(ztcard::ResponseBuffer + ztcard::kCardDataAt, cryptogram) ||
        !receiver.Finish(ztcard::kCardOk)) {
        return 0;
    }
    std::memcpy(uid, staged, kCardUidSize);
    *uidLength = kCardUidSize;
    platform::SecureZero(staged, sizeof staged);
    return 1;
}
