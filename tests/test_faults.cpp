// Faults on the link, over the drop-in driver in model mode: every driver call failing in turn
// at each step of the open sequence and of the multi-frame operations, the encoder going away
// in the middle of a transfer, short writes, answers that trickle in a byte at a time, and stray
// bytes ahead of an answer. Each case ends in the documented result, writes no output when it
// fails, and the next operation succeeds once the fault is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Canary.h"
#include "SimLink.h"
#include "TickCounter.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Canary;
using zttest::Sim;

namespace {

// --- a tick counter that can pull a fault in at a chosen reading ------------------------------
//
// The library reads the counter when a receive starts and before each poll. With answers
// queued as soon as a request is written, every exchange takes exactly two readings, so
// reading 2k is the last one before request k is written: a fault triggered there hits the
// k-th frame of an operation.

// A silent 150-unit wait ends after 166 readings.
constexpr uint32_t kTickStep = 50;

uint32_t g_now = 0;
uint32_t g_step = kTickStep;
uint64_t g_readings = 0;
uint64_t g_triggerAt = 0;
std::function<void()> g_trigger;

uint32_t Tick() {
    ++g_readings;
    if (g_triggerAt != 0 && g_readings == g_triggerAt) {
        g_triggerAt = 0;
        g_trigger();
    }
    const uint32_t now = g_now;
    g_now += g_step;
    return now;
}

// The simulated driver keeps its time by the same counter without moving it on, so that the
// line's packets and timeouts pass in step with the readings.
uint32_t Peek() {
    return g_now;
}
void Advance(uint32_t milliseconds) {
    g_now += milliseconds;
}

// Runs `action` at reading `reading` from now (1 = the next one).
void TriggerAt(uint64_t reading, std::function<void()> action) {
    g_trigger = std::move(action);
    g_triggerAt = g_readings + reading;
}
void TriggerBeforeFrame(unsigned frame, std::function<void()> action) {
    if (frame == 0) {
        action();
    } else {
        TriggerAt(2ull * frame, std::move(action));
    }
}

// --- the card the operations work on -------------------------------------------------------------

constexpr uint32_t kAid = 0x030201;
unsigned char g_aid[3] = {0x01, 0x02, 0x03};
constexpr unsigned kFileSize = 256;
constexpr unsigned kTransfer = 200;  // four frames either way
constexpr unsigned long kReadOffset = 17;
const unsigned char kZeroKey[16] = {};

unsigned char FileByte(unsigned i) {
    return static_cast<unsigned char>(i * 7 + 3);
}
unsigned char NewByte(unsigned i) {
    return static_cast<unsigned char>(i * 11 + 5);
}

Bytes FileContents() {
    Bytes stored(kFileSize);
    Sim().sim_card_file_data(0, kAid, 1, stored.data(), kFileSize);
    return stored;
}

// --- the operations under fault ------------------------------------------------------------------

// What one run left behind: its result and the bytes of every output.
struct Outcome {
    int result = -1;
    std::vector<Bytes> outputs;
    // Guards of every output intact.
    ::testing::AssertionResult intact = ::testing::AssertionSuccess();
    // No output written at all (the rule for a failed operation).
    ::testing::AssertionResult untouched = ::testing::AssertionSuccess();
};

void Judge(Outcome &outcome, std::initializer_list<const Canary *> outputs) {
    for (const Canary *output : outputs) {
        outcome.outputs.push_back(output->Bytes());
        if (outcome.intact) {
            outcome.intact = output->Intact();
        }
        if (outcome.untouched) {
            outcome.untouched = output->Untouched();
        }
    }
}

struct Operation {
    const char *name;
    std::function<Outcome(CZTDESFireProtocol &)> run;
};

const std::vector<Operation> &Operations() {
    static const std::vector<Operation> operations = {
        {"ActivateIdle",
         [](CZTDESFireProtocol &card) {
             Canary atqa(2), uid(10), uidLength(1), sak(1);
             Outcome outcome;
             outcome.result =
                 card.ActivateIdle(atqa.data(), uid.data(), uidLength.data(), sak.data());
             Judge(outcome, {&atqa, &uid, &uidLength, &sak});
             return outcome;
         }},
        {"Authenticate",
         [](CZTDESFireProtocol &card) {
             Outcome outcome;
             outcome.result = card.Authenticate(0, kZeroKey);
             return outcome;
         }},
        {"GetKeySettings",
         [](CZTDESFireProtocol &card) {
             Canary settings(1), keys(1);
             Outcome outcome;
             outcome.result = card.GetKeySettings(settings.data(), keys.data());
             Judge(outcome, {&settings, &keys});
             return outcome;
         }},
        {"WriteData",
         [](CZTDESFireProtocol &card) {
             Bytes data(kTransfer);
             for (unsigned i = 0; i < kTransfer; ++i) data[i] = NewByte(i);
             Outcome outcome;
             outcome.result = card.WriteData(1, 0x00, 0, kTransfer, data.data());
             // What the card holds is the output; a failed write may have changed it.
             if (outcome.result == 1) {
                 outcome.outputs.push_back(FileContents());
             }
             return outcome;
         }},
        {"ReadData",
         [](CZTDESFireProtocol &card) {
             Canary buffer(kTransfer), count(sizeof(unsigned long));
             Outcome outcome;
             outcome.result = card.ReadData(1, 0x00, kReadOffset, kTransfer, buffer.data(),
                                            count.As<unsigned long>());
             Judge(outcome, {&buffer, &count});
             // A read that fails part-way keeps the frames before the failure: whatever it
             // counted must be the file's bytes, and nothing past the count may be written.
             if (outcome.result == 0 && !count.Untouched()) {
                 const unsigned long delivered = count.Value<unsigned long>();
                 outcome.untouched = buffer.WrittenAtMost(delivered);
                 for (unsigned long i = 0; outcome.untouched && i < delivered; ++i) {
                     if (delivered > kTransfer || buffer[i] != FileByte(kReadOffset + i)) {
                         outcome.untouched = ::testing::AssertionFailure()
                                             << "delivered byte " << i << " is not the file's";
                     }
                 }
             }
             return outcome;
         }},
    };
    return operations;
}

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetTickSourceForTesting(&Tick);
        Sim().sim_set_clock(&Peek, &Advance);
        g_triggerAt = 0;
        g_step = kTickStep;
    }
    void TearDown() override {
        g_triggerAt = 0;
        // Whatever the fault, no read was left to wait for bytes without a time limit.
        zttest::ExpectNoEndlessRead();
        Sim().sim_reset();
        Sim().sim_set_clock(nullptr, nullptr);
        platform::SetTickSourceForTesting(nullptr);
    }

    // A fresh simulator, the encoder open, and on the card application 010203 (selected, with
    // its key 0 authenticated) holding file 1 of known contents.
    void Prepare() {
        Sim().sim_reset();
        m_card = std::make_unique<CZTDESFireProtocol>();
        ASSERT_EQ(0, m_card->ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, m_card->ActivateIdle(nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, m_card->CreateApplication(g_aid, 0x0F, 1));
        Bytes contents(kFileSize);
        for (unsigned i = 0; i < kFileSize; ++i) contents[i] = FileByte(i);
        ASSERT_EQ(1, Recover());
        ASSERT_EQ(1, m_card->CreateStdDataFile(1, 0x00, 0xEEEE, kFileSize));
        ASSERT_EQ(1, m_card->WriteData(1, 0x00, 0, kFileSize, contents.data()));
        Sim().sim_clear_log();
    }

    // What a host does after a failure: activate the card again and go back to its
    // application.
    int Recover() {
        return m_card->ActivateIdle(nullptr, nullptr, nullptr, nullptr) &&
               m_card->SelectApplication(g_aid) && m_card->Authenticate(0, kZeroKey);
    }

    // The operation without faults: its outcome and how many driver calls of each kind and
    // tick readings it takes.
    struct Reference {
        Outcome outcome;
        uint64_t readings = 0;
        unsigned writes = 0;
        unsigned reads = 0;
        unsigned queueChecks = 0;
    };
    Reference Clean(const Operation &operation) {
        Reference reference;
        Prepare();
        const uint64_t before = g_readings;
        reference.outcome = operation.run(*m_card);
        reference.readings = g_readings - before;
        reference.writes = Sim().sim_call_count("FT_Write");
        reference.reads = Sim().sim_call_count("FT_Read");
        reference.queueChecks = Sim().sim_call_count("FT_GetQueueStatus");
        EXPECT_EQ(1, reference.outcome.result) << operation.name << " without faults";
        // A run that wrote nothing would leave every fault loop below without a case.
        EXPECT_GT(reference.writes, 0u) << operation.name;
        EXPECT_GT(reference.readings, 0u) << operation.name;
        return reference;
    }

    // A failed run: no output, and the operation works again once the fault is gone.
    void ExpectFailedAndRecovered(const Operation &operation, const Outcome &failed,
                                  const Reference &reference, const std::string &what) {
        EXPECT_EQ(0, failed.result) << what;
        EXPECT_TRUE(failed.intact) << what;
        EXPECT_TRUE(failed.untouched) << what;
        ASSERT_EQ(1, Recover()) << what << ": recovery";
        const Outcome again = operation.run(*m_card);
        EXPECT_EQ(1, again.result) << what << ": the next run";
        EXPECT_EQ(reference.outcome.outputs, again.outputs) << what << ": the next run";
    }

    std::unique_ptr<CZTDESFireProtocol> m_card;
};

