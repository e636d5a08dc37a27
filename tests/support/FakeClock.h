// A tick counter the test controls: every reading advances it by a fixed step, so a receive
// wait runs out after a known number of polls instead of real seconds. The simulated driver
// (when it is loaded) keeps its time by the same counter, so that the line's delays pass in
// step with the library's waits.
#ifndef ZT_TEST_FAKE_CLOCK_H
#define ZT_TEST_FAKE_CLOCK_H

#include <cstdint>

namespace zttest {

class FakeClock {
  public:
    // Starts at `start` (choose one near 2^32 to cross the counter's wrap).
    explicit FakeClock(uint32_t step = 1, uint32_t start = 0);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    uint32_t Now() const;
    void Set(uint32_t now);
    void SetStep(uint32_t step);
    // Readings taken by the library since construction.
    uint64_t Readings() const;
};

}  // namespace zttest

#endif
