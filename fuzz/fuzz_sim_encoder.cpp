// The simulated encoder's request handling, fed host bytes directly: requests split over
// writes, broken frames, unknown commands, header-framed messages, card exchanges.
// Input: a first byte (bit 0: no card in the field), then pieces: a count n and n bytes that
// arrive as one write; a count of 0 is a purge, which drops a partly received request.
#include <cstdint>
#include <cstring>
#include <memory>

#include "CTCLprotocol.h"
#include "Encoder.h"
#include "FuzzSupport.h"

using ztfuzz::Check;

namespace {

// The longest DLE answer payload: status, count and 255 data bytes.
constexpr unsigned kMaxDleAnswer = 257;

class CheckingSink : public ztsim::AnswerSink {
  public:
    void DleAnswer(const unsigned char *payload, unsigned length) override {
        Check(length >= 2 && length <= kMaxDleAnswer, "encoder answer of impossible length");
        // Copied into an exact-size buffer, so that the encoder's own read past it is caught.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
        std::memcpy(copy.get(), payload, length);
        Check(copy[1] + 2u == length, "encoder answer count differs from its data");
    }
    void MessageAnswer(const unsigned char *message, unsigned length) override {
        Check(length >= CTCLprotocol::kHeaderSize + 2 && length <= CTCLprotocol::kAnswerBufferSize,
              "encoder message of impossible length");
        std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
        std::memcpy(copy.get(), message, length);
        Check(CTCLprotocol::ReadU32BE(copy.get() + 1) + CTCLprotocol::kHeaderSize == length,
              "encoder message length differs from its header");
    }
};

ztsim::Encoder *g_encoder = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_encoder = new ztsim::Encoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ztfuzz::Input input(data, size);
    g_encoder->Reset();
    g_encoder->SetCardPresent((input.Byte() & 1) == 0);
    CheckingSink sink;
    while (!input.Empty()) {
        const unsigned count = input.Byte();
        if (count == 0) {
            g_encoder->DropPartialRequest();
            continue;
        }
        const ztfuzz::Bytes bytes = input.Take(count);
        if (bytes.empty()) {
            break;
        }
        std::unique_ptr<unsigned char[]> write(new unsigned char[bytes.size()]);
        std::memcpy(write.get(), bytes.data(), bytes.size());
        g_encoder->HostBytes(write.get(), static_cast<unsigned>(bytes.size()), sink);
    }
    return 0;
}
