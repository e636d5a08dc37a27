// The simulated line as a bridge carries it: answers sent as soon as the encoder has them, in
// 62-byte packets that a full packet, the latency timer or the end of a transfer delivers; a
// read that waits for its bytes or its timeout; and the named faults that bend the line (frames
// held back, reads cut at chosen points, a late answer) or the encoder (a card that leaves or
// falls silent, an encoder that restarts). The time is a counter the test moves on by hand, so
// nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "Ftd2xxApi.h"
#include "RawDriver.h"
#include "SimLink.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

uint32_t g_ms = 0;
uint32_t Peek() {
    return g_ms;
}
void Advance(uint32_t milliseconds) {
    g_ms += milliseconds;
}

const Bytes kActivate = zttest::DleFrame({0x4E, 0x02, 0x00, 0x32});
const Bytes kOk = zttest::DleFrame({0x00, 0x00});
// GetKeySettings at the card level, and its answer from a factory card.
const Bytes kCardFrame = zttest::DleFrame({0x52, 0x01, 0x45});
const Bytes kCardAnswer = zttest::DleFrame({0x00, 0x03, 0x00, 0x0F, 0x01});
const Bytes kNoCard = zttest::DleFrame({0x01, 0x00});

class SimLine : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        g_ms = 1000;
        Sim().sim_set_clock(&Peek, &Advance);
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        timeouts = reinterpret_cast<FT_SetTimeouts_t *>(driver.library.Symbol("FT_SetTimeouts"));
        purge = reinterpret_cast<FT_Purge_t *>(driver.library.Symbol("FT_Purge"));
        ASSERT_TRUE(timeouts != nullptr && purge != nullptr);
    }
    void TearDown() override {
        driver.Close();
        Sim().sim_reset();
        Sim().sim_set_clock(nullptr, nullptr);
    }

    // Scripted answers of `length` bytes, released by a one-byte write.
    void ScriptedAnswer(unsigned length) {
        Sim().sim_set_scripted(0, 1);
        const Bytes answer(length, 0x41);
        Sim().sim_script_answer(0, answer.data(), length);
        ASSERT_EQ(0u, driver.Write({0x55}));
    }
    Bytes Read(DWORD_FT count) {
        Bytes out(count);
        DWORD_FT got = 0;
        driver.read(driver.handle, out.data(), count, &got);
        out.resize(got);
        return out;
    }
    // Writes a request and reads what has arrived a few milliseconds later.
    Bytes Exchange(const Bytes &request) {
        EXPECT_EQ(0u, driver.Write(request));
        g_ms += 5;
        return Read(driver.Queued());
    }

    zttest::RawDriver driver;
    FT_SetTimeouts_t *timeouts = nullptr;
    FT_Purge_t *purge = nullptr;
};

TEST_F(SimLine, PacketsReachTheDriverWhenATransferEnds) {
    // The driver hands bytes on when its transfer ends: on a short packet (the last of an
    // answer, or a status-only one when the timer runs out) or when it holds the transfer size.
    const struct {
        unsigned transferSize;
        unsigned length;
        unsigned atOnce;
    } cases[] = {
        {4096, 20, 0},    // one short packet, sent when the 1 ms timer runs out
        {4096, 200, 0},   // three full packets wait in the transfer for the short fourth
        {64, 200, 186},   // a packet a transfer: the full ones arrive at once
        {320, 200, 0},    // the library's size: five packets a transfer
        {320, 400, 310},  // five full packets end a transfer; the rest follows the timer
        {320, 124, 0},    // two full packets; the timer's status-only packet ends the transfer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, transfers of " << c.transferSize);
        ASSERT_EQ(0u, driver.setUSBParameters(driver.handle, c.transferSize, 0));
        ScriptedAnswer(c.length);
        EXPECT_EQ(c.atOnce, driver.Queued());
        g_ms += 1;
        EXPECT_EQ(c.length, driver.Queued());
        EXPECT_EQ(c.length, Read(c.length).size());
    }
}

TEST_F(SimLine, TheLatencyTimerCountsFromTheLastPacketSent) {
    // An idle bridge sends a status-only packet each time its timer runs out, so an answer
    // waits for the next of those moments, not for a whole period from its own arrival.
    const struct {
        unsigned writeAt;
        unsigned arrivesAt;
    } cases[] = {{0, 5}, {3, 5}, {5, 10}, {7, 10}, {12, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "written at " << c.writeAt);
        driver.Close();
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        ASSERT_EQ(0u, driver.setLatencyTimer(driver.handle, 5));
        const uint32_t opened = g_ms;
        g_ms = opened + c.writeAt;
        ASSERT_EQ(0u, driver.Write(kActivate));
        g_ms = opened + c.arrivesAt - 1;
        EXPECT_EQ(0u, driver.Queued());
        g_ms = opened + c.arrivesAt;
        EXPECT_EQ(kOk, Read(driver.Queued()));
    }
}

