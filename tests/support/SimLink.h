// Reaches the simulated driver's controls from a test: loads the driver library by the same
// name the port uses (the loader hands back the one instance the card library binds) and
// looks the controls up by name.
#ifndef ZT_TEST_SIM_LINK_H
#define ZT_TEST_SIM_LINK_H

#include <string>
#include <vector>

#include "SimControl.h"

namespace zttest {

struct SimControls {
#define ZT_SIM_CONTROL(name) decltype(&::name) name = nullptr;
#include "SimControlList.h"
#undef ZT_SIM_CONTROL
};

// The controls, loaded once per process; fails the calling test when the driver is missing.
SimControls &Sim();
// Whether the drop-in driver can be loaded at all (false in the no-driver variant).
bool SimAvailable();

using Bytes = std::vector<unsigned char>;

// Helpers over the controls for device 0 unless told otherwise.
Bytes Written(int device = 0);
Bytes WriteAt(unsigned index, int device = 0);
std::string CallLog();
// Frames a payload the way the encoder does (DLE STX, doubled DLEs, XOR byte, DLE ETX).
Bytes DleFrame(const Bytes &payload);
void ScriptFrame(const Bytes &payload, int device = 0);
void ScriptRaw(const Bytes &bytes, int device = 0);

}  // namespace zttest

#endif
