// An entry of the encoder listing (CTCLprotocol::ListDevices) is "description (SN:serial)".
// The serial number is read back out of it here, beside where the entry is made: the last
// " (SN:" of the entry opens it and the closing parenthesis that ends the entry closes it, so
// a description holding parentheses of its own still splits. Header-only, for wide and narrow
// text alike.
#ifndef ZT_DEVICE_LIST_ENTRY_H
#define ZT_DEVICE_LIST_ENTRY_H

#include <cstddef>

namespace ztreader {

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

}  // namespace ztreader

#endif
