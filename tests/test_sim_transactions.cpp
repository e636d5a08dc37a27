// The simulated card's backup, value and record files and its transactions, driven with
// native command bytes. What a real card does is taken from its public data sheet remarks
// (MF3ICD40; restated in reader SDK documentation of the DESFire API) and from reports of
// real EV1/EV3 cards (a full linear record file, an empty record file and a debit below the
// lower limit all answer 0xBE; a cyclic file of 4 records keeps 3).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "Card.h"
#include "SimCardExchange.h"
#include "SimCardHost.h"

namespace {

using namespace zthost;
using ztsim::Card;

constexpr unsigned char kOk = 0x00;
constexpr unsigned char kNoChanges = 0x0C;
constexpr unsigned char kOutOfMemory = 0x0E;
constexpr unsigned char kIntegrityError = 0x1E;
constexpr unsigned char kLengthError = 0x7E;
constexpr unsigned char kPermissionDenied = 0x9D;
constexpr unsigned char kParameterError = 0x9E;
constexpr unsigned char kAuthenticationError = 0xAE;
constexpr unsigned char kMore = 0xAF;
constexpr unsigned char kBoundaryError = 0xBE;

Bytes Le32(int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

Bytes Rights(uint16_t rights) {
    return {static_cast<unsigned char>(rights), static_cast<unsigned char>(rights >> 8)};
}

Bytes ValueFileCommand(unsigned char fileNo, unsigned char comm, uint16_t rights, int32_t lower,
                       int32_t upper, int32_t value, unsigned char options) {
    return Cat(Cat(Cat(Cat(Cat({0xCC, fileNo, comm}, Rights(rights)), Le32(lower)), Le32(upper)),
                   Le32(value)),
               {options});
}

Bytes RecordFileCommand(unsigned char code, unsigned char fileNo, unsigned char comm,
                        uint16_t rights, uint32_t recordSize, uint32_t records) {
    return Cat(Cat(Cat({code, fileNo, comm}, Rights(rights)), U24(recordSize)), U24(records));
}

Bytes Amount(unsigned char code, unsigned char fileNo, int32_t amount) {
    return Cat({code, fileNo}, Le32(amount));
}

Bytes Record(unsigned char fill, size_t size) {
    return Bytes(size, fill);
}

class SimTransactions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kOk, Status({0xCA, 0x01, 0x00, 0x00, 0x0F, 0x04}));
        Select();
    }

    Bytes Send(const Bytes &command) { return SendToCard(card, command); }
    unsigned char Status(const Bytes &command) { return Send(command)[0]; }
    void Select(uint32_t aid = 0x000001) { ASSERT_EQ(kOk, Status(Cat({0x5A}, U24(aid)))); }
    bool Authenticate(unsigned char keyNo, Key *session) {
        const Bytes a{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
        return NativeAuthenticate([this](const Bytes &command) { return Send(command); }, keyNo,
                                  kZeroKey, a, session);
    }

    int32_t Value(unsigned char fileNo) {
        const Bytes answer = Send({0x6C, fileNo});
        EXPECT_EQ((Bytes{kOk, 0, 0, 0, 0}.size()), answer.size());
        if (answer.size() != 5 || answer[0] != kOk) return INT32_MIN;
        int32_t value = 0;
        std::memcpy(&value, &answer[1], 4);  // little-endian hosts only, as every test host is
        return value;
    }

    // A whole ReadRecords (or ReadData) answer across its frames; the status of the last.
    Bytes ReadAll(const Bytes &command, unsigned char *status = nullptr) {
        Bytes data;
        Bytes answer = Send(command);
        for (;;) {
            data.insert(data.end(), answer.begin() + 1, answer.end());
            if (answer[0] != kMore) break;
            answer = Send({0xAF});
        }
        if (status != nullptr) *status = answer[0];
        return data;
    }
    Bytes ReadRecords(unsigned char fileNo, uint32_t newest, uint32_t count,
                      unsigned char *status = nullptr) {
        return ReadAll(Cat(Cat({0xBB, fileNo}, U24(newest)), U24(count)), status);
    }
    unsigned char WriteRecord(unsigned char fileNo, uint32_t offset, const Bytes &data) {
        return Status(Cat(
            Cat(Cat({0x3B, fileNo}, U24(offset)), U24(static_cast<uint32_t>(data.size()))), data));
    }

    Card card;
};

