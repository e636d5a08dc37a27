// The serial number out of a ListDevices entry, "description (SN:serial)", for the C++ and
// the C interface alike: the last " (SN:" of the entry opens it and the closing parenthesis
// that ends the entry closes it, so a description holding parentheses of its own still splits.
#include <cstring>
#include <cwchar>
#include <string>

#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

namespace {

// Where the serial number of entry (length characters) starts and how long it is; false when
// the entry is not of that form.
template <typename Char>
bool FindSerial(const Char *entry, std::size_t length, std::size_t &start, std::size_t &count) {
    static constexpr Char kMark[] = {' ', '(', 'S', 'N', ':'};
    constexpr std::size_t kMarkLength = sizeof kMark / sizeof kMark[0];
    if (length < kMarkLength + 1 || entry[length - 1] != Char(')')) return false;
    for (std::size_t at = length - 1 - kMarkLength + 1; at-- > 0;) {
        bool matches = true;
        for (std::size_t i = 0; i < kMarkLength && matches; ++i)
            matches = entry[at + i] == kMark[i];
        if (matches) {
            start = at + kMarkLength;
            count = length - 1 - start;
            return true;
        }
    }
    return false;
}

}  // namespace

int ZTSerialNumberOf(const CString &entry, CString &serial) {
    const wchar_t *text = entry.GetString();
    std::size_t start = 0, count = 0;
    if (!FindSerial(text, std::wcslen(text), start, count)) return 0;
    serial = CString(std::wstring(text + start, count).c_str());
    return 1;
}

extern "C" int ztdesfire_SerialNumberOf(const char *entry, char *serial, size_t capacity) {
    if (entry == nullptr || serial == nullptr || capacity == 0) return ZT_E_ARGUMENT;
    std::size_t start = 0, count = 0;
    if (!FindSerial(entry, std::strlen(entry), start, count)) return ZT_E_ARGUMENT;
    if (count + 1 > capacity) return ZT_E_CAPACITY;
    std::memcpy(serial, entry + start, count);
    serial[count] = '\0';
    return ZT_OK;
}
