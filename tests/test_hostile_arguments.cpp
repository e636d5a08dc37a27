// Hostile arguments at both interfaces: each pointer that a call needs left null, lengths,
// offsets, counts and key sizes past what the card link carries or the caller's room holds,
// values beyond the card's 32 bits where long is wider, and sizes that a narrowing cast would
// turn into valid ones. Each is refused before anything goes to the encoder (ZT_E_ARGUMENT, no
// frame written), leaves the outputs given as they were, and leaves the EV1 session around it
// as it was: the next command's MAC still verifies.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "Guarded.h"
#include "Session.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

using zttest::Guarded;
using zttest::Sim;

namespace {

constexpr unsigned long kMostUnsignedLong = std::numeric_limits<unsigned long>::max();
constexpr long kMostLong = std::numeric_limits<long>::max();
constexpr long kLeastLong = std::numeric_limits<long>::min();
constexpr unsigned long kPastField = 0x1000000;  // 2^24: one past a 24-bit field
const unsigned char kKey[24] = {};

// 2^32 + 5 where long is wide enough for it (only asked for there).
long WideFive() {
    return static_cast<long>((int64_t{1} << 32) + 5);
}

struct Case {
    std::string what;
    std::function<int()> call;  // the C++ method's result (0 or 1), or the C function's code
};

// Room for every output of every call, guarded, so that a refused call shows any write.
struct Outputs {
    Guarded byte{1}, second{1}, bytes{256}, count{sizeof(unsigned long)};
    long value = 0;
    unsigned char *Byte() { return byte.data(); }
    unsigned long *Count() { return reinterpret_cast<unsigned long *>(count.data()); }
    bool Untouched() const {
        return byte.Untouched() && second.Untouched() && bytes.Untouched() && count.Untouched();
    }
};

// Both run in an EV1 session at the card level (the factory master key through the ISO
// authentication), in which every exchange runs through the MAC chain: a refused call that had
// touched the chain would break the next command.
class CppHostile : public zttest::ActivatedCard<> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(zttest::ActivatedCard<>::SetUp());
        ASSERT_EQ(1, card.AuthenticateISO(0, kKey, 16));
    }
    void TearDown() override { zttest::ActivatedCard<>::TearDown(); }
};

