// Backup, value and record files and transactions: the card bytes of each command and the
// answers it accepts (scripted encoder), then whole transactions on the simulated card, and a
// transaction cut short by the card leaving the field, checked from a second process through
// the card file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "AllocationCounter.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Sim;

namespace {

constexpr uint32_t kWaitUnitMs = 55;

void ExpectCardStatus(const CZTDESFireProtocol &card, int result, unsigned char status) {
    EXPECT_EQ(0, result);
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(status, card.GetLastCardStatus());
}
const Bytes kStatusOk = {0x00, 0x01, 0x00};

struct Outputs {
    Guarded value{sizeof(long)}, records{64}, count{sizeof(unsigned long)}, settings{32}, length{1};
    bool Untouched() const {
        return value.Untouched() && records.Untouched() && count.Untouched() &&
               settings.Untouched() && length.Untouched();
    }
    long *Value() { return reinterpret_cast<long *>(value.data()); }
    unsigned long *Count() { return reinterpret_cast<unsigned long *>(count.data()); }
};

struct Command {
    std::string name;
    std::function<int(CZTDESFireProtocol &, Outputs &)> call;
    Bytes request;       // payload to the encoder
    Bytes success;       // an answer the command accepts
    unsigned char wait;  // units of 55 ms
};

const unsigned char kRecordData[3] = {0xA1, 0xA2, 0xA3};

std::vector<Command> Commands() {
    return {
        {"CreateBackupDataFile",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.CreateBackupDataFile(1, 0x03, 0x1234, 0x000120);
         },
         {0x52, 0x08, 0xCB, 0x01, 0x03, 0x34, 0x12, 0x20, 0x01, 0x00},
         kStatusOk,
         150},
        {"CreateValueFile",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.CreateValueFile(2, 0x01, 0xEEEE, -10, 0x7FFFFFFF, 300, 0x01);
         },
         {0x52, 0x12, 0xCC, 0x02, 0x01, 0xEE, 0xEE, 0xF6, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x2C, 0x01, 0x00, 0x00, 0x01},
         kStatusOk,
         150},
        {"CreateLinearRecordFile",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.CreateLinearRecordFile(3, 0x00, 0xEEEE, 0x000010, 0x000100);
         },
         {0x52, 0x0B, 0xC1, 0x03, 0x00, 0xEE, 0xEE, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00},
         kStatusOk,
         150},
        {"CreateCyclicRecordFile",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.CreateCyclicRecordFile(4, 0x00, 0x1230, 0xFFFFFF, 2);
         },
         {0x52, 0x0B, 0xC0, 0x04, 0x00, 0x30, 0x12, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00},
         kStatusOk,
         150},
        {"GetValue",
         [](CZTDESFireProtocol &c, Outputs &o) { return c.GetValue(2, 0x00, o.Value()); },
         {0x52, 0x02, 0x6C, 0x02},
         {0x00, 0x05, 0x00, 0xFE, 0xFF, 0xFF, 0xFF},
         150},
        {"Credit",
         [](CZTDESFireProtocol &c, Outputs &) { return c.Credit(2, 0x00, 0x01020304); },
         {0x52, 0x06, 0x0C, 0x02, 0x04, 0x03, 0x02, 0x01},
         kStatusOk,
         150},
        {"Debit",
         [](CZTDESFireProtocol &c, Outputs &) { return c.Debit(2, 0x02, 0x7FFFFFFF); },
         {0x52, 0x06, 0xDC, 0x02, 0xFF, 0xFF, 0xFF, 0x7F},
         kStatusOk,
         150},
        {"LimitedCredit",
         [](CZTDESFireProtocol &c, Outputs &) { return c.LimitedCredit(2, 0x00, 0); },
         {0x52, 0x06, 0x1C, 0x02, 0x00, 0x00, 0x00, 0x00},
         kStatusOk,
         150},
        {"WriteRecord",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.WriteRecord(3, 0x00, 0x000005, sizeof kRecordData, kRecordData);
         },
         {0x52, 0x0B, 0x3B, 0x03, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0xA1, 0xA2, 0xA3},
         kStatusOk,
         40},
        {"ReadRecords",
         [](CZTDESFireProtocol &c, Outputs &o) {
             return c.ReadRecords(3, 0x00, 1, 2, o.records.data(), o.records.size, o.Count());
         },
         {0x52, 0x08, 0xBB, 0x03, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00},
         {0x00, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44},
         40},
        {"ClearRecordFile",
         [](CZTDESFireProtocol &c, Outputs &) { return c.ClearRecordFile(3); },
         {0x52, 0x02, 0xEB, 0x03},
         kStatusOk,
         150},
        {"CommitTransaction",
         [](CZTDESFireProtocol &c, Outputs &) { return c.CommitTransaction(); },
         {0x52, 0x01, 0xC7},
         kStatusOk,
         150},
        {"AbortTransaction",
         [](CZTDESFireProtocol &c, Outputs &) { return c.AbortTransaction(); },
         {0x52, 0x01, 0xA7},
         kStatusOk,
         150},
        {"GetFileSettingsEx",
         [](CZTDESFireProtocol &c, Outputs &o) {
             return c.GetFileSettingsEx(2, o.settings.data(), 32, o.length.data());
         },
         {0x52, 0x02, 0xF5, 0x02},
         {0x00, 0x12, 0x00, 0x02, 0x00, 0xEE, 0xEE, 0x00, 0x00, 0x00,
          0x00, 0x64, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x01},
         40},
    };
}

