// DLE framing, header framing and receive deadlines, over the drop-in driver in scripted mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CTCLprotocol.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "TickCounter.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

constexpr unsigned char kCanary = 0xCC;

class Framing : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        Sim().sim_set_scripted(0, 1);
        zttest::ScriptFrame({0x00, 0x00});  // the encoder's answer to the open sequence's option
        ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
        Sim().sim_clear_log();
    }

    void Push(const Bytes &bytes) {
        Sim().sim_push_rx(0, bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    // Whatever a case left on the line must not reach the next one.
    void DrainLine() {
        unsigned char sink[CTCLprotocol::kReadChunkSize];
        uint16_t count = 0;
        while (Sim().sim_rx_pending(0) > 0 && protocol.PollReceive(sink, count)) {
        }
    }

    // Receives into a canary-filled buffer and returns result and buffer.
    int16_t Receive(unsigned char wait, std::vector<unsigned char> &destination) {
        destination.assign(CTCLprotocol::kFrameStoreSize + 16, kCanary);
        return protocol.ReceiveFrame(wait, destination.data());
    }

    zttest::FakeClock clock{1};
    CTCLprotocol protocol;
};

TEST_F(Framing, SendFrameEscapesDleInPayloadAndCheckByte) {
    struct Case {
        Bytes payload;
        Bytes wire;
    } cases[] = {
        {{0x54, 0x01, 0x12}, {0x10, 0x02, 0x54, 0x01, 0x12, 0x47, 0x10, 0x03}},
        {{0x60, 0x01, 0x10}, {0x10, 0x02, 0x60, 0x01, 0x10, 0x10, 0x71, 0x10, 0x03}},
        {{0x52, 0x01, 0x43}, {0x10, 0x02, 0x52, 0x01, 0x43, 0x10, 0x10, 0x10, 0x03}},
        {{0x52, 0x01, 0xFC}, {0x10, 0x02, 0x52, 0x01, 0xFC, 0xAF, 0x10, 0x03}},
        {{0x4E, 0x02, 0x00, 0x32}, {0x10, 0x02, 0x4E, 0x02, 0x00, 0x32, 0x7E, 0x10, 0x03}},
        {{}, {0x10, 0x02, 0x00, 0x10, 0x03}},
    };
    unsigned index = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(1, protocol.SendFrame(c.payload.data(), static_cast<int16_t>(c.payload.size())));
        EXPECT_EQ(c.wire, zttest::WriteAt(index)) << "case " << index;
        ++index;
    }
    // Each frame leaves in a single write.
    EXPECT_EQ(index, Sim().sim_write_count(0));
}

TEST_F(Framing, SendFrameTakesTheLargestPayloadAndRefusesLarger) {
    const Bytes allDle(CTCLprotocol::kMaxPayload, 0x10);
    EXPECT_EQ(1, protocol.SendFrame(allDle.data(), static_cast<int16_t>(allDle.size())));
    EXPECT_EQ(CTCLprotocol::kSendBufferSize, zttest::WriteAt(0).size());

    const Bytes tooLong(CTCLprotocol::kMaxPayload + 1, 0x10);
    EXPECT_EQ(0, protocol.SendFrame(tooLong.data(), static_cast<int16_t>(tooLong.size())));
    EXPECT_EQ(0, protocol.SendFrame(tooLong.data(), -1));
    EXPECT_EQ(1u, Sim().sim_write_count(0));
}

// Longer payloads are framed a word at a time, and what is left after the last whole word in
// pieces of four, two and one byte: a DLE at any position of a word or of a piece, and a DLE
// check byte, must come out as a byte-wise framer makes them (the test support's framer is the
// reference). Among the lengths, 7 and 15 take every piece, after no whole word and after one.
TEST_F(Framing, SendFrameEscapesDleAtEveryPositionOfALongPayload) {
    unsigned index = 0;
    for (const unsigned length : {7u, 8u, 13u, 15u, 62u}) {
        for (unsigned dleAt = 0; dleAt < length; ++dleAt) {
            Bytes payload(length);
            for (unsigned i = 0; i < length; ++i) {
                payload[i] = static_cast<unsigned char>(0x40 + i);
            }
            payload[dleAt] = 0x10;
            // A second DLE in the last word, and for some cases a check byte of DLE.
            payload[length - 1] = static_cast<unsigned char>(dleAt % 3 == 0 ? 0x10 : 0x7E);
            if (dleAt % 5 == 0) {
                const unsigned adjust = dleAt == 1 ? 2 : 1;
                payload[adjust] = 0;
                payload[adjust] = static_cast<unsigned char>(
                    CTCLprotocol::XorBytes(payload.data(), static_cast<uint16_t>(length)) ^ 0x10);
            }
            ASSERT_EQ(1, protocol.SendFrame(payload.data(), static_cast<int16_t>(length)));
            EXPECT_EQ(zttest::DleFrame(payload), zttest::WriteAt(index))
                << "length " << length << ", DLE at " << dleAt;
            ++index;
        }
    }
}

