// The millisecond tick counter: a 32-bit count that wraps after about 49.7 days. Receive
// deadlines compare ticks by their wrapped difference.
#ifndef ZT_PLATFORM_TICK_COUNTER_H
#define ZT_PLATFORM_TICK_COUNTER_H

#include <cstdint>

namespace platform {

uint32_t TickCount();

// Tests drive deadlines with a clock of their own; null restores the system's counter.
using TickSource = uint32_t (*)();
void SetTickSourceForTesting(TickSource source);

}  // namespace platform

#endif
