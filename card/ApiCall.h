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

namespace ztcard {

// The lock itself, for the few members that only read the outcome (and must not restart it).
std::mutex &ApiLock();

// The outcome code of the last call that ended on the calling thread. The C interface reports
// it as its result: the process-wide record may already be another thread's by the time the
// call has returned and released the lock.
int LastCodeOnThisThread();
void SetLastCodeOnThisThread(int code);

// The room of the caller's buffer where the C++ method takes none because the card decides the
// length (ReadDataEx of the rest of a file): the C interface names it for the calls it makes on
// this thread while a CallerRoom lives. Without one, Bytes() is unbounded.
class CallerRoom {
  public:
    explicit CallerRoom(unsigned long bytes);
    ~CallerRoom();
    CallerRoom(const CallerRoom &) = delete;
    CallerRoom &operator=(const CallerRoom &) = delete;

    static unsigned long Bytes();

  private:
    unsigned long m_previous;
};

class ApiCall {
  public:
    explicit ApiCall(const char *name);
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    // Hands back `result` and keeps it for the trace line.
    int Result(int result) {
        m_result = result;
        m_hasResult = true;
        return result;
    }

  private:
    std::lock_guard<std::mutex> m_lock;
    const char *m_name;
    int m_result = 0;
    bool m_hasResult = false;
};

}  // namespace ztcard

#endif
