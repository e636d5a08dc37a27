#include "CardExchange.h"

#include "CTCLprotocol.h"
#include "CardState.h"

namespace ztcard {

unsigned char *BeginCardCommand(unsigned char command, unsigned char cardBytes) {
    CommandBuffer[0] = kCardExchange;
    CommandBuffer[1] = cardBytes;
    CommandBuffer[2] = command;
    return CommandBuffer + kCardDataAt;
}

unsigned char *PutLe16(unsigned char *at, unsigned long value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    return at + 2;
}

unsigned char *PutLe24(unsigned char *at, unsigned long value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    return at + 3;
}

int16_t Exchange(CTCLprotocol &protocol, unsigned char wait) {
    SendLength = static_cast<unsigned char>(CommandBuffer[1] + 2);
    protocol.SendFrame(CommandBuffer, SendLength);
    return protocol.ReceiveFrame(wait, ResponseBuffer);
}

unsigned AnswerLength() {
    return ResponseBuffer[kAnswerLengthAt];
}

unsigned char CardStatus() {
    return ResponseBuffer[kCardStatusAt];
}

bool Delivered(int16_t result) {
    // Only what this answer carried is judged: a short answer must not pass on the strength of
    // bytes an earlier exchange left in the buffer.
    return result != RX_TIMEOUT && result != RX_BAD_CHECKSUM &&
           result > static_cast<int16_t>(kCardStatusAt) && ResponseBuffer[kReaderStatusAt] == 0 &&
           AnswerLength() + kCardStatusAt <= static_cast<unsigned>(result);
}

bool AcceptedLength(int16_t result, unsigned shortest, unsigned longest, unsigned char status) {
    return Delivered(result) && AnswerLength() >= shortest && AnswerLength() <= longest &&
           CardStatus() == status;
}

bool Accepted(int16_t result, unsigned char length, unsigned char status) {
    return AcceptedLength(result, length, length, status);
}

}  // namespace ztcard
