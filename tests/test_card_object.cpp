// The card object: its one card command that needs nothing but the common exchange
// (FormatPICC), the success rule, and copies that share one link to the encoder.
#include <gtest/gtest.h>

#include <cstring>

#include "AllocationCounter.h"
#include "CardState.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

class CardObject : public zttest::ScriptedCard<> {};

TEST_F(CardObject, FormatPiccFramesAndSuccess) {
    zttest::ScriptRaw({0x10, 0x02, 0x00, 0x01, 0x00, 0x01, 0x10, 0x03});
    EXPECT_EQ(1, card.FormatPICC());
    EXPECT_EQ((Bytes{0x10, 0x02, 0x52, 0x01, 0xFC, 0xAF, 0x10, 0x03}), zttest::WriteAt(0));
    EXPECT_EQ(0, std::memcmp(ztcard::Object().ResponseBuffer, "\x00\x01\x00", 3));
    EXPECT_EQ(3, ztcard::Object().SendLength);
    EXPECT_EQ(3, ztcard::Object().LastExchangeResult);
}

TEST_F(CardObject, SuccessRuleNeedsReaderStatusZeroLengthOneAndCardStatusZero) {
    struct Case {
        const char *name;
        Bytes answer;
        int result;
    } cases[] = {
        {"success", {0x00, 0x01, 0x00}, 1},
        {"card wants another frame", {0x00, 0x01, 0xAF}, 0},
        {"card refuses", {0x00, 0x01, 0xAE}, 0},
        {"length two", {0x00, 0x02, 0x00, 0x00}, 0},
        {"reader status 1", {0x01, 0x01, 0x00}, 0},
        {"announces more than it carries", {0x00, 0x02, 0x00}, 0},
        {"no card status", {0x00, 0x01}, 0},
        {"empty", {}, 0},
    };
    for (const Case &c : cases) {
        // A success first, so that a short answer cannot pass on what it left behind.
        zttest::ScriptFrame({0x00, 0x01, 0x00});
        ASSERT_EQ(1, card.FormatPICC());
        zttest::ScriptFrame(c.answer);
        EXPECT_EQ(c.result, card.FormatPICC()) << c.name;
    }
}

TEST_F(CardObject, WrongCheckByteFailsAndLeavesTheEarlierAnswer) {
    zttest::ScriptFrame({0x00, 0x01, 0xAF});
    EXPECT_EQ(0, card.FormatPICC());
    Sim().sim_corrupt_checksum(0, 1);
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    EXPECT_EQ(0, card.FormatPICC());
    EXPECT_EQ(-6, ztcard::Object().LastExchangeResult);
    EXPECT_EQ(0, std::memcmp(ztcard::Object().ResponseBuffer, "\x00\x01\xAF", 3));
}

TEST_F(CardObject, SilentEncoderCostsTheWholeWait) {
    const uint32_t start = clock.Now();
    EXPECT_EQ(0, card.FormatPICC());
    EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
    EXPECT_GE(clock.Now() - start, 150u * 55u);
}

TEST_F(CardObject, CopiesShareOneLinkThatIsClosedOnce) {
    Sim().sim_clear_log();
    {
        CZTDESFireProtocol copy(card);
        CZTDESFireProtocol assigned;  // its own link, released when it takes card's
        assigned = card;
        // Self-assignment through an alias, as a host's generic code would reach it.
        const CZTDESFireProtocol &self = assigned;
        assigned = self;
        EXPECT_EQ(2u, Sim().sim_call_count("FT_Close"));  // created, then released

        zttest::ScriptFrame({0x00, 0x01, 0x00});
        EXPECT_EQ(1, copy.FormatPICC());
        zttest::ScriptFrame({0x00, 0x01, 0x00});
        EXPECT_EQ(1, assigned.FormatPICC());
        EXPECT_EQ(2u, Sim().sim_write_count(0));
    }
    EXPECT_EQ(1, Sim().sim_device_is_open(0));
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    EXPECT_EQ(1, card.FormatPICC());
    EXPECT_EQ(0u, Sim().sim_close_count(0));
}

TEST(CardObjectLifetime, LastSharerClosesTheDevice) {
    Sim().sim_reset();
    {
        CZTDESFireProtocol *first = new CZTDESFireProtocol();
        ASSERT_EQ(0, first->ConnectDevice(CString(L"ZT000001"), 1));
        CZTDESFireProtocol second(*first);
        delete first;
        EXPECT_EQ(1, Sim().sim_device_is_open(0));
    }
    EXPECT_EQ(0, Sim().sim_device_is_open(0));
    EXPECT_EQ(1u, Sim().sim_close_count(0));
}

TEST(CardObjectAllocation, FormatPiccAllocatesNothing) {
    Sim().sim_reset();
    CZTDESFireProtocol card;
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    zttest::AllocationCounter counter;
    card.FormatPICC();
    EXPECT_EQ(0u, counter.Count());
}

}  // namespace
