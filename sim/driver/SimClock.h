// The simulator's time: the steady clock, or a millisecond counter that a test drives (the same
// counter the test gives the card library), so that the line's timing (an answer's latency, the
// bridge's latency timer, a read's timeout) passes in step with the library's waits instead of
// in real time. Time never runs backwards, also when the source changes or the counter wraps.
// Only called with the simulator's lock held.
#ifndef ZT_SIM_SIM_CLOCK_H
#define ZT_SIM_SIM_CLOCK_H

#include <stdint.h>

#include <chrono>

namespace ztsim {

class SimClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Counter = uint32_t (*)();
    using Advance = void (*)(uint32_t milliseconds);

    static TimePoint Now();
    // The test's counter and the way to move it on; null for the steady clock.
    static void Use(Counter counter, Advance advance);
    // Whether a test drives the time: a wait moves the counter on rather than sleeping.
    static bool Driven();
    // Moves a test's counter on to `when` (at least one millisecond).
    static void AdvanceTo(TimePoint when);
};

}  // namespace ztsim

#endif
