// A lock that hands out its turns in the order they were asked for (a ticket lock). A plain
// mutex held across a long wait lets the thread that gives it back take it again at once, so
// a second thread can wait for ever; here every caller draws a ticket and is served when its
// number comes up.
#ifndef ZT_PLATFORM_FAIR_LOCK_H
#define ZT_PLATFORM_FAIR_LOCK_H

#include <condition_variable>
#include <mutex>

namespace platform {

class FairLock {
  public:
    FairLock() = default;
    FairLock(const FairLock &) = delete;
    FairLock &operator=(const FairLock &) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(m_mutex);
        const unsigned long ticket = m_nextTicket++;
        if (ticket != m_serving) {
            ++m_waiting;
            m_turn.wait(guard, [&] { return ticket == m_serving; });
            --m_waiting;
        }
    }

    void unlock() {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            ++m_serving;
            wake = m_waiting > 0;
        }
        // Every waiter looks at the number served; only the one whose ticket it is goes on.
        if (wake) {
            m_turn.notify_all();
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    unsigned long m_nextTicket = 0;
    unsigned long m_serving = 0;
    unsigned m_waiting = 0;
};

}  // namespace platform

#endif