TEST_F(Framing, SendFrameReportsAShortWrite) {
    Sim().sim_set_short_write(0, 4);
    const Bytes payload{0x52, 0x01, 0xFC};
    EXPECT_EQ(0, protocol.SendFrame(payload.data(), 3));
}

// What the parser makes of the bytes on the line, byte for byte.
struct ParserCase {
    const char *name;
    Bytes line;
    int16_t result;
    Bytes payload;
};

const std::vector<ParserCase> &ParserCases() {
    static const std::vector<ParserCase> cases = {
        {"plain answer", {0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x10, 0x03}, 3, {0x00, 0x01, 0x00}},
        {"doubled DLE in payload",
         {0x10, 0x02, 0x60, 0x01, 0x10, 0x10, 0x71, 0x10, 0x03},
         3,
         {0x60, 0x01, 0x10}},
        {"doubled DLE as check byte",
         {0x10, 0x02, 0x52, 0x01, 0x43, 0x10, 0x10, 0x10, 0x03},
         3,
         {0x52, 0x01, 0x43}},
        {"STX and ETX bytes as data", {0x10, 0x02, 0x02, 0x03, 0x01, 0x10, 0x03}, 2, {0x02, 0x03}},
        {"DLE before another byte keeps the byte",
         {0x10, 0x02, 0x10, 0x41, 0x41, 0x10, 0x03},
         1,
         {0x41}},
        {"DLE STX inside a frame discards nothing",
         {0x10, 0x02, 0x00, 0x10, 0x02, 0x01, 0x00, 0x01, 0x10, 0x03},
         3,
         {0x00, 0x01, 0x00}},
        {"check byte 00 alone", {0x10, 0x02, 0x00, 0x10, 0x03}, 0, {}},
        {"check byte alone, not zero", {0x10, 0x02, 0x05, 0x10, 0x03}, RX_BAD_CHECKSUM, {}},
        {"nothing before DLE ETX", {0x10, 0x02, 0x10, 0x03}, RX_BAD_CHECKSUM, {}},
        {"stray byte before the frame is collected",
         {0x7F, 0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x10, 0x03},
         RX_BAD_CHECKSUM,
         {}},
        {"wrong check byte", {0x10, 0x02, 0x00, 0x01, 0x00, 0x02, 0x10, 0x03}, RX_BAD_CHECKSUM, {}},
    };
    return cases;
}

void ExpectOutcome(const ParserCase &c, int16_t result, const std::vector<unsigned char> &out) {
    EXPECT_EQ(c.result, result) << c.name;
    if (c.result >= 0) {
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), out.begin())) << c.name;
        EXPECT_EQ(kCanary, out[c.payload.size()]) << c.name << ": wrote past the payload";
    } else {
        EXPECT_EQ(kCanary, out[0]) << c.name << ": destination written on failure";
    }
}

TEST_F(Framing, ParserTable) {
    for (const ParserCase &c : ParserCases()) {
        Push(c.line);
        std::vector<unsigned char> out;
        ExpectOutcome(c, Receive(150, out), out);
        EXPECT_EQ(0u, Sim().sim_rx_pending(0)) << c.name;
    }
}

TEST_F(Framing, ParserTableByteAtATime) {
    Sim().sim_set_read_chunk(0, 1);
    for (const ParserCase &c : ParserCases()) {
        Push(c.line);
        std::vector<unsigned char> out;
        ExpectOutcome(c, Receive(150, out), out);
    }
}

// A tick source that releases the rest of a frame into the receive queue after the first poll,
// so the frame arrives split at a chosen position.
Bytes g_rest;
uint32_t g_ticks = 0;
uint32_t SplittingTick() {
    // Reading 1 starts the deadline, reading 2 precedes the first poll, reading 3 the second.
    if (++g_ticks == 3 && !g_rest.empty()) {
        Sim().sim_push_rx(0, g_rest.data(), static_cast<unsigned>(g_rest.size()));
        g_rest.clear();
    }
    return g_ticks;
}

