#include "SleepMicroseconds.h"

#include <cerrno>
#include <ctime>

namespace platform {

void SleepMicroseconds(unsigned microseconds) {
    if (microseconds == 0) {
        return;
    }
    constexpr unsigned kPerSecond = 1000000;
    constexpr long kNanosecondsPerMicrosecond = 1000;
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(microseconds / kPerSecond);
    remaining.tv_nsec = static_cast<long>(microseconds % kPerSecond) * kNanosecondsPerMicrosecond;
    // A signal cuts the sleep short; the rest is slept, so the pause is what was asked.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
