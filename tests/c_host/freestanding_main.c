/* The C host as a Windows program without any C runtime: the entry point below is the image's
 * own, it writes through kernel32 alone, and the few routines a compiler may call for copies
 * and fills of arrays are here. Built by tools/windows-test with clang-cl for the Microsoft ABI
 * and linked with lld-link against ztdesfire.lib, so that it shows the DLL usable from a
 * Visual C++ host. No Windows SDK is needed: the kernel32 functions it calls are declared here.
 * The library searches only the program's directory, the system directory and those the host
 * added for the driver, so the host adds the directory that its run names first on PATH, where
 * the simulated driver is. */
#include <stddef.h>
#include <stdint.h>

#include "issuance.h"

typedef void *zt_handle;

__declspec(dllimport) zt_handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(zt_handle file, const void *bytes,
                                              unsigned long count, unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t *name,
                                                                      wchar_t *value,
                                                                      unsigned long size);
__declspec(dllimport) void *__stdcall AddDllDirectory(const wchar_t *directory);

/* STD_OUTPUT_HANDLE: (DWORD)-11. */
static const unsigned long kStandardOutput = (unsigned long)-11;

void *memset(void *destination, int value, size_t count);
void *memcpy(void *destination, const void *source, size_t count);

void *memset(void *destination, int value, size_t count) {
    volatile unsigned char *at = (volatile unsigned char *)destination;
    while (count-- != 0) {
        *at++ = (unsigned char)value;
    }
    return destination;
}

void *memcpy(void *destination, const void *source, size_t count) {
    volatile unsigned char *to = (volatile unsigned char *)destination;
    const unsigned char *from = (const unsigned char *)source;
    while (count-- != 0) {
        *to++ = *from++;
    }
    return destination;
}

static void write_bytes(const char *bytes, unsigned long count) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStandardOutput), bytes, count, &written, NULL);
}

static void write_line(const char *line) {
    unsigned long length = 0;
    while (line[length] != '\0') {
        ++length;
    }
    write_bytes(line, length);
    write_bytes("\r\n", 2);
}

/* The first entry of PATH, added to the directories the loader searches. */
static void add_driver_directory(void) {
    static wchar_t path[4096];
    const unsigned long length = GetEnvironmentVariableW(L"PATH", path, 4096);
    unsigned long end = 0;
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

void zt_entry(void);

void zt_entry(void) {
    add_driver_directory();
    int failed = zt_run_argument_checks(write_line);
    failed += zt_run_issuance(write_line);
    write_line(failed == 0 ? "microsoft-abi host: 0 failed" : "microsoft-abi host: FAILED");
    ExitProcess(failed == 0 ? 0 : 1);
}
