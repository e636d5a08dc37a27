#include "TextConversion.h"

#include <windows.h>

namespace platform {

namespace {

// The calling thread's ANSI code page (CP_THREAD_ACP), which the driver's narrow names use.
constexpr UINT kThreadAnsiCodePage = 3;

// One conversion into out (size bytes, terminator included; null to ask for the size), with
// the converter's own handling of characters the code page lacks: it puts its default
// character in their place. No flags and no used-default query, so that the call is also
// valid where the thread's ANSI code page is UTF-8.
int Narrow(const wchar_t *text, char *out, int size) {
    return WideCharToMultiByte(kThreadAnsiCodePage, 0, text, -1, out, size, nullptr, nullptr);
}

}  // namespace

bool WideToNarrow(const wchar_t *text, std::string &out) {
    out.clear();
    // Asked first for the size, terminator included: a character can need more than two bytes
    // in a multibyte code page, so no fixed ratio of bytes to characters is safe.
    const int needed = Narrow(text, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(needed));
    const int written = Narrow(text, &out[0], needed);
    if (written != needed) {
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
