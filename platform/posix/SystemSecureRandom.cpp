#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace platform {

bool SystemSecureRandom(unsigned char *out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