// --- creating the files and their settings ---------------------------------------------------

TEST_F(SimTransactions, CreationAndTypeSpecificSettings) {
    struct Step {
        const char *what;
        Bytes command;
        Bytes answer;
    };
    const std::vector<Step> steps = {
        {"backup file", {0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x28, 0x00, 0x00}, {kOk}},
        {"backup settings", {0xF5, 0x01}, {kOk, 0x01, 0x00, 0xEE, 0xEE, 0x28, 0x00, 0x00}},
        {"backup, short", {0xCB, 0x02, 0x00, 0xEE, 0xEE, 0x28, 0x00}, {kLengthError}},
        {"value file", ValueFileCommand(2, 0x01, 0x1234, -100, 1000, 50, 0x01), {kOk}},
        {"value settings: limits, limited credit 0, options",
         {0xF5, 0x02},
         Cat(Cat(Cat(Cat({kOk, 0x02, 0x01, 0x34, 0x12}, Le32(-100)), Le32(1000)), Le32(0)),
             {0x01})},
        {"value file, short", Bytes(17, 0xCC), {kLengthError}},
        {"lower above upper", ValueFileCommand(3, 0, 0xEEEE, 10, 9, 10, 0), {kParameterError}},
        {"value below lower", ValueFileCommand(3, 0, 0xEEEE, 0, 9, -1, 0), {kParameterError}},
        {"unknown option", ValueFileCommand(3, 0, 0xEEEE, 0, 9, 0, 0x04), {kParameterError}},
        {"linear record file", RecordFileCommand(0xC1, 4, 0x03, 0xEEEE, 16, 3), {kOk}},
        {"linear settings: size, most, stored",
         {0xF5, 0x04},
         {kOk, 0x03, 0x03, 0xEE, 0xEE, 16, 0, 0, 3, 0, 0, 0, 0, 0}},
        {"cyclic record file", RecordFileCommand(0xC0, 5, 0x00, 0xEEEE, 8, 4), {kOk}},
        {"cyclic settings", {0xF5, 0x05}, {kOk, 0x04, 0x00, 0xEE, 0xEE, 8, 0, 0, 4, 0, 0, 0, 0, 0}},
        {"cyclic of one record", RecordFileCommand(0xC0, 6, 0, 0xEEEE, 8, 1), {kParameterError}},
        {"records of no bytes", RecordFileCommand(0xC1, 6, 0, 0xEEEE, 0, 3), {kParameterError}},
        {"no records", RecordFileCommand(0xC1, 6, 0, 0xEEEE, 8, 0), {kParameterError}},
        {"more than the card holds",
         RecordFileCommand(0xC1, 6, 0, 0xEEEE, 0xFFFFFF, 0xFFFFFF),
         {kOutOfMemory}},
        {"file number taken", RecordFileCommand(0xC1, 1, 0, 0xEEEE, 8, 2), {0xDE}},
        // Each command serves its own file types.
        {"ReadData on a value file", {0xBD, 0x02, 0, 0, 0, 0, 0, 0}, {kParameterError}},
        {"WriteData on a record file", {0x3D, 0x04, 0, 0, 0, 1, 0, 0, 0xAA}, {kParameterError}},
        {"GetValue on a backup file", {0x6C, 0x01}, {kParameterError}},
        {"Credit on a record file", Amount(0x0C, 4, 1), {kParameterError}},
        {"WriteRecord on a value file", {0x3B, 0x02, 0, 0, 0, 1, 0, 0, 0xAA}, {kParameterError}},
        {"ReadRecords on a backup file", {0xBB, 0x01, 0, 0, 0, 0, 0, 0}, {kParameterError}},
        {"ClearRecordFile on a value file", {0xEB, 0x02}, {kParameterError}},
        {"GetValue of a missing file", {0x6C, 0x09}, {0xF0}},
        {"GetValue, long", {0x6C, 0x02, 0x00}, {kLengthError}},
        {"nothing to commit", {0xC7}, {kNoChanges}},
        {"nothing to abort", {0xA7}, {kNoChanges}},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.answer, Send(step.command)) << step.what;
    }
}