class Frames : public zttest::ScriptedCard<> {};

TEST_F(Frames, EachCommandSendsItsCardBytesAndWaitsItsTime) {
    for (const Command &command : Commands()) {
        SCOPED_TRACE(command.name);
        Sim().sim_clear_log();
        zttest::ScriptFrame(command.success);
        Outputs out;
        EXPECT_EQ(1, command.call(card, out));
        EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
        ASSERT_EQ(1u, Sim().sim_write_count(0));
        EXPECT_EQ(zttest::DleFrame(command.request), zttest::WriteAt(0));

        clock.Set(0);
        Outputs silent;
        EXPECT_EQ(0, command.call(card, silent));
        EXPECT_EQ(ZT_E_TIMEOUT, card.GetLastErrorCode());
        EXPECT_TRUE(silent.Untouched());
        EXPECT_GE(clock.Now(), command.wait * kWaitUnitMs);
        EXPECT_LT(clock.Now(), command.wait * kWaitUnitMs + 10);

        // A refusal names the card's status and delivers nothing. After the time-out the link
        // first finds its way back into step.
        Bytes refused = command.success;
        refused[1] = 0x01;
        refused[2] = 0xBE;
        refused.resize(3);
        zttest::ScriptBackInStep();
        zttest::ScriptFrame(refused);
        Outputs none;
        EXPECT_EQ(0, command.call(card, none));
        EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
        EXPECT_EQ(0xBE, card.GetLastCardStatus());
        EXPECT_TRUE(none.Untouched());
    }
}

