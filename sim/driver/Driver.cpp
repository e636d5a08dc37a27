// The drop-in USB bridge driver: the twelve functions that the card library binds, and
// FT_SetChars, which it binds on its own, over the simulated encoders of Simulator.h. The
// controls of SimControl.h are in Controls.cpp.
//
// All state is module-wide and fixed in size: a host's writes and reads never allocate, so that
// the library's zero-allocation tests can count around card commands. A call on a handle works
// under its device's lock, with the simulator's lock only for a moment before and after (the
// call's count and fault, and its line in the call log); see Simulator.h.
// Every call returns at once but FT_Read, which waits as the vendor's does: until it has the
// bytes asked for or its read timeout runs out.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Ftd2xxApi.h"
#include "SimClock.h"
#include "SimControl.h"
#include "Simulator.h"

#if defined(_WIN32)
#define ZTSIM_FT_CALL __stdcall
#else
#define ZTSIM_FT_CALL
#endif

typedef uint32_t FT_STATUS;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef unsigned char UCHAR;
typedef void *FT_HANDLE;

extern "C" {
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Open(int deviceNumber, FT_HANDLE *handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_ListDevices(void *arg1, void *arg2, DWORD flags);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Close(FT_HANDLE handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Read(FT_HANDLE handle, void *buffer, DWORD toRead,
                                          DWORD *returned);
#if !defined(ZTSIM_WITHOUT_FT_WRITE)
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Write(FT_HANDLE handle, void *buffer, DWORD toWrite,
                                           DWORD *written);
#endif
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_ResetDevice(FT_HANDLE handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Purge(FT_HANDLE handle, ULONG mask);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_GetQueueStatus(FT_HANDLE handle, DWORD *rxBytes);
#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
#endif
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetUSBParameters(FT_HANDLE handle, ULONG inSize,
                                                      ULONG outSize);
#if !defined(ZTSIM_WITHOUT_FT_SETCHARS)
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventEnabled,
                                              UCHAR errorChar, UCHAR errorEnabled);
#endif
}

// Each export against the prototype the port binds it by: a parameter type or calling
// convention that drifts apart fails the build here rather than corrupting calls at run time.
// Only the types are shared; the flag values below stay this driver's own, so that a wrong
// flag in the port still shows as a refused call.
#define ZTSIM_BOUND_AS(function) \
    static_assert(std::is_same<decltype(&function), function##_t *>::value, #function)
ZTSIM_BOUND_AS(FT_Open);
ZTSIM_BOUND_AS(FT_OpenEx);
ZTSIM_BOUND_AS(FT_ListDevices);
ZTSIM_BOUND_AS(FT_Close);
ZTSIM_BOUND_AS(FT_Read);
#if !defined(ZTSIM_WITHOUT_FT_WRITE)
ZTSIM_BOUND_AS(FT_Write);
#endif
ZTSIM_BOUND_AS(FT_ResetDevice);
ZTSIM_BOUND_AS(FT_Purge);
ZTSIM_BOUND_AS(FT_SetTimeouts);
ZTSIM_BOUND_AS(FT_GetQueueStatus);
#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
ZTSIM_BOUND_AS(FT_SetLatencyTimer);
#endif
ZTSIM_BOUND_AS(FT_SetUSBParameters);
#if !defined(ZTSIM_WITHOUT_FT_SETCHARS)
ZTSIM_BOUND_AS(FT_SetChars);
#endif
#undef ZTSIM_BOUND_AS
namespace {

using ztsim::Device;
using ztsim::Function;
using ztsim::Simulator;

// The vendor's listing and open flags.
constexpr DWORD kListNumberOnly = 0x80000000u;
constexpr DWORD kListByIndex = 0x40000000u;
constexpr DWORD kListAll = 0x20000000u;
constexpr DWORD kOpenBySerialNumber = 1;
constexpr DWORD kOpenByDescription = 2;
// The transmit side of a purge has nothing to drop here: requests are taken as written.
constexpr ULONG kPurgeRx = 1;

constexpr unsigned kDescriptionSize = Device::kDescriptionSize;
constexpr unsigned kSerialSize = Device::kSerialSize;

void CopyText(char *to, unsigned size, const char *from) {
    std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

FT_STATUS Finish(Simulator &sim, FT_STATUS status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
FT_STATUS FinishShared(Simulator &sim, FT_STATUS status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void LogCall(Simulator &sim, FT_STATUS status, const char *format, va_list arguments) {
    char line[ztsim::CallLog::kLineBytes] = {};
    const int length = std::vsnprintf(line, sizeof line - 16, format, arguments);
    if (length >= 0) {
        std::snprintf(line + std::strlen(line), 16, " = %u", static_cast<unsigned>(status));
    }
    sim.log.Add(line);
}

// Writes the call's line to the call log and hands back its status; the caller holds the
// simulator's lock.
FT_STATUS Finish(Simulator &sim, FT_STATUS status, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogCall(sim, status, format, arguments);
    va_end(arguments);
    return status;
}

// The same for a call on a handle, which holds no lock by now: the line is added under the
// simulator's lock.
FT_STATUS FinishShared(Simulator &sim, FT_STATUS status, const char *format, ...) {
    const std::lock_guard<std::mutex> shared(sim.mutex);
    va_list arguments;
    va_start(arguments, format);
    LogCall(sim, status, format, arguments);
    va_end(arguments);
    return status;
}

// The device behind a handle, or the status that refuses the call.
FT_STATUS Lookup(Simulator &sim, FT_HANDLE handle, int &device) {
    device = sim.DeviceOfHandle(handle);
    if (device < 0) {
        return ZTSIM_FT_INVALID_HANDLE;
    }
    return sim.devices[device].away ? ZTSIM_FT_IO_ERROR : ZTSIM_FT_OK;
}

// Whether the device still serves this handle, as seen under the device's own lock (opening,
// closing and unplugging take the whole simulator, so they cannot change it meanwhile).
FT_STATUS StillThere(const Device &target, FT_HANDLE handle) {
    if (!target.open || target.handle != reinterpret_cast<uintptr_t>(handle)) {
        return ZTSIM_FT_INVALID_HANDLE;
    }
    return target.away ? ZTSIM_FT_IO_ERROR : ZTSIM_FT_OK;
}

// What every call on a handle does: count the call, let its fault fail it and find the device,
// under the simulator's lock for that moment; then `body` (taking the device number and the
// device's held lock, returning the call's status) under the device's lock alone, only when
// the handle names a device that is there. Calls on other devices go on meanwhile.
template <typename Body>
FT_STATUS OnHandle(Simulator &sim, Function function, FT_HANDLE handle, Body body) {
    int device = -1;
    {
        const std::lock_guard<std::mutex> shared(sim.mutex);
        FT_STATUS status = ZTSIM_FT_OK;
        if (sim.calls.Called(function, status)) {
            return status;
        }
        status = Lookup(sim, handle, device);
        if (status != ZTSIM_FT_OK) {
            return status;
        }
    }
    Device &target = sim.devices[device];
    std::unique_lock<std::mutex> own(target.mutex);
    const FT_STATUS status = StillThere(target, handle);
    return status == ZTSIM_FT_OK ? body(static_cast<unsigned>(device), own) : status;
}

// A read or a write: as OnHandle, and besides it needs somewhere to report its count and,
// unless it moves nothing, a buffer.
template <typename Body>
FT_STATUS OnTransfer(Simulator &sim, Function function, FT_HANDLE handle, const void *buffer,
                     DWORD size, const DWORD *count, Body body) {
    return OnHandle(sim, function, handle,
                    [&](unsigned index, std::unique_lock<std::mutex> &own) -> FT_STATUS {
                        if (count == nullptr || (buffer == nullptr && size > 0)) {
                            return ZTSIM_FT_INVALID_PARAMETER;
                        }
                        return body(sim.devices[index], index, own);
                    });
}

// The driver's read returns once it has the bytes asked for, or when its read timeout runs out
// with what there is; the device's lock is let go meanwhile. A read that a fault cuts short returns
// what it may take at once. Without a read timeout the vendor's driver would wait for ever; the
// simulator returns once nothing more can arrive, and says so once. false: the device went away
// or was closed during the wait.
bool WaitForBytes(Simulator &sim, std::unique_lock<std::mutex> &lock, Device &target,
                  FT_HANDLE handle, unsigned wanted) {
    using Clock = ztsim::Line::Clock;
    // Often enough to see bytes that another thread queues meanwhile.
    constexpr Clock::duration kLongestSleep = std::chrono::milliseconds(1);
    static std::atomic<bool> s_warned{false};
    const Clock::time_point deadline =
        target.readTimeoutMs > 0
            ? ztsim::SimClock::Now() + std::chrono::milliseconds(target.readTimeoutMs)
            : Clock::time_point::max();
    for (;;) {
        ztsim::Line &line = target.line;
        const unsigned readable = line.Readable();
        if (readable >= wanted || (readable > 0 && line.ReadCutShort())) {
            return true;
        }
        const bool more = line.MoreToCome();
        if (!more && target.readTimeoutMs == 0) {
            ++sim.endlessReads;
            if (!s_warned.exchange(true)) {
                std::fprintf(stderr,
                             "ztsim: FT_Read of %u bytes without a read timeout would wait for "
                             "ever; it returns the %u there are\n",
                             wanted, readable);
            }
            return true;
        }
        const Clock::time_point now = ztsim::SimClock::Now();
        if (now >= deadline) {
            return true;
        }
        Clock::time_point wake = now + kLongestSleep;
        if (more && line.NextArrival() < wake) {
            wake = line.NextArrival();
        }
        if (deadline < wake) {
            wake = deadline;
        }
        if (ztsim::SimClock::Driven()) {
            // A test's clock: the wait costs no real time.
            ztsim::SimClock::AdvanceTo(wake);
            continue;
        }
        lock.unlock();
        std::this_thread::sleep_for(wake - now);
        lock.lock();
        if (StillThere(target, handle) != ZTSIM_FT_OK) {
            return false;
        }
    }
}

}  // namespace

// --- the driver functions -------------------------------------------------------------------

extern "C" {

FT_STATUS ZTSIM_FT_CALL FT_Open(int deviceNumber, FT_HANDLE *handle) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!sim.calls.Called(ztsim::kFtOpen, status)) {
        status = sim.Open(deviceNumber >= 0 ? sim.Visible(static_cast<unsigned>(deviceNumber)) : -1,
                          handle);
    }
    return Finish(sim, status, "FT_Open(%d)", deviceNumber);
}

FT_STATUS ZTSIM_FT_CALL FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle) {
    ZTSIM_LOCKED;
    const bool byText = flags == kOpenBySerialNumber || flags == kOpenByDescription;
    const char *text = byText ? static_cast<const char *>(arg) : nullptr;
    char shown[kDescriptionSize + 2];
    if (text != nullptr) {
        std::snprintf(shown, sizeof shown, "\"%s\"", text);
    } else {
        std::snprintf(shown, sizeof shown, "%s", byText ? "null" : "?");
    }
    FT_STATUS status = ZTSIM_FT_OK;
    if (!sim.calls.Called(ztsim::kFtOpenEx, status)) {
        if (!byText) {
            // Opening by location is not offered: no simulated device has one.
            status = ZTSIM_FT_DEVICE_NOT_FOUND;
        } else if (text == nullptr) {
            status = ZTSIM_FT_INVALID_PARAMETER;
        } else {
            status = sim.Open(sim.FindByText(text, flags == kOpenBySerialNumber), handle);
        }
    }
    return Finish(sim, status, "FT_OpenEx(%s, %u)", shown, static_cast<unsigned>(flags));
}

FT_STATUS ZTSIM_FT_CALL FT_ListDevices(void *arg1, void *arg2, DWORD flags) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!sim.calls.Called(ztsim::kFtListDevices, status)) {
        const unsigned count = sim.VisibleCount();
        const DWORD what = flags & (kOpenBySerialNumber | kOpenByDescription);
        const unsigned size = what == kOpenBySerialNumber ? kSerialSize : kDescriptionSize;
        if (flags & kListNumberOnly) {
            if (arg1 == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else {
                *static_cast<DWORD *>(arg1) = count;
            }
        } else if (what != kOpenBySerialNumber && what != kOpenByDescription) {
            status = ZTSIM_FT_INVALID_PARAMETER;
        } else if (flags & kListAll) {
            // arg1: a table of buffers, one a device; arg2: the count, stored again.
            char **table = static_cast<char **>(arg1);
            if (table == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else {
                for (unsigned i = 0; i < count; ++i) {
                    const Device &device = sim.devices[sim.Visible(i)];
                    if (table[i] != nullptr) {
                        CopyText(table[i], size,
                                 what == kOpenBySerialNumber ? device.serial : device.description);
                    }
                }
                if (arg2 != nullptr) {
                    *static_cast<DWORD *>(arg2) = count;
                }
            }
        } else if (flags & kListByIndex) {
            // arg1: the device index itself; arg2: one buffer.
            const uintptr_t index = reinterpret_cast<uintptr_t>(arg1);
            if (arg2 == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else if (index >= count) {
                status = ZTSIM_FT_DEVICE_NOT_FOUND;
            } else {
                const Device &device = sim.devices[sim.Visible(static_cast<unsigned>(index))];
                CopyText(static_cast<char *>(arg2), size,
                         what == kOpenBySerialNumber ? device.serial : device.description);
            }
        } else {
            status = ZTSIM_FT_INVALID_PARAMETER;
        }
    }
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        Device &device = sim.devices[i];
        if (device.replugAfterListings > 0 && --device.replugAfterListings == 0) {
            device.away = false;
        }
    }
    return Finish(sim, status, "FT_ListDevices(0x%08X)", static_cast<unsigned>(flags));
}

FT_STATUS ZTSIM_FT_CALL FT_Close(FT_HANDLE handle) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!sim.calls.Called(ztsim::kFtClose, status)) {
        int device = -1;
        status = Lookup(sim, handle, device);
        if (device >= 0) {
            // An unplugged device's handle is released all the same, so that the encoder can
            // be opened again once it is back.
            Device &target = sim.devices[device];
            target.open = false;
            target.handle = 0;
            ++target.closeCount;
            target.line.Clear();
        }
    }
    return Finish(sim, status, "FT_Close()");
}

FT_STATUS ZTSIM_FT_CALL FT_Read(FT_HANDLE handle, void *buffer, DWORD toRead, DWORD *returned) {
    Simulator &sim = ztsim::Sim();
    unsigned taken = 0;
    const FT_STATUS status =
        OnTransfer(sim, ztsim::kFtRead, handle, buffer, toRead, returned,
                   [&](Device &target, unsigned, std::unique_lock<std::mutex> &own) -> FT_STATUS {
                       if (!WaitForBytes(sim, own, target, handle, toRead)) {
                           return StillThere(target, handle);
                       }
                       // A read of nothing may come without a buffer.
                       taken = target.line.Take(static_cast<unsigned char *>(buffer), toRead);
                       *returned = taken;
                       return ZTSIM_FT_OK;
                   });
    return FinishShared(sim, status, "FT_Read(%u -> %u)", static_cast<unsigned>(toRead), taken);
}

#if !defined(ZTSIM_WITHOUT_FT_WRITE)
FT_STATUS ZTSIM_FT_CALL FT_Write(FT_HANDLE handle, void *buffer, DWORD toWrite, DWORD *written) {
    Simulator &sim = ztsim::Sim();
    unsigned taken = 0;
    const FT_STATUS status = OnTransfer(
        sim, ztsim::kFtWrite, handle, buffer, toWrite, written,
        [&](Device &target, unsigned index, std::unique_lock<std::mutex> &) -> FT_STATUS {
            const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
            taken = toWrite;
            if (target.shortWrite > 0 && taken > target.shortWrite) {
                taken = target.shortWrite;
            }
            *written = taken;
            target.writes.Add(bytes, taken);
            // Nothing that went over the line leaves nothing for the encoder (or a
            // script) to answer.
            if (taken > 0) {
                sim.HostWrote(index, bytes, taken);
            }
            return ZTSIM_FT_OK;
        });
    if (taken != toWrite && status == ZTSIM_FT_OK) {
        return FinishShared(sim, status, "FT_Write(%u -> %u)", static_cast<unsigned>(toWrite),
                            taken);
    }
    return FinishShared(sim, status, "FT_Write(%u)", static_cast<unsigned>(toWrite));
}
#endif

FT_STATUS ZTSIM_FT_CALL FT_ResetDevice(FT_HANDLE handle) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status = OnHandle(sim, ztsim::kFtResetDevice, handle,
                                      [&](unsigned index, std::unique_lock<std::mutex> &) {
                                          sim.devices[index].line.DropReceived();
                                          sim.devices[index].encoder.DropPartialRequest();
                                          return FT_STATUS{ZTSIM_FT_OK};
                                      });
    return FinishShared(sim, status, "FT_ResetDevice()");
}

FT_STATUS ZTSIM_FT_CALL FT_Purge(FT_HANDLE handle, ULONG mask) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status =
        OnHandle(sim, ztsim::kFtPurge, handle, [&](unsigned index, std::unique_lock<std::mutex> &) {
            if (mask & kPurgeRx) {
                sim.devices[index].line.DropReceived();
            }
            // Whatever mask: a request cut short by the purge can never complete.
            sim.devices[index].encoder.DropPartialRequest();
            return FT_STATUS{ZTSIM_FT_OK};
        });
    return FinishShared(sim, status, "FT_Purge(%u)", static_cast<unsigned>(mask));
}

