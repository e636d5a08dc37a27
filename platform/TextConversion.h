// Conversion between wide text and narrow text in the current code page (on POSIX systems
// the C library's locale, as set by the host with setlocale).
#ifndef ZT_PLATFORM_TEXT_CONVERSION_H
#define ZT_PLATFORM_TEXT_CONVERSION_H

#include <string>

namespace platform {

// false when the text holds a character the code page cannot express; out is then empty.
bool WideToNarrow(const wchar_t *text, std::string &out);
// Bytes that are not valid in the code page become U+FFFD.
std::wstring NarrowToWide(const char *text);

}  // namespace platform

#endif