TEST_F(CppHostile, RefusedWithoutTrafficAndTheSessionHolds) {
    Outputs out;
    unsigned char *const b = out.Byte();
    unsigned char *const s = out.second.data();
    unsigned char *const buffer = out.bytes.data();
    unsigned long *const count = out.Count();
    const bool longIsWide = sizeof(long) > 4;
    std::vector<Case> cases = {
        // Keys and identifiers that are not there.
        {"Authenticate without a key", [&] { return card.Authenticate(0, nullptr); }},
        {"AuthenticateISO without a key", [&] { return card.AuthenticateISO(0, nullptr, 16); }},
        {"AuthenticateAES without a key", [&] { return card.AuthenticateAES(0, nullptr); }},
        {"AuthenticateEV2First without a key",
         [&] { return card.AuthenticateEV2First(0, nullptr); }},
        {"AuthenticateEV2NonFirst without a key",
         [&] { return card.AuthenticateEV2NonFirst(0, nullptr); }},
        {"ChangeKey without a new key", [&] { return card.ChangeKey(1, nullptr, kKey); }},
        {"ChangeKeyEx without a new key",
         [&] { return card.ChangeKeyEx(0, ZT_KEY_AES, nullptr, 0, nullptr); }},
        {"CreateApplication without an identifier",
         [&] { return card.CreateApplication(nullptr, 0x0F, 1); }},
        {"CreateApplicationEx without an identifier",
         [&] { return card.CreateApplicationEx(nullptr, 0x0F, 1, ZT_KEY_AES); }},
        {"SelectApplication without an identifier",
         [&] { return card.SelectApplication(nullptr); }},
        // Outputs that are not there.
        {"GetKeySettings without settings", [&] { return card.GetKeySettings(nullptr, s); }},
        {"GetKeySettings without a count", [&] { return card.GetKeySettings(b, nullptr); }},
        {"GetKeyVersion without a version", [&] { return card.GetKeyVersion(0, nullptr); }},
        {"GetFileIDs without identifiers", [&] { return card.GetFileIDs(8, nullptr, b); }},
        {"GetFileIDs without a count", [&] { return card.GetFileIDs(8, buffer, nullptr); }},
        {"GetFileSettings without a type",
         [&] { return card.GetFileSettings(1, nullptr, s, buffer, buffer + 2); }},
        {"GetFileSettings without a size",
         [&] { return card.GetFileSettings(1, b, s, buffer, nullptr); }},
        {"GetFileSettingsEx without settings",
         [&] { return card.GetFileSettingsEx(1, nullptr, 32, b); }},
        {"GetFileSettingsEx without a length",
         [&] { return card.GetFileSettingsEx(1, buffer, 32, nullptr); }},
        {"GetVersion without a version", [&] { return card.GetVersion(nullptr); }},
        {"GetApplicationIDs without identifiers",
         [&] { return card.GetApplicationIDs(nullptr, 8, b); }},
        {"GetApplicationIDs without a count",
         [&] { return card.GetApplicationIDs(buffer, 8, nullptr); }},
        {"GetFreeMemory without a count", [&] { return card.GetFreeMemory(nullptr); }},
        {"GetValue without a value", [&] { return card.GetValue(1, ZT_COMM_PLAIN, nullptr); }},
        {"GetCardUID without a UID", [&] { return card.GetCardUID(nullptr, b); }},
        {"GetCardUID without a length", [&] { return card.GetCardUID(buffer, nullptr); }},
        // Transfers without their buffer or count.
        {"ReadData without a buffer", [&] { return card.ReadData(1, 0, 0, 16, nullptr, count); }},
        {"ReadData without a count", [&] { return card.ReadData(1, 0, 0, 16, buffer, nullptr); }},
        {"WriteData without data", [&] { return card.WriteData(1, 0, 0, 16, nullptr); }},
        {"ReadDataEx without a buffer",
         [&] { return card.ReadDataEx(1, ZT_COMM_MAC, 0, 16, nullptr, count); }},
        {"ReadDataEx of the whole file without a count",
         [&] { return card.ReadDataEx(1, ZT_COMM_MAC, 0, 0, buffer, nullptr); }},
        {"WriteDataEx without data",
         [&] { return card.WriteDataEx(1, ZT_COMM_ENCIPHERED, 0, 16, nullptr); }},
        {"WriteRecord without data",
         [&] { return card.WriteRecord(1, ZT_COMM_PLAIN, 0, 4, nullptr); }},
        {"ReadRecords without a buffer",
         [&] { return card.ReadRecords(1, ZT_COMM_PLAIN, 0, 0, nullptr, 64, count); }},
        {"ReadRecords without a count",
         [&] { return card.ReadRecords(1, ZT_COMM_PLAIN, 0, 0, buffer, 64, nullptr); }},
        // The largest unsigned long, wherever a 24-bit field takes it.
        {"ReadData of the most bytes",
         [&] { return card.ReadData(1, 0, 0, kMostUnsignedLong, buffer, count); }},
        {"WriteData at the last offset",
         [&] { return card.WriteData(1, 0, kMostUnsignedLong, 1, buffer); }},
        {"ReadDataEx of the most bytes",
         [&] { return card.ReadDataEx(1, ZT_COMM_PLAIN, 0, kMostUnsignedLong, buffer, count); }},
        {"WriteDataEx at the last offset",
         [&] { return card.WriteDataEx(1, ZT_COMM_PLAIN, kMostUnsignedLong, 1, buffer); }},
        {"WriteRecord of the most bytes",
         [&] { return card.WriteRecord(1, ZT_COMM_PLAIN, 0, kMostUnsignedLong, buffer); }},
        {"ReadRecords of 2^24 records",
         [&] { return card.ReadRecords(1, ZT_COMM_PLAIN, 0, kPastField, buffer, 64, count); }},
        {"record file of the most records of the most bytes",
         [&] {
             return card.CreateLinearRecordFile(1, 0, 0, kMostUnsignedLong, kMostUnsignedLong);
         }},
        {"backup file of the most bytes",
         [&] { return card.CreateBackupDataFile(1, 0, 0, kMostUnsignedLong); }},
        // Counts, types and key lengths the card does not know.
        // An application of no keys is the card's to judge (issue 23): it takes one.
        {"a DF name longer than 16 bytes",
         [&] {
             return card.CreateApplicationIso(buffer, 0x0F, 1, ZT_KEY_AES, 0x1001, buffer, 17, 1);
         }},
        {"a DF name that is not there",
         [&] {
             return card.CreateApplicationIso(buffer, 0x0F, 1, ZT_KEY_AES, 0x1001, nullptr, 4, 1);
         }},
        {"an ISO application of 15 keys",
         [&] {
             return card.CreateApplicationIso(buffer, 0x0F, 15, ZT_KEY_AES, 0x1001, buffer, 4, 1);
         }},
        {"an ISO record file of the most records",
         [&] { return card.CreateLinearRecordFileIso(1, 0x1001, 0, 0, 1, kMostUnsignedLong); }},
        {"an application of 15 keys",
         [&] { return card.CreateApplicationEx(buffer, 0x0F, 15, ZT_KEY_AES); }},
        {"an application of both key-type bits",
         [&] { return card.CreateApplicationEx(buffer, 0x0F, 1, 0xC0); }},
        {"a key of both key-type bits",
         [&] { return card.ChangeKeyEx(0, 0xC0, kKey, 0, nullptr); }},
        {"an ISO key of no bytes", [&] { return card.AuthenticateISO(0, kKey, 0); }},
        {"an ISO key of 255 bytes", [&] { return card.AuthenticateISO(0, kKey, 255); }},
        {"a mode of every bit", [&] { return card.ReadDataEx(1, 0xFF, 0, 16, buffer, count); }},
        // Signed amounts at the ends of long.
        {"credit of the least long", [&] { return card.Credit(1, ZT_COMM_PLAIN, kLeastLong); }},
        {"debit of the least long", [&] { return card.Debit(1, ZT_COMM_PLAIN, kLeastLong); }},
    };
    if (longIsWide) {
        cases.push_back(
            {"credit of the most long", [&] { return card.Credit(1, ZT_COMM_PLAIN, kMostLong); }});
        // 2^32 + 5 would go out as 5 if only its low 32 bits were taken.
        cases.push_back({"limited credit of 2^32 + 5",
                         [&] { return card.LimitedCredit(1, ZT_COMM_PLAIN, WideFive()); }});
        cases.push_back({"value file of a wide value",
                         [&] { return card.CreateValueFile(1, 0, 0, 0, 100, WideFive(), 0); }});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
        EXPECT_EQ(0u, Sim().sim_write_count(0));
        EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
    }
    EXPECT_TRUE(out.Untouched());
    // The chain is where the last real command left it: this answer's MAC verifies.
    unsigned char settings = 0, keys = 0;
    EXPECT_EQ(1, card.GetKeySettings(&settings, &keys)) << card.GetLastErrorText();
    EXPECT_EQ(0x0F, settings);
}

