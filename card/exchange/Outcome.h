// The outcome of the last operation of the process: what GetLastErrorCode and its companions
// report. One record per loaded library, shared by every card object like the command buffers;
// each operation starts it afresh (ApiCall.h) and its failure paths fill it in. Nothing
// here allocates: the text is formed in a fixed buffer, and only when asked for.
#ifndef ZT_CARD_OUTCOME_H
#define ZT_CARD_OUTCOME_H

#include <cstdint>

#include "ZTDESFireProtocol.h"

namespace ztcard {

struct Outcome {
    int code = ZT_OK;
    unsigned char cardStatus = 0;
    unsigned char readerStatus = 0;
    int driverStatus = 0;
    // Data bytes a transfer moved before it ended (WriteData, ReadData).
    unsigned long transferred = 0;
};

extern Outcome LastOutcome;

// Starts the record of a new operation: ZT_OK, nothing transferred.
inline void BeginOutcome() {
    LastOutcome = Outcome();
}

// An exchange that passed the success rule after an earlier one of the same operation failed
// (a command that tries one way and then another): the operation is back to ZT_OK. Costs one
// test when nothing failed before.
inline void NoteAccepted() {
    if (LastOutcome.code != ZT_OK) {
        LastOutcome.code = ZT_OK;
        LastOutcome.cardStatus = 0;
        LastOutcome.readerStatus = 0;
        LastOutcome.driverStatus = 0;
    }
}

// Records `code` (with no status byte) as the operation's outcome and returns 0, the result of
// a failed operation: `return ztcard::Fail(ZT_E_ARGUMENT);`.
int Fail(int code);

// Whether every pointer that a method needs was given; a missing one is refused before anything
// is sent: `if (!ztcard::Given(keySettings, keyCount)) return ztcard::Fail(ZT_E_ARGUMENT);`.
template <typename... Pointers>
bool Given(const Pointers *...pointers) {
    return ((pointers != nullptr) && ...);
}

// Records why an answer failed the success rule that expected `status` (the rule itself is in
// CardExchange.h): a link failure as the link reported it, a reader status, a card
// refusal with its status, or an answer of the wrong form.
void RecordRefusal(int16_t result, unsigned char status);

// Records the failure the encoder link reported for its last request, and returns 0.
int FailFromLink();

// The card's status byte named ("permission denied"), or null for a status this library does
// not know.
const char *CardStatusName(unsigned char status);
// The encoder's status byte named ("no card in the field"), or null.
const char *ReaderStatusName(unsigned char status);
// The code's symbol ("ZT_E_CARD") and its line alone ("card refused").
const char *CodeName(int code);
const char *CodeText(int code);
// One line for the whole record, e.g. "card refused: permission denied (0x9D)"; valid until
// the next call.
const char *OutcomeText();

}  // namespace ztcard

#endif
