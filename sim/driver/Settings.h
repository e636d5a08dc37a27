// The ZTSIM_* environment settings: read when the library is loaded (and again on request by a
// test). A value the simulator cannot use is named on stderr and its default kept; a setting
// never stops a host.
#ifndef ZT_SIM_SETTINGS_H
#define ZT_SIM_SETTINGS_H

namespace ztsim {

class Simulator;

void ApplyEnvironment(Simulator &sim);

}  // namespace ztsim

#endif
