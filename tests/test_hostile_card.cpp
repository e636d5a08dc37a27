// A card, or a man in the middle on the USB line, that answers to harm the host: a whole-file
// read whose size the card inflates, enciphered commands after the session that keyed them has
// ended, answers of the wrong shape inside a session, and a MAC that fails after plain data
// have already landed in the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ActivatedCard.h"
#include "Canary.h"
#include "CardState.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SecuredSessions.h"
#include "Session.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Sim;

namespace {

const unsigned char kAesSessionKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const unsigned char kLegacyKey[16] = {0x3A, 0x91, 0x04, 0x7C, 0x5E, 0xD2, 0x88, 0x16,
                                      0x3A, 0x91, 0x04, 0x7C, 0x5E, 0xD2, 0x88, 0x16};

bool AllZero(const void *memory, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(memory);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

class HostileScriptedCard : public zttest::ScriptedCard<> {
  protected:
    void TearDown() override {
        ztcard::Object().CardSession.End();
        ScriptedCard::TearDown();
    }
};

// --- a whole-file read is bounded by the caller's buffer ------------------------------------

// The card's GetFileSettings answer (no MAC outside an EV1 session) claims 64 bytes for a
// buffer of 16: no form of ReadDataEx may ask for the data, let alone write them.
TEST_F(HostileScriptedCard, AnInflatedFileSizeNeverReachesTheBuffer) {
    const Bytes settings64 = {0x00, 0x08, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0x40, 0x00, 0x00};
    Guarded buffer(16);
    unsigned long count = 0xDEAD;

    // Without a capacity, length 0 has nothing to bound it: refused before anything is sent.
    EXPECT_EQ(0, card.ReadDataEx(1, ZT_COMM_PLAIN, 0, 0, buffer.data(), &count));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    EXPECT_EQ(0u, Sim().sim_write_count(0));

    // With it, the size is read and found too large before the data are asked for.
    zttest::ScriptFrame(settings64);
    EXPECT_EQ(0, card.ReadDataEx(1, ZT_COMM_PLAIN, 0, 0, buffer.data(), 16, &count));
    EXPECT_EQ(ZT_E_CAPACITY, card.GetLastErrorCode());
    EXPECT_EQ(1u, Sim().sim_write_count(0));
    // A named length beyond the capacity is refused without traffic.
    EXPECT_EQ(0, card.ReadDataEx(1, ZT_COMM_PLAIN, 0, 17, buffer.data(), 16, &count));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    EXPECT_EQ(1u, Sim().sim_write_count(0));

    EXPECT_TRUE(buffer.Untouched());
    EXPECT_EQ(0xDEADu, count);
}

// The C form over the simulated card: a whole-file read is bounded by the capacity given,
// whether the card is honest about a file too large for it or inflates the size of one that
// would fit. A canary behind the buffer catches any byte written past it.
class CReadDataExBound : public ::testing::Test {
  protected:
    static constexpr uint8_t kSmallFile = 1;  // 16 bytes
    static constexpr uint8_t kLargeFile = 2;  // 64 bytes
    static constexpr uint16_t kFreeForAll =
        ztdesfire::AccessRights(ztdesfire::kAccessFree, ztdesfire::kAccessFree,
                                ztdesfire::kAccessFree, ztdesfire::kAccessFree);

    void SetUp() override {
        Sim().sim_reset();
        const unsigned char zeroKey[16] = {};
        const uint8_t aid[3] = {0x21, 0x43, 0x65};
        ASSERT_EQ(ZT_OK, ztdesfire_Create(&m_card));
        ASSERT_EQ(ZT_OK, ztdesfire_ConnectDevice(m_card, "ZT000001",
                                                 ZTDESFIRE_OPEN_BY_SERIAL_NUMBER, nullptr));
        ASSERT_EQ(ZT_OK, ztdesfire_ActivateIdle(m_card, nullptr, 0, nullptr, 0, nullptr, nullptr));
        ASSERT_EQ(ZT_OK, ztdesfire_Authenticate(m_card, 0, zeroKey, 16));
        ASSERT_EQ(ZT_OK, ztdesfire_CreateApplication(m_card, aid, 3, 0x0F, 1));
        ASSERT_EQ(ZT_OK, ztdesfire_SelectApplication(m_card, aid, 3));
        for (uint8_t i = 0; i < sizeof m_data; ++i) {
            m_data[i] = static_cast<uint8_t>(0x40 + i);
        }
        ASSERT_EQ(ZT_OK,
                  ztdesfire_CreateStdDataFile(m_card, kSmallFile, ZT_COMM_PLAIN, kFreeForAll, 16));
        ASSERT_EQ(ZT_OK,
                  ztdesfire_CreateStdDataFile(m_card, kLargeFile, ZT_COMM_PLAIN, kFreeForAll, 64));
        ASSERT_EQ(ZT_OK, ztdesfire_WriteData(m_card, kSmallFile, ZT_COMM_PLAIN, 0, 16, m_data));
        ASSERT_EQ(ZT_OK, ztdesfire_WriteData(m_card, kLargeFile, ZT_COMM_PLAIN, 0, 64, m_data));
    }
    void TearDown() override {
        Sim().sim_set_card_answer_filter(0, nullptr, nullptr);
        if (m_card != nullptr) {
            ztdesfire_Destroy(m_card);
        }
    }

    // Rewrites the file size of a GetFileSettings answer of a standard data file (status,
    // type 0x00, communication, two access-rights bytes, three size bytes) to *context.
    static unsigned InflateFileSize(void *context, unsigned char *answer, unsigned length,
                                    unsigned) {
        if (length == 8 && answer[0] == 0x00 && answer[1] == 0x00) {
            const uint32_t claimed = *static_cast<const uint32_t *>(context);
            answer[5] = static_cast<unsigned char>(claimed);
            answer[6] = static_cast<unsigned char>(claimed >> 8);
            answer[7] = static_cast<unsigned char>(claimed >> 16);
        }
        return length;
    }

    ztdesfire_card *m_card = nullptr;
    uint8_t m_data[64];
};

TEST_F(CReadDataExBound, AWholeFileReadNeverPassesTheCapacity) {
    struct Case {
        const char *what;
        uint8_t fileNo;
        uint32_t claimedSize;  // 0: the card's own answer
        uint32_t offset, length;
        size_t capacity;
        int code;
        unsigned writes;  // requests sent: GetFileSettings, then the read
        uint32_t delivered;
    };
    const Case cases[] = {
        {"a 64-byte file into 16", kLargeFile, 0, 0, 0, 16, ZT_E_CAPACITY, 1, 0},
        {"a 64-byte file into 63", kLargeFile, 0, 0, 0, 63, ZT_E_CAPACITY, 1, 0},
        {"a 16-byte file the card claims is 64", kSmallFile, 64, 0, 0, 16, ZT_E_CAPACITY, 1, 0},
        {"a 16-byte file the card claims is 2^24 - 1", kSmallFile, 0xFFFFFF, 0, 0, 16,
         ZT_E_CAPACITY, 1, 0},
        {"a named length above the capacity", kLargeFile, 0, 0, 17, 16, ZT_E_ARGUMENT, 0, 0},
        {"the last 16 bytes of a 64-byte file into 16", kLargeFile, 0, 48, 0, 16, ZT_OK, 2, 16},
        {"a 16-byte file into exactly 16", kSmallFile, 0, 0, 0, 16, ZT_OK, 2, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zttest::Canary buffer(c.capacity);
        uint32_t count = 0xDEAD;
        uint32_t claimed = c.claimedSize;
        Sim().sim_set_card_answer_filter(0, claimed != 0 ? InflateFileSize : nullptr, &claimed);
        Sim().sim_clear_log();
        EXPECT_EQ(c.code, ztdesfire_ReadDataEx(m_card, c.fileNo, ZT_COMM_PLAIN, c.offset, c.length,
                                               buffer.data(), c.capacity, &count));
        Sim().sim_set_card_answer_filter(0, nullptr, nullptr);
        EXPECT_EQ(c.writes, Sim().sim_write_count(0));
        if (c.code == ZT_OK) {
            EXPECT_EQ(c.delivered, count);
            EXPECT_TRUE(buffer.Intact());
            EXPECT_EQ(Bytes(m_data + c.offset, m_data + c.offset + c.delivered),
                      buffer.Bytes(c.delivered));
        } else {
            EXPECT_EQ(0xDEADu, count);
            EXPECT_TRUE(buffer.Untouched());
        }
    }
}

// --- answers that cannot be verified end the session ----------------------------------------

struct Malformed {
    const char *name;
    bool ev1;
    Bytes answer;
    std::function<int(CZTDESFireProtocol &)> call;
    int code;
};

TEST_F(HostileScriptedCard, AnswersOfTheWrongShapeEndTheSession) {
    unsigned char version[28];
    unsigned char buffer[16];
    unsigned long count = 0;
    unsigned char settings = 0, keys = 0;
    const Malformed cases[] = {
        // The card still wants more of a command that was whole: the answer was withheld.
        {"status-only 0xAF to CommitTransaction",
         true,
         {0x00, 0x01, 0xAF},
         [](CZTDESFireProtocol &c) { return c.CommitTransaction(); },
         ZT_E_ANSWER},
        {"a first version frame 3 bytes short",
         true,
         {0x00, 0x05, 0xAF, 0x04, 0x01, 0x01, 0x01},
         [&](CZTDESFireProtocol &c) { return c.GetVersion(version); },
         ZT_E_ANSWER},
        {"an empty 0xAF frame in a file read",
         true,
         {0x00, 0x01, 0xAF},
         [&](CZTDESFireProtocol &c) {
             return c.ReadDataEx(1, ZT_COMM_MAC, 0, sizeof buffer, buffer, &count);
         },
         ZT_E_ANSWER},
        {"a legacy session's short version frame",
         false,
         {0x00, 0x05, 0xAF, 0x04, 0x01, 0x01, 0x01},
         [&](CZTDESFireProtocol &c) { return c.GetVersion(version); },
         ZT_E_ANSWER},
        // An error status carries no MAC: a forged one ends the session as the card's own does,
        // which GetSessionKind shows.
        {"an error status",
         true,
         {0x00, 0x01, 0xAE},
         [&](CZTDESFireProtocol &c) { return c.GetKeySettings(&settings, &keys); },
         ZT_E_CARD},
    };
    for (const Malformed &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ev1) {
            ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kAesSessionKey);
        } else {
            ztcard::Object().CardSession.BeginLegacy(ztcard::SessionKind::LegacyDes, kLegacyKey,
                                                     0x30000051, 0x10000051);
        }
        ASSERT_EQ(c.ev1 ? ZT_SESSION_EV1 : ZT_SESSION_LEGACY, card.GetSessionKind());
        zttest::ScriptFrame(c.answer);
        EXPECT_EQ(0, c.call(card));
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
        EXPECT_TRUE(AllZero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey));
        // Nothing secured goes out after it.
        Sim().sim_clear_log();
        EXPECT_EQ(0, card.ReadDataEx(1, ZT_COMM_MAC, 0, sizeof buffer, buffer, &count));
        EXPECT_EQ(ZT_E_NO_SESSION, card.GetLastErrorCode());
        EXPECT_EQ(0u, Sim().sim_write_count(0));
    }
}

