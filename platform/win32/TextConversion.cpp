#include "TextConversion.h"

#include <windows.h>

namespace platform {

namespace {

// The calling thread's ANSI code page (CP_THREAD_ACP), which the driver's narrow names use.
constexpr UINT kThreadAnsiCodePage = 3;

// One conversion into out (size bytes, terminator included; null to ask for the size).
// Where the thread's ANSI code page is UTF-8 (a system option of newer Windows), the
// converter refuses to report replaced characters and rejects them by a flag instead.
int Narrow(const wchar_t *text, char *out, int size, bool &lost) {
    BOOL usedDefault = FALSE;
    int result =
        WideCharToMultiByte(kThreadAnsiCodePage, 0, text, -1, out, size, nullptr, &usedDefault);
    if (result == 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
        usedDefault = FALSE;
        result = WideCharToMultiByte(kThreadAnsiCodePage, WC_ERR_INVALID_CHARS, text, -1, out, size,
                                     nullptr, nullptr);
    }
    lost = usedDefault != FALSE;
    return result;
}

}  // namespace

bool WideToNarrow(const wchar_t *text, std::string &out) {
    out.clear();
    bool lost = false;
    // Asked first for the size, terminator included: a character can need more than two bytes
    // in a multibyte code page, so no fixed ratio of bytes to characters is safe.
    const int needed = Narrow(text, nullptr, 0, lost);
    if (needed <= 0 || lost) {
        return false;
    }
    out.resize(static_cast<size_t>(needed));
    const int written = Narrow(text, &out[0], needed, lost);
    if (written != needed || lost) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(needed - 1));
    return true;
}

std::wstring NarrowToWide(const char *text) {
    std::wstring out;
    // Without MB_ERR_INVALID_CHARS the converter turns bytes that are not valid in the code
    // page into U+FFFD rather than failing.
    const int needed = MultiByteToWideChar(kThreadAnsiCodePage, 0, text, -1, nullptr, 0);
    if (needed <= 1) {
        return out;
    }
    out.resize(static_cast<size_t>(needed));
    const int written = MultiByteToWideChar(kThreadAnsiCodePage, 0, text, -1, &out[0], needed);
    out.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return out;
}

}  // namespace platform
