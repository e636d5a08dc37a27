#include "ScriptedCard.h"

#include <cstddef>

namespace zttest {

namespace {
constexpr unsigned char kDle = 0x10;
// DLE STX in front of the payload, the check byte and DLE ETX behind it.
constexpr std::size_t kFrameHead = 2;
constexpr std::size_t kFrameTail = 2;
}  // namespace

void ConnectToScriptedEncoder(CZTDESFireProtocol &card) {
    Sim().sim_reset();
    Sim().sim_set_scripted(0, 1);
    ScriptFrame({0x00, 0x00});
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    Sim().sim_clear_log();
}

Bytes FramePayload(const Bytes &frame) {
    Bytes payload;
    for (std::size_t i = kFrameHead; i + kFrameTail < frame.size(); ++i) {
        payload.push_back(frame[i]);
        if (frame[i] == kDle) {
            ++i;
        }
    }
    if (!payload.empty()) {
        payload.pop_back();
    }
    return payload;
}

}  // namespace zttest