TEST_F(Framing, AnswerSplitAtEveryPosition) {
    for (const ParserCase &c : ParserCases()) {
        for (size_t split = 1; split < c.line.size(); ++split) {
            Push(Bytes(c.line.begin(), c.line.begin() + static_cast<long>(split)));
            g_rest.assign(c.line.begin() + static_cast<long>(split), c.line.end());
            g_ticks = 0;
            platform::SetTickSourceForTesting(&SplittingTick);
            std::vector<unsigned char> out;
            const int16_t result = Receive(150, out);
            platform::SetTickSourceForTesting(nullptr);
            SCOPED_TRACE(testing::Message() << "split at " << split);
            ExpectOutcome(c, result, out);
        }
    }
}

TEST_F(Framing, BytesAfterDleEtxInTheSameChunkAreDropped) {
    Push({0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x10, 0x03, 0xAA, 0xBB});
    std::vector<unsigned char> out;
    EXPECT_EQ(3, Receive(150, out));
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

TEST_F(Framing, WrongCheckByteDrainsTheLine) {
    Push({0x10, 0x02, 0x00, 0x01, 0x00, 0x02, 0x10, 0x03});
    Sim().sim_set_read_chunk(0, 8);
    Push({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    std::vector<unsigned char> out;
    EXPECT_EQ(RX_BAD_CHECKSUM, Receive(150, out));
    EXPECT_EQ(kCanary, out[0]);
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    // The drain reads one byte at a time until a read comes back empty.
    EXPECT_EQ(10u, Sim().sim_call_count("FT_Read") - 1);
}

// Answers long enough to be taken a run at a time, with a DLE at every position, whole and in
// chunks that end at every offset of the frame; a payload byte changed on the line must fail
// the check wherever it lies.
TEST_F(Framing, LongAnswerWithDleAtEveryPosition) {
    for (const unsigned length : {15u, 16u, 17u, 62u}) {
        for (unsigned dleAt = 0; dleAt < length; ++dleAt) {
            Bytes payload(length);
            for (unsigned i = 0; i < length; ++i) {
                payload[i] = static_cast<unsigned char>(0x21 + 3 * i);
            }
            payload[dleAt] = 0x10;
            const Bytes line = zttest::DleFrame(payload);
            for (const unsigned chunk : {0u, 7u}) {
                SCOPED_TRACE(testing::Message()
                             << "length " << length << ", DLE at " << dleAt << ", chunk " << chunk);
                Sim().sim_set_read_chunk(0, chunk);
                Push(line);
                std::vector<unsigned char> out;
                ASSERT_EQ(static_cast<int16_t>(length), Receive(150, out));
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
                EXPECT_EQ(kCanary, out[length]);
                Bytes changed = line;
                // The byte behind DLE STX, or the one after it where that is the doubled DLE.
                const unsigned at = line[2] == 0x10 ? 4 : 2;
                changed[at] ^= 0x01;
                Push(changed);
                EXPECT_EQ(RX_BAD_CHECKSUM, Receive(150, out));
                EXPECT_EQ(kCanary, out[0]);
                DrainLine();
            }
        }
    }
    Sim().sim_set_read_chunk(0, 0);
}

TEST_F(Framing, OversizedFrameIsMalformedAndNothingIsStoredPastTheFrameStore) {
    Bytes line{0x10, 0x02};
    line.insert(line.end(), 700, 0x41);
    line.push_back(0x10);
    line.push_back(0x03);
    Push(line);
    std::vector<unsigned char> out;
    EXPECT_EQ(RX_BAD_CHECKSUM, Receive(150, out));
    EXPECT_EQ(kCanary, out[0]);
}

TEST_F(Framing, WaitOfZeroTimesOutWithoutReading) {
    Push({0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x10, 0x03});
    std::vector<unsigned char> out;
    EXPECT_EQ(RX_TIMEOUT, Receive(0, out));
    EXPECT_EQ(8u, Sim().sim_rx_pending(0));
    EXPECT_EQ(0u, Sim().sim_call_count("FT_Read"));
}

TEST_F(Framing, SilentLineTimesOutAfterTheWholeWaitAcrossTheCounterWrap) {
    for (uint32_t start : {0u, 0xFFFFFFFFu - 3000u}) {
        clock.Set(start);
        std::vector<unsigned char> out;
        EXPECT_EQ(RX_TIMEOUT, Receive(150, out));
        const uint32_t elapsed = clock.Now() - start;
        EXPECT_GE(elapsed, 150u * 55u) << "start " << start;
        EXPECT_LE(elapsed, 150u * 55u + 5u) << "start " << start;
        EXPECT_EQ(kCanary, out[0]);
    }
}

TEST_F(Framing, PartialFrameAtTheDeadlineIsDropped) {
    Push({0x10, 0x02, 0x00, 0x01});
    std::vector<unsigned char> out;
    EXPECT_EQ(RX_TIMEOUT, Receive(10, out));
    EXPECT_EQ(kCanary, out[0]);
}

TEST_F(Framing, DeadlineIsJudgedOnTheWrappedDifference) {
    clock.SetStep(0);
    clock.Set(0xFFFFFF00u);
    protocol.StartDeadline(0x200);  // ends at 0x100, past the wrap
    EXPECT_EQ(0, protocol.DeadlinePassed());
    clock.Set(0xFFFFFFFFu);
    EXPECT_EQ(0, protocol.DeadlinePassed());
    clock.Set(0xFFu);
    EXPECT_EQ(0, protocol.DeadlinePassed());
    clock.Set(0x100u);
    EXPECT_EQ(1, protocol.DeadlinePassed());
    clock.Set(0x80000000u);
    EXPECT_EQ(1, protocol.DeadlinePassed());
}

TEST(FramingHelpers, XorAndBigEndianReads) {
    const unsigned char bytes[] = {0x52, 0x01, 0xFC, 0x12};
    EXPECT_EQ(0xAF, CTCLprotocol::XorBytes(bytes, 3));
    EXPECT_EQ(0, CTCLprotocol::XorBytes(bytes, 0));
    EXPECT_EQ(0x5201FC12u, CTCLprotocol::ReadU32BE(bytes));
}

// Header-framed answers are assembled by counting against the header's body length.
TEST_F(Framing, MessageAssembledAcrossPollsAlsoInsideTheHeader) {
    const Bytes message{0x6B, 0x00, 0x00, 0x00, 0x03, 0x00, 0x07,
                        0x00, 0x00, 0x00, 0x00, 0x01, 0x55};
    for (unsigned chunk : {0u, 1u, 3u, 11u}) {
        Sim().sim_set_read_chunk(0, chunk);
        Bytes line = message;
        line.push_back(0xEE);  // a byte past the message stays for the next receive
        Push(line);
        std::vector<unsigned char> out(CTCLprotocol::kAnswerBufferSize + 8, kCanary);
        EXPECT_EQ(13, protocol.ReceiveMessage(10, out.data())) << "chunk " << chunk;
        EXPECT_TRUE(std::equal(message.begin(), message.end(), out.begin()));
        EXPECT_EQ(kCanary, out[13]);
        DrainLine();
    }
}

TEST_F(Framing, MessageThatCannotFitTimesOutWithoutOverrun) {
    struct Case {
        const char *name;
        uint32_t bodyLength;
        unsigned bytesSent;
    } cases[] = {
        {"absurd body length", 0xFFFFFFFFu, 2000},
        {"body just past the destination", CTCLprotocol::kAnswerBufferSize - 9, 1200},
        {"empty body", 0, 10},
    };
    for (const Case &c : cases) {
        Bytes line{0x6B,
                   static_cast<unsigned char>(c.bodyLength >> 24),
                   static_cast<unsigned char>(c.bodyLength >> 16),
                   static_cast<unsigned char>(c.bodyLength >> 8),
                   static_cast<unsigned char>(c.bodyLength),
                   0,
                   0,
                   0,
                   0,
                   0};
        line.resize(c.bytesSent, 0x5A);
        Push(line);
        std::vector<unsigned char> out(CTCLprotocol::kAnswerBufferSize + 64, kCanary);
        EXPECT_EQ(RX_TIMEOUT, protocol.ReceiveMessage(10, out.data())) << c.name;
        for (size_t i = CTCLprotocol::kAnswerBufferSize; i < out.size(); ++i) {
            ASSERT_EQ(kCanary, out[i]) << c.name << ": stored past the destination at " << i;
        }
        DrainLine();
    }
}

TEST_F(Framing, SendMessageWritesTheBytesAsTheyStand) {
    const Bytes message{0x6B, 0, 0, 0, 3, 0, 9, 0, 0, 0, 0x54, 0x01, 0x10};
    EXPECT_EQ(1, protocol.SendMessage(message.data(), static_cast<uint16_t>(message.size())));
    EXPECT_EQ(message, zttest::WriteAt(0));
}

}  // namespace