TEST_F(Faults, EachDriverCallOfTheOpenSequenceFailingInTurn) {
    // The statuses of the setting steps are the result; the option byte's exchange (write,
    // queue and read) and the event character are not judged, so their failures leave the open
    // successful.
    struct Step {
        const char *function;
        bool decides;
    } steps[] = {
        {"FT_OpenEx", true},          {"FT_Write", false},      {"FT_GetQueueStatus", false},
        {"FT_Read", false},           {"FT_ResetDevice", true}, {"FT_Purge", true},
        {"FT_SetLatencyTimer", true}, {"FT_SetChars", false},   {"FT_SetUSBParameters", true},
        {"FT_SetTimeouts", true},
    };
    Sim().sim_reset();
    {
        CZTDESFireProtocol card;
        Sim().sim_clear_log();
        ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    }
    unsigned calls[sizeof steps / sizeof steps[0]];
    for (unsigned s = 0; s < sizeof steps / sizeof steps[0]; ++s) {
        calls[s] = Sim().sim_call_count(steps[s].function);
        ASSERT_GT(calls[s], 0u) << steps[s].function;
    }
    for (unsigned s = 0; s < sizeof steps / sizeof steps[0]; ++s) {
        for (unsigned skip = 0; skip < calls[s]; ++skip) {
            const std::string what =
                std::string(steps[s].function) + " call " + std::to_string(skip);
            Sim().sim_reset();
            Sim().sim_fail_call(steps[s].function, skip, 1, ZTSIM_FT_IO_ERROR);
            CZTDESFireProtocol card;
            const int status = card.ConnectDevice(CString(L"ZT000001"), 1);
            EXPECT_EQ(steps[s].decides ? ZTSIM_FT_IO_ERROR : 0, status) << what;
            // The fault was one call; opening again works and so does a card command.
            EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1)) << what;
            Canary sak(1);
            EXPECT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, sak.data())) << what;
            EXPECT_TRUE(sak.WrittenAtMost(1)) << what;
        }
    }
}

