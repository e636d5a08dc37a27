#include "FileLock.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ztsim {

namespace {

constexpr char kLockSuffix[] = ".lock";
// Room for a card file's name and the suffix.
constexpr unsigned kMaxLockName = 4096 + sizeof kLockSuffix;

bool LockName(const char *path, char *name) {
    const int length = std::snprintf(name, kMaxLockName, "%s%s", path, kLockSuffix);
    return length > 0 && static_cast<unsigned>(length) < kMaxLockName;
}

}  // namespace

#if defined(_WIN32)

FileLock::FileLock(const char *path) {
    char name[kMaxLockName];
    if (!LockName(path, name)) {
        return;
    }
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        CloseHandle(handle);
        return;
    }
    m_handle = handle;
    m_held = true;
}

FileLock::~FileLock() {
    if (m_handle != nullptr) {
        OVERLAPPED whole = {};
        UnlockFileEx(static_cast<HANDLE>(m_handle), 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(static_cast<HANDLE>(m_handle));
    }
}

#else

FileLock::FileLock(const char *path) {
    char name[kMaxLockName];
    if (!LockName(path, name)) {
        return;
    }
    m_descriptor = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_descriptor < 0) {
        return;
    }
    int locked = -1;
    do {
        locked = flock(m_descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    m_held = locked == 0;
}

FileLock::~FileLock() {
    if (m_descriptor >= 0) {
        // Closing the descriptor lets the lock go.
        close(m_descriptor);
    }
}

#endif

}  // namespace ztsim