TEST_F(SimTransactions, FilesTakeTheMemoryOfTheirType) {
    // 7936 bytes less the application's 64: a backup file costs twice its blocks, a value file
    // one block, a record file the blocks of all its records.
    ASSERT_EQ(kOk, Status({0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x80, 0x0E, 0x00}));        // 2 x 3712
    EXPECT_EQ(kOutOfMemory, Status(RecordFileCommand(0xC1, 2, 0, 0xEEEE, 100, 5)));  // 512
    EXPECT_EQ(kOk, Status(RecordFileCommand(0xC1, 2, 0, 0xEEEE, 100, 4)));           // 416
    EXPECT_EQ(kOk, Status(ValueFileCommand(3, 0, 0xEEEE, 0, 10, 0, 0)));             // 32
    EXPECT_EQ(kOutOfMemory, Status(ValueFileCommand(4, 0, 0xEEEE, 0, 10, 0, 0)));
}

// --- values ----------------------------------------------------------------------------------

TEST_F(SimTransactions, AValueChangesOnlyWhenCommittedAndWithinItsLimits) {
    ASSERT_EQ(kOk, Status(ValueFileCommand(1, 0, 0xEEEE, -50, 100, 10, 0)));
    EXPECT_EQ(kOk, Status(Amount(0x0C, 1, 60)));
    EXPECT_EQ(kOk, Status(Amount(0xDC, 1, 5)));
    EXPECT_EQ(10, Value(1)) << "GetValue shows the committed value";
    // Limits count what the transaction holds: 10 + 60 - 5 = 65.
    EXPECT_EQ(kBoundaryError, Status(Amount(0x0C, 1, 36)));
    EXPECT_EQ(kBoundaryError, Status(Amount(0xDC, 1, 116)));
    EXPECT_EQ(kParameterError, Status(Amount(0x0C, 1, -1)));
    EXPECT_EQ(kLengthError, Status({0x0C, 0x01, 0x01, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(65, Value(1));
    EXPECT_EQ(kOk, Status(Amount(0xDC, 1, 115)));
    EXPECT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(-50, Value(1));
    EXPECT_EQ(kNoChanges, Status({0xC7}));

    // Abort, selection and leaving the field each drop the transaction.
    const std::vector<std::pair<const char *, std::function<void()>>> enders = {
        {"abort", [this] { EXPECT_EQ(kOk, Status({0xA7})); }},
        {"select", [this] { Select(); }},
        {"field lost",
         [this] {
             card.Activate();
             Select();
         }},
    };
    for (const auto &ender : enders) {
        ASSERT_EQ(kOk, Status(Amount(0x0C, 1, 7))) << ender.first;
        ender.second();
        EXPECT_EQ(kNoChanges, Status({0xC7})) << ender.first;
        EXPECT_EQ(-50, Value(1)) << ender.first;
    }
    // An authentication keeps it: libfreefare's suite, run on real cards, writes under one key,
    // authenticates with another and commits what it wrote (test_mifare_desfire.c,
    // application C).
    ASSERT_EQ(kOk, Status(Amount(0x0C, 1, 7)));
    ASSERT_TRUE(Authenticate(0, nullptr));
    EXPECT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(-43, Value(1));
}

TEST_F(SimTransactions, LimitedCreditGivesBackTheLastDebitsOnce) {
    ASSERT_EQ(kOk, Status(ValueFileCommand(1, 0, 0xEEEE, 0, 1000, 100, 0x01)));
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0, 0xEEEE, 0, 1000, 100, 0x00)));
    EXPECT_EQ(kPermissionDenied, Status(Amount(0x1C, 2, 1))) << "not enabled";
    EXPECT_EQ(kBoundaryError, Status(Amount(0x1C, 1, 1))) << "no debit yet";
    ASSERT_EQ(kOk, Status(Amount(0xDC, 1, 20)));
    ASSERT_EQ(kOk, Status(Amount(0xDC, 1, 10)));
    EXPECT_EQ(kBoundaryError, Status(Amount(0x1C, 1, 1))) << "the debits count once committed";
    ASSERT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(0x1E, Send({0xF5, 0x01})[13]) << "limited credit value 30";
    EXPECT_EQ(kBoundaryError, Status(Amount(0x1C, 1, 31)));
    EXPECT_EQ(kOk, Status(Amount(0x1C, 1, 25)));
    EXPECT_EQ(kBoundaryError, Status(Amount(0x1C, 1, 5))) << "once, whatever it gave back";
    ASSERT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(95, Value(1));
    EXPECT_EQ(0, Send({0xF5, 0x01})[13]);
    // A credit never makes room for a limited credit.
    ASSERT_EQ(kOk, Status(Amount(0x0C, 1, 5)));
    ASSERT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ(kBoundaryError, Status(Amount(0x1C, 1, 1)));
}

