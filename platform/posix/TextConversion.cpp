#include "TextConversion.h"

#include <cwchar>

namespace platform {

bool WideToNarrow(const wchar_t *text, std::string &out) {
    out.clear();
    std::mbstate_t state{};
    const wchar_t *measure = text;
    const size_t needed = std::wcsrtombs(nullptr, &measure, 0, &state);
    if (needed == static_cast<size_t>(-1)) {
        return false;
    }
    // Sized from what the conversion needs: a character can take several bytes.
    out.resize(needed + 1);
    state = std::mbstate_t{};
    const wchar_t *source = text;
    std::wcsrtombs(&out[0], &source, needed + 1, &state);
    out.resize(needed);
    return true;
}

std::wstring NarrowToWide(const char *text) {
    std::wstring out;
    std::mbstate_t state{};
    const char *cursor = text;
    size_t remaining = std::char_traits<char>::length(text);
    while (remaining > 0) {
        wchar_t wide = 0;
        const size_t used = std::mbrtowc(&wide, cursor, remaining, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            out.push_back(L'\uFFFD');
            state = std::mbstate_t{};
            ++cursor;
            --remaining;
            continue;
        }
        if (used == 0) {
            break;
        }
        out.push_back(wide);
        cursor += used;
        remaining -= used;
    }
    return out;
}

}  // namespace platform