TEST_F(Frames, AnswersAreDeliveredWithinTheirSizes) {
    Outputs out;
    zttest::ScriptFrame({0x00, 0x05, 0x00, 0xFE, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(1, card.GetValue(2, 0x00, out.Value()));
    EXPECT_EQ(-2L, *out.Value()) << "signed 32-bit, least significant byte first";
    EXPECT_TRUE(out.value.UntouchedFrom(sizeof(long)));

    zttest::ScriptFrame({0x00, 0x04, 0x00, 0x01, 0x02, 0x03});
    EXPECT_EQ(0, card.GetValue(2, 0x00, out.Value())) << "a value of three bytes";
    EXPECT_EQ(ZT_E_ANSWER, card.GetLastErrorCode());

    const Bytes settings = {0x00, 0x0E, 0x00, 0x04, 0x00, 0xEE, 0xEE, 0x10,
                            0x00, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00};
    for (unsigned char capacity : {13, 12}) {
        SCOPED_TRACE(capacity);
        zttest::ScriptFrame(settings);
        Guarded raw(capacity), length(1);
        const int result = card.GetFileSettingsEx(4, raw.data(), capacity, length.data());
        if (capacity == 13) {
            ASSERT_EQ(1, result);
            EXPECT_EQ(13, length.bytes[0]);
            EXPECT_EQ(Bytes(settings.begin() + 3, settings.end()), raw.Content());
            EXPECT_TRUE(raw.UntouchedFrom(13));
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(ZT_E_CAPACITY, card.GetLastErrorCode());
            EXPECT_TRUE(raw.Untouched() && length.Untouched());
        }
    }
}

TEST_F(Frames, ArgumentsOutOfRangeAreRefusedWithoutTraffic) {
    Outputs out;
    const unsigned char data[1] = {0};
    const bool longIsWide = sizeof(long) > 4;
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"negative credit", [&] { return card.Credit(1, 0x00, -1); }},
        {"negative debit", [&] { return card.Debit(1, 0x00, -5); }},
        {"negative limited credit", [&] { return card.LimitedCredit(1, 0x00, -1); }},
        {"backup file of 2^24 bytes",
         [&] { return card.CreateBackupDataFile(1, 0, 0, 0x1000000); }},
        {"records of 2^24 bytes",
         [&] { return card.CreateLinearRecordFile(1, 0, 0, 0x1000000, 1); }},
        {"2^24 records", [&] { return card.CreateCyclicRecordFile(1, 0, 0, 1, 0x1000000); }},
        {"record offset 2^24", [&] { return card.WriteRecord(1, 0x00, 0x1000000, 1, data); }},
        {"record length 2^24", [&] { return card.WriteRecord(1, 0x00, 0, 0x1000000, data); }},
        {"record number 2^24",
         [&] {
             return card.ReadRecords(1, 0x00, 0x1000000, 0, out.records.data(), 64, out.Count());
         }},
        {"MACed value without a session", [&] { return card.GetValue(1, 0x01, out.Value()); }},
        {"enciphered credit without a session", [&] { return card.Credit(1, 0x03, 1); }},
        {"MACed record without a session", [&] { return card.WriteRecord(1, 0x01, 0, 1, data); }},
        {"enciphered records without a session",
         [&] { return card.ReadRecords(1, 0x03, 0, 0, out.records.data(), 64, out.Count()); }},
        {"unknown mode of a debit", [&] { return card.Debit(1, 0x04, 1); }},
        {"unknown mode of a value", [&] { return card.GetValue(1, 0x10, out.Value()); }},
        {"unknown mode of a record", [&] { return card.WriteRecord(1, 0x81, 0, 1, data); }},
        {"unknown mode of records",
         [&] { return card.ReadRecords(1, 0x07, 0, 0, out.records.data(), 64, out.Count()); }},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(0, call.second()) << call.first;
        const int expected = std::string(call.first).find("session") != std::string::npos
                                 ? ZT_E_NO_SESSION
                                 : ZT_E_ARGUMENT;
        EXPECT_EQ(expected, card.GetLastErrorCode()) << call.first;
    }
    if (longIsWide) {
        // A long of 64 bits holds values the card's 32 cannot.
        const long tooHigh = static_cast<long>(int64_t{1} << 31);
        EXPECT_EQ(0, card.Credit(1, 0x00, tooHigh));
        EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
        // Formed in 64 bits: where long has 32, this branch never runs, but the expression
        // must still compile without an overflow.
        const long tooLow = static_cast<long>(-(int64_t{1} << 31) - 1);
        EXPECT_EQ(0, card.CreateValueFile(1, 0, 0, tooLow, 0, 0, 0));
    }
    EXPECT_EQ(0u, Sim().sim_write_count(0));
    EXPECT_TRUE(out.Untouched());
}

TEST_F(Frames, RecordsArriveOverContinuationFramesAndMustFitTheirRoom) {
    // 59 + 59 + 2 bytes: the card's status alone ends the read.
    Bytes first = {0x00, 60, 0xAF}, second = {0x00, 60, 0xAF}, last = {0x00, 3, 0x00, 0xEE, 0xEF};
    Bytes records;
    for (int i = 0; i < 59; ++i) first.push_back(static_cast<unsigned char>(i));
    for (int i = 0; i < 59; ++i) second.push_back(static_cast<unsigned char>(100 + i));
    records.insert(records.end(), first.begin() + 3, first.end());
    records.insert(records.end(), second.begin() + 3, second.end());
    records.insert(records.end(), last.begin() + 3, last.end());
    struct Case {
        const char *what;
        unsigned long capacity;
        std::vector<Bytes> answers;
        int result;
        int code;
        unsigned frames;  // requests sent
    };
    const Bytes refusal = {0x00, 0x01, 0xBE};
    const Bytes emptyMore = {0x00, 0x01, 0xAF};
    for (const Case &c :
         {Case{"exactly fits", 120, {first, second, last}, 1, ZT_OK, 3},
          Case{"one byte short", 119, {first, second, last}, 0, ZT_E_CAPACITY, 3},
          Case{"no room after the first frame", 58, {first}, 0, ZT_E_CAPACITY, 1},
          Case{"refused part way", 200, {first, refusal}, 0, ZT_E_CARD, 2},
          Case{"more announced, nothing sent", 200, {first, emptyMore}, 0, ZT_E_ANSWER, 2}}) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        for (const Bytes &answer : c.answers) zttest::ScriptFrame(answer);
        Guarded buffer(c.capacity);
        unsigned long count = 0xCCCC;
        EXPECT_EQ(c.result, card.ReadRecords(1, 0x00, 0, 0, buffer.data(), c.capacity, &count));
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_EQ(c.frames, Sim().sim_write_count(0));
        if (c.result == 1) {
            EXPECT_EQ(records.size(), count);
            EXPECT_EQ(records, buffer.Content(records.size()));
        } else {
            EXPECT_EQ(0xCCCCul, count);
            EXPECT_TRUE(buffer.Untouched()) << "nothing delivered";
        }
    }
}

