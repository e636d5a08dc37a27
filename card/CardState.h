// Module-wide card state: one copy per loaded library, shared by every card object, zero at
// load. The buffers carry every exchange, so no card command needs memory of its own.
#ifndef ZT_CARD_STATE_H
#define ZT_CARD_STATE_H

#include <cstdint>

namespace ztcard {

constexpr unsigned kCommandBufferSize = 260;
constexpr unsigned kResponseBufferSize = 512;
constexpr unsigned kSessionKeySize = 16;

// Payload of the next frame to the encoder.
extern unsigned char CommandBuffer[kCommandBufferSize];
// Payload of the last frame from the encoder; bytes past it keep what earlier answers left.
extern unsigned char ResponseBuffer[kResponseBufferSize];
extern unsigned char SendLength;
extern int16_t LastExchangeResult;

// Session of the last successful authentication (the words are set by every attempt).
extern unsigned char SessionKey[kSessionKeySize];
extern uint32_t SendCipherWord;
extern uint32_t ReceiveCipherWord;

}  // namespace ztcard

#endif