// The option byte is exchanged before the open sequence sets the read timeout, so a drain of
// the line (after a wrong check byte or a short write) cannot be bounded there: one-byte reads
// until one comes back empty would wait on the vendor's driver for as long as the encoder
// stays silent. The open still succeeds, and the first command gets its own answer.
TEST_F(Faults, AnUnusableOptionByteAnswerNeverLeavesTheOpenWaitingForEver) {
    const Bytes stray{0x55, 0x10, 0x02};
    const struct {
        const char *name;
        void (*fault)(const Bytes &);
    } cases[] = {
        {"wrong check byte", [](const Bytes &) { Sim().sim_corrupt_checksum(0, 1); }},
        {"stray bytes ahead",
         [](const Bytes &bytes) {
             Sim().sim_stray_bytes(0, bytes.data(), static_cast<unsigned>(bytes.size()));
         }},
        {"request cut short", [](const Bytes &) { Sim().sim_set_short_write(0, 5); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().sim_reset();
        c.fault(stray);
        CZTDESFireProtocol card;
        EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
        Sim().sim_set_short_write(0, 0);
        zttest::ExpectNoEndlessRead();
        Canary settings(1), keys(1);
        ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, card.GetKeySettings(settings.data(), keys.data()));
        EXPECT_EQ(0x0F, settings.Bytes()[0]);
        EXPECT_EQ(1, keys.Bytes()[0]);
        EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    }
}

TEST_F(Faults, AFailingWriteAtAnyFrameEndsTheOperationThere) {
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (unsigned frame = 0; frame < reference.writes; ++frame) {
            const std::string what =
                std::string(operation.name) + ", write of frame " + std::to_string(frame);
            Prepare();
            Sim().sim_fail_call("FT_Write", frame, 1, ZTSIM_FT_IO_ERROR);
            const uint64_t before = g_readings;
            const Outcome failed = operation.run(*m_card);
            // Nothing more is sent once a frame has gone unanswered, and no wait is spent on
            // an answer to a request that never went out.
            EXPECT_EQ(frame + 1, Sim().sim_call_count("FT_Write")) << what;
            EXPECT_EQ(ZT_E_DRIVER, m_card->GetLastErrorCode()) << what;
            EXPECT_EQ(static_cast<int>(ZTSIM_FT_IO_ERROR), m_card->GetLastDriverStatus()) << what;
            EXPECT_LT(g_readings - before, 2ull * (frame + 1) + 2) << what;
            ExpectFailedAndRecovered(operation, failed, reference, what);
        }
    }
}

