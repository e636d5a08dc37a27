#include <string.h>

#include <cstddef>

namespace platform {

void SecureZero(void *memory, size_t length) { explicit_bzero(memory, length); }

}  // namespace platform
