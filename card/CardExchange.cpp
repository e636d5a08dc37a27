#include "CardExchange.h"

#include "CTCLprotocol.h"
#include "CardState.h"

namespace ztcard {

// Offsets of the encoder's answer to a card exchange.
constexpr unsigned kReaderStatusAt = 0;
constexpr unsigned kAnswerLengthAt = 1;
constexpr unsigned kCardStatusAt = 2;

unsigned char *BeginCardCommand(unsigned char command, unsigned char cardBytes) {
    CommandBuffer[0] = kCardExchange;
    CommandBuffer[1] = cardBytes;
    CommandBuffer[2] = command;
    return CommandBuffer + 3;
}

int16_t Exchange(CTCLprotocol &protocol, unsigned char wait) {
    SendLength = static_cast<unsigned char>(CommandBuffer[1] + 2);
    protocol.SendFrame(CommandBuffer, SendLength);
    return protocol.ReceiveFrame(wait, ResponseBuffer);
}

bool Delivered(int16_t result) {
    // Only what this answer carried is judged: a short answer must not pass on the strength of
    // bytes an earlier exchange left in the buffer.
    return result != RX_TIMEOUT && result != RX_BAD_CHECKSUM && result > static_cast<int16_t>(kCardStatusAt) &&
           ResponseBuffer[kReaderStatusAt] == 0 &&
           ResponseBuffer[kAnswerLengthAt] + kCardStatusAt <= static_cast<unsigned>(result);
}

bool Accepted(int16_t result, unsigned char length, unsigned char status) {
    return Delivered(result) && ResponseBuffer[kAnswerLengthAt] == length &&
           ResponseBuffer[kCardStatusAt] == status;
}

}  // namespace ztcard
