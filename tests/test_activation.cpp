// Activating a card and reading its answer to select: the encoder's requests, what each answer
// delivers, and answers that must deliver nothing.
#include <gtest/gtest.h>

#include <cstddef>

#include "ActivatedCard.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Sim;

namespace {

constexpr uint32_t kActivationWaitMs = 50 * 55;

// Identification of a card: a 7-byte UID whose first byte is a manufacturer code of
// ISO/IEC 7816-6 (0x04), ATQA and SAK of an ISO 14443-4 compliant card (SAK bit 6 set,
// ISO 14443-3).
const Bytes kUid7 = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};
const Bytes kActivationAnswer = {0x00, 0x0B, 0x44, 0x00, 0x20, 0x07, 0x04,
                                 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};
// An answer to select laid out as ISO 14443-4 (TL, T0, TA(1), TB(1), TC(1), one historical
// byte), behind status and count.
const Bytes kAts = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
const Bytes kAtsAnswer = {0x00, 0x06, 0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

class Activation : public zttest::ScriptedCard<> {
  protected:
    struct Outputs {
        Guarded atqa{2}, uid{10}, uidLength{1}, sak{1};
        bool Untouched() const {
            return atqa.Untouched() && uid.Untouched() && uidLength.Untouched() && sak.Untouched();
        }
    };

    int Activate(Outputs &out) {
        return card.ActivateIdle(out.atqa.data(), out.uid.data(), out.uidLength.data(),
                                 out.sak.data());
    }
};

TEST_F(Activation, ActivateIdleSendsBothRequestsAndDeliversIdentification) {
    zttest::ScriptFrame({0x00, 0x00});
    zttest::ScriptFrame(kActivationAnswer);
    Outputs out;
    ASSERT_EQ(1, Activate(out));

    ASSERT_EQ(2u, Sim().sim_write_count(0));
    EXPECT_EQ((Bytes{0x10, 0x02, 0x4E, 0x02, 0x00, 0x32, 0x7E, 0x10, 0x03}), zttest::WriteAt(0));
    EXPECT_EQ(zttest::DleFrame({0x50, 0x00}), zttest::WriteAt(1));

    EXPECT_EQ((Bytes{0x44, 0x00}), out.atqa.Content());
    EXPECT_EQ(0x20, out.sak.bytes[0]);
    EXPECT_EQ(7, out.uidLength.bytes[0]);
    EXPECT_EQ(kUid7, Bytes(out.uid.bytes.begin(), out.uid.bytes.begin() + 7));
    // Only as many UID bytes as the card has.
    EXPECT_TRUE(out.uid.UntouchedFrom(7));
    EXPECT_TRUE(out.atqa.UntouchedFrom(2));
    EXPECT_TRUE(out.sak.UntouchedFrom(1));
    EXPECT_TRUE(out.uidLength.UntouchedFrom(1));
}

TEST_F(Activation, AbsentOutputsAreSkippedButTheUidCountComesFromTheAnswer) {
    zttest::ScriptFrame({0x00, 0x00});
    zttest::ScriptFrame(kActivationAnswer);
    EXPECT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2u, Sim().sim_write_count(0));

    zttest::ScriptFrame({0x00, 0x00});
    zttest::ScriptFrame(kActivationAnswer);
    Guarded uid(10);
    EXPECT_EQ(1, card.ActivateIdle(nullptr, uid.data(), nullptr, nullptr));
    EXPECT_EQ(kUid7, Bytes(uid.bytes.begin(), uid.bytes.begin() + 7));
    EXPECT_TRUE(uid.UntouchedFrom(7));
}

TEST_F(Activation, UidLengthsOfIso14443AreDeliveredUpToTen) {
    for (unsigned length : {0u, 4u, 7u, 10u}) {
        Bytes answer = {0x00, static_cast<unsigned char>(4 + length), 0x44, 0x00,
                        0x20, static_cast<unsigned char>(length)};
        for (unsigned i = 0; i < length; ++i) answer.push_back(static_cast<unsigned char>(i + 1));
        zttest::ScriptFrame({0x00, 0x00});
        zttest::ScriptFrame(answer);
        Outputs out;
        ASSERT_EQ(1, Activate(out)) << "UID length " << length;
        EXPECT_EQ(length, out.uidLength.bytes[0]);
        EXPECT_EQ(Bytes(answer.begin() + 6, answer.end()),
                  Bytes(out.uid.bytes.begin(), out.uid.bytes.begin() + length));
        EXPECT_TRUE(out.uid.UntouchedFrom(length));
    }
}