TEST_F(Frames, LongRecordsGoInContinuationFrames) {
    Bytes data(112);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    for (const Bytes &status : {Bytes{0x00, 0x01, 0xAF}, Bytes{0x00, 0x01, 0xAF}, kStatusOk}) {
        zttest::ScriptFrame(status);
    }
    ASSERT_EQ(1, card.WriteRecord(6, 0x00, 0, data.size(), data.data()));
    ASSERT_EQ(3u, Sim().sim_write_count(0));
    Bytes first = {0x52, 60, 0x3B, 0x06, 0x00, 0x00, 0x00, 112, 0x00, 0x00};
    first.insert(first.end(), data.begin(), data.begin() + 52);
    Bytes second = {0x52, 60, 0xAF};
    second.insert(second.end(), data.begin() + 52, data.begin() + 111);
    const Bytes third = {0x52, 0x02, 0xAF, 111};
    EXPECT_EQ(zttest::DleFrame(first), zttest::WriteAt(0));
    EXPECT_EQ(zttest::DleFrame(second), zttest::WriteAt(1));
    EXPECT_EQ(zttest::DleFrame(third), zttest::WriteAt(2));
    EXPECT_EQ(112ul, card.GetLastTransferred());

    // The first of several frames answered as if it were the last ends the write.
    Sim().sim_clear_log();
    zttest::ScriptFrame(kStatusOk);
    EXPECT_EQ(0, card.WriteRecord(6, 0x00, 0, data.size(), data.data()));
    EXPECT_EQ(1u, Sim().sim_write_count(0));
}

// --- on the simulated card ---------------------------------------------------------------------

class Wallet : public zttest::ActivatedCard<> {
  protected:
    void SetUp() override {
        zttest::ActivatedCard<>::SetUp();
        ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 2));
        ASSERT_EQ(1, card.SelectApplication(aid));
    }
    long Value(unsigned char fileNo) {
        long value = -999;
        EXPECT_EQ(1, card.GetValue(fileNo, 0x00, &value));
        return value;
    }
    void ExpectRefused(int result, unsigned char status, const char *what) {
        EXPECT_EQ(0, result) << what;
        EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode()) << what;
        EXPECT_EQ(status, card.GetLastCardStatus()) << what;
    }
    unsigned char aid[3] = {0x57, 0x41, 0x4C};
};

