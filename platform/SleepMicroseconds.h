// Giving up the processor for a while: the receive loop's optional pause after a poll that
// found nothing.
#ifndef ZT_PLATFORM_SLEEP_MICROSECONDS_H
#define ZT_PLATFORM_SLEEP_MICROSECONDS_H

namespace platform {

// Sleeps at least `microseconds` (0 returns at once). The system's timer decides how much
// longer: tens of microseconds on Linux, up to a timer tick where no high-resolution timer is
// to be had.
void SleepMicroseconds(unsigned microseconds);

}  // namespace platform

#endif
