// What the receive-parser targets share: one protocol object opened on the scripted simulator
// for the whole process, each input's line bytes queued on the driver's receive side, and
// whatever a parser left queued drained before the next input, so that it cannot become the
// start of that one.
// Input: one byte for the most bytes the driver hands over per read (0: all queued, so that
// splits inside DLE pairs and headers are reached as well as whole chunks), then the line bytes.
#ifndef ZT_FUZZ_LINE_FEED_H
#define ZT_FUZZ_LINE_FEED_H

#include <cstddef>
#include <cstdint>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"

namespace ztfuzz {

class LineFeed {
  public:
    // The read chunk sizes tried: 0 (all) to 16, enough to split every DLE pair and header.
    static constexpr unsigned kChunkChoices = 17;
    // Short fake-clock steps: a line without its end runs out in a few dozen polls.
    static constexpr uint32_t kClockStep = 5;

    // From LLVMFuzzerInitialize.
    static void Open() {
        UseFakeClock(kClockStep);
        OpenScripted([] { return Protocol().ConnectDevice(CString(L"ZT000001"), 1); });
    }

    // Queues this input's line bytes; returns the protocol object to receive them with.
    static CTCLprotocol &Queue(const uint8_t *data, std::size_t size) {
        Input input(data, size);
        const unsigned chunk = input.Byte() % kChunkChoices;
        const Bytes line = input.Rest();
        // The driver's call log would otherwise grow with every input.
        Sim().sim_clear_log();
        Sim().sim_set_read_chunk(0, chunk);
        if (!line.empty()) {
            Sim().sim_push_rx(0, line.data(), static_cast<unsigned>(line.size()));
        }
        return Protocol();
    }

    // Reads off what the parser left queued.
    static void Drain() {
        Sim().sim_set_read_chunk(0, 0);
        unsigned char sink[CTCLprotocol::kReadChunkSize];
        uint16_t count = 0;
        while (Sim().sim_rx_pending(0) > 0 && Protocol().PollReceive(sink, count)) {
        }
    }

  private:
    static CTCLprotocol &Protocol() {
        // Kept for the whole process, as the driver it holds open is: a destructor at exit
        // would close the port against a driver whose own state may already be gone.
        static CTCLprotocol *protocol = new CTCLprotocol();
        return *protocol;
    }
};

}  // namespace ztfuzz

#endif
