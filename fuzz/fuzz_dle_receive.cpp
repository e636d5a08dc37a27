// The DLE receive parser, fed line bytes through the drop-in driver's receive queue (input
// layout in LineFeed.h).
#include <cstdint>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"
#include "LineFeed.h"

using ztfuzz::Check;

namespace {

// The documented room a caller gives ReceiveFrame.
constexpr std::size_t kDestinationSize = 511;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::LineFeed::Open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CTCLprotocol &protocol = ztfuzz::LineFeed::Queue(data, size);
    ztfuzz::Output destination(kDestinationSize);
    // Two units: a line without DLE ETX ends in the deadline after a few dozen polls.
    const int16_t result = protocol.ReceiveFrame(2, destination.data());

    Check(result == RX_TIMEOUT || result == RX_BAD_CHECKSUM ||
              (result >= 0 && static_cast<std::size_t>(result) <= kDestinationSize),
          "receive result out of range");
    if (result < 0) {
        Check(destination.Untouched(), "destination written by a failed receive");
    } else {
        // Nothing past the payload; the payload's own check byte is not copied.
        for (std::size_t i = static_cast<std::size_t>(result); i < kDestinationSize; ++i) {
            Check(destination.data()[i] == ztfuzz::Output::kFill, "written past the payload");
        }
    }

    ztfuzz::LineFeed::Drain();
    return 0;
}
