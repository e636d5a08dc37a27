// Conversion between wide text and narrow text in the current code page (on POSIX systems
// the C library's locale, as set by the host with setlocale).
#ifndef ZT_PLATFORM_TEXT_CONVERSION_H
#define ZT_PLATFORM_TEXT_CONVERSION_H

#include <string>

namespace platform {

// false, with out empty, when the converter refuses the text. Where a character is missing
// from the code page, the converter's own rule decides: Windows' puts its default character in
// its place, the C library's refuses.
bool WideToNarrow(const wchar_t *text, std::string &out);
// Bytes that are not valid in the code page become U+FFFD.
std::wstring NarrowToWide(const char *text);

}  // namespace platform

#endif
