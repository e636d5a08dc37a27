// The frame of every public operation: `const ztcard::ApiCall call("FormatPICC");` as its
// first line holds the one process-wide lock for the whole call (the command buffers, the
// session and the outcome are the process's, so two calls must never interleave), starts the
// outcome afresh, and when the call ends writes its line to the wire trace.
//
// The line's result is 1 or 0 as the outcome says; ConnectDevice and ListDevices, whose result
// is their own, pass it with Result.
#ifndef ZT_CARD_API_CALL_H
#define ZT_CARD_API_CALL_H

#include <mutex>

#include "Outcome.h"
#include "Session.h"
#include "WireTrace.h"

namespace ztcard {

// What the frame of every call touches lives here, in the header, so that the frame is inline
// in each call: no call into another unit to reach the lock or the thread's last code. Both
// are constant-initialised (std::mutex's constructor is constexpr), so they exist before any
// host's static objects use the class, and they have no guard to test.
namespace detail {
inline std::mutex g_apiLock;
inline thread_local int t_lastCode = ZT_OK;
}  // namespace detail

// The lock itself, for the few members that only read the outcome (and must not restart it).
inline std::mutex &ApiLock() {
    return detail::g_apiLock;
}

// The outcome code of the last call that ended on the calling thread. The C interface reports
// it as its result: the process-wide record may already be another thread's by the time the
// call has returned and released the lock.
inline int LastCodeOnThisThread() {
    return detail::t_lastCode;
}
inline void SetLastCodeOnThisThread(int code) {
    detail::t_lastCode = code;
}

class ApiCall {
  public:
    explicit ApiCall(const char *name) : m_lock(ApiLock()), m_name(name) { BeginOutcome(); }
    // The lock is given back after the body, as the member's destructor runs.
    ~ApiCall() {
        if (CardSession.Kind() != SessionKind::None) {
            EndUnverifiedSession();
        }
        detail::t_lastCode = LastOutcome.code;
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
        if (LastOutcome.code == ZT_E_ANSWER || CardSession.MidExchange()) {
            CardSession.End();
        }
    }
    // The call's line in the wire trace, while the trace is on.
    void TraceLine() const;

    std::lock_guard<std::mutex> m_lock;
    const char *m_name;
    int m_result = 0;
    bool m_hasResult = false;
};

}  // namespace ztcard

#endif
