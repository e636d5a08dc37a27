// What every encoder command shares: one request, one answer, judged by the reader status.
#include "CTCLprotocol.h"

namespace {
constexpr unsigned kStatusAt = 0;
constexpr unsigned kMessageStatusAt = CTCLprotocol::kHeaderSize;
constexpr unsigned char kSlot = 0;
}  // namespace

int16_t CTCLprotocol::RunCommand(const unsigned char *request, int16_t length, unsigned char wait,
                                 unsigned char *answer) {
    // A request that did not go out shows as the time-out of the receive that follows.
    SendFrame(request, length);
    return ReceiveFrame(wait, answer);
}

bool CTCLprotocol::CommandSucceeded(int16_t result, const unsigned char *answer) {
    // An empty answer has no status to judge; the buffer holds nothing of it.
    return result > static_cast<int16_t>(kStatusAt) && answer[kStatusAt] == 0;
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

int16_t CTCLprotocol::RunMessage(const unsigned char *message, uint16_t length, unsigned char wait,
                                 unsigned char *answer) {
    SendMessage(message, length);
    return ReceiveMessage(wait, answer);
}

bool CTCLprotocol::MessageSucceeded(int16_t result, const unsigned char *answer) {
    // A header-framed answer has no check byte, so a time-out is its only link failure.
    return result > static_cast<int16_t>(kMessageStatusAt) && answer[kMessageStatusAt] == 0;
}
