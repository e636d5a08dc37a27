// The header-framed receive, fed line bytes through the drop-in driver's receive queue.
// Input: one byte for the most bytes the driver hands over per read (0: all queued), then the
// line bytes.
#include <cstdint>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"

using ztfuzz::Check;
using ztfuzz::Sim;

namespace {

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
    ztfuzz::Output destination(CTCLprotocol::kAnswerBufferSize);
    const int16_t result = g_protocol->ReceiveMessage(2, destination.data());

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

    Sim().sim_set_read_chunk(0, 0);
    unsigned char sink[CTCLprotocol::kReadChunkSize];
    uint16_t count = 0;
    while (Sim().sim_rx_pending(0) > 0 && g_protocol->PollReceive(sink, count)) {
    }
    return 0;
}
