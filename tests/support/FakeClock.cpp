#include "FakeClock.h"

#include <atomic>

#include "SimDriver.h"
#include "TickCounter.h"

namespace zttest {

namespace {
// Read by every thread that calls the library at once (one per encoder).
std::atomic<uint32_t> g_now{0};
std::atomic<uint32_t> g_step{1};
std::atomic<uint64_t> g_readings{0};

uint32_t Tick() {
    ++g_readings;
    return g_now.fetch_add(g_step.load());
}

// The simulated driver's view of the same clock: reading it does not move it on, and a driver
// read that waits moves it on by what it waits.
uint32_t Peek() {
    return g_now;
}
void Advance(uint32_t milliseconds) {
    g_now += milliseconds;
}

void ShareWithSimulator(bool share) {
    if (SimControls *sim = LoadedSimControls()) {
        sim->sim_set_clock(share ? &Peek : nullptr, share ? &Advance : nullptr);
    }
}
}  // namespace

FakeClock::FakeClock(uint32_t step, uint32_t start) {
    g_now = start;
    g_step = step;
    g_readings = 0;
    platform::SetTickSourceForTesting(&Tick);
    ShareWithSimulator(true);
}

FakeClock::~FakeClock() {
    platform::SetTickSourceForTesting(nullptr);
    ShareWithSimulator(false);
}

uint32_t FakeClock::Now() const {
    return g_now;
}
void FakeClock::Set(uint32_t now) {
    g_now = now;
}
void FakeClock::SetStep(uint32_t step) {
    g_step = step;
}
uint64_t FakeClock::Readings() const {
    return g_readings;
}

}  // namespace zttest
