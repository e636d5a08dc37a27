// The card exchange that every card command is built on: the card bytes travel inside the
// encoder's card-exchange command 0x52, and the encoder puts its own status in front of the
// card's answer.
#ifndef ZT_CARD_EXCHANGE_H
#define ZT_CARD_EXCHANGE_H

#include <cstdint>

class CTCLprotocol;

namespace ztcard {

constexpr unsigned char kCardExchange = 0x52;

// Waits in units of 55 ms.
constexpr unsigned char kCommandWait = 150;  // 8.25 s: card commands
constexpr unsigned char kDataWait = 40;      // 2.2 s: file settings and data transfer frames

constexpr unsigned char kCardOk = 0x00;
constexpr unsigned char kCardMoreFrames = 0xAF;
constexpr unsigned char kContinuation = 0xAF;

// Most card bytes (command code, parameters, data) one card exchange carries to the card.
constexpr unsigned kMaxCardBytes = 60;

// Writes 0x52, cardBytes, command at the start of CommandBuffer and returns where the
// parameters go (CommandBuffer + 3). cardBytes counts the command byte.
unsigned char *BeginCardCommand(unsigned char command, unsigned char cardBytes);

// Sends CommandBuffer[0 .. CommandBuffer[1] + 1] (setting SendLength) and receives the answer
// into ResponseBuffer. Returns the receive result.
int16_t Exchange(CTCLprotocol &protocol, unsigned char wait);

// The common success rule: the answer arrived intact and holds every byte its length byte
// announces, the encoder reports success, the answer carries exactly `length` card bytes and
// the card status is `status`.
bool Accepted(int16_t result, unsigned char length, unsigned char status);

// Reader status 0, no link failure, and the announced card bytes (at least the status) were
// received, whatever the card said (the data transfer judges length and status itself).
bool Delivered(int16_t result);

}  // namespace ztcard

#endif
