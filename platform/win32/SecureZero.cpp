#include <windows.h>

#include <cstddef>

namespace platform {

void SecureZero(void *memory, size_t length) {
    SecureZeroMemory(memory, length);
}

}  // namespace platform
