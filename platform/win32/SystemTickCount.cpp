#include <windows.h>

#include <cstdint>

namespace platform {

// The 32-bit count that wraps after about 49.7 days; deadlines compare wrapped differences.
uint32_t SystemTickCount() {
    return static_cast<uint32_t>(GetTickCount());
}

}  // namespace platform