// Values the link carries but no card holds are the card's to refuse: the library sends them
// as they are (24-bit fields whole, record counts whose product passes 32 bits) and reports
// the refusal, and the card is left without the file it could not make.
class CardLimits : public zttest::ActivatedCard<> {};

TEST_F(CardLimits, RefusedByTheCardAndNothingMade) {
    unsigned char aid[3] = {0x11, 0x22, 0x33};
    unsigned char other[3] = {0x44, 0x55, 0x66};
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
    ASSERT_EQ(1, card.SelectApplication(aid));
    constexpr unsigned char kSmall = 5;
    ASSERT_EQ(1, card.CreateStdDataFile(kSmall, 0, 0xEEEE, 32));
    unsigned long freeBefore = 0;
    ASSERT_EQ(1, card.GetFreeMemory(&freeBefore));
    std::vector<unsigned char> buffer(0xFFFFFF);
    unsigned long count = 0;
    const std::vector<Case> cases = {
        {"a data file of 2^24 - 1 bytes",
         [&] { return card.CreateStdDataFile(1, 0, 0xEEEE, 0xFFFFFF); }},
        {"a backup file of 2^24 - 1 bytes",
         [&] { return card.CreateBackupDataFile(2, 0, 0xEEEE, 0xFFFFFF); }},
        {"2^24 - 1 records of 2^24 - 1 bytes",
         [&] { return card.CreateLinearRecordFile(3, 0, 0xEEEE, 0xFFFFFF, 0xFFFFFF); }},
        // 2^16 records of 2^16 bytes: 2^32, which 32 bits would take for none.
        {"2^16 records of 2^16 bytes",
         [&] { return card.CreateCyclicRecordFile(4, 0, 0xEEEE, 0x10000, 0x10000); }},
        {"a read from the last offset",
         [&] { return card.ReadData(kSmall, 0, 0xFFFFFF, 1, buffer.data(), &count); }},
        {"a read of 2^24 - 1 bytes",
         [&] { return card.ReadData(kSmall, 0, 0, 0xFFFFFF, buffer.data(), &count); }},
        {"a write at the end of the file",
         [&] { return card.WriteData(kSmall, 0, 32, 1, buffer.data()); }},
        {"the rest of the file from past its end",
         [&] {
             return card.ReadDataEx(kSmall, ZT_COMM_PLAIN, 33, 0, buffer.data(), buffer.size(),
                                    &count);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode()) << card.GetLastErrorText();
    }
    EXPECT_EQ(0u, count);
    unsigned char ids[32] = {}, files = 0;
    ASSERT_EQ(1, card.GetFileIDs(sizeof ids, ids, &files));
    EXPECT_EQ(1, files);
    EXPECT_EQ(kSmall, ids[0]);
    unsigned long freeAfter = 0;
    ASSERT_EQ(1, card.GetFreeMemory(&freeAfter));
    EXPECT_EQ(freeBefore, freeAfter);
    // A 15th key is past what an application holds.
    unsigned char cardLevel[3] = {};
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    EXPECT_EQ(0, card.CreateApplication(other, 0x0F, 15));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(0, Sim().sim_card_has_application(0, 0x665544));
}

// The C interface over its own handle on the simulated encoder, in an EV1 session likewise.
class CHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(ZT_OK, ztdesfire_Create(&m_card));
        ASSERT_EQ(ZT_OK, ztdesfire_ConnectDevice(m_card, "ZT000001",
                                                 ZTDESFIRE_OPEN_BY_SERIAL_NUMBER, nullptr));
        ASSERT_EQ(ZT_OK, ztdesfire_ActivateIdle(m_card, nullptr, 0, nullptr, 0, nullptr, nullptr));
        ASSERT_EQ(ZT_OK, ztdesfire_AuthenticateISO(m_card, 0, kKey, 16));
    }
    void TearDown() override {
        if (m_card != nullptr) {
            ztdesfire_Destroy(m_card);
        }
    }
    ztdesfire_card *m_card = nullptr;
};

