// The simulated driver as every harness reaches it (tests, fuzz targets, benchmarks): its
// controls, looked up by name in the drop-in driver library loaded by the very file name the
// port uses, so that the loader hands back the one instance the card library binds; and the
// framing the encoder puts around its answers. Free of any test framework, so that each
// harness decides for itself what a missing driver means.
#ifndef ZT_TEST_SIM_DRIVER_H
#define ZT_TEST_SIM_DRIVER_H

#include <vector>

#include "SimControl.h"

namespace zttest {

struct SimControls {
#define ZT_SIM_CONTROL(name) decltype(&::name) name = nullptr;
#include "SimControlList.h"
#undef ZT_SIM_CONTROL
};

// Windows: adds the directory that the harness's run names first on PATH to those the loader
// searches for the driver library (once; the library never searches PATH itself). Elsewhere
// it does nothing: the loader's path variable already names the directory.
void AddTestDriverDirectory();

// Loaded on first use and kept for the whole process (the simulator's state outlives the
// objects under test); null when the driver cannot be loaded or lacks one of the controls.
SimControls *LoadedSimControls();

using Bytes = std::vector<unsigned char>;

// Frames a payload the way the encoder does (DLE STX, doubled DLEs, XOR byte, DLE ETX).
Bytes DleFrame(const Bytes &payload);

}  // namespace zttest

#endif
