#include "ScriptedCard.h"

#include <cstddef>

namespace zttest {

namespace {
constexpr unsigned char kDle = 0x10;
// DLE STX in front of the payload, the check byte and DLE ETX behind it.
constexpr std::size_t kFrameHead = 2;
constexpr std::size_t kFrameTail = 2;
}  // namespace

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
