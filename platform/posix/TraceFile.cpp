#include "TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::FILE *OpenTraceFile(const char *path, int *error) {
    // A trace shows the traffic of a card's issuance, so a new file is its owner's alone; an
    // existing file keeps its mode. O_NOFOLLOW keeps a planted link from redirecting it.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    std::FILE *file = ::fdopen(fd, "a");
    if (file == nullptr) {
        *error = errno;
        ::close(fd);
    }
    return file;
}

}  // namespace platform