TEST_F(Wallet, AValueChangesOnlyWithACommitAndWithinItsLimits) {
    ASSERT_EQ(1, card.CreateValueFile(1, 0x00, 0xEEEE, 0, 1000, 100, 0x01));
    ASSERT_EQ(1, card.CreateStdDataFile(2, 0x00, 0xEEEE, 8));
    ASSERT_EQ(1, card.Credit(1, 0x00, 50));
    ASSERT_EQ(1, card.Debit(1, 0x00, 30));
    EXPECT_EQ(100, Value(1)) << "not committed";
    ExpectRefused(card.Credit(1, 0x00, 881), 0xBE, "above the upper limit");
    ExpectRefused(card.Debit(1, 0x00, 121), 0xBE, "below the lower limit");
    ExpectRefused(card.Credit(2, 0x00, 1), 0x9E, "a standard data file");
    ASSERT_EQ(1, card.CommitTransaction());
    EXPECT_EQ(120, Value(1));

    ASSERT_EQ(1, card.Debit(1, 0x00, 20));
    ASSERT_EQ(1, card.AbortTransaction());
    EXPECT_EQ(120, Value(1));
    ExpectRefused(card.CommitTransaction(), 0x0C, "nothing to commit");

    // What the last debits took may come back once, without the read-and-write right.
    ASSERT_EQ(1, card.Debit(1, 0x00, 20));
    ASSERT_EQ(1, card.CommitTransaction());
    unsigned char settings[32], length = 0;
    ASSERT_EQ(1, card.GetFileSettingsEx(1, settings, sizeof settings, &length));
    ASSERT_EQ(17, length);
    EXPECT_EQ((Bytes{0x02, 0x00, 0xEE, 0xEE, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 20, 0, 0, 0, 0x01}),
              Bytes(settings, settings + length));
    ExpectRefused(card.LimitedCredit(1, 0x00, 21), 0xBE, "more than the debits");
    ASSERT_EQ(1, card.LimitedCredit(1, 0x00, 20));
    ASSERT_EQ(1, card.CommitTransaction());
    EXPECT_EQ(120, Value(1));
    ExpectRefused(card.LimitedCredit(1, 0x00, 1), 0xBE, "used up");
}

TEST_F(Wallet, OneTransactionSpansSeveralFiles) {
    ASSERT_EQ(1, card.CreateValueFile(1, 0x00, 0xEEEE, 0, 1000, 500, 0));
    ASSERT_EQ(1, card.CreateBackupDataFile(2, 0x00, 0xEEEE, 16));
    ASSERT_EQ(1, card.CreateCyclicRecordFile(3, 0x00, 0xEEEE, 4, 3));
    const unsigned char ticket[16] = "ticket 42";
    const unsigned char entry[4] = {0x20, 0x26, 0x12, 0x24};
    unsigned char readBack[16] = {};
    unsigned long count = 0;

    const auto purchase = [&] {
        ASSERT_EQ(1, card.Debit(1, 0x00, 150));
        ASSERT_EQ(1, card.WriteData(2, 0x00, 0, sizeof ticket, ticket));
        ASSERT_EQ(1, card.WriteRecord(3, 0x00, 0, sizeof entry, entry));
    };
    purchase();
    // Selecting the application again drops the transaction like an abort.
    ASSERT_EQ(1, card.SelectApplication(aid));
    EXPECT_EQ(500, Value(1));
    ASSERT_EQ(1, card.ReadData(2, 0x00, 0, 16, readBack, &count));
    EXPECT_EQ(Bytes(16, 0), Bytes(readBack, readBack + 16));
    unsigned char records[16];
    ExpectRefused(card.ReadRecords(3, 0x00, 0, 0, records, sizeof records, &count), 0xBE,
                  "no record yet");

    purchase();
    ASSERT_EQ(1, card.CommitTransaction());
    EXPECT_EQ(350, Value(1));
    ASSERT_EQ(1, card.ReadData(2, 0x00, 0, 16, readBack, &count));
    EXPECT_EQ(0, std::memcmp(ticket, readBack, 16));
    ASSERT_EQ(1, card.ReadRecords(3, 0x00, 0, 0, records, sizeof records, &count));
    EXPECT_EQ(Bytes(entry, entry + 4), Bytes(records, records + count));
    EXPECT_EQ(4ul, card.GetLastTransferred());

    // Two more purchases: the cyclic file of 3 keeps the newest 2.
    for (unsigned char day : {0x25, 0x26}) {
        const unsigned char next[4] = {0x20, 0x26, 0x12, day};
        ASSERT_EQ(1, card.WriteRecord(3, 0x00, 0, 4, next));
        ASSERT_EQ(1, card.CommitTransaction());
    }
    ASSERT_EQ(1, card.ReadRecords(3, 0x00, 0, 0, records, sizeof records, &count));
    EXPECT_EQ((Bytes{0x20, 0x26, 0x12, 0x25, 0x20, 0x26, 0x12, 0x26}),
              Bytes(records, records + count));
    ExpectRefused(card.ReadRecords(3, 0x00, 2, 1, records, sizeof records, &count), 0xBE,
                  "only two records");
}

