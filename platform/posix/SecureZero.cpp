#include <string.h>

#include <cstddef>

namespace platform {

// A memset of a buffer that is never read again is a dead store the compiler may drop;
// explicit_bzero is documented never to be removed.
void SecureZero(void *memory, size_t length) {
    explicit_bzero(memory, length);
}

}  // namespace platform
