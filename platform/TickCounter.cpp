#include "TickCounter.h"

#include <atomic>

namespace platform {

uint32_t SystemTickCount();

namespace {
// Read by every encoder's thread at once; a test may choose its own between runs.
std::atomic<TickSource> g_source{nullptr};
}  // namespace

uint32_t TickCount() {
    const TickSource source = g_source.load(std::memory_order_relaxed);
    return source != nullptr ? source() : SystemTickCount();
}

void SetTickSourceForTesting(TickSource source) {
    g_source = source;
}

}  // namespace platform