TEST_F(SimLine, AnEnabledEventCharacterSendsWhatTheBridgeHolds) {
    // With a 16 ms latency timer, what arrives at once came on the event character; the rest
    // waits for the timer. The character is not the first byte the bridge holds, or it does not
    // count; a full packet goes when it fills, whatever the character.
    auto *setChars = reinterpret_cast<FT_SetChars_t *>(driver.library.Symbol("FT_SetChars"));
    ASSERT_TRUE(setChars != nullptr);
    Bytes fullThenEtx(62, 0x41);
    fullThenEtx.push_back(0x03);
    Bytes threePackets(130, 0x41);
    threePackets.insert(threePackets.end(), kOk.begin(), kOk.end());
    const struct {
        const char *what;
        Bytes answer;
        unsigned char character;
        unsigned char enabled;
        unsigned transferSize;
        unsigned atOnce;
    } cases[] = {
        {"a frame ending DLE ETX", kOk, 0x03, 1, 320, 7},
        {"disabled", kOk, 0x03, 0, 320, 0},
        {"another character", kOk, 0x7E, 1, 320, 0},
        {"an ETX inside the bytes", {0x41, 0x03, 0x41, 0x41}, 0x03, 1, 320, 2},
        {"the character first in the bridge", {0x03, 0x41, 0x41}, 0x03, 1, 320, 0},
        {"the character after a full packet", fullThenEtx, 0x03, 1, 64, 62},
        {"a frame of three packets", threePackets, 0x03, 1, 320, 137},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0u, driver.setLatencyTimer(driver.handle, 16));
        ASSERT_EQ(0u, driver.setUSBParameters(driver.handle, c.transferSize, 0));
        ASSERT_EQ(0u, setChars(driver.handle, c.character, c.enabled, 0, 0));
        Sim().sim_set_scripted(0, 1);
        Sim().sim_script_answer(0, c.answer.data(), static_cast<unsigned>(c.answer.size()));
        ASSERT_EQ(0u, driver.Write({0x55}));
        EXPECT_EQ(c.atOnce, driver.Queued());
        g_ms += 16;
        EXPECT_EQ(c.answer, Read(driver.Queued()));
    }
}

