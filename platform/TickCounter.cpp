#include "TickCounter.h"

namespace platform {

uint32_t SystemTickCount();

namespace {
TickSource g_source = nullptr;
}

uint32_t TickCount() {
    return g_source != nullptr ? g_source() : SystemTickCount();
}

void SetTickSourceForTesting(TickSource source) {
    g_source = source;
}

}  // namespace platform