TEST_F(Activation, FailedBeginActivationEndsWithoutTheSecondRequest) {
    // Refused by the encoder, and no answer at all.
    for (bool silent : {false, true}) {
        Sim().sim_clear_log();
        if (!silent) zttest::ScriptFrame({0x01, 0x00});
        Outputs out;
        clock.Set(0);
        EXPECT_EQ(0, Activate(out)) << (silent ? "silent" : "refused");
        EXPECT_EQ(1u, Sim().sim_write_count(0));
        EXPECT_TRUE(out.Untouched());
        if (silent) {
            EXPECT_GE(clock.Now(), kActivationWaitMs);
            EXPECT_LT(clock.Now(), kActivationWaitMs + 10);
        }
    }
}

TEST_F(Activation, ActivationAnswersThatDeliverNothing) {
    struct Case {
        const char *what;
        Bytes answer;
    } cases[] = {
        {"encoder reports failure", {0x01, 0x0B, 0x44, 0x00, 0x20, 0x07, 1, 2, 3, 4, 5, 6, 7}},
        {"UID longer than any ISO 14443-3 UID",
         {0x00, 0x0F, 0x44, 0x00, 0x20, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"UID count past the received answer", {0x00, 0x0B, 0x44, 0x00, 0x20, 0x07, 1, 2, 3, 4, 5}},
        {"answer ends before the UID length", {0x00, 0x03, 0x44, 0x00, 0x20}},
        {"status only", {0x00}},
        {"empty answer", {}},
    };
    for (const Case &c : cases) {
        // A good answer just before leaves its bytes where the next answer is received; none
        // of them may stand in for fields that the failing answer lacks.
        zttest::ScriptFrame({0x00, 0x00});
        zttest::ScriptFrame(kActivationAnswer);
        Outputs primed;
        ASSERT_EQ(1, Activate(primed));
        zttest::ScriptFrame({0x00, 0x00});
        zttest::ScriptFrame(c.answer);
        Outputs out;
        EXPECT_EQ(0, Activate(out)) << c.what;
        EXPECT_TRUE(out.Untouched()) << c.what;
    }
}

TEST_F(Activation, LinkFailuresOfTheActivationDataDeliverNothing) {
    // The answer arrives with a UID byte changed on the way, so its check byte is wrong.
    Bytes damaged = zttest::DleFrame(kActivationAnswer);
    damaged[2 + 6] ^= 0x01;
    zttest::ScriptFrame({0x00, 0x00});
    zttest::ScriptRaw(damaged);
    Outputs out;
    EXPECT_EQ(0, Activate(out));
    EXPECT_TRUE(out.Untouched());

    // The answer never comes: the request gives up after its own wait of 2.75 s, not the
    // card commands' longer one.
    zttest::ScriptFrame({0x00, 0x00});
    clock.Set(0);
    EXPECT_EQ(0, Activate(out));
    EXPECT_TRUE(out.Untouched());
    EXPECT_GE(clock.Now(), kActivationWaitMs);
    EXPECT_LT(clock.Now(), kActivationWaitMs + 20);
}

TEST_F(Activation, GetAtsSendsItsRequestAndDeliversCountAndBytes) {
    const Bytes answer = kAtsAnswer;
    zttest::ScriptFrame(answer);
    Guarded ats(255), length(1);
    ASSERT_EQ(1, card.GetAts(ats.data(), length.data()));
    EXPECT_EQ(zttest::DleFrame({0x51, 0x00}), zttest::WriteAt(0));
    EXPECT_EQ(kAts.size(), length.bytes[0]);
    EXPECT_EQ(kAts, Bytes(ats.bytes.begin(), ats.bytes.begin() + kAts.size()));
    EXPECT_TRUE(ats.UntouchedFrom(kAts.size()));
    EXPECT_TRUE(length.UntouchedFrom(1));

    // Either output may be absent.
    zttest::ScriptFrame(answer);
    EXPECT_EQ(1, card.GetAts(nullptr, nullptr));
    zttest::ScriptFrame(answer);
    Guarded onlyAts(255);
    EXPECT_EQ(1, card.GetAts(onlyAts.data(), nullptr));
    EXPECT_EQ(kAts, Bytes(onlyAts.bytes.begin(), onlyAts.bytes.begin() + kAts.size()));
}

TEST_F(Activation, EmptyAtsDeliversLengthZeroAndNoBytes) {
    zttest::ScriptFrame({0x00, 0x00});
    Guarded ats(255), length(1);
    ASSERT_EQ(1, card.GetAts(ats.data(), length.data()));
    EXPECT_EQ(0, length.bytes[0]);
    EXPECT_TRUE(ats.Untouched());
}

TEST_F(Activation, AtsAnswersThatDeliverNothing) {
    struct Case {
        const char *what;
        Bytes answer;
    } cases[] = {
        {"encoder reports failure", {0x02, 0x06, 0x06, 0x75, 0x77, 0x81, 0x02, 0x80}},
        {"ATS count past the received answer", {0x00, 0x06, 0x06, 0x75, 0x77}},
        {"answer ends before the count", {0x00}},
        {"empty answer", {}},
    };
    for (const Case &c : cases) {
        zttest::ScriptFrame(kAtsAnswer);
        ASSERT_EQ(1, card.GetAts(nullptr, nullptr));
        zttest::ScriptFrame(c.answer);
        Guarded ats(255), length(1);
        EXPECT_EQ(0, card.GetAts(ats.data(), length.data())) << c.what;
        EXPECT_TRUE(ats.Untouched() && length.Untouched()) << c.what;
    }
    // No answer at all.
    Guarded ats(255), length(1);
    clock.Set(0);
    EXPECT_EQ(0, card.GetAts(ats.data(), length.data()));
    EXPECT_TRUE(ats.Untouched() && length.Untouched());
    EXPECT_GE(clock.Now(), kActivationWaitMs);
    EXPECT_LT(clock.Now(), kActivationWaitMs + 10);
}

// Against the simulated encoder and its card, which these tests activate themselves.
class ActivationModel : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(zttest::ConnectToSimulatedCard(card)); }
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
};

