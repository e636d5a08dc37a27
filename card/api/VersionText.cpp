// The line of text that ZTDescribeVersion makes of a card's 28 version bytes.
#include <cstdarg>
#include <cstdio>

#include "ZTDESFireProtocol.h"

// The compilers that know printf formats check every Append against its arguments.
#if defined(__GNUC__)
#define ZT_PRINTF_LIKE(formatAt, valuesAt) __attribute__((format(printf, formatAt, valuesAt)))
#else
#define ZT_PRINTF_LIKE(formatAt, valuesAt)
#endif

namespace {

// Where GetVersion puts each field.
constexpr unsigned kHardwareTypeAt = 1;
constexpr unsigned kHardwareMajorAt = 3;
constexpr unsigned kHardwareMinorAt = 4;
constexpr unsigned kHardwareStorageAt = 5;
constexpr unsigned kUidAt = 14;
constexpr unsigned kUidSize = 7;
constexpr unsigned kWeekAt = 26;
constexpr unsigned kYearAt = 27;

// Hardware types: the DESFire family and its reduced sibling.
constexpr unsigned char kDesfireType = 0x01;
constexpr unsigned char kDesfireLightType = 0x08;

// The low nibble of a DESFire's hardware major version counts its generation (0x01 EV1,
// 0x12 and 0x22 EV2, 0x33 EV3); major version 0 is the first DESFire, which has no number.
constexpr unsigned char kGenerationMask = 0x0F;

// The storage byte is twice the power of two of the size; its lowest bit says the size lies
// between that power and the next.
constexpr unsigned char kStorageBetween = 0x01;
// 2^31 is the largest size an unsigned long shows everywhere.
constexpr unsigned kLargestStoragePower = 31;

// Appends to text[0..size) at *used, as snprintf does; false once the text no longer fits.
bool Append(char *text, unsigned long size, unsigned long *used, const char *format, ...)
    ZT_PRINTF_LIKE(4, 5);

bool Append(char *text, unsigned long size, unsigned long *used, const char *format, ...) {
    const unsigned long room = *used < size ? size - *used : 0;
    std::va_list values;
    va_start(values, format);
    const int written = std::vsnprintf(room > 0 ? text + *used : nullptr, room, format, values);
    va_end(values);
    if (written < 0) {
        return false;
    }
    *used += static_cast<unsigned long>(written);
    return *used < size;
}

bool AppendGeneration(const unsigned char *version, char *text, unsigned long size,
                      unsigned long *used) {
    const unsigned type = version[kHardwareTypeAt];
    const unsigned major = version[kHardwareMajorAt];
    const unsigned minor = version[kHardwareMinorAt];
    if (type == kDesfireType) {
        const unsigned generation = major & kGenerationMask;
        if (major == 0) {
            return Append(text, size, used, "DESFire (hardware %u.%u)", major, minor);
        }
        return Append(text, size, used, "DESFire EV%u", generation);
    }
    if (type == kDesfireLightType) {
        return Append(text, size, used, "DESFire Light");
    }
    return Append(text, size, used, "card type 0x%02X (hardware %u.%u)", type, major, minor);
}

bool AppendStorage(unsigned char storage, char *text, unsigned long size, unsigned long *used) {
    const unsigned power = storage >> 1;
    const bool between = (storage & kStorageBetween) != 0;
    // "Between" names twice the power too, which must fit as well.
    if (power + (between ? 1 : 0) > kLargestStoragePower) {
        return Append(text, size, used, ", storage byte 0x%02X", storage);
    }
    const unsigned long bytes = 1UL << power;
    if (between) {
        return Append(text, size, used, ", between %lu and %lu bytes", bytes, bytes * 2);
    }
    return Append(text, size, used, ", %lu bytes", bytes);
}

}  // namespace

int ZTDescribeVersion(const unsigned char *version, char *text, unsigned long size) {
    if (version == nullptr || text == nullptr || size == 0) {
        return 0;
    }
    text[0] = '\0';
    unsigned long used = 0;
    bool fits = AppendGeneration(version, text, size, &used) &&
                AppendStorage(version[kHardwareStorageAt], text, size, &used) &&
                Append(text, size, &used, ", UID");
    for (unsigned i = 0; fits && i < kUidSize; ++i) {
        fits = Append(text, size, &used, " %02X", version[kUidAt + i]);
    }
    // Week and year are binary-coded decimal, so their hex digits are the decimal ones.
    fits = fits && Append(text, size, &used, ", produced in week %02X of 20%02X", version[kWeekAt],
                          version[kYearAt]);
    return fits ? 1 : 0;
}