TEST_F(Wallet, LinearRecordsFillUpAndClear) {
    ASSERT_EQ(1, card.CreateLinearRecordFile(1, 0x00, 0xEEEE, 2, 2));
    for (unsigned char n : {1, 2}) {
        const unsigned char record[2] = {n, n};
        ASSERT_EQ(1, card.WriteRecord(1, 0x00, 0, 2, record));
        ASSERT_EQ(1, card.CommitTransaction());
    }
    const unsigned char more[2] = {3, 3};
    ExpectRefused(card.WriteRecord(1, 0x00, 0, 2, more), 0xBE, "full");
    ASSERT_EQ(1, card.ClearRecordFile(1));
    ExpectRefused(card.WriteRecord(1, 0x00, 0, 2, more), 0x9D, "cleared in this transaction");
    ASSERT_EQ(1, card.CommitTransaction());
    ASSERT_EQ(1, card.WriteRecord(1, 0x00, 0, 2, more));
    ASSERT_EQ(1, card.CommitTransaction());
    unsigned char records[4];
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadRecords(1, 0x00, 0, 0, records, sizeof records, &count));
    EXPECT_EQ((Bytes{3, 3}), Bytes(records, records + count));
}

TEST_F(Wallet, CommandsRunWithoutHeapAllocation) {
    ASSERT_EQ(1, card.CreateValueFile(1, 0x00, 0xEEEE, 0, 1000, 10, 0x01));
    ASSERT_EQ(1, card.CreateLinearRecordFile(2, 0x00, 0xEEEE, 70, 3));
    static unsigned char record[70], records[210], settings[32];
    long value = 0;
    unsigned long count = 0;
    unsigned char length = 0;
    int results[12];
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        int n = 0;
        results[n++] = card.CreateBackupDataFile(3, 0x00, 0xEEEE, 32);
        results[n++] = card.CreateCyclicRecordFile(4, 0x00, 0xEEEE, 8, 3);
        results[n++] = card.Credit(1, 0x00, 5);
        results[n++] = card.Debit(1, 0x00, 2);
        results[n++] = card.WriteRecord(2, 0x00, 0, sizeof record, record);
        results[n++] = card.CommitTransaction();
        results[n++] = card.LimitedCredit(1, 0x00, 2);
        results[n++] = card.AbortTransaction();
        results[n++] = card.GetValue(1, 0x00, &value);
        results[n++] = card.ReadRecords(2, 0x00, 0, 0, records, sizeof records, &count);
        results[n++] = card.ClearRecordFile(2);
        results[n++] = card.GetFileSettingsEx(1, settings, sizeof settings, &length);
        allocations = counter.Count();
    }
    EXPECT_EQ(0u, allocations);
    for (int result : results) EXPECT_EQ(1, result);
    EXPECT_EQ(13, value);
    EXPECT_EQ(70ul, count);
}

// Files whose every right is key 0, in each kind of session: the commands and answers take the
// session's MAC chain where there is one (an EV1 session MACs every answer, plain data too).
struct SessionCase {
    const char *name;
    unsigned char keyType;  // of the application
    std::function<int(CZTDESFireProtocol &, const unsigned char *)> authenticate;
};

class Sessions : public zttest::ActivatedCard<::testing::TestWithParam<SessionCase>> {
  protected:
    void TearDown() override { card.EndSession(); }
};

