// A lock that hands out its turns in the order they were asked for (a ticket lock). A plain
// mutex held across a long wait lets the thread that gives it back take it again at once, so
// a second thread can wait for ever; here every caller draws a ticket and is served when its
// number comes up.
#ifndef ZT_PLATFORM_FAIR_LOCK_H
#define ZT_PLATFORM_FAIR_LOCK_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform {

class FairLock {
  public:
    FairLock() = default;
    FairLock(const FairLock &) = delete;
    FairLock &operator=(const FairLock &) = delete;

    // Without a holder, taking and giving back the lock is one atomic step each; only a caller
    // that must wait, and the one that then gives the lock back, touch the mutex.
    void lock() {
        const unsigned long ticket = m_nextTicket.fetch_add(1);
        if (m_serving.load() == ticket) {
            return;
        }
        std::unique_lock<std::mutex> guard(m_mutex);
        // Counted before the number served is read again: either this caller sees its turn
        // come, or the one who gives the lock back sees it waiting and wakes it (both are
        // sequentially consistent, so one of them sees the other's step).
        ++m_waiting;
        m_turn.wait(guard, [&] { return m_serving.load() == ticket; });
        --m_waiting;
    }

    void unlock() {
        m_serving.fetch_add(1);
        if (m_waiting.load() != 0) {
            // Taken so that no waiter is between its test and its sleep when woken; every
            // waiter looks at the number served, and only the one whose ticket it is goes on.
            { const std::lock_guard<std::mutex> guard(m_mutex); }
            m_turn.notify_all();
        }
    }

  private:
    std::atomic<unsigned long> m_nextTicket{0};
    std::atomic<unsigned long> m_serving{0};
    std::atomic<unsigned> m_waiting{0};
    std::mutex m_mutex;
    std::condition_variable m_turn;
};

}  // namespace platform

#endif
