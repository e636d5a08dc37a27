// Reading and writing data files across continuation frames: how a transfer is cut into
// frames, which answers carry it on, what the caller's buffer receives, and a round trip on the
// simulated card.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "ActivatedCard.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Pattern;
using zttest::Sim;

namespace {

constexpr unsigned long kCountCanary = 0xDEADBEEF;

const Bytes kMore = {0x00, 0x01, 0xAF};
const Bytes kDone = {0x00, 0x01, 0x00};

// An answer frame of a read carrying `data` behind the card status.
Bytes ReadFrame(unsigned char status, const Bytes &data) {
    Bytes answer = {0x00, static_cast<unsigned char>(data.size() + 1), status};
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
}

Bytes Slice(const Bytes &data, std::size_t from, std::size_t count) {
    return Bytes(data.begin() + from, data.begin() + from + count);
}

class Scripted : public zttest::ScriptedCard<> {
  protected:
    // The payloads of a write of `data` at offset 0x030201 to file 5, cut into frames of the
    // given data sizes.
    static std::vector<Bytes> WriteFrames(const Bytes &data, const std::vector<unsigned> &sizes) {
        const std::size_t length = data.size();
        std::vector<Bytes> frames;
        std::size_t at = 0;
        for (unsigned size : sizes) {
            Bytes frame;
            if (frames.empty()) {
                frame = {0x52,
                         static_cast<unsigned char>(size + 8),
                         0x3D,
                         0x05,
                         0x01,
                         0x02,
                         0x03,
                         static_cast<unsigned char>(length),
                         static_cast<unsigned char>(length >> 8),
                         static_cast<unsigned char>(length >> 16)};
            } else {
                frame = {0x52, static_cast<unsigned char>(size + 1), 0xAF};
            }
            const Bytes part = Slice(data, at, size);
            frame.insert(frame.end(), part.begin(), part.end());
            frames.push_back(frame);
            at += size;
        }
        return frames;
    }

    int Write(const Bytes &data, unsigned char commSettings = 0x00) {
        return card.WriteData(5, commSettings, 0x030201, data.size(), data.data());
    }

    int Read(unsigned long length, Guarded &buffer, unsigned long &count,
             unsigned char commSettings = 0x00) {
        count = kCountCanary;
        return card.ReadData(5, commSettings, 0x030201, length, buffer.data(), &count);
    }
};

TEST_F(Scripted, WritesAreCutIntoFramesOfFiftyTwoThenFiftyNineBytes) {
    struct Case {
        std::size_t length;
        std::vector<unsigned> frames;  // data bytes per frame
    } cases[] = {
        {0, {0}}, {1, {1}}, {52, {52}}, {53, {52, 1}}, {111, {52, 59}}, {112, {52, 59, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        Sim().sim_clear_log();
        const Bytes data = Pattern(c.length);
        for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) zttest::ScriptFrame(kMore);
        zttest::ScriptFrame(kDone);
        EXPECT_EQ(1, Write(data));
        const std::vector<Bytes> expected = WriteFrames(data, c.frames);
        ASSERT_EQ(expected.size(), Sim().sim_write_count(0));
        for (unsigned i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(zttest::DleFrame(expected[i]), zttest::WriteAt(i)) << "frame " << i;
        }
    }
}

TEST_F(Scripted, AWriteOfSomeKilobytesTakesOneFramePerFiftyNineBytesAfterTheFirst) {
    const Bytes data = Pattern(3000);
    // 52 bytes, then ceil(2948 / 59) = 50 continuation frames, the last of 57 bytes.
    std::vector<unsigned> sizes = {52};
    sizes.insert(sizes.end(), 49, 59);
    sizes.push_back(57);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) zttest::ScriptFrame(kMore);
    zttest::ScriptFrame(kDone);
    EXPECT_EQ(1, Write(data));
    const std::vector<Bytes> expected = WriteFrames(data, sizes);
    ASSERT_EQ(51u, Sim().sim_write_count(0));
    for (unsigned i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(zttest::DleFrame(expected[i]), zttest::WriteAt(i)) << "frame " << i;
    }
}

TEST_F(Scripted, AWriteEndsAtTheFirstFrameTheCardDoesNotCarryOn) {
    struct Case {
        const char *what;
        std::vector<Bytes> answers;  // for a write of 112 bytes: three frames
        unsigned framesSent;
    } cases[] = {
        {"card done after the first of three", {kDone}, 1},
        {"card wants more after the last", {kMore, kMore, kMore}, 3},
        {"card refuses the second", {kMore, {0x00, 0x01, 0xBE}}, 2},
        {"encoder fails the second", {kMore, {0x01, 0x01, 0xAF}}, 2},
        {"answer with data", {{0x00, 0x02, 0xAF, 0x00}}, 1},
        {"answer cut short", {{0x00, 0x01}}, 1},
        {"no answer to the third", {kMore, kMore}, 3},
    };
    const Bytes data = Pattern(112);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        for (const Bytes &answer : c.answers) zttest::ScriptFrame(answer);
        EXPECT_EQ(0, Write(data));
        EXPECT_EQ(c.framesSent, Sim().sim_write_count(0));
    }
}

