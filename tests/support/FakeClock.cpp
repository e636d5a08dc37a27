#include "FakeClock.h"

#include "TickCounter.h"

namespace zttest {

namespace {
uint32_t g_now = 0;
uint32_t g_step = 1;
uint64_t g_readings = 0;

uint32_t Tick() {
    ++g_readings;
    const uint32_t now = g_now;
    g_now += g_step;
    return now;
}
}  // namespace

FakeClock::FakeClock(uint32_t step, uint32_t start) {
    g_now = start;
    g_step = step;
    g_readings = 0;
    platform::SetTickSourceForTesting(&Tick);
}

FakeClock::~FakeClock() {
    platform::SetTickSourceForTesting(nullptr);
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