FT_STATUS ZTSIM_FT_CALL FT_SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status = OnHandle(sim, ztsim::kFtSetTimeouts, handle,
                                      [&](unsigned index, std::unique_lock<std::mutex> &) {
                                          sim.devices[index].readTimeoutMs = readMs;
                                          return FT_STATUS{ZTSIM_FT_OK};
                                      });
    return FinishShared(sim, status, "FT_SetTimeouts(%u, %u)", static_cast<unsigned>(readMs),
                        static_cast<unsigned>(writeMs));
}

FT_STATUS ZTSIM_FT_CALL FT_GetQueueStatus(FT_HANDLE handle, DWORD *rxBytes) {
    Simulator &sim = ztsim::Sim();
    unsigned waiting = 0;
    const FT_STATUS status =
        OnHandle(sim, ztsim::kFtGetQueueStatus, handle,
                 [&](unsigned index, std::unique_lock<std::mutex> &) -> FT_STATUS {
                     if (rxBytes == nullptr) {
                         return ZTSIM_FT_INVALID_PARAMETER;
                     }
                     waiting = sim.devices[index].line.Readable();
                     *rxBytes = waiting;
                     return ZTSIM_FT_OK;
                 });
    return FinishShared(sim, status, "FT_GetQueueStatus(-> %u)", waiting);
}

