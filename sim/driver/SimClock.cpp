#include "SimClock.h"

#include <mutex>

namespace ztsim {

namespace {

// The devices' calls read the clock at once, each under its own device's lock only: the clock
// keeps a lock of its own, taken last and never held across anything else.
struct State {
    std::mutex mutex;
    SimClock::Counter counter = nullptr;
    SimClock::Advance advance = nullptr;
    // The simulator's time when the source was chosen, and the source's reading then.
    SimClock::TimePoint base = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point steadyBase = base;
    uint32_t lastCount = 0;
    // Milliseconds the counter has moved forward since it was chosen.
    uint64_t elapsed = 0;
    // The latest time handed out, so that no reading goes back.
    SimClock::TimePoint latest = base;
};

State &Clock() {
    static State state;
    return state;
}

SimClock::TimePoint Read(State &state) {
    if (state.counter == nullptr) {
        return state.base + (std::chrono::steady_clock::now() - state.steadyBase);
    }
    // The counter wraps, and a test may set it anywhere: only a forward step (read as the
    // signed difference) moves the time on.
    const uint32_t count = state.counter();
    const int32_t step = static_cast<int32_t>(count - state.lastCount);
    state.lastCount = count;
    if (step > 0) {
        state.elapsed += static_cast<uint32_t>(step);
    }
    return state.base + std::chrono::milliseconds(state.elapsed);
}

SimClock::TimePoint NowLocked(State &state) {
    const SimClock::TimePoint now = Read(state);
    if (now > state.latest) {
        state.latest = now;
    }
    return state.latest;
}

}  // namespace

SimClock::TimePoint SimClock::Now() {
    State &state = Clock();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return NowLocked(state);
}

void SimClock::Use(Counter counter, Advance advance) {
    State &state = Clock();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.base = NowLocked(state);
    state.steadyBase = std::chrono::steady_clock::now();
    state.counter = counter;
    state.advance = counter != nullptr ? advance : nullptr;
    state.lastCount = counter != nullptr ? counter() : 0;
    state.elapsed = 0;
}

bool SimClock::Driven() {
    State &state = Clock();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.counter != nullptr && state.advance != nullptr;
}

void SimClock::AdvanceTo(TimePoint when) {
    State &state = Clock();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.advance == nullptr) {
        return;
    }
    const TimePoint now = NowLocked(state);
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    state.advance(ahead > 1 ? static_cast<uint32_t>(ahead < INT32_MAX ? ahead : INT32_MAX) : 1);
}

}  // namespace ztsim