TEST_F(SimTransactions, EachValueCommandNeedsItsOwnRight) {
    // Read key 1, write key 2, read-and-write key 3, change key 0.
    ASSERT_EQ(kOk, Status(ValueFileCommand(1, 0, 0x1230, 0, 1000, 500, 0x01)));
    struct Case {
        unsigned char keyNo;
        unsigned char getValue, credit, debit, limitedCredit;
    };
    for (const Case &c : {Case{1, kOk, kAuthenticationError, kOk, kAuthenticationError},
                          Case{2, kOk, kAuthenticationError, kOk, kBoundaryError},
                          Case{3, kOk, kOk, kOk, kBoundaryError},
                          Case{0, kAuthenticationError, kAuthenticationError, kAuthenticationError,
                               kAuthenticationError}}) {
        Select();
        ASSERT_TRUE(NativeAuthenticate([this](const Bytes &b) { return Send(b); }, c.keyNo,
                                       kZeroKey, Bytes(8, 0x5A)));
        EXPECT_EQ(c.getValue, Status({0x6C, 0x01})) << int(c.keyNo);
        EXPECT_EQ(c.credit, Status(Amount(0x0C, 1, 1))) << int(c.keyNo);
        EXPECT_EQ(c.debit, Status(Amount(0xDC, 1, 1))) << int(c.keyNo);
        EXPECT_EQ(c.limitedCredit, Status(Amount(0x1C, 1, 1))) << int(c.keyNo);
    }
    // Free GetValue answers without authentication; the rest still needs the keys.
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0, 0x1230, 0, 1000, 7, 0x02)));
    Select();
    EXPECT_EQ(7, Value(2));
    EXPECT_EQ(kAuthenticationError, Status(Amount(0xDC, 2, 1)));
}

TEST_F(SimTransactions, SecuredValueCommandsUnderTheLegacySession) {
    ASSERT_EQ(kOk, Status(ValueFileCommand(1, 0x01, 0x0000, 0, 1000, 100, 0)));  // MACed
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0x03, 0x0000, 0, 1000, 100, 0)));  // enciphered
    Key session{};
    ASSERT_TRUE(Authenticate(0, &session));

    // MACed: the amount, then the MAC over the amount alone.
    EXPECT_EQ(kLengthError, Status(Amount(0x0C, 1, 5))) << "a MACed file wants its MAC";
    EXPECT_EQ(kOk, Status(Cat(Amount(0x0C, 1, 5), HostMac(session, Le32(5)))));
    // Enciphered: amount, CRC_A over it and zeros, as one block under the send chain.
    const Bytes plain = PadTo8(Cat(Le32(9), HostCrcA(Le32(9))));
    EXPECT_EQ(kOk, Status(Cat({0xDC, 0x02}, HostSendChain(session, plain))));
    ASSERT_EQ(kOk, Status({0xC7}));

    const Bytes maced = Send({0x6C, 0x01});
    EXPECT_EQ(Cat(Cat({kOk}, Le32(105)), HostMac(session, Le32(105))), maced);
    const Bytes enciphered = Send({0x6C, 0x02});
    ASSERT_EQ(9u, enciphered.size());
    EXPECT_EQ(PadTo8(Cat(Le32(91), HostCrcA(Le32(91)))),
              HostReceiveChain(session, Bytes(enciphered.begin() + 1, enciphered.end())));

    // A wrong MAC is an integrity error that ends the authentication, and changes nothing.
    Bytes badMac = HostMac(session, Le32(5));
    badMac[0] ^= 0x01;
    EXPECT_EQ(kIntegrityError, Status(Cat(Amount(0x0C, 1, 5), badMac)));
    EXPECT_EQ(-1, card.AuthenticatedKey());
    EXPECT_EQ(kNoChanges, Status({0xC7}));
}

