// Reaches the simulated driver's controls from a test (see SimDriver.h for how they are found);
// a test that finds no driver fails.
#ifndef ZT_TEST_SIM_LINK_H
#define ZT_TEST_SIM_LINK_H

#include <string>

#include "SimDriver.h"

namespace zttest {

// The controls, loaded once per process; fails the calling test when the driver is missing.
SimControls &Sim();
// Whether the drop-in driver can be loaded at all (false in the no-driver variant).
bool SimAvailable();

// Helpers over the controls for device 0 unless told otherwise.
Bytes Written(int device = 0);
Bytes WriteAt(unsigned index, int device = 0);
std::string CallLog();
void ScriptFrame(const Bytes &payload, int device = 0);
void ScriptRaw(const Bytes &bytes, int device = 0);
// Fails the calling test when, since the log was last cleared, the library made a read that the
// vendor's driver would never have returned from (one without a read timeout that fewer bytes
// than it asked for could ever satisfy): a host doing so hangs on a real encoder.
void ExpectNoEndlessRead();

}  // namespace zttest

#endif