TEST_F(Scripted, WritesOfUnservedSettingsOrOutOfRangeFieldsSendNothing) {
    const Bytes data = Pattern(10);
    EXPECT_EQ(0, Write(data, 0x01));
    EXPECT_EQ(0, Write(data, 0x03));
    EXPECT_EQ(0, card.WriteData(5, 0x00, 0x1000000, data.size(), data.data()));
    EXPECT_EQ(0, card.WriteData(5, 0x00, 0, 0x1000000, data.data()));
    Guarded buffer(16);
    unsigned long count = kCountCanary;
    EXPECT_EQ(0, card.ReadData(5, 0x00, 0x1000000, 10, buffer.data(), &count));
    EXPECT_EQ(0, card.ReadData(5, 0x00, 0, 0x1000000, buffer.data(), &count));
    EXPECT_EQ(0u, Sim().sim_write_count(0));
    EXPECT_EQ(kCountCanary, count);
    EXPECT_TRUE(buffer.Untouched());

    // Setting 2 is plain communication too.
    zttest::ScriptFrame(kDone);
    EXPECT_EQ(1, Write(data, 0x02));
}

TEST_F(Scripted, AReadOfAHundredBytesArrivesInFramesOfFiftyNineAndFortyOne) {
    const Bytes file = Pattern(100);
    zttest::ScriptFrame(ReadFrame(0xAF, Slice(file, 0, 59)));
    zttest::ScriptFrame(ReadFrame(0x00, Slice(file, 59, 41)));
    Guarded buffer(100);
    unsigned long count = 0;
    ASSERT_EQ(1, Read(100, buffer, count));
    EXPECT_EQ(100u, count);
    EXPECT_EQ(file, buffer.Content(100));
    EXPECT_TRUE(buffer.UntouchedFrom(100));
    ASSERT_EQ(2u, Sim().sim_write_count(0));
    EXPECT_EQ(zttest::DleFrame({0x52, 0x08, 0xBD, 0x05, 0x01, 0x02, 0x03, 100, 0x00, 0x00}),
              zttest::WriteAt(0));
    EXPECT_EQ(zttest::DleFrame({0x52, 0x01, 0xAF}), zttest::WriteAt(1));
}

TEST_F(Scripted, AReadOfLengthZeroDeliversTheFirstFrameOnly) {
    for (std::size_t size : {std::size_t{59}, std::size_t{1}, std::size_t{254}, std::size_t{0}}) {
        SCOPED_TRACE("frame of " + std::to_string(size));
        Sim().sim_clear_log();
        const Bytes frame = Pattern(size, 7);
        // The card's 0xAF announces more, which a read of length 0 does not ask for.
        zttest::ScriptFrame(ReadFrame(0xAF, frame));
        Guarded buffer(254);
        unsigned long count = 0;
        ASSERT_EQ(1, Read(0, buffer, count));
        EXPECT_EQ(size, count);
        EXPECT_EQ(frame, buffer.Content(size));
        EXPECT_TRUE(buffer.UntouchedFrom(size));
        EXPECT_EQ(1u, Sim().sim_write_count(0));
    }
}