TEST_F(Faults, AFailingReadOrQueueCheckFailsTheOperationAtOnceWithTheDriversStatus) {
    // An encoder unplugged during a wait makes these calls fail: waiting the wait out cannot
    // bring its answer. The operation fails at that call, with the driver's status, and once
    // the fault is gone the next exchange finds the link in step again (the answer that was
    // left queued is not taken for its own).
    constexpr uint32_t kStatus = ZTSIM_FT_IO_ERROR;
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (const char *function : {"FT_Read", "FT_GetQueueStatus"}) {
            const unsigned calls =
                std::string(function) == "FT_Read" ? reference.reads : reference.queueChecks;
            for (unsigned skip = 0; skip < calls; ++skip) {
                const std::string what =
                    std::string(operation.name) + ", " + function + " call " + std::to_string(skip);
                Prepare();
                Sim().sim_fail_call(function, skip, 1, kStatus);
                const uint64_t before = g_readings;
                const Outcome failed = operation.run(*m_card);
                // No wait was waited out: a silent wait alone takes more readings than the
                // whole clean run.
                EXPECT_LE(g_readings - before, reference.readings) << what;
                EXPECT_EQ(ZT_E_DRIVER, m_card->GetLastErrorCode()) << what;
                EXPECT_EQ(static_cast<int>(kStatus), m_card->GetLastDriverStatus()) << what;
                ExpectFailedAndRecovered(operation, failed, reference, what);
            }
        }
    }
}

TEST_F(Faults, TheEncoderGoingAwayAtAnyPointOfAnOperationFailsIt) {
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (uint64_t reading = 1; reading <= reference.readings; ++reading) {
            const std::string what =
                std::string(operation.name) + ", unplugged at reading " + std::to_string(reading);
            Prepare();
            TriggerAt(reading, [] { Sim().sim_unplug(0, 1); });
            const Outcome failed = operation.run(*m_card);
            Sim().sim_unplug(0, 0);
            // A host opens the encoder again after it has come back.
            ASSERT_EQ(0, m_card->ConnectDevice(CString(L"ZT000001"), 1)) << what;
            ExpectFailedAndRecovered(operation, failed, reference, what);
        }
    }
}

