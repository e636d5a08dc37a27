// The driver functions by number and name (the twelve the card library binds in a chain, and
// FT_SetChars, bound on its own), how often each was called, and the faults
// that make a chosen call of one of them fail with a chosen status.
#ifndef ZT_SIM_DRIVER_CALLS_H
#define ZT_SIM_DRIVER_CALLS_H

#include <stdint.h>

namespace ztsim {

enum Function {
    kFtOpen,
    kFtOpenEx,
    kFtListDevices,
    kFtClose,
    kFtRead,
    kFtWrite,
    kFtResetDevice,
    kFtPurge,
    kFtSetTimeouts,
    kFtGetQueueStatus,
    kFtSetLatencyTimer,
    kFtSetUSBParameters,
    kFtSetChars,
    kFunctionCount
};

class DriverCalls {
  public:
    // Counts the call and tells whether a fault makes it fail, and with which status.
    bool Called(Function function, uint32_t &status);
    // Calls of the function named so since the last ClearCounts (0 for an unknown name).
    unsigned Count(const char *name) const;
    // The call of the named function that comes after `skip` further calls of it fails with
    // `status`, `times` times in a row (0 clears the fault of that function).
    void Fail(const char *name, unsigned skip, unsigned times, uint32_t status);
    void ClearCounts();
    void ClearFaults();

  private:
    struct Fault {
        unsigned skip = 0;
        unsigned times = 0;
        uint32_t status = 0;
    };

    // The function of that name, or kFunctionCount.
    static Function Named(const char *name);

    Fault m_faults[kFunctionCount];
    unsigned m_counts[kFunctionCount] = {};
};

}  // namespace ztsim

#endif
