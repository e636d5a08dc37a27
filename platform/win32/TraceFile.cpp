#include "TraceFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::FILE *OpenTraceFile(const char *path, int *error) {
    // Not inherited by child processes; read and write for the owner.
    const int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    std::FILE *file = ::_fdopen(fd, "ab");
    if (file == nullptr) {
        *error = errno;
        ::_close(fd);
    }
    return file;
}

}  // namespace platform