// --- records ---------------------------------------------------------------------------------

TEST_F(SimTransactions, LinearRecordsAppendUntilFull) {
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC1, 1, 0, 0xEEEE, 4, 3)));
    unsigned char status = 0;
    ReadRecords(1, 0, 0, &status);
    EXPECT_EQ(kBoundaryError, status) << "an empty file has nothing to read";

    // Writes before a commit fill one record, cleared when it was started.
    EXPECT_EQ(kOk, WriteRecord(1, 0, {0xA1, 0xA2}));
    EXPECT_EQ(kOk, WriteRecord(1, 3, {0xA4}));
    EXPECT_EQ(kBoundaryError, WriteRecord(1, 3, {0x01, 0x02})) << "past the record";
    EXPECT_EQ(kLengthError, WriteRecord(1, 0, {}));
    ReadRecords(1, 0, 0, &status);
    EXPECT_EQ(kBoundaryError, status) << "not committed";
    ASSERT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ((Bytes{0xA1, 0xA2, 0x00, 0xA4}), ReadRecords(1, 0, 0));

    for (unsigned char fill : {0xB0, 0xC0}) {
        ASSERT_EQ(kOk, WriteRecord(1, 0, Record(fill, 4)));
        ASSERT_EQ(kOk, Status({0xC7}));
    }
    EXPECT_EQ(kBoundaryError, WriteRecord(1, 0, Record(0xD0, 4))) << "full";
    EXPECT_EQ(3, Send({0xF5, 0x01})[11]);

    // Newest is record 0; a count reads back towards the oldest, delivered oldest first.
    struct Case {
        uint32_t newest, count;
        Bytes records;
        unsigned char status;
    };
    const Bytes r1{0xA1, 0xA2, 0x00, 0xA4}, r2 = Record(0xB0, 4), r3 = Record(0xC0, 4);
    for (const Case &c : {Case{0, 0, Cat(Cat(r1, r2), r3), kOk}, Case{0, 1, r3, kOk},
                          Case{1, 0, Cat(r1, r2), kOk}, Case{1, 1, r2, kOk}, Case{2, 1, r1, kOk},
                          Case{3, 0, {}, kBoundaryError}, Case{1, 3, {}, kBoundaryError}}) {
        unsigned char got = 0;
        const Bytes data = ReadRecords(1, c.newest, c.count, &got);
        EXPECT_EQ(c.status, got) << c.newest << "/" << c.count;
        if (c.status == kOk) {
            EXPECT_EQ(c.records, data) << c.newest << "/" << c.count;
        }
    }

    // Clearing takes effect on commit, and meanwhile no record may be written.
    ASSERT_EQ(kOk, Status({0xEB, 0x01}));
    EXPECT_EQ(kPermissionDenied, WriteRecord(1, 0, Record(0xE0, 4)));
    EXPECT_EQ(Cat(Cat(r1, r2), r3), ReadRecords(1, 0, 0));
    ASSERT_EQ(kOk, Status({0xA7}));
    EXPECT_EQ(3, Send({0xF5, 0x01})[11]) << "an aborted clear keeps the records";
    ASSERT_EQ(kOk, Status({0xEB, 0x01}));
    ASSERT_EQ(kOk, Status({0xC7}));
    ReadRecords(1, 0, 0, &status);
    EXPECT_EQ(kBoundaryError, status);
    EXPECT_EQ(kOk, WriteRecord(1, 0, Record(0xE0, 4)));
}

TEST_F(SimTransactions, ACyclicFileOfNRecordsKeepsTheNewestNMinusOne) {
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC0, 1, 0, 0xEEEE, 2, 4)));
    for (unsigned char n = 1; n <= 6; ++n) {
        ASSERT_EQ(kOk, WriteRecord(1, 0, {n, n}));
        ASSERT_EQ(kOk, Status({0xC7}));
    }
    EXPECT_EQ((Bytes{4, 4, 5, 5, 6, 6}), ReadRecords(1, 0, 0));
    EXPECT_EQ(3, Send({0xF5, 0x01})[11]);
    // The record being written takes the free slot; an abort leaves the ring as it was.
    ASSERT_EQ(kOk, WriteRecord(1, 0, {7, 7}));
    EXPECT_EQ((Bytes{4, 4, 5, 5, 6, 6}), ReadRecords(1, 0, 0));
    ASSERT_EQ(kOk, Status({0xA7}));
    EXPECT_EQ((Bytes{4, 4, 5, 5, 6, 6}), ReadRecords(1, 0, 0));
}

