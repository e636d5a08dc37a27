#include "ScriptedCard.h"

#include <cstddef>
#include <string>

#include "CTCLprotocol.h"

namespace zttest {

namespace {
constexpr unsigned char kDle = 0x10;
// DLE STX in front of the payload, the check byte and DLE ETX behind it.
constexpr std::size_t kFrameHead = 2;
constexpr std::size_t kFrameTail = 2;
}  // namespace

void ScriptBackInStep(int device) {
    const std::string text = "ZT Card Encoder 2.10";
    const auto bodyLength = static_cast<unsigned char>(text.size() + 3);
    Bytes message{0x6B,
                  0x00,
                  0x00,
                  0x00,
                  bodyLength,
                  0x00,
                  MessageSequence,
                  0x00,
                  0x00,
                  0x00,
                  0x00,
                  static_cast<unsigned char>(text.size() + 1)};
    message.insert(message.end(), text.begin(), text.end());
    message.push_back(0x00);
    ScriptRaw(message, device);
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
