// What every encoder command shares: one request, one answer, judged by the reader status.
#include <cstring>

#include "CTCLprotocol.h"
#include "LinkReport.h"

namespace {
constexpr unsigned kStatusAt = 0;
constexpr unsigned kMessageStatusAt = CTCLprotocol::kHeaderSize;
constexpr unsigned char kSlot = 0;
// Every header-framed command waits 10 units (0.55 s), also where its DLE-framed twin waits
// longer or shorter.
constexpr unsigned char kMessageWait = 10;
// A body length is one byte wide, so this holds every message the header can describe.
constexpr unsigned kMaxBody = 0xFF;
}  // namespace

int16_t CTCLprotocol::RunCommand(const unsigned char *request, int16_t length, unsigned char wait,
                                 unsigned char *answer) {
    return Request(request, length, wait, answer);
}

bool CTCLprotocol::CommandSucceeded(int16_t result, const unsigned char *answer) const {
    // An empty answer has no status to judge; the buffer holds nothing of it.
    return AnswerHolds(result, kStatusAt + 1) && StatusZero(answer[kStatusAt]);
}

unsigned CTCLprotocol::BuildMessageHeader(unsigned char *message, uint8_t bodyLength) {
    message[0] = kMessageType;
    // Bodies are always shorter than 256 bytes: the length's three high bytes are zero.
    message[1] = 0;
    message[2] = 0;
    message[3] = 0;
    message[4] = bodyLength;
    message[5] = kSlot;
    message[6] = MessageSequence++;
    message[7] = 0;
    message[8] = 0;
    message[9] = 0;
    return kHeaderSize;
}

bool CTCLprotocol::MessageSucceeded(int16_t result, const unsigned char *answer) const {
    // A header-framed answer has no check byte, so a time-out is its only link failure.
    return AnswerHolds(result, kMessageStatusAt + 1) && StatusZero(answer[kMessageStatusAt]);
}

bool CTCLprotocol::StatusZero(unsigned char status) const {
    if (status == 0) {
        return true;
    }
    m_lastFailure.Note(LinkFault::kReaderStatus);
    m_lastFailure.readerStatus = status;
    return false;
}

int CTCLprotocol::RunStatusCommand(const unsigned char *request, int16_t length,
                                   unsigned char wait) {
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunCommand(request, length, wait, answer);
    return CommandSucceeded(result, answer) ? 1 : 0;
}

int16_t CTCLprotocol::RunBodyMessage(const unsigned char *body, uint8_t bodyLength,
                                     unsigned char *answer) {
    unsigned char message[kHeaderSize + kMaxBody];
    // Checked before the header takes its sequence value: nothing is sent.
    if (!LinkReady()) {
        return RX_NO_LINK;
    }
    SettleAfterTimeout();
    const int16_t step = BackInStep();
    if (step != 0) {
        return step;
    }
    const unsigned headerLength = BuildMessageHeader(message, bodyLength);
    std::memcpy(message + headerLength, body, bodyLength);
    if (!SendMessage(message, static_cast<uint16_t>(headerLength + bodyLength))) {
        DrainAfterFailedWrite();
        return RX_SEND_FAILED;
    }
    return ReceiveMessage(kMessageWait, answer);
}

int CTCLprotocol::RunStatusMessage(const unsigned char *body, uint8_t bodyLength) {
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunBodyMessage(body, bodyLength, answer);
    return MessageSucceeded(result, answer) ? 1 : 0;
}

bool CTCLprotocol::AnswerHolds(int16_t result, unsigned bytes) const {
    if (result >= 0 && static_cast<unsigned>(result) >= bytes) {
        return true;
    }
    // A link failure was noted where it happened; a short answer is noted here.
    if (result >= 0) {
        m_lastFailure.Note(LinkFault::kAnswerForm);
    }
    return false;
}

bool CTCLprotocol::HoldsCountedData(int16_t result, const unsigned char *answer,
                                    unsigned countAt) const {
    // The count byte is read only once it is known to have arrived.
    return AnswerHolds(result, countAt + 1) && AnswerHolds(result, countAt + 1 + answer[countAt]);
}

void CTCLprotocol::DrainLine() {
    if (!m_readTimeoutSet) {
        m_drainPutOff = true;
        return;
    }
    unsigned char discard = 0;
    while (ReadOneByte(&discard)) {
    }
}
