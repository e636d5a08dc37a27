// The DLE receive parser, fed line bytes through the drop-in driver's receive queue.
// Input: one byte for the most bytes the driver hands over per read (0: all queued, so that
// splits inside DLE pairs are reached as well as whole chunks), then the line bytes.
#include <cstdint>
#include <cstring>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"

using ztfuzz::Check;
using ztfuzz::Sim;

namespace {

// The documented room a caller gives ReceiveFrame.
constexpr std::size_t kDestinationSize = 511;

CTCLprotocol *g_protocol = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::UseFakeClock(5);
    g_protocol = new CTCLprotocol();
    ztfuzz::OpenScripted([] { return g_protocol->ConnectDevice(CString(L"ZT000001"), 1); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ztfuzz::Input input(data, size);
    const unsigned chunk = input.Byte() % 17;
    const ztfuzz::Bytes line = input.Rest();

    // The driver's call log would otherwise grow with every input.
    Sim().sim_clear_log();
    Sim().sim_set_read_chunk(0, chunk);
    if (!line.empty()) {
        Sim().sim_push_rx(0, line.data(), static_cast<unsigned>(line.size()));
    }
    ztfuzz::Output destination(kDestinationSize);
    // Two units: a line without DLE ETX ends in the deadline after a few dozen polls.
    const int16_t result = g_protocol->ReceiveFrame(2, destination.data());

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

    // What this input left queued must not become the start of the next one.
    Sim().sim_set_read_chunk(0, 0);
    unsigned char sink[CTCLprotocol::kReadChunkSize];
    uint16_t count = 0;
    while (Sim().sim_rx_pending(0) > 0 && g_protocol->PollReceive(sink, count)) {
    }
    return 0;
}