// Once all the data of an EV1 read have come, an empty 0xAF frame brings the read no nearer
// its end: it is refused at once rather than asked after again and again.
TEST_F(HostileScriptedCard, AnEmptyMoreFrameAfterTheDataEndsAnEv1Read) {
    ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kAesSessionKey);
    zttest::ScriptFrame({0x00, 0x05, 0xAF, 0x01, 0x02, 0x03, 0x04});
    zttest::ScriptFrame({0x00, 0x01, 0xAF});
    unsigned char buffer[4] = {};
    unsigned long count = 0;
    EXPECT_EQ(0, card.ReadData(1, 0x00, 0, sizeof buffer, buffer, &count));
    EXPECT_EQ(ZT_E_ANSWER, card.GetLastErrorCode());
    EXPECT_EQ(2u, Sim().sim_write_count(0));
}

// --- legacy enciphered commands need their session ------------------------------------------

unsigned char g_aid[3] = {0x45, 0x23, 0x01};
constexpr uint32_t kAid = 0x012345;
constexpr unsigned char kMacFile = 1;
const unsigned char kNewKey[16] = {0x5C, 0x27, 0x9E, 0x41, 0x08, 0xB3, 0x6D, 0xF0,
                                   0x5C, 0x27, 0x9E, 0x41, 0x08, 0xB3, 0x6D, 0xF0};

