// The card exchange that every card command is built on: the card bytes travel inside the
// encoder's card-exchange command 0x52, and the encoder puts its own status in front of the
// card's answer.
#ifndef ZT_CARD_EXCHANGE_H
#define ZT_CARD_EXCHANGE_H

#include <cstdint>

#include "CTCLprotocol.h"
#include "CardState.h"
#include "EncoderCommandCodes.h"
#include "Outcome.h"
#include "Session.h"

namespace ztcard {

constexpr unsigned char kCardExchange = encoder::kCardExchange;

// Waits in units of 55 ms.
constexpr unsigned char kCommandWait = 150;  // 8.25 s: card commands
constexpr unsigned char kDataWait = 40;      // 2.2 s: file settings and data transfer frames

constexpr unsigned char kCardOk = 0x00;
constexpr unsigned char kCardMoreFrames = 0xAF;
constexpr unsigned char kContinuation = 0xAF;

// Most card bytes (command code, parameters, data) one card exchange carries to the card.
constexpr unsigned kMaxCardBytes = 60;
// Card bytes of a request that is its command code alone.
constexpr unsigned char kCommandOnly = 1;

// Where the encoder's answer to a card exchange keeps its fields in ResponseBuffer.
constexpr unsigned kReaderStatusAt = 0;
constexpr unsigned kAnswerLengthAt = 1;
constexpr unsigned kCardStatusAt = 2;
constexpr unsigned kCardDataAt = 3;
// Answer length of a card answer that is its status byte alone.
constexpr unsigned char kStatusOnly = 1;
// The answer length byte is one byte, so no answer is longer than this.
constexpr unsigned kLongestAnswer = 0xFF;

// Writes 0x52, cardBytes, command at the start of CommandBuffer and returns where the
// parameters go (CommandBuffer + 3). cardBytes counts the command byte.
inline unsigned char *BeginCardCommand(unsigned char command, unsigned char cardBytes) {
    Object().CommandBuffer[0] = kCardExchange;
    Object().CommandBuffer[1] = cardBytes;
    Object().CommandBuffer[2] = command;
    return Object().CommandBuffer + kCardDataAt;
}

// Card-link fields, least significant byte first; each returns the byte after the field.
inline unsigned char *PutLe16(unsigned char *at, unsigned long value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    return at + 2;
}
inline unsigned char *PutLe24(unsigned char *at, unsigned long value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    return at + 3;
}

// Sends CommandBuffer[0 .. CommandBuffer[1] + 1] (setting SendLength) and receives the answer
// into ResponseBuffer. Returns the receive result; without an open encoder, or when the write
// fails, at once and negative (the link notes why). In an EV1 session the exchange runs
// through the session's MAC chain as `chain` says (Session.h): the answer's MAC is then
// checked and stripped, and a wrong one gives Session::kIntegrityFailure. An EV2 session adds
// the command's MAC and may keep the command back (Session::kNotSent, nothing sent).
//
// These helpers are inline, as the success tests below, because every exchange of every card
// command runs them: outside an EV1 session the exchange is then the link's request and two
// tests of the session's kind.
inline int16_t Exchange(CTCLprotocol &protocol, unsigned char wait, Chain chain = Chain::Full) {
    // An EV2 session may put its MAC behind the card bytes first, or keep the command back.
    if (!Object().CardSession.BeforeSend(Object().CommandBuffer + 2, Object().CommandBuffer[1],
                                         chain)) {
        return Session::kNotSent;
    }
    Object().SendLength = static_cast<unsigned char>(Object().CommandBuffer[1] + 2);
    return Object().CardSession.AfterReceive(protocol.Request(
        Object().CommandBuffer, Object().SendLength, wait, Object().ResponseBuffer));
}

// The answer length and the card status of the answer in ResponseBuffer.
inline unsigned AnswerLength() {
    return Object().ResponseBuffer[kAnswerLengthAt];
}
inline unsigned char CardStatus() {
    return Object().ResponseBuffer[kCardStatusAt];
}

// The success tests below are defined here, in the header, because every exchange of every
// card command runs them; a call into another unit for each would cost more than the tests.

// Reader status 0, no link failure, and the announced card bytes (at least the status) were
// received, whatever the card said (the data transfer judges length and status itself).
inline bool Delivered(int16_t result) {
    // The receive failures are negative, so a result that reaches the card status is never
    // one of them.
    static_assert(RX_TIMEOUT < 0 && RX_BAD_CHECKSUM < 0, "receive failures must be negative");
    // Only what this answer carried is judged: a short answer must not pass on the strength of
    // bytes an earlier exchange left in the buffer.
    return result > static_cast<int16_t>(kCardStatusAt) &&
           Object().ResponseBuffer[kReaderStatusAt] == 0 &&
           AnswerLength() + kCardStatusAt <= static_cast<unsigned>(result);
}

// The common success rule for answers whose length may vary: delivered as above, an answer
// length from shortest to longest, and the card status `status`. The outcome is recorded: a
// failure with its reason, a success as ZT_OK.
inline bool AcceptedLength(int16_t result, unsigned shortest, unsigned longest,
                           unsigned char status) {
    if (Delivered(result) && AnswerLength() >= shortest && AnswerLength() <= longest &&
        CardStatus() == status) {
        NoteAccepted();
        return true;
    }
    RecordRefusal(result, status);
    return false;
}

// The common success rule: delivered as above, exactly `length` card bytes, and the card
// status `status`.
inline bool Accepted(int16_t result, unsigned char length, unsigned char status) {
    return AcceptedLength(result, length, length, status);
}

}  // namespace ztcard

#endif
