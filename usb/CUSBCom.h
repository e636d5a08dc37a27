// The USB port: binds the bridge's driver library at run time and offers one thin operation
// per driver function. An operation whose entry point is not bound returns 1 without calling
// anything or writing its out-parameters; otherwise it returns the driver's status (0 = OK).
#ifndef ZT_CUSBCOM_H
#define ZT_CUSBCOM_H

#include "DynamicLibrary.h"
#include "Ftd2xxApi.h"

class CUSBCom {
  public:
    // The driver library's file name as the system's loader knows it.
    static const char *DriverLibraryName();

    // Loads the driver and binds its entry points in a fixed order, stopping at the first
    // name that is missing. Failure shows only as the result 1 of the unbound operations.
    CUSBCom();
    CUSBCom(const CUSBCom &) = delete;
    CUSBCom &operator=(const CUSBCom &) = delete;
    // Frees the driver library; the owner closes the device first.
    virtual ~CUSBCom();

    // FT_Open: opens device number `device`; the driver stores the handle.
    int Open(int device);
    // FT_OpenEx: opens by serial number (flags 1) or description (flags 2); arg is the text.
    int OpenEx(void *arg, unsigned long flags);
    // FT_ListDevices, with no device handle: the meaning of the two pointers follows the flags.
    int ListDevices(void *arg1, void *arg2, unsigned long flags);
    // FT_Close on the current handle (which may be null). A handle the driver closed is
    // forgotten, so that a later open or close does not use it again.
    int Close();
    // FT_Read of up to `count` bytes; *read receives how many arrived (set only when bound).
    // Read, Write and GetQueueStatus are defined below, in the header: every card exchange
    // goes through them, and the receive loop polls GetQueueStatus without pause.
    int Read(void *buffer, unsigned long count, unsigned long *read);
    // FT_Write of `count` bytes; *written receives how many went (set only when bound).
    int Write(void *buffer, unsigned long count, unsigned long *written);
    int ResetDevice();
    // FT_Purge with mask 1 (receive queue), 2 (send queue) or both.
    int Purge(unsigned long mask);
    int SetTimeouts(unsigned long readMs, unsigned long writeMs);
    // FT_GetQueueStatus: *queued receives the number of received bytes waiting.
    int GetQueueStatus(unsigned long *queued);
    int SetLatencyTimer(unsigned char milliseconds);
    int SetUSBParameters(unsigned long inSize, unsigned long outSize);
    /// FT_SetChars: the event character `eventChar` (sent on at once when `eventEnabled` is
    /// not 0) and the error character. Looked up apart from the twelve entry points above, so
    /// that a driver without it binds as before; returns 1 when it is not bound.
    int SetChars(unsigned char eventChar, bool eventEnabled, unsigned char errorChar,
                 bool errorEnabled);

    bool IsDeviceOpen() const { return DeviceHandle != nullptr; }
    // Every entry point is bound; binding stops at the first missing one, so the last in the
    // binding order tells.
    bool IsBound() const { return m_setUSBParameters != nullptr; }
    /// Whether the driver offers FT_SetChars; it is not part of IsBound.
    bool HasSetChars() const { return m_setChars != nullptr; }

  private:
    // Not-bound result of every operation; indistinguishable from a driver status of 1.
    static constexpr int kUnbound = 1;

    platform::DynamicLibrary LibraryHandle;
    FT_HANDLE DeviceHandle = nullptr;
    FT_Open_t *m_open = nullptr;
    FT_OpenEx_t *m_openEx = nullptr;
    FT_ListDevices_t *m_listDevices = nullptr;
    FT_Close_t *m_close = nullptr;
    FT_Read_t *m_read = nullptr;
    FT_Write_t *m_write = nullptr;
    FT_ResetDevice_t *m_resetDevice = nullptr;
    FT_Purge_t *m_purge = nullptr;
    FT_SetTimeouts_t *m_setTimeouts = nullptr;
    FT_GetQueueStatus_t *m_getQueueStatus = nullptr;
    FT_SetLatencyTimer_t *m_setLatencyTimer = nullptr;
    FT_SetUSBParameters_t *m_setUSBParameters = nullptr;
    // Bound on its own, after the twelve.
    FT_SetChars_t *m_setChars = nullptr;
};

inline int CUSBCom::Read(void *buffer, unsigned long count, unsigned long *read) {
    if (m_read == nullptr) return kUnbound;
    DWORD_FT got = 0;
    const FT_STATUS status = m_read(DeviceHandle, buffer, static_cast<DWORD_FT>(count), &got);
    *read = got;
    return static_cast<int>(status);
}

inline int CUSBCom::Write(void *buffer, unsigned long count, unsigned long *written) {
    if (m_write == nullptr) return kUnbound;
    DWORD_FT went = 0;
    const FT_STATUS status = m_write(DeviceHandle, buffer, static_cast<DWORD_FT>(count), &went);
    *written = went;
    return static_cast<int>(status);
}

inline int CUSBCom::GetQueueStatus(unsigned long *queued) {
    if (m_getQueueStatus == nullptr) return kUnbound;
    DWORD_FT waiting = 0;
    const FT_STATUS status = m_getQueueStatus(DeviceHandle, &waiting);
    *queued = waiting;
    return static_cast<int>(status);
}

#endif
