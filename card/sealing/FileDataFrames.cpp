#include "FileDataFrames.h"

#include <cstring>

#include "AnswerFrames.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"

namespace ztcard {

namespace {

constexpr unsigned kFirstFrameData = kMaxCardBytes - kTransferHeaderBytes;  // 52
constexpr unsigned kContinuationData = kMaxCardBytes - kCommandOnly;        // 59

// The frames of a read go to the receiver as they come; it proves them once all are in.
class ReceiverFrames final : public FrameSink {
  public:
    explicit ReceiverFrames(SecureReceiver &receiver) : m_receiver(receiver) {}
    bool Take(const unsigned char *data, unsigned count, bool) override {
        return m_receiver.Take(data, count);
    }
    bool Progress(unsigned long *done, unsigned long *total) const override {
        *done = m_receiver.Received();
        *total = m_receiver.Length();
        return true;
    }
    void Abandon() override { m_receiver.Abandon(); }

  private:
    SecureReceiver &m_receiver;
};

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
    ReceiverFrames frames(receiver);
    if (!GatherAnswer(protocol, kDataWait, receiver.ExchangeChain(), frames)) {
        return 0;
    }
    return receiver.Finish(kCardOk) ? 1 : 0;
}

int ReceiveOneFrame(CTCLprotocol &protocol, SecureReceiver &receiver) {
    const int16_t result = Exchange(protocol, kCommandWait, receiver.ExchangeChain());
    const unsigned long sealed = receiver.Length();
    if (!Accepted(result, static_cast<unsigned char>(kStatusOnly + sealed), kCardOk) ||
        !receiver.Take(Object().ResponseBuffer + kCardDataAt, sealed) ||
        !receiver.Finish(kCardOk)) {
        return 0;
    }
    return 1;
}

}  // namespace ztcard
