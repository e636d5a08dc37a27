#include "SimLink.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zttest {

bool SimAvailable() {
    return LoadedSimControls() != nullptr;
}

SimControls &Sim() {
    SimControls *controls = LoadedSimControls();
    if (controls == nullptr) {
        ADD_FAILURE() << "the drop-in driver library is not on the loader's search path";
        std::abort();
    }
    return *controls;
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

void ScriptFrame(const Bytes &payload, int device) {
    ScriptRaw(DleFrame(payload), device);
}

void ScriptRaw(const Bytes &bytes, int device) {
    Sim().sim_script_answer(device, bytes.data(), static_cast<unsigned>(bytes.size()));
}

void ExpectNoEndlessRead() {
    EXPECT_EQ(0u, Sim().sim_endless_reads())
        << "a read without a read timeout, which the vendor's driver never returns from";
}

}  // namespace zttest
