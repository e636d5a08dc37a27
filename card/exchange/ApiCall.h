// The frame of every public operation: `const ztcard::ApiCall call(*this, "FormatPICC");` as
// its first line waits for the object's turn on its link (the fair lock of its encoder link,
// shared only with the object's copies), binds the object's state to the thread (its command
// buffers, session and outcome, CardState.h), starts the outcome afresh, and when the call
// ends writes its line to the wire trace. Calls on objects of different links run at the same
// time; calls on one object are served in the order they came.
//
// The line's result is 1 or 0 as the outcome says; ConnectDevice and ListDevices, whose result
// is their own, pass it with Result.
#ifndef ZT_CARD_API_CALL_H
#define ZT_CARD_API_CALL_H

#include <mutex>

#include "CTCLprotocol.h"
#include "CardState.h"
#include "FairLock.h"
#include "Outcome.h"
#include "Session.h"
#include "WireTrace.h"

namespace ztcard {

// The thread's last code lives here, in the header, so that the frame is inline in each call.
// It is constant-initialised, so it exists before any host's static objects use the class.
namespace detail {
inline thread_local int t_lastCode = ZT_OK;
}  // namespace detail

// The outcome code of the last call that ended on the calling thread. The C interface reports
// it as its result: the object's record may already be another thread's call on the same
// object by the time the call has returned and given back its turn.
inline int LastCodeOnThisThread() {
    return detail::t_lastCode;
}
inline void SetLastCodeOnThisThread(int code) {
    detail::t_lastCode = code;
}

class ApiCall {
  public:
    ApiCall(const CZTDESFireProtocol &card, const char *name) : ApiCall(StateOf(card), name) {}
    ApiCall(CardObject &object, const char *name)
        : m_turn(object.m_pProtocol->Turn()), m_bound(object), m_name(name) {
        // The link may be shared with a copy whose calls wait otherwise.
        object.m_pProtocol->SetAnswerWait(object.AnswerTimeoutMs);
        BeginOutcome();
    }
    // The binding and the turn are given back after the body, as the members' destructors run.
    ~ApiCall() {
        if (Object().CardSession.Kind() != SessionKind::None) {
            EndUnverifiedSession();
        }
        detail::t_lastCode = Object().LastOutcome.code;
        if (WireTrace::On()) {
            TraceLine();
        }
    }
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    // Hands back `result` and keeps it for the trace line.
    int Result(int result) {
        m_result = result;
        m_hasResult = true;
        return result;
    }

  private:
    // An answer of the wrong length or form (ZT_E_ANSWER), or an exchange the call left
    // part-way (a status-only 0xAF where the command was complete, an answer whose last frame
    // never came), cannot be verified: the session ends, as it does for a MAC that does not
    // hold, instead of waiting with its IV behind the card's for a later answer to match.
    static void EndUnverifiedSession() {
        if (Object().LastOutcome.code == ZT_E_ANSWER || Object().CardSession.MidExchange()) {
            Object().CardSession.End();
        }
    }
    // The call's line in the wire trace, while the trace is on.
    void TraceLine() const;

    std::lock_guard<platform::FairLock> m_turn;
    BoundObject m_bound;
    const char *m_name;
    int m_result = 0;
    bool m_hasResult = false;
};

// The frame of the members that only read the outcome: the object's turn and its binding,
// with no new outcome and no trace line.
class ReadingCall {
  public:
    explicit ReadingCall(const CZTDESFireProtocol &card) : ReadingCall(StateOf(card)) {}
    explicit ReadingCall(CardObject &object)
        : m_turn(object.m_pProtocol->Turn()), m_bound(object) {}
    ReadingCall(const ReadingCall &) = delete;
    ReadingCall &operator=(const ReadingCall &) = delete;

  private:
    std::lock_guard<platform::FairLock> m_turn;
    BoundObject m_bound;
};

// The object's outcome as one copy taken in its turn: its fields and its line (OutcomeText)
// agree with each other, whatever another thread's call on the object records next. The C
// interface reads every part of the outcome through it.
struct OutcomeSnapshot {
    Outcome record;
    char text[kOutcomeTextSize];
};
OutcomeSnapshot SnapshotOutcome(const CZTDESFireProtocol &card);

}  // namespace ztcard

#endif
