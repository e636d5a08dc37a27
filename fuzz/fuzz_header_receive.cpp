// The header-framed receive, fed line bytes through the drop-in driver's receive queue (input
// layout in LineFeed.h).
#include <cstdint>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"
#include "LineFeed.h"

using ztfuzz::Check;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::LineFeed::Open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CTCLprotocol &protocol = ztfuzz::LineFeed::Queue(data, size);
    ztfuzz::Output destination(CTCLprotocol::kAnswerBufferSize);
    const int16_t result = protocol.ReceiveMessage(2, destination.data());

    Check(result == RX_TIMEOUT ||
              (result >= static_cast<int16_t>(CTCLprotocol::kHeaderSize) &&
               static_cast<std::size_t>(result) <= CTCLprotocol::kAnswerBufferSize),
          "message result out of range");
    if (result >= 0) {
        // The message is exactly as long as its header says.
        const uint32_t body = CTCLprotocol::ReadU32BE(destination.data() + 1);
        Check(body + CTCLprotocol::kHeaderSize == static_cast<uint32_t>(result),
              "message length differs from its header");
    }

    ztfuzz::LineFeed::Drain();
    return 0;
}
