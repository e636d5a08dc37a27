#include "SimDriver.h"

#include "CUSBCom.h"
#include "DynamicLibrary.h"

namespace zttest {

namespace {

constexpr unsigned char kDle = 0x10;
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;

struct Loaded {
    platform::DynamicLibrary library;
    SimControls controls;
    bool ok = false;
    Loaded() {
        AddTestDriverDirectory();
        if (!library.Load(CUSBCom::DriverLibraryName())) {
            return;
        }
        ok = true;
#define ZT_SIM_CONTROL(name)                                                          \
    controls.name = reinterpret_cast<decltype(controls.name)>(library.Symbol(#name)); \
    ok = ok && controls.name != nullptr;
#include "SimControlList.h"
#undef ZT_SIM_CONTROL
    }
};

// A DLE inside the frame stands doubled, so that only DLE ETX can end it.
void PushStuffed(Bytes &frame, unsigned char byte) {
    frame.push_back(byte);
    if (byte == kDle) {
        frame.push_back(kDle);
    }
}

}  // namespace

SimControls *LoadedSimControls() {
    // Never unloaded: a card object's bound driver functions must stay valid until exit.
    static Loaded *loaded = new Loaded();
    return loaded->ok ? &loaded->controls : nullptr;
}

Bytes DleFrame(const Bytes &payload) {
    Bytes frame{kDle, kStx};
    unsigned char check = 0;
    for (unsigned char byte : payload) {
        check ^= byte;
        PushStuffed(frame, byte);
    }
    PushStuffed(frame, check);
    frame.push_back(kDle);
    frame.push_back(kEtx);
    return frame;
}

}  // namespace zttest