class HostileModelCard : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override {
        ztcard::Object().CardSession.End();
        ActivatedCard::TearDown();
    }
};

struct SessionEnder {
    const char *name;
    std::function<void(CZTDESFireProtocol &)> end;
};

// Each way a legacy session ends leaves no key behind, and the legacy enciphered commands then
// refuse without traffic instead of sending a new key under the zero or the stale key.
TEST_F(HostileModelCard, LegacyEncipheredCommandsRefuseOnceTheSessionEnded) {
    unsigned char buffer[16];
    unsigned long count = 0;
    const SessionEnder enders[] = {
        {"EndSession", [](CZTDESFireProtocol &c) { EXPECT_EQ(1, c.EndSession()); }},
        {"a failed Authenticate",
         [](CZTDESFireProtocol &c) { EXPECT_EQ(0, c.Authenticate(0, kNewKey)); }},
        {"SelectApplication",
         [](CZTDESFireProtocol &c) { EXPECT_EQ(1, c.SelectApplication(g_aid)); }},
        {"a failed EV1 authentication",
         [](CZTDESFireProtocol &c) { EXPECT_EQ(0, c.AuthenticateAES(0, zttest::kZeroKey)); }},
        {"a MAC that fails",
         [&](CZTDESFireProtocol &c) {
             Sim().sim_flip_card_byte(0, 0, 3);
             EXPECT_EQ(0, c.ReadDataEx(kMacFile, ZT_COMM_MAC, 0, sizeof buffer, buffer, &count));
             EXPECT_EQ(ZT_E_INTEGRITY, c.GetLastErrorCode());
         }},
    };
    const struct {
        const char *name;
        std::function<int(CZTDESFireProtocol &)> call;
    } commands[] = {
        {"ChangeKey", [](CZTDESFireProtocol &c) { return c.ChangeKey(0, kNewKey, nullptr); }},
        {"ChangeKey of another key",
         [](CZTDESFireProtocol &c) { return c.ChangeKey(1, kNewKey, zttest::kZeroKey); }},
        {"ChangeKeyEx",
         [](CZTDESFireProtocol &c) {
             return c.ChangeKeyEx(1, ZT_KEY_DES, kNewKey, 0, zttest::kZeroKey);
         }},
        {"ChangeKeySettings", [](CZTDESFireProtocol &c) { return c.ChangeKeySettings(0x09); }},
        {"ChangeFileSettings",
         [](CZTDESFireProtocol &c) { return c.ChangeFileSettings(kMacFile, 0x00, 0xEEEE); }},
    };
    for (const SessionEnder &ender : enders) {
        SCOPED_TRACE(ender.name);
        ASSERT_NO_FATAL_FAILURE(
            zttest::OpenSessionOnNewApplication(card, zttest::kLegacyDes, g_aid));
        ASSERT_EQ(1, card.CreateStdDataFile(kMacFile, ZT_COMM_MAC, 0x0000, sizeof buffer));
        ASSERT_EQ(1, card.WriteDataEx(kMacFile, ZT_COMM_MAC, 0, sizeof buffer, kNewKey));
        ASSERT_EQ(ZT_SESSION_LEGACY, card.GetSessionKind());
        ender.end(card);
        EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
        EXPECT_TRUE(AllZero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey));
        EXPECT_EQ(0u, ztcard::Object().SendCipherWord);
        EXPECT_EQ(0u, ztcard::Object().ReceiveCipherWord);
        for (const auto &command : commands) {
            SCOPED_TRACE(command.name);
            Sim().sim_clear_log();
            EXPECT_EQ(0, command.call(card));
            EXPECT_EQ(ZT_E_NO_SESSION, card.GetLastErrorCode());
            EXPECT_EQ(0u, Sim().sim_write_count(0));
        }
        unsigned char key[16];
        ASSERT_EQ(1, Sim().sim_card_get_key(0, kAid, 0, key));
        EXPECT_TRUE(AllZero(key, sizeof key));
    }
}