TEST_F(SimTransactions, LongRecordReadsGoInContinuationFrames) {
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC1, 1, 0, 0xEEEE, 50, 3)));
    Bytes all;
    for (unsigned char n = 1; n <= 3; ++n) {
        const Bytes record = Record(n, 50);
        ASSERT_EQ(kMore, Status(Cat(Cat(Cat({0x3B, 0x01}, U24(0)), U24(50)),
                                    Bytes(record.begin(), record.begin() + 30))));
        ASSERT_EQ(kOk, Status(Cat({0xAF}, Bytes(record.begin() + 30, record.end()))));
        ASSERT_EQ(kOk, Status({0xC7}));
        all = Cat(all, record);
    }
    EXPECT_EQ(all, ReadRecords(1, 0, 0));
}

// --- backup files and a transaction over several files ----------------------------------------

TEST_F(SimTransactions, OneCommitTakesEveryFileOrNone) {
    ASSERT_EQ(kOk, Status({0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x04, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0, 0xEEEE, 0, 100, 50, 0)));
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC1, 3, 0, 0xEEEE, 2, 5)));
    ASSERT_EQ(kOk, Status({0xCD, 0x04, 0x00, 0xEE, 0xEE, 0x02, 0x00, 0x00}));
    const Bytes writeBackup{0x3D, 0x01, 0, 0, 0, 4, 0, 0, 1, 2, 3, 4};
    const Bytes readBackup{0xBD, 0x01, 0, 0, 0, 0, 0, 0};
    const auto change = [&] {
        ASSERT_EQ(kOk, Status(writeBackup));
        ASSERT_EQ(kOk, Status(Amount(0xDC, 2, 20)));
        ASSERT_EQ(kOk, WriteRecord(3, 0, {9, 9}));
        // A standard file is written at once, transaction or not.
        ASSERT_EQ(kOk, Status({0x3D, 0x04, 0, 0, 0, 2, 0, 0, 7, 7}));
        EXPECT_EQ((Bytes{kOk, 0, 0, 0, 0}), Send(readBackup)) << "the backup file reads old";
    };
    change();
    ASSERT_EQ(kOk, Status({0xA7}));
    EXPECT_EQ((Bytes{kOk, 0, 0, 0, 0}), Send(readBackup));
    EXPECT_EQ(50, Value(2));
    EXPECT_EQ(0, Send({0xF5, 0x03})[11]);
    EXPECT_EQ((Bytes{kOk, 7, 7}), Send({0xBD, 0x04, 0, 0, 0, 0, 0, 0}));

    change();
    ASSERT_EQ(kOk, Status({0xC7}));
    EXPECT_EQ((Bytes{kOk, 1, 2, 3, 4}), Send(readBackup));
    EXPECT_EQ(30, Value(2));
    EXPECT_EQ((Bytes{9, 9}), ReadRecords(3, 0, 0));
}

TEST_F(SimTransactions, CommandsDoNotAllocate) {
    ASSERT_EQ(kOk, Status(ValueFileCommand(1, 0, 0xEEEE, 0, 100, 50, 0)));
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC0, 2, 0, 0xEEEE, 8, 3)));
    const Bytes credit = Amount(0x0C, 1, 5), get{0x6C, 0x01}, commit{0xC7};
    const Bytes write{0x3B, 0x02, 0, 0, 0, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes read{0xBB, 0x02, 0, 0, 0, 0, 0, 0};
    unsigned char answer[Card::kMaxAnswer];
    zttest::AllocationCounter counter;
    for (const Bytes *command : {&credit, &write, &commit, &get, &read}) {
        card.Exchange(command->data(), static_cast<unsigned>(command->size()), answer);
        EXPECT_EQ(kOk, answer[0]);
    }
    EXPECT_EQ(0u, counter.Count());
}

