#include "CUSBCom.h"

#include <mutex>

namespace {

// The loader's name for the bridge's driver library.
#if defined(_WIN32)
constexpr const char kDriverLibrary[] = "Ftd2xx.dll";
#else
constexpr const char kDriverLibrary[] = "libftd2xx.so";
#endif

// Loading and releasing the driver library, and binding its entry points, change the loader's
// and the library's reference counts and run the driver's own start: every port of the process
// does it under this one lock, which nothing else takes (a port's transfers go without it).
std::mutex &BindingLock() {
    static std::mutex lock;
    return lock;
}

template <typename Function>
bool Bind(const platform::DynamicLibrary &library, const char *name, Function *&slot) {
    slot = reinterpret_cast<Function *>(library.Symbol(name));
    return slot != nullptr;
}

}  // namespace

const char *CUSBCom::DriverLibraryName() {
    return kDriverLibrary;
}

CUSBCom::CUSBCom() {
    const std::lock_guard<std::mutex> binding(BindingLock());
    if (!LibraryHandle.Load(kDriverLibrary)) {
        return;
    }
    // Bound in this order, and binding stops at the first name the library lacks: a driver
    // without FT_Write leaves every entry point unbound.
    Bind(LibraryHandle, "FT_Write", m_write) && Bind(LibraryHandle, "FT_Read", m_read) &&
        Bind(LibraryHandle, "FT_Open", m_open) && Bind(LibraryHandle, "FT_OpenEx", m_openEx) &&
        Bind(LibraryHandle, "FT_ListDevices", m_listDevices) &&
        Bind(LibraryHandle, "FT_Close", m_close) &&
        Bind(LibraryHandle, "FT_ResetDevice", m_resetDevice) &&
        Bind(LibraryHandle, "FT_Purge", m_purge) &&
        Bind(LibraryHandle, "FT_SetTimeouts", m_setTimeouts) &&
        Bind(LibraryHandle, "FT_GetQueueStatus", m_getQueueStatus) &&
        Bind(LibraryHandle, "FT_SetLatencyTimer", m_setLatencyTimer) &&
        Bind(LibraryHandle, "FT_SetUSBParameters", m_setUSBParameters);
    // Outside the chain above: older drivers lack it, and the link works without it (answers
    // then wait for the latency timer), so its absence neither stops nor changes that binding.
    Bind(LibraryHandle, "FT_SetChars", m_setChars);
}

CUSBCom::~CUSBCom() {
    const std::lock_guard<std::mutex> binding(BindingLock());
    LibraryHandle.Close();
}

int CUSBCom::Open(int device) {
    if (m_open == nullptr) return kUnbound;
    return static_cast<int>(m_open(device, &DeviceHandle));
}

int CUSBCom::OpenEx(void *arg, unsigned long flags) {
    if (m_openEx == nullptr) return kUnbound;
    return static_cast<int>(m_openEx(arg, static_cast<DWORD_FT>(flags), &DeviceHandle));
}

int CUSBCom::ListDevices(void *arg1, void *arg2, unsigned long flags) {
    if (m_listDevices == nullptr) return kUnbound;
    return static_cast<int>(m_listDevices(arg1, arg2, static_cast<DWORD_FT>(flags)));
}

int CUSBCom::Close() {
    if (m_close == nullptr) return kUnbound;
    const FT_STATUS status = m_close(DeviceHandle);
    // A closed handle is dead: forgetting it keeps a later close or open from using it again.
    if (status == ftd2xx::kOk) {
        DeviceHandle = nullptr;
    }
    return static_cast<int>(status);
}

int CUSBCom::ResetDevice() {
    if (m_resetDevice == nullptr) return kUnbound;
    return static_cast<int>(m_resetDevice(DeviceHandle));
}

int CUSBCom::Purge(unsigned long mask) {
    if (m_purge == nullptr) return kUnbound;
    return static_cast<int>(m_purge(DeviceHandle, static_cast<ULONG_FT>(mask)));
}

int CUSBCom::SetTimeouts(unsigned long readMs, unsigned long writeMs) {
    if (m_setTimeouts == nullptr) return kUnbound;
    return static_cast<int>(
        m_setTimeouts(DeviceHandle, static_cast<ULONG_FT>(readMs), static_cast<ULONG_FT>(writeMs)));
}

int CUSBCom::SetLatencyTimer(unsigned char milliseconds) {
    if (m_setLatencyTimer == nullptr) return kUnbound;
    return static_cast<int>(m_setLatencyTimer(DeviceHandle, milliseconds));
}

int CUSBCom::SetUSBParameters(unsigned long inSize, unsigned long outSize) {
    if (m_setUSBParameters == nullptr) return kUnbound;
    return static_cast<int>(m_setUSBParameters(DeviceHandle, static_cast<ULONG_FT>(inSize),
                                               static_cast<ULONG_FT>(outSize)));
}

int CUSBCom::SetChars(unsigned char eventChar, bool eventEnabled, unsigned char errorChar,
                      bool errorEnabled) {
    if (m_setChars == nullptr) return kUnbound;
    return static_cast<int>(
        m_setChars(DeviceHandle, eventChar, eventEnabled ? 1 : 0, errorChar, errorEnabled ? 1 : 0));
}