TEST_P(Sessions, KeyedFilesInPlainCommunication) {
    const unsigned char zeroKey[24] = {};
    unsigned char aid[3] = {0x01, 0x00, 0x5E};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 1, GetParam().keyType));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, GetParam().authenticate(card, zeroKey));
    ASSERT_EQ(1, card.CreateValueFile(1, 0x00, 0x0000, -100, 100, 0, 0x01));
    ASSERT_EQ(1, card.CreateLinearRecordFile(2, 0x00, 0x0000, 40, 3));
    ASSERT_EQ(1, card.CreateBackupDataFile(3, 0x00, 0x0000, 8));

    unsigned char record[40];
    for (unsigned i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i + 1);
    const unsigned char backup[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(1, card.Debit(1, 0x00, 60));
    ASSERT_EQ(1, card.WriteRecord(2, 0x00, 0, sizeof record, record));
    ASSERT_EQ(1, card.WriteData(3, 0x00, 0, sizeof backup, backup));
    long value = 1;
    ASSERT_EQ(1, card.GetValue(1, 0x00, &value));
    EXPECT_EQ(0, value);
    ASSERT_EQ(1, card.CommitTransaction());
    ASSERT_EQ(1, card.GetValue(1, 0x00, &value));
    EXPECT_EQ(-60, value);
    ASSERT_EQ(1, card.LimitedCredit(1, 0x00, 60));
    ASSERT_EQ(1, card.WriteRecord(2, 0x00, 0, sizeof record, record));
    ASSERT_EQ(1, card.CommitTransaction());

    // Two records of 40 bytes come in two frames, MACed as one answer in an EV1 session.
    unsigned char records[120];
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadRecords(2, 0x00, 0, 0, records, sizeof records, &count));
    ASSERT_EQ(80ul, count);
    EXPECT_EQ(0, std::memcmp(records + 40, record, 40));
    unsigned char readBack[8] = {};
    ASSERT_EQ(1, card.ReadData(3, 0x00, 0, 8, readBack, &count));
    EXPECT_EQ(0, std::memcmp(backup, readBack, 8));
    // 55 bytes of records and an EV1 session's 8 of MAC: the MAC begins in the first frame.
    ASSERT_EQ(1, card.CreateCyclicRecordFile(4, 0x00, 0x0000, 55, 2));
    ASSERT_EQ(1, card.WriteRecord(4, 0x00, 0, 40, record));
    ASSERT_EQ(1, card.CommitTransaction());
    ASSERT_EQ(1, card.ReadRecords(4, 0x00, 0, 1, records, sizeof records, &count));
    ASSERT_EQ(55ul, count);
    EXPECT_EQ(0, std::memcmp(records, record, 40));
    EXPECT_EQ(Bytes(15, 0), Bytes(records + 40, records + 55)) << "a record starts cleared";
    unsigned char settings[32], length = 0;
    ASSERT_EQ(1, card.GetFileSettingsEx(2, settings, sizeof settings, &length));
    EXPECT_EQ((Bytes{0x03, 0x00, 0x00, 0x00, 40, 0, 0, 3, 0, 0, 2, 0, 0}),
              Bytes(settings, settings + length));
    ASSERT_EQ(1, card.GetValue(1, 0x00, &value));
    EXPECT_EQ(0, value);
    // A refusal ends an EV1 session (the card sends it without a MAC); authenticating again
    // opens the next transaction.
    ExpectCardStatus(card, card.Credit(1, 0x00, 101), 0xBE);
    ASSERT_EQ(1, GetParam().authenticate(card, zeroKey));
    ASSERT_EQ(1, card.Credit(1, 0x00, 100));
    ASSERT_EQ(1, card.AbortTransaction());
    ExpectCardStatus(card, card.AbortTransaction(), 0x0C);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, Sessions,
    ::testing::Values(SessionCase{"Legacy", ZT_KEY_DES,
                                  [](CZTDESFireProtocol &c, const unsigned char *k) {
                                      return c.Authenticate(0, k);
                                  }},
                      SessionCase{"IsoTwoKey", ZT_KEY_DES,
                                  [](CZTDESFireProtocol &c, const unsigned char *k) {
                                      return c.AuthenticateISO(0, k, 16);
                                  }},
                      SessionCase{"IsoThreeKey", ZT_KEY_3K3DES,
                                  [](CZTDESFireProtocol &c, const unsigned char *k) {
                                      return c.AuthenticateISO(0, k, 24);
                                  }},
                      SessionCase{"Aes", ZT_KEY_AES,
                                  [](CZTDESFireProtocol &c, const unsigned char *k) {
                                      return c.AuthenticateAES(0, k);
                                  }}),
    [](const ::testing::TestParamInfo<SessionCase> &info) { return info.param.name; });

// --- a transaction cut short, seen from a second process ------------------------------------
// Two runs of this program share the card file named by ZT_TRANSACTION_CARD_FILE (ctest runs
// them in order, with --gtest_also_run_disabled_tests; see tests/CMakeLists.txt): the first
// commits a value, changes it again and takes the card out of the field before the commit; the
// second, a new process that loads the card from the file, must find the committed value
// alone. Disabled in the suite's own run, where they have no file to share.

constexpr long kCommittedValue = 640;
// Beside the plain application, one whose value file is enciphered and whose changes travel
// in an AES session.
unsigned char g_securedAid[3] = {0x54, 0x58, 0x02};
const unsigned char kAesKey[16] = {};

