// The pause after a poll that found nothing, which ZTDESFIRE_POLL_IDLE_US sets. By default the
// receive polls the port without pause, which answers within a poll's time but keeps one core
// busy for every wait; a host that waits on slow cards, or on several encoders at once, can
// trade a little latency for that core.
#ifndef ZT_POLL_IDLE_H
#define ZT_POLL_IDLE_H

#include "SleepMicroseconds.h"

class PollIdle {
  public:
    // Most microseconds the setting may ask: a longer pause would delay every answer by more
    // than the encoder's own latency timer.
    static constexpr unsigned kMaxMicroseconds = 100000;

    // Reads ZTDESFIRE_POLL_IDLE_US once per process: unset, empty or 0 for no pause, else the
    // microseconds to sleep (1 to 100000; anything else is named once on stderr and means no
    // pause). Every link calls it when it is made.
    static void Start();
    // After a poll that found nothing. Without the setting this is the one test it costs.
    static void AfterEmptyPoll() {
        if (s_microseconds != 0) {
            platform::SleepMicroseconds(s_microseconds);
        }
    }
    static unsigned Microseconds() { return s_microseconds; }
    // Benchmarks compare both ways in one process.
    static void SetForTesting(unsigned microseconds) { s_microseconds = microseconds; }

  private:
    static unsigned s_microseconds;
};

#endif