TEST_F(Faults, AShortWriteAtAnyFrameEndsTheOperationThere) {
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (unsigned frame = 0; frame < reference.writes; ++frame) {
            // A frame cut after its start marker, and one cut just before its end marker.
            for (unsigned taken : {2u, 5u}) {
                const std::string what = std::string(operation.name) + ", frame " +
                                         std::to_string(frame) + " cut to " +
                                         std::to_string(taken) + " bytes";
                Prepare();
                TriggerBeforeFrame(frame, [taken] { Sim().sim_set_short_write(0, taken); });
                const Outcome failed = operation.run(*m_card);
                Sim().sim_set_short_write(0, 0);
                EXPECT_EQ(frame + 1, Sim().sim_call_count("FT_Write")) << what;
                EXPECT_EQ(ZT_E_DRIVER, m_card->GetLastErrorCode()) << what;
                // The encoder holds a broken request; the next frame's start marker must put
                // it back in step.
                ExpectFailedAndRecovered(operation, failed, reference, what);
            }
        }
    }
}

TEST_F(Faults, AnswersDeliveredAByteAtATimeChangeNothing) {
    // One poll per byte: time must pass as it does on a real line, far below the wait.
    g_step = 1;
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        Prepare();
        Sim().sim_set_read_chunk(0, 1);
        const Outcome outcome = operation.run(*m_card);
        EXPECT_EQ(1, outcome.result) << operation.name;
        EXPECT_TRUE(outcome.intact) << operation.name;
        EXPECT_EQ(reference.outcome.outputs, outcome.outputs) << operation.name;
        EXPECT_EQ(reference.writes, Sim().sim_call_count("FT_Write")) << operation.name;
    }
}

TEST_F(Faults, StrayBytesAheadOfAnyAnswerFailItsCheckAndTheLineIsCleared) {
    // No hunt for the start of a frame: what comes before DLE STX is collected and spoils the
    // check byte, or (DLE ETX) ends a frame that holds nothing. Every set has a non-zero XOR,
    // so none can pass for part of a good frame.
    const std::vector<Bytes> strays = {{0x7F}, {0x10}, {0x10, 0x03}, {0x55, 0x10, 0x02}};
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (unsigned frame = 0; frame < reference.writes; ++frame) {
            for (const Bytes &stray : strays) {
                const std::string what = std::string(operation.name) + ", " +
                                         std::to_string(stray.size()) +
                                         " stray byte(s) before answer " + std::to_string(frame);
                Prepare();
                TriggerBeforeFrame(frame, [&stray] {
                    Sim().sim_stray_bytes(0, stray.data(), static_cast<unsigned>(stray.size()));
                });
                const Outcome failed = operation.run(*m_card);
                EXPECT_EQ(frame + 1, Sim().sim_call_count("FT_Write")) << what;
                EXPECT_EQ(0u, Sim().sim_rx_pending(0)) << what << ": the line was drained";
                ExpectFailedAndRecovered(operation, failed, reference, what);
            }
        }
    }
}

TEST_F(Faults, ABadCheckByteOnAnyAnswerFailsTheOperationAndNothingMore) {
    for (const Operation &operation : Operations()) {
        const Reference reference = Clean(operation);
        for (unsigned frame = 0; frame < reference.writes; ++frame) {
            const std::string what =
                std::string(operation.name) + ", bad check byte on answer " + std::to_string(frame);
            Prepare();
            TriggerBeforeFrame(frame, [] { Sim().sim_corrupt_checksum(0, 1); });
            const Outcome failed = operation.run(*m_card);
            EXPECT_EQ(frame + 1, Sim().sim_call_count("FT_Write")) << what;
            ExpectFailedAndRecovered(operation, failed, reference, what);
        }
    }
}

}  // namespace