#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
FT_STATUS ZTSIM_FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status = OnHandle(sim, ztsim::kFtSetLatencyTimer, handle,
                                      [&](unsigned index, std::unique_lock<std::mutex> &) {
                                          sim.devices[index].line.SetLatencyTimer(milliseconds);
                                          return FT_STATUS{ZTSIM_FT_OK};
                                      });
    return FinishShared(sim, status, "FT_SetLatencyTimer(%u)", static_cast<unsigned>(milliseconds));
}
#endif

FT_STATUS ZTSIM_FT_CALL FT_SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status = OnHandle(sim, ztsim::kFtSetUSBParameters, handle,
                                      [&](unsigned index, std::unique_lock<std::mutex> &) {
                                          sim.devices[index].line.SetTransferSize(inSize);
                                          return FT_STATUS{ZTSIM_FT_OK};
                                      });
    return FinishShared(sim, status, "FT_SetUSBParameters(%u, %u)", static_cast<unsigned>(inSize),
                        static_cast<unsigned>(outSize));
}

#if !defined(ZTSIM_WITHOUT_FT_SETCHARS)
// The error character is kept by the bridge for line errors (parity, framing), which the
// simulated line never has; only the event character changes what the line does.
FT_STATUS ZTSIM_FT_CALL FT_SetChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventEnabled,
                                    UCHAR errorChar, UCHAR errorEnabled) {
    Simulator &sim = ztsim::Sim();
    const FT_STATUS status = OnHandle(
        sim, ztsim::kFtSetChars, handle, [&](unsigned index, std::unique_lock<std::mutex> &) {
            sim.devices[index].line.SetEventCharacter(eventChar, eventEnabled != 0);
            return FT_STATUS{ZTSIM_FT_OK};
        });
    return FinishShared(sim, status, "FT_SetChars(%u, %u, %u, %u)",
                        static_cast<unsigned>(eventChar), static_cast<unsigned>(eventEnabled),
                        static_cast<unsigned>(errorChar), static_cast<unsigned>(errorEnabled));
}
#endif

}  // extern "C"
