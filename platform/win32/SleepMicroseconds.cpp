#include "SleepMicroseconds.h"

#include <windows.h>

namespace platform {

namespace {

// Not in every SDK's headers; the value is the one Windows documents for
// CreateWaitableTimerExW (Windows 10, version 1803 and later).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Waitable timers count in units of 100 ns; a negative due time is relative to now.
constexpr LONGLONG kUnitsPerMicrosecond = 10;
constexpr DWORD kMillisecond = 1000;

}  // namespace

void SleepMicroseconds(unsigned microseconds) {
    if (microseconds == 0) {
        return;
    }
    // Sleep() counts whole milliseconds and is rounded up to the system's timer tick (often
    // 15.6 ms), far more than a pause between polls should be; a high-resolution waitable timer
    // keeps to the microseconds asked. Where none can be had, the millisecond sleep is used.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(microseconds) * kUnitsPerMicrosecond;
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, INFINITE);
            CloseHandle(timer);
            return;
        }
        CloseHandle(timer);
    }
    Sleep((microseconds + kMillisecond - 1) / kMillisecond);
}

}  // namespace platform
