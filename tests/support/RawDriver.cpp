#include "RawDriver.h"

#include "CUSBCom.h"
#include "SimControl.h"

namespace zttest {

namespace {

constexpr unsigned char kDle = 0x10;
constexpr unsigned char kEtx = 0x03;
constexpr DWORD_FT kReadAllSize = 4096;

}  // namespace

RawDriver::RawDriver() {
    if (!library.Load(CUSBCom::DriverLibraryName())) {
        return;
    }
    openEx = reinterpret_cast<FT_OpenEx_t *>(library.Symbol("FT_OpenEx"));
    close = reinterpret_cast<FT_Close_t *>(library.Symbol("FT_Close"));
    write = reinterpret_cast<FT_Write_t *>(library.Symbol("FT_Write"));
    read = reinterpret_cast<FT_Read_t *>(library.Symbol("FT_Read"));
    queueStatus = reinterpret_cast<FT_GetQueueStatus_t *>(library.Symbol("FT_GetQueueStatus"));
    listDevices = reinterpret_cast<FT_ListDevices_t *>(library.Symbol("FT_ListDevices"));
}

FT_STATUS RawDriver::Open(const char *serial) {
    if (openEx == nullptr) {
        return ZTSIM_FT_DEVICE_NOT_FOUND;
    }
    return openEx(const_cast<char *>(serial), ftd2xx::kOpenBySerialNumber, &handle);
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

DWORD_FT RawDriver::Waiting() {
    DWORD_FT waiting = 0;
    queueStatus(handle, &waiting);
    return waiting;
}

Bytes RawDriver::ReadAll() {
    Bytes out(kReadAllSize);
    DWORD_FT got = 0;
    read(handle, out.data(), kReadAllSize, &got);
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
