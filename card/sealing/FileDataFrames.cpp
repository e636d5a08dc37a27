#include "FileDataFrames.h"

#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"

namespace ztcard {

namespace {

constexpr unsigned kFirstFrameData = kMaxCardBytes - kTransferHeaderBytes;  // 52
constexpr unsigned kContinuationData = kMaxCardBytes - kCommandOnly;        // 59

// A frame of a read: delivered intact, with the card either done or holding more.
bool ReadFrameAccepted(int16_t result, bool *more) {
    *more = Delivered(result) && CardStatus() == kCardMoreFrames;
    return AcceptedLength(result, kStatusOnly, kLongestAnswer, *more ? kCardMoreFrames : kCardOk);
}

// The card must hold further frames back until the last one has been sent.
bool WriteFrameAccepted(int16_t result, bool last) {
    return Accepted(result, kStatusOnly, last ? kCardOk : kCardMoreFrames);
}

}  // namespace

void TransferHeader(unsigned char command, unsigned char fileNo, unsigned long first,
                    unsigned long second, unsigned char *header) {
    header[0] = command;
    header[1] = fileNo;
    PutLe24(PutLe24(header + 2, first), second);
}

int SendFileData(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo, CommMode mode,
                 unsigned long offset, unsigned long length, const unsigned char *data) {
    unsigned char header[kTransferHeaderBytes];
    TransferHeader(command, fileNo, offset, length, header);
    SecureSender sender;
    if (!sender.Begin(mode, header, kTransferHeaderBytes, data, length)) {
        return 0;
    }
    const unsigned long total = sender.Length();
    unsigned long sent = total < kFirstFrameData ? total : kFirstFrameData;
    unsigned char *parameters =
        BeginCardCommand(command, static_cast<unsigned char>(kTransferHeaderBytes + sent));
    std::memcpy(parameters, header + 1, kTransferHeaderBytes - 1);
    if (!sender.Take(parameters + kTransferHeaderBytes - 1, sent) ||
        !WriteFrameAccepted(Exchange(protocol, kDataWait, sender.ExchangeChain()), sent == total)) {
        return 0;
    }
    // What the card holds of the data; a MAC or padding behind them is not counted.
    Object().LastOutcome.transferred = sent < length ? sent : length;
    while (sent < total) {
        if (!GoOn(Object().LastOutcome.transferred, length)) {
            return Fail(ZT_E_STOPPED);
        }
        const unsigned long left = total - sent;
        const unsigned frameData =
            static_cast<unsigned>(left < kContinuationData ? left : kContinuationData);
        unsigned char *dataAt =
            BeginCardCommand(kContinuation, static_cast<unsigned char>(kCommandOnly + frameData));
        if (!sender.Take(dataAt, frameData)) {
            return 0;
        }
        sent += frameData;
        if (!WriteFrameAccepted(Exchange(protocol, kDataWait), sent == total)) {
            return 0;
        }
        Object().LastOutcome.transferred = sent < length ? sent : length;
    }
    return 1;
}

int ReceiveFileData(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                    unsigned long first, unsigned long second, SecureReceiver &receiver) {
    unsigned char *parameters =
        BeginCardCommand(command, static_cast<unsigned char>(kTransferHeaderBytes));
    unsigned char header[kTransferHeaderBytes];
    TransferHeader(command, fileNo, first, second, header);
    std::memcpy(parameters, header + 1, kTransferHeaderBytes - 1);
    int16_t result = Exchange(protocol, kDataWait, receiver.ExchangeChain());
    for (;;) {
        bool more = false;
        if (!ReadFrameAccepted(result, &more)) {
            receiver.Abandon();
            return 0;
        }
        const unsigned frameData = AnswerLength() - kStatusOnly;
        // A frame that promises more but brings nothing would hold the caller here for ever.
        if (more && frameData == 0) {
            receiver.Abandon();
            return Fail(ZT_E_ANSWER);
        }
        if (!receiver.Take(Object().ResponseBuffer + kCardDataAt, frameData)) {
            return 0;
        }
        if (!more) {
            break;
        }
        if (!GoOn(receiver.Received(), receiver.Length())) {
            receiver.Abandon();
            return Fail(ZT_E_STOPPED);
        }
        BeginCardCommand(kContinuation, kCommandOnly);
        result = Exchange(protocol, kDataWait);
    }
    return receiver.Finish(kCardOk) ? 1 : 0;
}

int ReceiveOneFrame(CTCLprotocol &protocol, SecureReceiver &receiver) {
    const int16_t result = Exchange(protocol, kCommandWait, receiver.ExchangeChain());
    const unsigned long sealed = receiver.Length();
    if (!Accepted(result, static_cast<unsigned char>(kStatusOnly + sealed), kCardOk) ||
        !receiver.Take(Object().ResponseBuffer + kCardDataAt, sealed) || !receiver.Finish(kCardOk)) {
        return 0;
    }
    return 1;
}

}  // namespace ztcard
