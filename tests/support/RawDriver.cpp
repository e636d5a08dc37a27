#include "RawDriver.h"

#include <chrono>
#include <thread>

#include "CUSBCom.h"
#include "SimControl.h"
#include "SimDriver.h"

namespace zttest {

namespace {

constexpr unsigned char kDle = 0x10;
constexpr unsigned char kEtx = 0x03;
// The line has settled when the driver's count stayed the same this long: a few periods of the
// 1 ms latency timer. Bounded, so that a line that keeps delivering cannot hang a test.
constexpr auto kQuiet = std::chrono::milliseconds(3);
constexpr auto kLongestSettle = std::chrono::seconds(2);

}  // namespace

RawDriver::RawDriver() {
    AddTestDriverDirectory();
    if (!library.Load(CUSBCom::DriverLibraryName())) {
        return;
    }
    openEx = reinterpret_cast<FT_OpenEx_t *>(library.Symbol("FT_OpenEx"));
    close = reinterpret_cast<FT_Close_t *>(library.Symbol("FT_Close"));
    write = reinterpret_cast<FT_Write_t *>(library.Symbol("FT_Write"));
    read = reinterpret_cast<FT_Read_t *>(library.Symbol("FT_Read"));
    queueStatus = reinterpret_cast<FT_GetQueueStatus_t *>(library.Symbol("FT_GetQueueStatus"));
    listDevices = reinterpret_cast<FT_ListDevices_t *>(library.Symbol("FT_ListDevices"));
    setLatencyTimer =
        reinterpret_cast<FT_SetLatencyTimer_t *>(library.Symbol("FT_SetLatencyTimer"));
    setUSBParameters =
        reinterpret_cast<FT_SetUSBParameters_t *>(library.Symbol("FT_SetUSBParameters"));
}

FT_STATUS RawDriver::Open(const char *serial) {
    if (openEx == nullptr) {
        return ZTSIM_FT_DEVICE_NOT_FOUND;
    }
    const FT_STATUS status =
        openEx(const_cast<char *>(serial), ftd2xx::kOpenBySerialNumber, &handle);
    if (status == 0 && setLatencyTimer != nullptr) {
        setLatencyTimer(handle, 1);
    }
    return status;
}

void RawDriver::Close() {
    if (handle != nullptr) {
        close(handle);
        handle = nullptr;
    }
}

FT_STATUS RawDriver::Write(const Bytes &bytes) {
    DWORD_FT written = 0;
    return write(handle, const_cast<unsigned char *>(bytes.data()),
                 static_cast<DWORD_FT>(bytes.size()), &written);
}

DWORD_FT RawDriver::Queued() {
    DWORD_FT waiting = 0;
    queueStatus(handle, &waiting);
    return waiting;
}

DWORD_FT RawDriver::Waiting() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + kLongestSettle;
    DWORD_FT waiting = Queued();
    Clock::time_point changed = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The time before the poll: a thread held up between the two must not take a count
        // from before the quiet time for one after it.
        const Clock::time_point polled = Clock::now();
        const DWORD_FT now = Queued();
        if (now != waiting) {
            waiting = now;
            changed = polled;
        } else if (polled - changed >= kQuiet || polled >= giveUp) {
            return waiting;
        }
    }
}

Bytes RawDriver::ReadAll() {
    // Only what is there, so that the read never waits for more.
    Bytes out(Waiting());
    DWORD_FT got = 0;
    read(handle, out.data(), static_cast<DWORD_FT>(out.size()), &got);
    out.resize(got);
    return out;
}

unsigned RawDriver::Exchange(const Bytes &frame) {
    Write(frame);
    unsigned total = 0;
    bool dle = false;
    while (true) {
        DWORD_FT queued = 0;
        queueStatus(handle, &queued);
        if (queued == 0) {
            continue;
        }
        DWORD_FT got = 0;
        read(handle, m_chunk, queued < sizeof m_chunk ? queued : sizeof m_chunk, &got);
        for (DWORD_FT i = 0; i < got; ++i) {
            ++total;
            if (dle && m_chunk[i] == kEtx) {
                return total;
            }
            dle = !dle && m_chunk[i] == kDle;
        }
    }
}

}  // namespace zttest
