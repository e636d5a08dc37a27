// The USB bridge driver's C interface as the card library uses it: types, status values,
// flags, and the prototypes of the twelve functions bound at run time and of FT_SetChars, which
// is bound apart from them. Written from the vendor's published interface description; only
// what the library needs is here.
#ifndef ZT_FTD2XX_API_H
#define ZT_FTD2XX_API_H

#include <stdint.h>

#if defined(_WIN32)
#define ZT_FT_CALL __stdcall
#else
#define ZT_FT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD_FT;
typedef uint32_t ULONG_FT;
typedef unsigned char UCHAR_FT;
typedef uint32_t FT_STATUS;
typedef void *FT_HANDLE;

#ifdef __cplusplus
}
#endif

namespace ftd2xx {

constexpr FT_STATUS kOk = 0;
// FT_INVALID_PARAMETER of the driver's status list.
constexpr FT_STATUS kInvalidParameter = 6;

// FT_ListDevices flags.
constexpr DWORD_FT kListNumberOnly = 0x80000000u;
constexpr DWORD_FT kListByIndex = 0x40000000u;
constexpr DWORD_FT kListAll = 0x20000000u;
// FT_OpenEx (and FT_ListDevices) flags.
constexpr DWORD_FT kOpenBySerialNumber = 1;
constexpr DWORD_FT kOpenByDescription = 2;
// FT_Purge mask.
constexpr ULONG_FT kPurgeRx = 1;
constexpr ULONG_FT kPurgeTx = 2;

// The driver's own buffer sizes for one listing entry.
constexpr unsigned kDescriptionSize = 64;
constexpr unsigned kSerialNumberSize = 16;

}  // namespace ftd2xx

// Prototypes, in the form the simulated driver defines them and the port binds them.
extern "C" {
typedef FT_STATUS(ZT_FT_CALL FT_Open_t)(int deviceNumber, FT_HANDLE *handle);
typedef FT_STATUS(ZT_FT_CALL FT_OpenEx_t)(void *arg, DWORD_FT flags, FT_HANDLE *handle);
typedef FT_STATUS(ZT_FT_CALL FT_ListDevices_t)(void *arg1, void *arg2, DWORD_FT flags);
typedef FT_STATUS(ZT_FT_CALL FT_Close_t)(FT_HANDLE handle);
typedef FT_STATUS(ZT_FT_CALL FT_Read_t)(FT_HANDLE handle, void *buffer, DWORD_FT toRead,
                                        DWORD_FT *returned);
typedef FT_STATUS(ZT_FT_CALL FT_Write_t)(FT_HANDLE handle, void *buffer, DWORD_FT toWrite,
                                         DWORD_FT *written);
typedef FT_STATUS(ZT_FT_CALL FT_ResetDevice_t)(FT_HANDLE handle);
typedef FT_STATUS(ZT_FT_CALL FT_Purge_t)(FT_HANDLE handle, ULONG_FT mask);
typedef FT_STATUS(ZT_FT_CALL FT_SetTimeouts_t)(FT_HANDLE handle, ULONG_FT readMs, ULONG_FT writeMs);
typedef FT_STATUS(ZT_FT_CALL FT_GetQueueStatus_t)(FT_HANDLE handle, DWORD_FT *rxBytes);
typedef FT_STATUS(ZT_FT_CALL FT_SetLatencyTimer_t)(FT_HANDLE handle, UCHAR_FT milliseconds);
typedef FT_STATUS(ZT_FT_CALL FT_SetUSBParameters_t)(FT_HANDLE handle, ULONG_FT inSize,
                                                    ULONG_FT outSize);
/// The bridge's special characters: the event character, whose arrival sends what the bridge
/// holds at once (when `eventEnabled` is not 0), and the error character (likewise).
typedef FT_STATUS(ZT_FT_CALL FT_SetChars_t)(FT_HANDLE handle, UCHAR_FT eventChar,
                                            UCHAR_FT eventEnabled, UCHAR_FT errorChar,
                                            UCHAR_FT errorEnabled);
}

#endif
