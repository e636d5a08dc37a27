// Module-wide card state: one copy per loaded library, shared by every card object, zero at
// load. The buffers carry every exchange, so no card command needs memory of its own.
#ifndef ZT_CARD_STATE_H
#define ZT_CARD_STATE_H

#include <cstdint>

namespace ztcard {

constexpr unsigned kCommandBufferSize = 260;
constexpr unsigned kResponseBufferSize = 512;

// DES works on 8-byte blocks; every key is 16 bytes, two equal halves for single DES.
constexpr unsigned kCipherBlockSize = 8;
constexpr unsigned kKeySize = 16;
constexpr unsigned kSessionKeySize = kKeySize;
// Set in every cipher word: the block starts a chain. Later blocks of one chain go without it.
constexpr uint32_t kChainStartBit = 0x10000000;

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

// Whether the card has its card level selected (after activation and after selecting
// 00 00 00), where a change of the card master key names the new key's type in the key
// number byte.
extern bool CardLevelSelected;

// Clears the session (key and cipher words) and both buffers, whose last contents may be a
// cryptogram that the session key deciphers, in a way the compiler may not drop. Every piece
// of session state belongs here, so that ending a session leaves nothing of it behind.
void WipeSession();

// Card objects alive in the process. The session belongs to the process, not to one object,
// so it is wiped when the last object goes.
void CardObjectCreated();
void CardObjectDestroyed();

}  // namespace ztcard

#endif