TEST_F(CHostile, RefusedWithoutTrafficAndTheSessionHolds) {
    ztdesfire_card *const card = m_card;
    Guarded out(256), byte(1), word(4);
    uint8_t *const buffer = out.data();
    uint8_t *const b = byte.data();
    uint32_t *const count = reinterpret_cast<uint32_t *>(word.data());
    const size_t most = std::numeric_limits<size_t>::max();
    // A size_t that a cast to a byte would make 16, the one length it passes.
    const size_t wraps = 0x110;
    unsigned char capabilities[6] = {};
    const std::vector<Case> cases = {
        {"Authenticate with a 17-byte key",
         [&] { return ztdesfire_Authenticate(card, 0, kKey, 17); }},
        {"Authenticate with the most key bytes",
         [&] { return ztdesfire_Authenticate(card, 0, kKey, most); }},
        {"AuthenticateISO with 0x110 key bytes",
         [&] { return ztdesfire_AuthenticateISO(card, 0, kKey, wraps); }},
        {"AuthenticateISO with 8 key bytes",
         [&] { return ztdesfire_AuthenticateISO(card, 0, kKey, 8); }},
        {"AuthenticateAES without a key",
         [&] { return ztdesfire_AuthenticateAES(card, 0, nullptr, 16); }},
        {"AuthenticateAES with 0x110 key bytes",
         [&] { return ztdesfire_AuthenticateAES(card, 0, kKey, wraps); }},
        {"AuthenticateEV2First without a key",
         [&] { return ztdesfire_AuthenticateEV2First(card, 0, nullptr, 16); }},
        {"AuthenticateEV2First with 0x110 key bytes",
         [&] { return ztdesfire_AuthenticateEV2First(card, 0, kKey, wraps); }},
        {"AuthenticateEV2NonFirst with 0x110 key bytes",
         [&] { return ztdesfire_AuthenticateEV2NonFirst(card, 0, kKey, wraps); }},
        {"GetEV2Capabilities with no room",
         [&] { return ztdesfire_GetEV2Capabilities(card, capabilities, 5); }},
        {"ChangeKey without a new key",
         [&] { return ztdesfire_ChangeKey(card, 1, nullptr, 16, nullptr, 0); }},
        {"ChangeKey with a 24-byte key",
         [&] { return ztdesfire_ChangeKey(card, 1, kKey, 24, nullptr, 0); }},
        {"ChangeKeyEx of a three-key key in 16 bytes",
         [&] { return ztdesfire_ChangeKeyEx(card, 0, ZT_KEY_3K3DES, kKey, 16, 0, nullptr, 0); }},
        {"ChangeKeyEx of an AES key with a 24-byte old key",
         [&] { return ztdesfire_ChangeKeyEx(card, 1, ZT_KEY_AES, kKey, 16, 0, kKey, 24); }},
        {"ChangeKeyEx of an unknown type",
         [&] { return ztdesfire_ChangeKeyEx(card, 0, 0xC0, kKey, 16, 0, nullptr, 0); }},
        {"GetKeySettings without settings",
         [&] { return ztdesfire_GetKeySettings(card, nullptr, b); }},
        {"GetKeyVersion without a version",
         [&] { return ztdesfire_GetKeyVersion(card, 0, nullptr); }},
        {"CreateApplication of a 4-byte identifier",
         [&] { return ztdesfire_CreateApplication(card, kKey, 4, 0x0F, 1); }},
        {"CreateApplicationEx without an identifier",
         [&] { return ztdesfire_CreateApplicationEx(card, nullptr, 3, 0x0F, 1, ZT_KEY_AES); }},
        {"CreateApplicationIso of a DF name longer than 16 bytes",
         [&] {
             return ztdesfire_CreateApplicationIso(card, kKey, 3, 0x0F, 1, ZT_KEY_AES, 0x1001, kKey,
                                                   17, 1);
         }},
        {"GetDFNames without a count",
         [&] { return ztdesfire_GetDFNames(card, buffer, sizeof buffer, nullptr); }},
        {"SelectApplication without an identifier",
         [&] { return ztdesfire_SelectApplication(card, nullptr, 3); }},
        {"GetVersion into 27 bytes", [&] { return ztdesfire_GetVersion(card, buffer, 27); }},
        {"GetFreeMemory without a count", [&] { return ztdesfire_GetFreeMemory(card, nullptr); }},
        {"GetApplicationIDs without a count",
         [&] { return ztdesfire_GetApplicationIDs(card, buffer, 30, nullptr); }},
        {"GetFileIDs without identifiers",
         [&] { return ztdesfire_GetFileIDs(card, nullptr, 32, b); }},
        {"GetFileSettings with room for one access-rights byte",
         [&] { return ztdesfire_GetFileSettings(card, 1, b, b, buffer, 1, buffer + 8, 3); }},
        {"GetFileSettings with room for two size bytes",
         [&] { return ztdesfire_GetFileSettings(card, 1, b, b, buffer, 2, buffer + 8, 2); }},
        {"GetFileSettingsEx without a length",
         [&] { return ztdesfire_GetFileSettingsEx(card, 1, buffer, 32, nullptr); }},
        {"ReadData of 2^24 bytes into the most room",
         [&] { return ztdesfire_ReadData(card, 1, 0, 0, 0x1000000, buffer, most, count); }},
        {"ReadData of a first frame into 253 bytes",
         [&] { return ztdesfire_ReadData(card, 1, 0, 0, 0, buffer, 253, count); }},
        {"ReadData without a count",
         [&] { return ztdesfire_ReadData(card, 1, 0, 0, 16, buffer, 256, nullptr); }},
        {"WriteData at the last offset",
         [&] { return ztdesfire_WriteData(card, 1, 0, 0xFFFFFFFFu, 1, buffer); }},
        {"ReadDataEx without a buffer",
         [&] { return ztdesfire_ReadDataEx(card, 1, ZT_COMM_MAC, 0, 16, nullptr, 16, count); }},
        {"ReadDataEx of an unknown mode",
         [&] { return ztdesfire_ReadDataEx(card, 1, 0x04, 0, 16, buffer, 256, count); }},
        {"WriteDataEx of the most bytes",
         [&] { return ztdesfire_WriteDataEx(card, 1, ZT_COMM_PLAIN, 0, 0xFFFFFFFFu, buffer); }},
        {"GetCardUID into 6 bytes", [&] { return ztdesfire_GetCardUID(card, buffer, 6, b); }},
        {"GetCardUID without a length",
         [&] { return ztdesfire_GetCardUID(card, buffer, 7, nullptr); }},
        {"GetValue without a value",
         [&] { return ztdesfire_GetValue(card, 1, ZT_COMM_PLAIN, nullptr); }},
        {"Credit of the least amount",
         [&] { return ztdesfire_Credit(card, 1, ZT_COMM_PLAIN, INT32_MIN); }},
        {"WriteRecord without data",
         [&] { return ztdesfire_WriteRecord(card, 1, ZT_COMM_PLAIN, 0, 1, nullptr); }},
        {"ReadRecords without a count",
         [&] { return ztdesfire_ReadRecords(card, 1, ZT_COMM_PLAIN, 0, 0, buffer, 256, nullptr); }},
        {"ReadRecords from record 2^24",
         [&] {
             return ztdesfire_ReadRecords(card, 1, ZT_COMM_PLAIN, 0x1000000, 0, buffer, 256, count);
         }},
        {"cyclic record file of the most records",
         [&] { return ztdesfire_CreateCyclicRecordFile(card, 1, 0, 0, 1, 0xFFFFFFFFu); }},
        {"ActivateIdle with room for 9 UID bytes",
         [&] { return ztdesfire_ActivateIdle(card, nullptr, 0, buffer, 9, nullptr, nullptr); }},
        {"GetAts with room for 254 bytes",
         [&] { return ztdesfire_GetAts(card, buffer, 254, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        EXPECT_EQ(ZT_E_ARGUMENT, c.call());
        EXPECT_EQ(0u, Sim().sim_write_count(0));
    }
    EXPECT_TRUE(out.Untouched() && byte.Untouched() && word.Untouched());
    uint8_t settings = 0, keys = 0;
    EXPECT_EQ(ZT_OK, ztdesfire_GetKeySettings(card, &settings, &keys));
}

}  // namespace
