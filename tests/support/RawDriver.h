// The drop-in driver's own functions, bound by name the way the port binds them, for harnesses
// that place bytes on the line themselves (tests of the simulated encoder, the bare loop the
// benchmarks compare the library with). Free of any test framework.
#ifndef ZT_TEST_RAW_DRIVER_H
#define ZT_TEST_RAW_DRIVER_H

#include "DynamicLibrary.h"
#include "Ftd2xxApi.h"
#include "SimDriver.h"

namespace zttest {

class RawDriver {
  public:
    // Loads the driver by the port's file name; the entry points stay null when it is missing.
    RawDriver();
    RawDriver(const RawDriver &) = delete;
    RawDriver &operator=(const RawDriver &) = delete;
    ~RawDriver() { Close(); }

    // Opens the encoder with this serial number and sets the bridge's latency timer to 1 ms, as
    // the library's open sequence does; not found when the driver is missing.
    FT_STATUS Open(const char *serial);
    // Closes the open handle, if any.
    void Close();
    FT_STATUS Write(const Bytes &bytes);
    // The bytes the driver holds now.
    DWORD_FT Queued();
    // The bytes waiting to be read once the line has settled: what the encoder sent has gone
    // through the bridge's packets (nothing more arrived for a few latency-timer periods).
    DWORD_FT Waiting();
    // Everything readable once the line has settled.
    Bytes ReadAll();
    // Writes the frame, then polls and reads until DLE ETX, with the fewest driver calls that
    // get one answer frame off the line; returns the bytes read.
    unsigned Exchange(const Bytes &frame);

    // The bare entry points and handle, for tests of the driver's own argument checks.
    platform::DynamicLibrary library;
    FT_OpenEx_t *openEx = nullptr;
    FT_Close_t *close = nullptr;
    FT_Write_t *write = nullptr;
    FT_Read_t *read = nullptr;
    FT_GetQueueStatus_t *queueStatus = nullptr;
    FT_ListDevices_t *listDevices = nullptr;
    FT_SetLatencyTimer_t *setLatencyTimer = nullptr;
    FT_SetUSBParameters_t *setUSBParameters = nullptr;
    FT_HANDLE handle = nullptr;

  private:
    // A member, so that an exchange allocates nothing beside the code it is timed against.
    unsigned char m_chunk[1024];
};

}  // namespace zttest

#endif
