// The serial number out of a ListDevices entry, "description (SN:serial)", for the C++ and
// the C interface alike; the reader, which makes the entries, says how they split.
#include <cstring>
#include <cwchar>
#include <string>

#include "DeviceListEntry.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

using ztreader::FindSerial;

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
