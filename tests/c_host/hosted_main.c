/* The C host as an ordinary program: the argument checks, then a whole issuance, each line on
 * standard output; exit status 1 when any check failed. */
#include <stdio.h>

#include "issuance.h"

#ifdef _WIN32
#include <windows.h>

/* The library searches only the program's directory, the system directory and those the host
 * added for the driver: the host adds the directory its test names first on PATH. */
static void add_driver_directory(void) {
    static wchar_t path[4096];
    const DWORD length = GetEnvironmentVariableW(L"PATH", path, 4096);
    DWORD end = 0;
    if (length == 0 || length >= 4096) {
        return;
    }
    while (end < length && path[end] != L';') {
        ++end;
    }
    path[end] = L'\0';
    if (end > 0) {
        AddDllDirectory(path);
    }
}
#endif

static void write_line(const char *line) {
    puts(line);
    fflush(stdout);
}

int main(void) {
#ifdef _WIN32
    add_driver_directory();
#endif
    int failed = zt_run_argument_checks(write_line);
    failed += zt_run_issuance(write_line);
    printf("c host: %d failed\n", failed);
    return failed == 0 ? 0 : 1;
}
