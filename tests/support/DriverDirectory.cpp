// The harnesses are hosts that choose their driver library (the simulator, or one of its
// variants for the binding tests) by directory. On Windows the library searches only the
// program's directory, the system directory and those the host added, so a harness adds the
// directory its run names first on PATH, where ctest and the Wine wrapper put it: before the
// first test runs, and again (at no cost) before each load of its own.
#include "SimDriver.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace zttest {

void AddTestDriverDirectory() {
#if defined(_WIN32)
    static const bool added = [] {
        const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
        if (length == 0) {
            return false;
        }
        std::wstring path(length, L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", &path[0], length));
        const std::wstring first = path.substr(0, path.find(L';'));
        return !first.empty() && AddDllDirectory(first.c_str()) != nullptr;
    }();
    static_cast<void>(added);
#endif
}

namespace {
// Before any test, for the card objects that load the driver before the harness does.
const bool g_addedAtStart = (AddTestDriverDirectory(), true);
}  // namespace

}  // namespace zttest
