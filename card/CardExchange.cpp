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

int16_t Exchange(CTCLprotocol &protocol, unsigned char wait, Chain chain) {
    SendLength = static_cast<unsigned char>(CommandBuffer[1] + 2);
    CardSession.BeforeSend(CommandBuffer + 2, CommandBuffer[1], chain);
    return CardSession.AfterReceive(protocol.Request(CommandBuffer, SendLength, wait, ResponseBuffer));
}

}  // namespace ztcard