TEST_F(ActivationModel, CardInTheFieldIsActivatedAndAnswersToSelect) {
    unsigned char atqa[2] = {}, sak = 0, uidLength = 0;
    Guarded uid(10);
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid.data(), &uidLength, &sak));
    EXPECT_EQ(7, uidLength);
    EXPECT_EQ(kUid7, Bytes(uid.bytes.begin(), uid.bytes.begin() + 7));
    EXPECT_TRUE(uid.UntouchedFrom(7));
    // ISO 14443-3: SAK bit 6 announces ISO 14443-4.
    EXPECT_EQ(0x20, sak & 0x20);

    Guarded ats(255);
    unsigned char atsLength = 0;
    ASSERT_EQ(1, card.GetAts(ats.data(), &atsLength));
    ASSERT_GT(atsLength, 0);
    // The ATS's own length byte TL (ISO 14443-4) counts the whole ATS.
    EXPECT_EQ(atsLength, ats.bytes[0]);
    EXPECT_TRUE(ats.UntouchedFrom(atsLength));
}

TEST_F(ActivationModel, OtherUidSizesAndAnEmptyField) {
    const Bytes uid4 = {0x08, 0x11, 0x22, 0x33};
    Sim().sim_card_set_uid(0, uid4.data(), static_cast<unsigned>(uid4.size()));
    Guarded uid(10);
    unsigned char uidLength = 0;
    ASSERT_EQ(1, card.ActivateIdle(nullptr, uid.data(), &uidLength, nullptr));
    EXPECT_EQ(4, uidLength);
    EXPECT_EQ(uid4, Bytes(uid.bytes.begin(), uid.bytes.begin() + 4));

    Sim().sim_card_present(0, 0);
    Guarded none(10);
    EXPECT_EQ(0, card.ActivateIdle(nullptr, none.data(), nullptr, nullptr));
    EXPECT_TRUE(none.Untouched());
}

}  // namespace
