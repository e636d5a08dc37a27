// Answers that come after the host has stopped waiting for them, on the simulated encoder and
// card: in every session kind and communication mode, a late answer is never taken for the
// next request's, and once the encoder has caught up the link is back in step. The card's
// time and the library's pass on one test clock, so a stall of seconds costs no real time.
#include <gtest/gtest.h>

#include <string>

#include "ActivatedCard.h"
#include "CTCLprotocol.h"
#include "SecuredSessions.h"
#include "Session.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::kModes;
using zttest::kSessions;
using zttest::ModeCase;
using zttest::Pattern;
using zttest::SessionKind;
using zttest::Sim;

namespace {

unsigned char g_aid[3] = {0x44, 0x55, 0x66};
constexpr long kFirstValue = 111111;
constexpr long kSecondValue = 222;
constexpr unsigned char kFirstValueFile = 1;
constexpr unsigned char kSecondValueFile = 2;
constexpr unsigned char kFirstDataFile = 3;
constexpr unsigned char kSecondDataFile = 4;
constexpr unsigned long kDataSize = 8;

// How long after its request the late answer comes: from just past the wait of a data frame
// (2.2 s) to 9 s past the wait of a card command (8.25 s).
constexpr unsigned kDelaysMs[] = {2550, 3200, 8600, 11250, 17250};
// Requests that may fail while the encoder catches up; each one that finds it still behind
// has waited up to 2.75 s for it.
constexpr int kAttempts = 8;

class LateAnswers : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override {
        ztcard::Object().CardSession.End();
        ActivatedCard::TearDown();
    }

    // Two value files and two data files of different contents, all in `mode` and read with
    // key 0, on an application with a session open.
    void Prepare(const SessionKind &session, unsigned char mode) {
        ASSERT_NO_FATAL_FAILURE(zttest::OpenSessionOnNewApplication(card, session, g_aid));
        ASSERT_EQ(1,
                  card.CreateValueFile(kFirstValueFile, mode, 0x0000, 0, 1000000, kFirstValue, 0));
        ASSERT_EQ(
            1, card.CreateValueFile(kSecondValueFile, mode, 0x0000, 0, 1000000, kSecondValue, 0));
        ASSERT_EQ(1, card.CreateStdDataFile(kFirstDataFile, mode, 0x0000, kDataSize));
        ASSERT_EQ(1, card.CreateStdDataFile(kSecondDataFile, mode, 0x0000, kDataSize));
        ASSERT_EQ(1, card.WriteDataEx(kFirstDataFile, mode, 0, kDataSize, first.data()));
        ASSERT_EQ(1, card.WriteDataEx(kSecondDataFile, mode, 0, kDataSize, second.data()));
        session_ = &session;
    }

    // What a host does after a failure: back to the application, a new session.
    void Recover() {
        card.SelectApplication(g_aid);
        session_->authenticate(card);
    }

    const Bytes first = Pattern(kDataSize, 1);
    const Bytes second = Pattern(kDataSize, 2);
    const SessionKind *session_ = nullptr;
};

TEST_F(LateAnswers, GetValueNeverReportsTheValueOfTheFileBefore) {
    for (const SessionKind *session : kSessions) {
        for (const ModeCase &mode : kModes) {
            for (unsigned delay : kDelaysMs) {
                SCOPED_TRACE(std::string(session->name) + ", " + mode.name + ", answer after " +
                             std::to_string(delay) + " ms");
                ASSERT_NO_FATAL_FAILURE(Prepare(*session, mode.mode));
                Sim().sim_late_answer(0, 0, delay);
                long value = -1;
                // Slow or late: either the true value or a failure.
                if (card.GetValue(kFirstValueFile, mode.mode, &value) == 1) {
                    EXPECT_EQ(kFirstValue, value);
                } else {
                    EXPECT_EQ(ZT_E_TIMEOUT, card.GetLastErrorCode());
                }
                int attempt = 0;
                for (; attempt < kAttempts; ++attempt) {
                    value = -1;
                    if (card.GetValue(kSecondValueFile, mode.mode, &value) == 1) {
                        break;
                    }
                    Recover();
                }
                ASSERT_LT(attempt, kAttempts) << "the link never came back";
                EXPECT_EQ(kSecondValue, value);
            }
        }
    }
}

TEST_F(LateAnswers, ReadDataNeverDeliversTheDataOfTheFileBefore) {
    for (const SessionKind *session : kSessions) {
        for (const ModeCase &mode : kModes) {
            for (unsigned delay : kDelaysMs) {
                SCOPED_TRACE(std::string(session->name) + ", " + mode.name + ", answer after " +
                             std::to_string(delay) + " ms");
                ASSERT_NO_FATAL_FAILURE(Prepare(*session, mode.mode));
                Sim().sim_late_answer(0, 0, delay);
                Bytes buffer(kDataSize);
                unsigned long count = 0;
                if (card.ReadDataEx(kFirstDataFile, mode.mode, 0, kDataSize, buffer.data(),
                                    &count) == 1) {
                    EXPECT_EQ(first, buffer);
                }
                int attempt = 0;
                for (; attempt < kAttempts; ++attempt) {
                    buffer.assign(kDataSize, 0);
                    if (card.ReadDataEx(kSecondDataFile, mode.mode, 0, kDataSize, buffer.data(),
                                        &count) == 1) {
                        break;
                    }
                    Recover();
                }
                ASSERT_LT(attempt, kAttempts) << "the link never came back";
                EXPECT_EQ(kDataSize, count);
                EXPECT_EQ(second, buffer);
            }
        }
    }
}

// An encoder that stays stalled: the request after a time-out is not sent while the link is
// out of step, and it fails as a time-out after the search's own wait, not a command's.
TEST_F(LateAnswers, AnEncoderThatNeverCatchesUpLeavesTheLinkOutOfStep) {
    ASSERT_NO_FATAL_FAILURE(Prepare(zttest::kLegacyDes, ZT_COMM_PLAIN));
    Sim().sim_set_silent(0, 1);
    long value = -1;
    EXPECT_EQ(0, card.GetValue(kFirstValueFile, ZT_COMM_PLAIN, &value));
    Sim().sim_clear_log();
    clock.Set(0);
    EXPECT_EQ(0, card.GetValue(kSecondValueFile, ZT_COMM_PLAIN, &value));
    EXPECT_EQ(ZT_E_TIMEOUT, card.GetLastErrorCode());
    EXPECT_EQ(-1, value);
    // One write: the header-framed request that looks for the encoder's own answer.
    ASSERT_EQ(1u, Sim().sim_write_count(0));
    EXPECT_EQ(CTCLprotocol::kHeaderSize + 2, zttest::WriteAt(0).size());
    EXPECT_LT(clock.Now(), 50u * CTCLprotocol::kWaitUnitMs + 20);

    // Once the encoder answers again, the next request finds the link and goes out.
    Sim().sim_set_silent(0, 0);
    EXPECT_EQ(1, card.GetValue(kSecondValueFile, ZT_COMM_PLAIN, &value));
    EXPECT_EQ(kSecondValue, value);
}

}  // namespace