// --- plain data of an EV1 session whose MAC fails -------------------------------------------

// The MAC covers the whole answer and comes in the last frame: the frames before it were
// already in the caller's buffer, and none of them may stay there or in the count.
TEST_F(HostileModelCard, PlainReadDataClearsWhatItDeliveredWhenTheMacFails) {
    ASSERT_NO_FATAL_FAILURE(zttest::OpenSessionOnNewApplication(card, zttest::kEv1Aes, g_aid));
    constexpr unsigned kSize = 100;
    ASSERT_EQ(1, card.CreateStdDataFile(2, ZT_COMM_PLAIN, 0x0000, kSize));
    const Bytes data = zttest::Pattern(kSize, 7);
    ASSERT_EQ(1, card.WriteDataEx(2, ZT_COMM_PLAIN, 0, kSize, data.data()));
    Guarded buffer(kSize);
    unsigned long count = 0xDEAD;
    // A data byte of the second frame changed on the air.
    Sim().sim_flip_card_byte(0, 1, 10);
    EXPECT_EQ(0, card.ReadData(2, ZT_COMM_PLAIN, 0, kSize, buffer.data(), &count));
    EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode());
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, card.GetLastTransferred());
    for (unsigned i = 0; i < kSize; ++i) {
        ASSERT_TRUE(buffer.data()[i] == 0 || buffer.data()[i] == Guarded::kFill) << i;
    }
    EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
}

}  // namespace
