#include <cstdint>
#include <ctime>

namespace platform {

// Monotonic, so that a change of the wall clock cannot end or stretch a wait. The coarse clock
// (a few ms resolution, finer than the tick counter a Windows host has) costs a fifth of the
// precise one, and every receive reads it at least twice.
uint32_t SystemTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace platform