const char *SharedCardFile() {
    return std::getenv("ZT_TRANSACTION_CARD_FILE");
}

TEST(InterruptedTransaction, DISABLED_CardLeavesTheFieldBeforeTheCommit) {
    const char *path = SharedCardFile();
    ASSERT_NE(nullptr, path) << "ZT_TRANSACTION_CARD_FILE names the shared card file";
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectToSimulatedCard(card));
    std::remove(path);
    ASSERT_EQ(1, Sim().sim_card_file(0, path));
    unsigned char atqa[2], uid[10], uidLength, sak;
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
    unsigned char aid[3] = {0x54, 0x58, 0x01};
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.CreateValueFile(1, 0x00, 0xEEEE, 0, 10000, 0, 0));
    ASSERT_EQ(1, card.CreateBackupDataFile(2, 0x00, 0xEEEE, 4));
    ASSERT_EQ(1, card.Credit(1, 0x00, kCommittedValue));
    const unsigned char first[4] = {1, 1, 1, 1}, second[4] = {2, 2, 2, 2};
    ASSERT_EQ(1, card.WriteData(2, 0x00, 0, 4, first));
    ASSERT_EQ(1, card.CommitTransaction());

    unsigned char cardLevel[3] = {};
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.CreateApplicationEx(g_securedAid, 0x0F, 1, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(g_securedAid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kAesKey));
    ASSERT_EQ(1, card.CreateValueFile(1, ZT_COMM_ENCIPHERED, 0x0000, 0, 10000, 0, 0));
    ASSERT_EQ(1, card.Credit(1, ZT_COMM_ENCIPHERED, kCommittedValue));
    ASSERT_EQ(1, card.CommitTransaction());
    ASSERT_EQ(1, card.SelectApplication(aid));

    ASSERT_EQ(1, card.Debit(1, 0x00, 600));
    ASSERT_EQ(1, card.WriteData(2, 0x00, 0, 4, second));
    Sim().sim_card_present(0, 0);
    EXPECT_EQ(0, card.CommitTransaction());
    EXPECT_EQ(ZT_E_READER, card.GetLastErrorCode()) << "no card to commit";
    Sim().sim_card_present(0, 1);
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
    ASSERT_EQ(1, card.SelectApplication(aid));
    long value = 0;
    ASSERT_EQ(1, card.GetValue(1, 0x00, &value));
    EXPECT_EQ(kCommittedValue, value);

    // The same for an enciphered debit in an AES session.
    ASSERT_EQ(1, card.SelectApplication(g_securedAid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kAesKey));
    ASSERT_EQ(1, card.Debit(1, ZT_COMM_ENCIPHERED, 600));
    Sim().sim_card_present(0, 0);
    EXPECT_EQ(0, card.CommitTransaction());
    EXPECT_EQ(ZT_E_READER, card.GetLastErrorCode()) << "no card to commit";
    Sim().sim_card_present(0, 1);
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
    ASSERT_EQ(1, Sim().sim_card_file(0, nullptr));
}

TEST(InterruptedTransaction, DISABLED_ASecondProcessFindsTheCommittedValues) {
    const char *path = SharedCardFile();
    ASSERT_NE(nullptr, path) << "ZT_TRANSACTION_CARD_FILE names the shared card file";
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectToSimulatedCard(card));
    ASSERT_EQ(1, Sim().sim_card_file(0, path));
    unsigned char atqa[2], uid[10], uidLength, sak;
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
    unsigned char aid[3] = {0x54, 0x58, 0x01};
    ASSERT_EQ(1, card.SelectApplication(aid));
    long value = 0;
    ASSERT_EQ(1, card.GetValue(1, 0x00, &value));
    EXPECT_EQ(kCommittedValue, value);
    unsigned char data[4] = {};
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadData(2, 0x00, 0, 4, data, &count));
    EXPECT_EQ((Bytes{1, 1, 1, 1}), Bytes(data, data + 4));
    ASSERT_EQ(1, card.SelectApplication(g_securedAid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kAesKey));
    value = 0;
    ASSERT_EQ(1, card.GetValue(1, ZT_COMM_ENCIPHERED, &value)) << card.GetLastErrorText();
    EXPECT_EQ(kCommittedValue, value);
    card.EndSession();
    ASSERT_EQ(1, Sim().sim_card_file(0, nullptr));
    std::remove(path);
}

}  // namespace
