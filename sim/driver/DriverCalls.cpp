#include "DriverCalls.h"

#include <cstring>

namespace ztsim {

namespace {

const char *const kFunctionNames[kFunctionCount] = {
    "FT_Open",        "FT_OpenEx",         "FT_ListDevices",     "FT_Close",
    "FT_Read",        "FT_Write",          "FT_ResetDevice",     "FT_Purge",
    "FT_SetTimeouts", "FT_GetQueueStatus", "FT_SetLatencyTimer", "FT_SetUSBParameters",
    "FT_SetChars",
};

}  // namespace

Function DriverCalls::Named(const char *name) {
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        if (name != nullptr && std::strcmp(name, kFunctionNames[i]) == 0) {
            return static_cast<Function>(i);
        }
    }
    return kFunctionCount;
}

bool DriverCalls::Called(Function function, uint32_t &status) {
    ++m_counts[function];
    Fault &fault = m_faults[function];
    if (fault.times == 0) {
        return false;
    }
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    --fault.times;
    status = fault.status;
    return true;
}

unsigned DriverCalls::Count(const char *name) const {
    const Function function = Named(name);
    return function < kFunctionCount ? m_counts[function] : 0;
}

void DriverCalls::Fail(const char *name, unsigned skip, unsigned times, uint32_t status) {
    const Function function = Named(name);
    if (function < kFunctionCount) {
        m_faults[function].skip = times > 0 ? skip : 0;
        m_faults[function].times = times;
        m_faults[function].status = status;
    }
}

void DriverCalls::ClearCounts() {
    std::memset(m_counts, 0, sizeof m_counts);
}

void DriverCalls::ClearFaults() {
    for (Fault &fault : m_faults) {
        fault = Fault();
    }
}

}  // namespace ztsim
