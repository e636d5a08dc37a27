// The outcome of a card object's last operation: what GetLastErrorCode and its companions
// report. One record per object (CardState.h), like its command buffers; each operation on
// the object starts it afresh (ApiCall.h) and its failure paths fill it in. Nothing
// here allocates: the text is formed in a fixed buffer, and only when asked for.
#ifndef ZT_CARD_OUTCOME_H
#define ZT_CARD_OUTCOME_H

#include <cstdint>

#include "CardState.h"
#include "ZTDESFireProtocol.h"

namespace ztcard {

// Starts the record of a new operation: ZT_OK, nothing transferred.
inline void BeginOutcome() {
    Object().LastOutcome = Outcome();
}

// An exchange that passed the success rule after an earlier one of the same operation failed
// (a command that tries one way and then another): the operation is back to ZT_OK. Costs one
// test when nothing failed before.
inline void NoteAccepted() {
    if (Object().LastOutcome.code != ZT_OK) {
        Object().LastOutcome.code = ZT_OK;
        Object().LastOutcome.cardStatus = 0;
        Object().LastOutcome.readerStatus = 0;
        Object().LastOutcome.driverStatus = 0;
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
// One line for the bound object's record, e.g. "card refused: permission denied (0x9D)"; kept
// in the object and valid until its next call.
const char *OutcomeText();

}  // namespace ztcard

#endif