TEST_F(Scripted, AReadOfUnservedSettingsDeliversTheBytesButFails) {
    for (unsigned char settings : {0x01, 0x03}) {
        const Bytes file = Pattern(20);
        zttest::ScriptFrame(ReadFrame(0x00, file));
        Guarded buffer(20);
        unsigned long count = 0;
        EXPECT_EQ(0, Read(20, buffer, count, settings));
        EXPECT_EQ(20u, count);
        EXPECT_EQ(file, buffer.Content(20));
    }
    // Setting 2 is served.
    zttest::ScriptFrame(ReadFrame(0x00, Pattern(20)));
    Guarded buffer(20);
    unsigned long count = 0;
    EXPECT_EQ(1, Read(20, buffer, count, 0x02));
}

TEST_F(Scripted, EveryFrameOfATransferGivesUpAfterTwoPointTwoSeconds) {
    constexpr uint32_t kDataWaitMs = 40 * 55;
    const Bytes data = Pattern(53);  // two frames
    struct Case {
        const char *what;
        std::vector<Bytes> answers;  // the frame after the last of these stays unanswered
        std::function<int()> call;
        unsigned framesSent;
    } cases[] = {
        {"first frame of a write", {}, [&] { return Write(data); }, 1},
        {"continuation of a write", {kMore}, [&] { return Write(data); }, 2},
        {"first frame of a read",
         {},
         [&] {
             Guarded buffer(100);
             unsigned long count;
             return Read(100, buffer, count);
         },
         1},
        {"continuation of a read",
         {ReadFrame(0xAF, Pattern(59))},
         [&] {
             Guarded buffer(100);
             unsigned long count;
             return Read(100, buffer, count);
         },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        for (const Bytes &answer : c.answers) zttest::ScriptFrame(answer);
        clock.Set(0);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(c.framesSent, Sim().sim_write_count(0));
        // The answered frames cost a few clock readings each, the silent one its whole wait.
        EXPECT_GE(clock.Now(), kDataWaitMs);
        EXPECT_LT(clock.Now(), kDataWaitMs + 20);
        // A fresh handle for the next case, so that its frames are the only writes (after a
        // time-out the next request first brings the link back into step).
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(card));
    }
}

TEST_F(Scripted, AFailedReadKeepsWhatEarlierFramesDelivered) {
    const Bytes file = Pattern(100);
    const Bytes first = ReadFrame(0xAF, Slice(file, 0, 59));
    struct Case {
        const char *what;
        std::vector<Bytes> answers;
        unsigned framesSent;
        std::size_t delivered;  // 0: count untouched
    } cases[] = {
        {"first frame refused by the card", {{0x00, 0x01, 0xAE}}, 1, 0},
        {"first frame failed by the encoder", {{0x01, 0x01, 0xAF}}, 1, 0},
        {"first frame with no status byte", {{0x00, 0x00, 0x00}}, 1, 0},
        {"first frame larger than the read", {ReadFrame(0xAF, Pattern(101))}, 1, 0},
        {"first frame shorter than its length byte", {{0x00, 0x3C, 0xAF, 0x01, 0x02}}, 1, 0},
        {"no answer to the continuation", {first}, 2, 59},
        {"continuation refused", {first, {0x00, 0x01, 0xBE}}, 2, 59},
        {"continuation larger than what remains", {first, ReadFrame(0x00, Pattern(42))}, 2, 59},
        // Empty frames would never bring the read to its end.
        {"first frame without data", {ReadFrame(0xAF, {})}, 1, 0},
        {"continuation without data", {first, ReadFrame(0xAF, {})}, 2, 59},
        // The card said it was done too early; the rest is asked for all the same.
        {"card done before the length",
         {ReadFrame(0x00, Slice(file, 0, 59)), {0x00, 0x01, 0x1C}},
         2,
         59},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        for (const Bytes &answer : c.answers) zttest::ScriptFrame(answer);
        Guarded buffer(100);
        unsigned long count = 0;
        EXPECT_EQ(0, Read(100, buffer, count));
        EXPECT_EQ(c.framesSent, Sim().sim_write_count(0));
        // A fresh handle for the next case, so that its frames are the only writes (after a
        // time-out the next request first brings the link back into step).
        const bool timedOut = card.GetLastErrorCode() == ZT_E_TIMEOUT;
        if (c.delivered == 0) {
            EXPECT_EQ(kCountCanary, count);
            EXPECT_TRUE(buffer.Untouched());
        } else {
            EXPECT_EQ(c.delivered, count);
            EXPECT_EQ(Slice(file, 0, c.delivered), buffer.Content(c.delivered));
            EXPECT_TRUE(buffer.UntouchedFrom(c.delivered));
        }
        if (timedOut) {
            ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(card));
        }
    }
}

