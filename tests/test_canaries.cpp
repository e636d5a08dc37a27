// Every output of the public methods, given exactly the room its header comment documents and
// fenced by guards on both sides, against the largest and most hostile answers an encoder can
// send: counts at their one-byte maximum, length fields that overstate the frame, payloads
// padded out to the whole 511-byte frame store. A write before or past any documented size
// damages a guard; a failed call must leave its outputs as they were (ReadData keeps the
// frames before its failure and nothing past them).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Canary.h"
#include "FakeClock.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Canary;
using zttest::Sim;

namespace {

// The longest payload a received frame can carry (512-byte frame store, less the check byte).
constexpr std::size_t kLongestPayload = 511;
// A one-byte count at its maximum.
constexpr unsigned char kMaxCount = 0xFF;
constexpr unsigned char kCardDone = 0x00;
constexpr unsigned char kCardMore = 0xAF;
// Room the header documents for the outputs that have no size argument.
constexpr std::size_t kUidRoom = 10;
constexpr std::size_t kAtsRoom = 255;
constexpr std::size_t kFirstReadFrameRoom = 254;

// A payload as the encoder sends it: reader status 0, count, bytes; padded with junk after
// the counted bytes up to `padTo`, which nothing may read as data.
Bytes Answer(unsigned char count, const Bytes &bytes, std::size_t padTo = 0) {
    Bytes payload;
    payload.reserve(kLongestPayload);
    payload.push_back(0x00);
    payload.push_back(count);
    for (unsigned char byte : bytes) {
        payload.push_back(byte);
    }
    for (unsigned char junk = 0x61; payload.size() < padTo; ++junk) {
        payload.push_back(junk);
    }
    return payload;
}

// The answer to a card exchange: card status and `dataBytes` bytes of card data, counted in N.
Bytes CardAnswer(unsigned char status, unsigned dataBytes, std::size_t padTo = 0) {
    Bytes bytes{status};
    for (unsigned i = 0; i < dataBytes; ++i) {
        bytes.push_back(static_cast<unsigned char>(0x80 + i));
    }
    return Answer(static_cast<unsigned char>(dataBytes + 1), bytes, padTo);
}

// Activation data: ATQA, SAK, UID length and `uidBytes` bytes of UID, with count `count`.
Bytes ActivationAnswer(unsigned char uidLength, unsigned uidBytes, unsigned char count,
                       std::size_t padTo = 0) {
    Bytes bytes{0x44, 0x00, 0x20, uidLength};
    for (unsigned i = 0; i < uidBytes; ++i) {
        bytes.push_back(static_cast<unsigned char>(0x04 + i));
    }
    return Answer(count, bytes, padTo);
}

const Bytes kActivationStarted = {0x00, 0x00};

// One call: the answers scripted for it, the room of each output, and the call itself.
struct Case {
    std::string name;
    std::vector<Bytes> answers;
    std::vector<std::size_t> rooms;
    std::function<int(CZTDESFireProtocol &, std::vector<Canary> &)> call;
    int expected;  // the documented result
};

unsigned long *Count(Canary &canary) {
    return canary.As<unsigned long>();
}

std::vector<Case> Cases() {
    using Outputs = std::vector<Canary>;
    const auto activate = [](CZTDESFireProtocol &card, Outputs &o) {
        return card.ActivateIdle(o[0].data(), o[1].data(), o[2].data(), o[3].data());
    };
    const auto ats = [](CZTDESFireProtocol &card, Outputs &o) {
        return card.GetAts(o[0].data(), o[1].data());
    };
    const auto keySettings = [](CZTDESFireProtocol &card, Outputs &o) {
        return card.GetKeySettings(o[0].data(), o[1].data());
    };
    const auto fileSettings = [](CZTDESFireProtocol &card, Outputs &o) {
        return card.GetFileSettings(1, o[0].data(), o[1].data(), o[2].data(), o[3].data());
    };
    const auto fileIds = [](unsigned char capacity) {
        return [capacity](CZTDESFireProtocol &card, Outputs &o) {
            return card.GetFileIDs(capacity, o[0].data(), o[1].data());
        };
    };
    const auto read = [](unsigned long length) {
        return [length](CZTDESFireProtocol &card, Outputs &o) {
            return card.ReadData(1, 0x00, 0, length, o[0].data(), Count(o[1]));
        };
    };
    const std::size_t count = sizeof(unsigned long);

    return {
        {"ActivateIdle, a 10-byte UID with the frame padded out",
         {kActivationStarted, ActivationAnswer(10, 10, 14, kLongestPayload)},
         {2, kUidRoom, 1, 1},
         activate,
         1},
        {"ActivateIdle, an 11-byte UID",
         {kActivationStarted, ActivationAnswer(11, 11, 15)},
         {2, kUidRoom, 1, 1},
         activate,
         0},
        {"ActivateIdle, UID length 255 in a full frame",
         {kActivationStarted, ActivationAnswer(kMaxCount, 251, kMaxCount, kLongestPayload)},
         {2, kUidRoom, 1, 1},
         activate,
         0},
        {"ActivateIdle, UID length beyond the bytes sent",
         {kActivationStarted, ActivationAnswer(7, 3, 7)},
         {2, kUidRoom, 1, 1},
         activate,
         0},
        {"GetAts, 255 bytes",
         {Answer(kMaxCount, Bytes(kAtsRoom, 0x75), kLongestPayload)},
         {kAtsRoom, 1},
         ats,
         1},
        {"GetAts, a count beyond the bytes sent",
         {Answer(kMaxCount, Bytes(40, 0x75))},
         {kAtsRoom, 1},
         ats,
         0},
        {"GetKeySettings, a full frame",
         {CardAnswer(kCardDone, 254, kLongestPayload)},
         {1, 1},
         keySettings,
         -1},
        {"GetFileSettings, a full frame",
         {CardAnswer(kCardDone, 254, kLongestPayload)},
         {1, 1, 2, 3},
         fileSettings,
         -1},
        {"GetFileSettings, one byte short",
         {CardAnswer(kCardDone, 6)},
         {1, 1, 2, 3},
         fileSettings,
         0},
        {"GetFileIDs, capacity 0 and no files",
         {CardAnswer(kCardDone, 0, kLongestPayload)},
         {0, 1},
         fileIds(0),
         1},
        {"GetFileIDs, capacity 5 and exactly 5 files in a padded frame",
         {CardAnswer(kCardDone, 5, kLongestPayload)},
         {5, 1},
         fileIds(5),
         1},
        {"GetFileIDs, capacity 3 and 254 files",
         {CardAnswer(kCardDone, 254)},
         {3, 1},
         fileIds(3),
         0},
        {"ReadData of length 0, a first frame of 254 bytes",
         {CardAnswer(kCardDone, 254, kLongestPayload)},
         {kFirstReadFrameRoom, count},
         read(0),
         1},
        {"ReadData of 10 bytes, the card sends 59",
         {CardAnswer(kCardDone, 59)},
         {10, count},
         read(10),
         0},
        {"ReadData of 60 bytes, the second frame overshoots",
         {CardAnswer(kCardMore, 59), CardAnswer(kCardDone, 59)},
         {60, count},
         read(60),
         0},
        {"ReadData of 118 bytes, two full frames padded out",
         {CardAnswer(kCardMore, 59, kLongestPayload), CardAnswer(kCardDone, 59, kLongestPayload)},
         {118, count},
         read(118),
         1},
    };
}

class Canaries : public ::testing::Test {
  protected:
    // A fresh encoder for every case, so that answers a failed call left unused cannot
    // reach the next one.
    void Open() { ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(card)); }
    void TearDown() override { Sim().sim_reset(); }

