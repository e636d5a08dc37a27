// setenv and unsetenv for the tests of the Windows cross build, which set the simulator's
// environment the POSIX way; the Windows C runtime has only _putenv_s. Given to the test
// sources by cmake/WindowsCrossBuild.cmake as a forced include, never to the library.
#ifndef ZT_WINDOWS_POSIX_ENVIRONMENT_H
#define ZT_WINDOWS_POSIX_ENVIRONMENT_H

#include <stdlib.h>

inline int setenv(const char *name, const char *value, int overwrite) {
    if (overwrite == 0 && getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the runtime's copy of the environment.
inline int unsetenv(const char *name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

#endif