// On the simulated card: an application with one plain file of 4 KiB.
// A card that answers after the host has given up: that answer must never be taken for the
// next request's (the wrong file's bytes reported as success, and every later exchange one
// answer behind). The first read's answer comes 2.3 s after its request, after that read's wait
// of 2.2 s; the next request first asks the encoder for an answer of its own, which comes behind
// the late one.
TEST_F(Scripted, ALateAnswerIsNeverDeliveredAsTheNextReadsData) {
    const Bytes first = Pattern(8, 1), second = Pattern(8, 2);
    Guarded buffer(first.size());
    unsigned long count = kCountCanary;
    Sim().sim_late_answer(0, 0, 2300);
    zttest::ScriptFrame(ReadFrame(0x00, first));
    EXPECT_EQ(0, card.ReadData(1, 0x00, 0, first.size(), buffer.data(), &count));
    EXPECT_EQ(ZT_E_TIMEOUT, card.GetLastErrorCode());

    zttest::ScriptBackInStep();
    zttest::ScriptFrame(ReadFrame(0x00, second));
    ASSERT_EQ(1, card.ReadData(2, 0x00, 0, second.size(), buffer.data(), &count));
    EXPECT_EQ(second, buffer.Content());
    EXPECT_TRUE(buffer.UntouchedFrom(second.size()));
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

class Model : public zttest::ActivatedCard<> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ActivatedCard::SetUp());
        ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
        ASSERT_EQ(1, card.SelectApplication(aid));
        // Access rights 0xEEEE: every access free.
        ASSERT_EQ(1, card.CreateStdDataFile(1, 0x00, 0xEEEE, kFileSize));
    }

    static constexpr unsigned long kFileSize = 4096;
    unsigned char aid[3] = {0x10, 0x20, 0x30};
};

TEST_F(Model, KilobytesWrittenAtAnOffsetReadBackEqual) {
    const Bytes data = Pattern(3000, 3);
    const unsigned long offset = 517;
    ASSERT_EQ(1, card.WriteData(1, 0x00, offset, data.size(), data.data()));

    Bytes stored(kFileSize);
    ASSERT_EQ(static_cast<long>(kFileSize),
              Sim().sim_card_file_data(0, 0x302010, 1, stored.data(), kFileSize));
    EXPECT_EQ(data, Slice(stored, offset, data.size()));

    Guarded buffer(data.size());
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadData(1, 0x00, offset, data.size(), buffer.data(), &count));
    EXPECT_EQ(data.size(), count);
    EXPECT_EQ(data, buffer.Content(data.size()));
    EXPECT_TRUE(buffer.UntouchedFrom(data.size()));
}

TEST_F(Model, TransfersPastTheEndOfTheFileAreRefusedByTheCard) {
    const Bytes data = Pattern(100);
    EXPECT_EQ(0, card.WriteData(1, 0x00, kFileSize - 50, data.size(), data.data()));
    Guarded buffer(100);
    unsigned long count = kCountCanary;
    EXPECT_EQ(0, card.ReadData(1, 0x00, kFileSize - 50, 100, buffer.data(), &count));
    EXPECT_EQ(kCountCanary, count);
    EXPECT_TRUE(buffer.Untouched());
}

}  // namespace