TEST_F(SimLine, TheFramesOfABlockReadComeBackToBack) {
    // 100 bytes: frames of 48, 48 and 4 data bytes, sent together; one read takes all three.
    ASSERT_EQ(0u, driver.Write(zttest::DleFrame({0xF0, 0x07, 0x00, 0x00, 0x00, 100, 1, 2, 3})));
    g_ms += 1;
    const Bytes line = Read(driver.Queued());
    unsigned ends = 0;
    for (size_t i = 1; i < line.size(); ++i) {
        ends += line[i - 1] == 0x10 && line[i] == 0x03 ? 1 : 0;
    }
    EXPECT_EQ(3u, ends);
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

TEST_F(SimLine, HeldFramesFollowOnlyOnceTheLineIsEmpty) {
    // The fault of an encoder that waits for the host: each frame goes once the one before it
    // has been read.
    Sim().sim_set_hold_frames(0, 1);
    ASSERT_EQ(0u, driver.Write(zttest::DleFrame({0xF0, 0x07, 0x00, 0x00, 0x00, 100, 1, 2, 3})));
    unsigned total = 0;
    for (unsigned char status : {0x80, 0x80, 0x00}) {
        g_ms += 1;
        const DWORD_FT arrived = driver.Queued();
        g_ms += 5;
        EXPECT_EQ(arrived, driver.Queued()) << "a frame followed before the line was read empty";
        const Bytes frame = Read(arrived);
        ASSERT_GE(frame.size(), 6u);
        EXPECT_EQ(status, frame[2]);
        EXPECT_EQ((Bytes{0x10, 0x03}), Bytes(frame.end() - 2, frame.end()));
        total += frame[3];
    }
    EXPECT_EQ(100u, total);
}

TEST_F(SimLine, AReadStopsAtEachSplitPointAndAtTheReadChunk) {
    const unsigned splits[] = {3, 10};
    Sim().sim_set_splits(0, splits, 2);
    ScriptedAnswer(20);
    g_ms += 1;
    for (unsigned piece : {3u, 7u, 10u}) {
        EXPECT_EQ(piece, driver.Queued());
        EXPECT_EQ(piece, Read(64).size());
    }
    // Every request's answers are cut at the same offsets; a read chunk cuts every read.
    Sim().sim_set_splits(0, nullptr, 0);
    Sim().sim_set_read_chunk(0, 4);
    ScriptedAnswer(10);
    g_ms += 1;
    for (unsigned piece : {4u, 4u, 2u}) {
        EXPECT_EQ(piece, Read(64).size());
    }
}

TEST_F(SimLine, AReadWaitsForItsBytesOrItsTimeout) {
    unsigned char buffer[64];
    DWORD_FT got = 0;
    ASSERT_EQ(0u, timeouts(driver.handle, 300, 300));
    // Nothing comes: the read returns empty when its timeout has passed.
    uint32_t start = g_ms;
    ASSERT_EQ(0u, driver.read(driver.handle, buffer, 1, &got));
    EXPECT_EQ(0u, got);
    EXPECT_GE(g_ms - start, 300u);

    // An answer 50 ms away: the read returns with it, long before its timeout.
    Sim().sim_set_latency_ms(50);
    ASSERT_EQ(0u, driver.Write(kActivate));
    start = g_ms;
    ASSERT_EQ(0u, driver.read(driver.handle, buffer, static_cast<DWORD_FT>(kOk.size()), &got));
    EXPECT_EQ(kOk, Bytes(buffer, buffer + got));
    EXPECT_GE(g_ms - start, 50u);
    EXPECT_LT(g_ms - start, 60u);

    // More asked for than comes: what came, once the timeout has passed.
    ASSERT_EQ(0u, driver.Write(kActivate));
    start = g_ms;
    ASSERT_EQ(0u, driver.read(driver.handle, buffer, sizeof buffer, &got));
    EXPECT_EQ(kOk, Bytes(buffer, buffer + got));
    EXPECT_GE(g_ms - start, 300u);
}

TEST_F(SimLine, APurgeCannotStopAnAnswerTheEncoderIsStillPreparing) {
    Sim().sim_set_latency_ms(50);
    ASSERT_EQ(0u, driver.Write(kActivate));
    g_ms += 10;
    ASSERT_EQ(0u, purge(driver.handle, ftd2xx::kPurgeRx));
    g_ms += 50;
    EXPECT_EQ(kOk, Read(driver.Queued())) << "the late answer was lost to the purge";
    // What had arrived is gone.
    ASSERT_EQ(0u, driver.Write(kActivate));
    g_ms += 60;
    ASSERT_EQ(0u, purge(driver.handle, ftd2xx::kPurgeRx));
    EXPECT_EQ(0u, driver.Queued());
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

TEST_F(SimLine, ALateAnswerComesAfterItsTurn) {
    Sim().sim_late_answer(0, 1, 500);
    EXPECT_EQ(kOk, Exchange(kActivate)) << "the first answer is on time";
    ASSERT_EQ(0u, driver.Write(kActivate));
    g_ms += 400;
    EXPECT_EQ(0u, driver.Queued());
    g_ms += 101;
    EXPECT_EQ(kOk, Read(driver.Queued()));
    EXPECT_EQ(kOk, Exchange(kActivate)) << "only one answer is late";
}

TEST_F(SimLine, TheCardLeavesFallsSilentOrTheEncoderRestarts) {
    // After one card frame in each case. What the host then meets, request by request.
    const struct {
        const char *what;
        void (*fault)();
        Bytes after[4];
    } cases[] = {
        {"removed",
         [] { Sim().sim_card_remove_after(0, 1); },
         // The field stays empty until the card is put back.
         {kNoCard, kNoCard, kNoCard, kNoCard}},
        {"silent",
         [] { Sim().sim_card_mute_after(0, 1); },
         // Activation wakes it again.
         {kNoCard, kNoCard, kOk, kCardAnswer}},
        {"encoder restarts",
         [] { Sim().sim_encoder_reset_after(0, 1); },
         // The request it restarts on is lost; the card must be activated again.
         {Bytes{}, kNoCard, kOk, kCardAnswer}},
    };
    const Bytes requests[4] = {kCardFrame, kCardFrame, kActivate, kCardFrame};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_card_present(0, 1);
        ASSERT_EQ(kOk, Exchange(kActivate));
        c.fault();
        ASSERT_EQ(kCardAnswer, Exchange(kCardFrame));
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(c.after[i], Exchange(requests[i])) << "request " << i;
        }
    }
}

}  // namespace

// Two threads, each with its own encoder through the bare driver (no library lock between
// them): every answer a thread reads is its own encoder's, however their calls interleave.
TEST(SimLineThreads, TwoEncodersOnTwoThreadsKeepTheirOwnAnswers) {
    Sim().sim_reset();
    Sim().sim_clear_devices();
    ASSERT_EQ(0, Sim().sim_add_device("ZT Card Encoder", "ZT000001"));
    ASSERT_EQ(1, Sim().sim_add_device("ZT Card Encoder", "ZT000002"));
    constexpr unsigned kExchanges = 300;
    unsigned wrong[2] = {};
    std::vector<std::thread> threads;
    for (int device = 0; device < 2; ++device) {
        threads.emplace_back([device, &wrong] {
            zttest::RawDriver driver;
            if (driver.Open(device == 0 ? "ZT000001" : "ZT000002") != 0) {
                wrong[device] = kExchanges;
                return;
            }
            // Each encoder keeps a value of its own, and reads it back again and again.
            const unsigned char own = static_cast<unsigned char>('A' + device);
            driver.Exchange(zttest::DleFrame({0xE1, 0x04, 'k', '=', own, 0x00}));
            const Bytes expected = zttest::DleFrame({0x00, 0x02, own, 0x00});
            for (unsigned i = 0; i < kExchanges; ++i) {
                driver.Write(zttest::DleFrame({0xE2, 0x02, 'k', 0x00}));
                if (driver.ReadAll() != expected) {
                    ++wrong[device];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0u, wrong[0]);
    EXPECT_EQ(0u, wrong[1]);
    Sim().sim_reset();
}