// --- the card file ----------------------------------------------------------------------------

class SimTransactionsFile : public SimTransactions {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "ztsim_tx_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(path.c_str());
        ASSERT_TRUE(card.UseFile(path.c_str()));
        SimTransactions::SetUp();
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }
    std::string path;
};

TEST_F(SimTransactionsFile, CommittedContentsOutliveTheCardAndPendingOnesDoNot) {
    ASSERT_EQ(kOk, Status({0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x03, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0x01, 0x12E0, -5, 500, 40, 0x03)));
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC0, 3, 0, 0xEEEE, 1, 3)));
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC1, 4, 0, 0xEEEE, 1, 3)));
    ASSERT_EQ(kOk, Status({0x3D, 0x01, 0, 0, 0, 3, 0, 0, 5, 6, 7}));
    ASSERT_EQ(kOk, Status(Amount(0xDC, 2, 15)));
    for (unsigned char n = 1; n <= 4; ++n) {
        ASSERT_EQ(kOk, WriteRecord(3, 0, {n}));
        if (n <= 2) {
            ASSERT_EQ(kOk, WriteRecord(4, 0, {n}));
        }
        ASSERT_EQ(kOk, Status({0xC7}));
    }
    // Held by the transaction only, so not in the file.
    ASSERT_EQ(kOk, Status(Amount(0xDC, 2, 1)));
    ASSERT_EQ(kOk, WriteRecord(4, 0, {9}));

    Card reloaded;
    ASSERT_TRUE(reloaded.UseFile(path.c_str()));
    int32_t value = 0;
    ASSERT_TRUE(reloaded.FileValue(0x000001, 2, &value));
    EXPECT_EQ(25, value);
    unsigned char answer[Card::kMaxAnswer];
    const auto send = [&](const Bytes &command) {
        const unsigned n =
            reloaded.Exchange(command.data(), static_cast<unsigned>(command.size()), answer);
        return Bytes(answer, answer + n);
    };
    ASSERT_EQ(Bytes{kOk}, send({0x5A, 0x01, 0x00, 0x00}));
    EXPECT_EQ((Bytes{kOk, 5, 6, 7}), send({0xBD, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(
        Cat(Cat(Cat(Cat({kOk, 0x02, 0x01, 0xE0, 0x12}, Le32(-5)), Le32(500)), Le32(15)), {0x03}),
        send({0xF5, 0x02}));
    EXPECT_EQ((Bytes{kOk, 3, 4}), send({0xBB, 0x03, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((Bytes{kOk, 1, 2}), send({0xBB, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kOk, send(Amount(0x1C, 2, 15))[0]) << "the limited credit was kept";
}

TEST_F(SimTransactionsFile, ADamagedFileLineIsRefused) {
    ASSERT_EQ(kOk, Status(ValueFileCommand(2, 0, 0xEEEE, 0, 500, 40, 0)));
    ASSERT_EQ(kOk, Status(RecordFileCommand(0xC1, 3, 0, 0xEEEE, 4, 3)));
    const std::string good = ReadTextFile(path);
    struct Case {
        const char *line;
        const char *damaged;
    };
    for (const Case &c :
         {Case{" value 0 500 40 0 0", " value 0 500 501 0 0"},
          Case{" value 0 500 40 0 0", " value 9 5 6 0 0"},
          Case{" value 0 500 40 0 0", " value 0 500 40 0 4"},
          Case{" value 0 500 40 0 0", " value 0 500 40 -1 0"},
          Case{" value 0 500 40 0 0", " other"}, Case{" linear 3 0 0", " linear 3 1 0"},
          Case{" linear 3 0 0", " linear 3 0 4"}, Case{" linear 3 0 0", " cyclic 1 0 0"},
          Case{" linear 3 0 0", " linear 300 0 0"}}) {
        std::string text = good;
        const size_t at = text.find(c.line);
        ASSERT_NE(std::string::npos, at) << c.line;
        text.replace(at, std::strlen(c.line), c.damaged);
        ASSERT_TRUE(WriteTextFile(path, text));
        Card reloaded;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reloaded.UseFile(path.c_str())) << c.damaged;
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