    // Unanswered requests cost the wait on this clock, not in real time.
    zttest::FakeClock clock{50};
    CZTDESFireProtocol card;
};

TEST_F(Canaries, NoOutputIsWrittenPastItsDocumentedRoom) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open());
        for (const Bytes &answer : c.answers) {
            zttest::ScriptFrame(answer);
        }
        std::vector<Canary> outputs;
        for (std::size_t room : c.rooms) {
            outputs.emplace_back(room);
        }
        const int result = c.call(card, outputs);
        if (c.expected >= 0) {
            EXPECT_EQ(c.expected, result);
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            EXPECT_TRUE(outputs[i].Intact());
        }
        const bool isRead = c.name.rfind("ReadData", 0) == 0;
        if (result == 0 && !isRead) {
            for (const Canary &output : outputs) {
                EXPECT_TRUE(output.Untouched());
            }
        }
        if (isRead && !outputs[1].Untouched()) {
            // Whatever was counted lies inside the buffer, and nothing past the count is
            // written.
            const unsigned long delivered = outputs[1].Value<unsigned long>();
            EXPECT_LE(delivered, outputs[0].size());
            EXPECT_TRUE(outputs[0].WrittenAtMost(delivered));
        } else if (isRead) {
            EXPECT_TRUE(outputs[0].Untouched());
        }
    }
}

}  // namespace
