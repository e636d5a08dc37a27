#include "SimLink.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "CUSBCom.h"
#include "DynamicLibrary.h"

namespace zttest {

namespace {

struct Loaded {
    platform::DynamicLibrary library;
    SimControls controls;
    bool ok = false;
    Loaded() {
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

Loaded &Instance() {
    // Kept loaded for the whole process, so that the simulator's state outlives card objects.
    static Loaded *loaded = new Loaded();
    return *loaded;
}

}  // namespace

bool SimAvailable() { return Instance().ok; }

SimControls &Sim() {
    if (!Instance().ok) {
        ADD_FAILURE() << "the drop-in driver library is not on the loader's search path";
        std::abort();
    }
    return Instance().controls;
}

Bytes Written(int device) {
    const unsigned total = Sim().sim_written(device, nullptr, 0);
    Bytes out(total);
    if (total > 0) {
        Sim().sim_written(device, out.data(), total);
    }
    return out;
}

Bytes WriteAt(unsigned index, int device) {
    const unsigned length = Sim().sim_write_at(device, index, nullptr, 0);
    Bytes out(length);
    if (length > 0) {
        Sim().sim_write_at(device, index, out.data(), length);
    }
    return out;
}

std::string CallLog() {
    const unsigned length = Sim().sim_call_log(nullptr, 0);
    std::string text(length + 1, '\0');
    Sim().sim_call_log(&text[0], length + 1);
    text.resize(length);
    return text;
}

Bytes DleFrame(const Bytes &payload) {
    Bytes frame{0x10, 0x02};
    unsigned char check = 0;
    for (unsigned char byte : payload) {
        check ^= byte;
        frame.push_back(byte);
        if (byte == 0x10) {
            frame.push_back(0x10);
        }
    }
    frame.push_back(check);
    if (check == 0x10) {
        frame.push_back(0x10);
    }
    frame.push_back(0x10);
    frame.push_back(0x03);
    return frame;
}

void ScriptFrame(const Bytes &payload, int device) { ScriptRaw(DleFrame(payload), device); }

void ScriptRaw(const Bytes &bytes, int device) {
    Sim().sim_script_answer(device, bytes.data(), static_cast<unsigned>(bytes.size()));
}

}  // namespace zttest
