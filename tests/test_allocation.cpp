// Card commands take no heap memory: a whole card session on the simulated card, from
// activation to formatting, runs under a counting allocator.
#include <gtest/gtest.h>

#include <cstring>

#include "ActivatedCard.h"
#include "AllocationCounter.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

using zttest::Sim;

namespace {

struct Step {
    const char *name;
    int result;
};

TEST(Allocation, EveryCardCommandRunsWithoutHeapAllocation) {
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectToSimulatedCard(card));

    const unsigned char zeroKey[16] = {};
    const unsigned char newKey[16] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                                      0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
    unsigned char aid[3] = {0x01, 0x02, 0x03};
    unsigned char cardLevel[3] = {0x00, 0x00, 0x00};
    unsigned char atqa[2], uid[10], uidLength, sak, ats[255], atsLength;
    unsigned char keySettings, keyCount, ids[32], idCount;
    unsigned char fileType, commSettings, accessRights[2], fileSize[3];
    static unsigned char data[3000], readBack[3000], frame[254];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 13);
    unsigned long count = 0, firstFrame = 0, freeMemory = 0;
    unsigned char version[28], aids[28 * 3], aidCount, keyVersion;

    // Results are judged after counting: a failing expectation allocates its message.
    Step steps[34];
    unsigned n = 0;
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        steps[n++] = {"ActivateIdle", card.ActivateIdle(atqa, uid, &uidLength, &sak)};
        steps[n++] = {"GetAts", card.GetAts(ats, &atsLength)};
        steps[n++] = {"Authenticate (card)", card.Authenticate(0, zeroKey)};
        steps[n++] = {"FormatPICC", card.FormatPICC()};
        steps[n++] = {"GetVersion", card.GetVersion(version)};
        steps[n++] = {"GetFreeMemory", card.GetFreeMemory(&freeMemory)};
        steps[n++] = {"CreateApplication", card.CreateApplication(aid, 0x0F, 2)};
        steps[n++] = {"SelectApplication", card.SelectApplication(aid)};
        steps[n++] = {"GetKeySettings", card.GetKeySettings(&keySettings, &keyCount)};
        steps[n++] = {"Authenticate (application)", card.Authenticate(0, zeroKey)};
        steps[n++] = {"ChangeKey", card.ChangeKey(1, newKey, zeroKey)};
        steps[n++] = {"CreateStdDataFile", card.CreateStdDataFile(1, 0x00, 0xEEEE, 4096)};
        steps[n++] = {"GetFileIDs", card.GetFileIDs(sizeof ids, ids, &idCount)};
        steps[n++] = {"GetFileSettings",
                      card.GetFileSettings(1, &fileType, &commSettings, accessRights, fileSize)};
        steps[n++] = {"WriteData", card.WriteData(1, 0x00, 100, sizeof data, data)};
        steps[n++] = {"ReadData", card.ReadData(1, 0x00, 100, sizeof readBack, readBack, &count)};
        steps[n++] = {"ReadData (first frame)", card.ReadData(1, 0x00, 0, 0, frame, &firstFrame)};
        steps[n++] = {"DeleteFileW", card.DeleteFileW(1)};
        // Secured transfers: the MAC and the cipher stream through fixed storage.
        steps[n++] = {"CreateStdDataFile (MAC)", card.CreateStdDataFile(2, 0x01, 0x0000, 3000)};
        steps[n++] = {"WriteDataEx (MAC)", card.WriteDataEx(2, 0x01, 0, 3000, data)};
        steps[n++] = {"ReadDataEx (MAC)", card.ReadDataEx(2, 0x01, 0, 3000, readBack, &count)};
        steps[n++] = {"ChangeFileSettings (enciphered)", card.ChangeFileSettings(2, 0x03, 0x0000)};
        steps[n++] = {"WriteDataEx (enciphered)", card.WriteDataEx(2, 0x03, 0, 3000, data)};
        steps[n++] = {"ReadDataEx (whole, enciphered)",
                      card.ReadDataEx(2, 0x03, 0, 0, readBack, sizeof readBack, &count)};
        steps[n++] = {"GetKeyVersion", card.GetKeyVersion(1, &keyVersion)};
        steps[n++] = {"SelectApplication (card)", card.SelectApplication(cardLevel)};
        steps[n++] = {"GetApplicationIDs", card.GetApplicationIDs(aids, 28, &aidCount)};
        steps[n++] = {"Authenticate (card again)", card.Authenticate(0, zeroKey)};
        steps[n++] = {"DeleteApplication", card.DeleteApplication(0x030201)};
        // A refused command takes the same road.
        steps[n++] = {"DeleteApplication (refused)", 1 - card.DeleteApplication(0x030201)};
        // Naming the refusal is formed in the library's own buffer.
        steps[n++] = {"GetLastErrorText",
                      std::strcmp(card.GetLastErrorText(),
                                  "card refused: application not found (0xA0)") == 0};
        allocations = counter.Count();
    }

    EXPECT_EQ(0u, allocations);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(1, steps[i].result) << steps[i].name;
    }
    EXPECT_EQ(sizeof data, count);
    EXPECT_EQ(0, std::memcmp(data, readBack, sizeof data));
    EXPECT_GT(firstFrame, 0u);
}

// The same in EV1 sessions: the authentications, the MAC chain of every exchange (multi-frame
// transfers included) and the EV1 forms of the enciphered commands.
TEST(Allocation, Ev1SessionsRunWithoutHeapAllocation) {
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectAndActivate(card));

    const unsigned char zeroKey[24] = {};
    unsigned char aesKey[16], threeKey[24];
    for (unsigned i = 0; i < sizeof threeKey; ++i) threeKey[i] = static_cast<unsigned char>(i * 9);
    for (unsigned i = 0; i < sizeof aesKey; ++i) aesKey[i] = static_cast<unsigned char>(i * 5 + 1);
    unsigned char aid[3] = {0x0A, 0x0E, 0x05};
    unsigned char aid3k[3] = {0x03, 0x0E, 0x05};
    unsigned char cardLevel[3] = {0x00, 0x00, 0x00};
    unsigned char keySettings, keyCount;
    static unsigned char data[1000], readBack[1000], secured[1000];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7);
    unsigned long count = 0, securedCount = 0;
    unsigned char version[28], aids[28 * 3], aidCount, keyVersion, realUid[7], realUidLength;
    unsigned long freeMemory = 0;

    Step steps[48];
    unsigned n = 0;
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        steps[n++] = {"AuthenticateISO (card, DES)", card.AuthenticateISO(0, zeroKey, 16)};
        steps[n++] = {"FormatPICC", card.FormatPICC()};
        steps[n++] = {"CreateApplicationEx (AES)",
                      card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_AES)};
        steps[n++] = {"CreateApplicationEx (3K)",
                      card.CreateApplicationEx(aid3k, 0x0F, 1, ZT_KEY_3K3DES)};
        steps[n++] = {"SelectApplication", card.SelectApplication(aid)};
        steps[n++] = {"AuthenticateAES", card.AuthenticateAES(0, zeroKey)};
        steps[n++] = {"GetKeySettings", card.GetKeySettings(&keySettings, &keyCount)};
        steps[n++] = {"ChangeKeyEx (other key)",
                      card.ChangeKeyEx(1, ZT_KEY_AES, aesKey, 3, zeroKey)};
        steps[n++] = {"CreateStdDataFile", card.CreateStdDataFile(1, 0x00, 0x0000, 1000)};
        steps[n++] = {"WriteData", card.WriteData(1, 0x00, 0, sizeof data, data)};
        steps[n++] = {"ReadData", card.ReadData(1, 0x00, 0, sizeof readBack, readBack, &count)};
        // Secured transfers in each mode, the answers' CMAC and CRC32 under the AES chain.
        steps[n++] = {"WriteDataEx (AES, plain)", card.WriteDataEx(1, 0x00, 0, 1000, data)};
        steps[n++] = {"ReadDataEx (AES, plain)",
                      card.ReadDataEx(1, 0x00, 0, 1000, secured, &securedCount)};
        steps[n++] = {"CreateStdDataFile (MAC)", card.CreateStdDataFile(2, 0x01, 0x0000, 1000)};
        steps[n++] = {"WriteDataEx (AES, MAC)", card.WriteDataEx(2, 0x01, 0, 1000, data)};
        steps[n++] = {"ReadDataEx (AES, MAC)",
                      card.ReadDataEx(2, 0x01, 0, 1000, secured, &securedCount)};
        steps[n++] = {"CreateStdDataFile (enciphered)",
                      card.CreateStdDataFile(3, 0x03, 0x0000, 1000)};
        steps[n++] = {"WriteDataEx (AES, enciphered)", card.WriteDataEx(3, 0x03, 0, 1000, data)};
        steps[n++] = {"ReadDataEx (AES, enciphered)",
                      card.ReadDataEx(3, 0x03, 0, 1000, secured, &securedCount)};
        steps[n++] = {"ReadDataEx (AES, whole file)",
                      card.ReadDataEx(3, 0x03, 0, 0, secured, sizeof secured, &securedCount)};
        steps[n++] = {"GetCardUID (AES)", card.GetCardUID(realUid, &realUidLength)};
        // What is on the card, each answer's MAC checked in the session.
        steps[n++] = {"GetVersion (AES)", card.GetVersion(version)};
        steps[n++] = {"GetFreeMemory (AES)", card.GetFreeMemory(&freeMemory)};
        steps[n++] = {"GetKeyVersion (AES)", card.GetKeyVersion(1, &keyVersion)};
        steps[n++] = {"ChangeFileSettings", card.ChangeFileSettings(1, 0x00, 0x0000)};
        steps[n++] = {"ChangeKeySettings", card.ChangeKeySettings(0x0F)};
        steps[n++] = {"ChangeKeyEx (own key)", card.ChangeKeyEx(0, ZT_KEY_AES, aesKey, 1, nullptr)};
        steps[n++] = {"SelectApplication (3K)", card.SelectApplication(aid3k)};
        steps[n++] = {"AuthenticateISO (3K)", card.AuthenticateISO(0, zeroKey, 24)};
        steps[n++] = {"ChangeKeyEx (3K)", card.ChangeKeyEx(0, ZT_KEY_3K3DES, threeKey, 0, nullptr)};
        steps[n++] = {"AuthenticateISO (new 3K)", card.AuthenticateISO(0, threeKey, 24)};
        // Eight-byte blocks: the three-key session's cipher and CMAC.
        steps[n++] = {"CreateStdDataFile (3K, enciphered)",
                      card.CreateStdDataFile(1, 0x03, 0x0000, 1000)};
        steps[n++] = {"WriteDataEx (3K, enciphered)", card.WriteDataEx(1, 0x03, 0, 1000, data)};
        steps[n++] = {"ReadDataEx (3K, whole file)",
                      card.ReadDataEx(1, 0x03, 0, 0, secured, sizeof secured, &securedCount)};
        steps[n++] = {"ChangeFileSettings (3K, MAC)", card.ChangeFileSettings(1, 0x01, 0x0000)};
        steps[n++] = {"WriteDataEx (3K, MAC)", card.WriteDataEx(1, 0x01, 0, 1000, data)};
        steps[n++] = {"ReadDataEx (3K, MAC)",
                      card.ReadDataEx(1, 0x01, 0, 1000, secured, &securedCount)};
        steps[n++] = {"GetCardUID (3K)", card.GetCardUID(realUid, &realUidLength)};
        steps[n++] = {"SelectApplication (card)", card.SelectApplication(cardLevel)};
        steps[n++] = {"AuthenticateISO (card again)", card.AuthenticateISO(0, zeroKey, 16)};
        steps[n++] = {"GetApplicationIDs (2K)", card.GetApplicationIDs(aids, 28, &aidCount)};
        allocations = counter.Count();
    }

    EXPECT_EQ(0u, allocations);
    ASSERT_LE(n, sizeof steps / sizeof steps[0]);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(1, steps[i].result) << steps[i].name;
    }
    EXPECT_EQ(sizeof data, count);
    EXPECT_EQ(0, std::memcmp(data, readBack, sizeof data));
    EXPECT_EQ(sizeof data, securedCount);
    EXPECT_EQ(0, std::memcmp(data, secured, sizeof data));
    EXPECT_EQ(7, realUidLength);
    EXPECT_EQ(2, aidCount);
}

// An EV2 session on a simulated EV2 card: both authentications, the MAC of every command and
// answer, file data in each mode, the enciphered commands.
TEST(Allocation, Ev2SessionsRunWithoutHeapAllocation) {
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectAndActivate(card));
    ASSERT_EQ(1, Sim().sim_card_set_version(0, "EV2"));
    const unsigned char zeroKey[16] = {};
    unsigned char aesKey[16];
    for (unsigned i = 0; i < sizeof aesKey; ++i) aesKey[i] = static_cast<unsigned char>(i * 5 + 1);
    unsigned char aid[3] = {0x0A, 0x0E, 0x06};
    static unsigned char data[600], secured[600];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 3);
    unsigned long securedCount = 0;
    unsigned char keySettings, keyCount, realUid[7], realUidLength;
    long value = 0;

    Step steps[24];
    unsigned n = 0;
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        steps[n++] = {"CreateApplicationEx", card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_AES)};
        steps[n++] = {"SelectApplication", card.SelectApplication(aid)};
        steps[n++] = {"AuthenticateEV2First", card.AuthenticateEV2First(0, zeroKey)};
        steps[n++] = {"GetKeySettings", card.GetKeySettings(&keySettings, &keyCount)};
        for (const unsigned char mode : {0x00, 0x01, 0x03}) {
            steps[n++] = {"CreateStdDataFile", card.CreateStdDataFile(mode, mode, 0x0000, 600)};
            steps[n++] = {"WriteDataEx", card.WriteDataEx(mode, mode, 0, 600, data)};
            steps[n++] = {"ReadDataEx",
                          card.ReadDataEx(mode, mode, 0, 600, secured, &securedCount)};
        }
        steps[n++] = {"CreateValueFile", card.CreateValueFile(4, 0x03, 0x0000, 0, 100, 10, 0)};
        steps[n++] = {"Credit", card.Credit(4, 0x03, 5)};
        steps[n++] = {"CommitTransaction", card.CommitTransaction()};
        steps[n++] = {"GetValue", card.GetValue(4, 0x03, &value)};
        steps[n++] = {"GetCardUID", card.GetCardUID(realUid, &realUidLength)};
        steps[n++] = {"ChangeFileSettings", card.ChangeFileSettings(1, 0x03, 0x0000)};
        steps[n++] = {"ChangeKeyEx (other key)",
                      card.ChangeKeyEx(1, ZT_KEY_AES, aesKey, 3, zeroKey)};
        steps[n++] = {"AuthenticateEV2NonFirst", card.AuthenticateEV2NonFirst(1, aesKey)};
        allocations = counter.Count();
    }
    EXPECT_EQ(0u, allocations);
    ASSERT_LE(n, sizeof steps / sizeof steps[0]);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(1, steps[i].result) << steps[i].name << " (step " << i << ")";
    }
    EXPECT_EQ(0, std::memcmp(data, secured, sizeof data));
    EXPECT_EQ(15, value);
}

// The C interface adds nothing to the heap around a card command: its checks, the handle and
// the result read back, a refusal of its own and the text of the card's, and the secured
// transfers of an EV1 session.
TEST(Allocation, TheCInterfaceAddsNoHeapAllocation) {
    Sim().sim_reset();
    zttest::FakeClock clock{1};
    ztdesfire_card *card = nullptr;
    ASSERT_EQ(ZT_OK, ztdesfire_Create(&card));
    ASSERT_EQ(ZT_OK, ztdesfire_ConnectDevice(card, "ZT000001", 1, nullptr));

    const uint8_t zeroKey[16] = {};
    const uint8_t aid[3] = {0x0C, 0x0C, 0x0C};
    static uint8_t data[600], readBack[600];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 11);
    const uint8_t aesAid[3] = {0x0A, 0x0E, 0x05};
    const uint8_t cardLevel[3] = {};
    static uint8_t secured[300], securedBack[300];
    for (unsigned i = 0; i < sizeof secured; ++i) secured[i] = static_cast<uint8_t>(i * 5 + 1);
    uint8_t uid[10], uidLength = 0, cardUid[7], cardUidLength = 0;
    uint32_t count = 0, securedCount = 0, freeMemory = 0;
    char text[64], description[128];
    uint8_t version[ZTDESFIRE_VERSION_SIZE], keyVersion = 0, aids[28 * 3], aidCount = 0;

    Step steps[28];
    unsigned n = 0;
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        steps[n++] = {"ActivateIdle", ztdesfire_ActivateIdle(card, nullptr, 0, uid, sizeof uid,
                                                             &uidLength, nullptr)};
        steps[n++] = {"Authenticate", ztdesfire_Authenticate(card, 0, zeroKey, sizeof zeroKey)};
        steps[n++] = {"FormatPICC", ztdesfire_FormatPICC(card)};
        steps[n++] = {"CreateApplication", ztdesfire_CreateApplication(card, aid, 3, 0x0F, 1)};
        steps[n++] = {"SelectApplication", ztdesfire_SelectApplication(card, aid, 3)};
        steps[n++] = {"CreateStdDataFile", ztdesfire_CreateStdDataFile(card, 1, 0, 0xEEEE, 600)};
        steps[n++] = {"WriteData", ztdesfire_WriteData(card, 1, 0, 0, sizeof data, data)};
        steps[n++] = {"ReadData", ztdesfire_ReadData(card, 1, 0, 0, sizeof readBack, readBack,
                                                     sizeof readBack, &count)};
        // Refused here, and by the card (no file 2), then named: the results are codes.
        steps[n++] = {"ReadData (short buffer)",
                      ztdesfire_ReadData(card, 1, 0, 0, 600, readBack, 599, &count) == ZT_E_ARGUMENT
                          ? ZT_OK
                          : -1};
        steps[n++] = {"DeleteFile (refused)",
                      ztdesfire_DeleteFile(card, 2) == ZT_E_CARD ? ZT_OK : -1};
        steps[n++] = {"GetLastErrorText", ztdesfire_GetLastErrorText(card, text, sizeof text)};
        // An EV1 session: an enciphered file written, read back whole, and the card's UID.
        steps[n++] = {"SelectApplication (card)", ztdesfire_SelectApplication(card, cardLevel, 3)};
        steps[n++] = {"Authenticate (card)", ztdesfire_Authenticate(card, 0, zeroKey, 16)};
        steps[n++] = {"CreateApplicationEx",
                      ztdesfire_CreateApplicationEx(card, aesAid, 3, 0x0F, 1, ZT_KEY_AES)};
        steps[n++] = {"SelectApplication (AES)", ztdesfire_SelectApplication(card, aesAid, 3)};
        steps[n++] = {"AuthenticateAES", ztdesfire_AuthenticateAES(card, 0, zeroKey, 16)};
        steps[n++] = {"CreateStdDataFile (enciphered)",
                      ztdesfire_CreateStdDataFile(card, 2, ZT_COMM_ENCIPHERED, 0x0000, 300)};
        steps[n++] = {"WriteDataEx", ztdesfire_WriteDataEx(card, 2, ZT_COMM_ENCIPHERED, 0,
                                                           sizeof secured, secured)};
        steps[n++] = {"ReadDataEx (whole)",
                      ztdesfire_ReadDataEx(card, 2, ZT_COMM_ENCIPHERED, 0, 0, securedBack,
                                           sizeof securedBack, &securedCount)};
        steps[n++] = {"GetCardUID",
                      ztdesfire_GetCardUID(card, cardUid, sizeof cardUid, &cardUidLength)};
        // What is on the card, each answer's MAC checked in the session.
        steps[n++] = {"GetVersion", ztdesfire_GetVersion(card, version, sizeof version)};
        steps[n++] = {
            "DescribeVersion",
            ztdesfire_DescribeVersion(version, sizeof version, description, sizeof description)};
        steps[n++] = {"GetFreeMemory", ztdesfire_GetFreeMemory(card, &freeMemory)};
        steps[n++] = {"GetKeyVersion", ztdesfire_GetKeyVersion(card, 0, &keyVersion)};
        steps[n++] = {"SelectApplication (card again)",
                      ztdesfire_SelectApplication(card, cardLevel, 3)};
        steps[n++] = {"GetApplicationIDs",
                      ztdesfire_GetApplicationIDs(card, aids, sizeof aids, &aidCount)};
        allocations = counter.Count();
    }

    EXPECT_EQ(0u, allocations);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(ZT_OK, steps[i].result) << steps[i].name;
    }
    EXPECT_STREQ("card refused: file not found (0xF0)", text);
    EXPECT_EQ(0, std::memcmp(data, readBack, sizeof data));
    EXPECT_EQ(sizeof secured, securedCount);
    EXPECT_EQ(0, std::memcmp(secured, securedBack, sizeof secured));
    EXPECT_EQ(2, aidCount);
    EXPECT_EQ(ZT_OK, ztdesfire_Destroy(card));
}

// Values and records in their MACed and enciphered forms, in a legacy DES and an AES session:
// the amounts, the values and the records stream through the same fixed storage.
TEST(Allocation, SecuredValuesAndRecordsRunWithoutHeapAllocation) {
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectAndActivate(card));
    const unsigned char zeroKey[16] = {};
    unsigned char desAid[3] = {0x0D, 0x0E, 0x05}, aesAid[3] = {0x0A, 0x0E, 0x05};
    ASSERT_EQ(1, card.CreateApplicationEx(desAid, 0x0F, 1, ZT_KEY_DES));
    ASSERT_EQ(1, card.CreateApplicationEx(aesAid, 0x0F, 1, ZT_KEY_AES));
    static unsigned char record[70], records[140];
    for (unsigned i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 3);
    long values[4] = {};
    unsigned long counts[4] = {};

    Step steps[48];
    unsigned n = 0;
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        unsigned turn = 0;
        for (unsigned char *aid : {desAid, aesAid}) {
            steps[n++] = {"SelectApplication", card.SelectApplication(aid)};
            steps[n++] = {"authentication", aid == desAid ? card.Authenticate(0, zeroKey)
                                                          : card.AuthenticateAES(0, zeroKey)};
            for (unsigned char mode : {ZT_COMM_MAC, ZT_COMM_ENCIPHERED}) {
                const unsigned char value = mode, log = static_cast<unsigned char>(mode + 1);
                steps[n++] = {"CreateValueFile",
                              card.CreateValueFile(value, mode, 0x0000, 0, 1000, 10, 0x01)};
                steps[n++] = {"CreateLinearRecordFile",
                              card.CreateLinearRecordFile(log, mode, 0x0000, sizeof record, 3)};
                steps[n++] = {"Credit", card.Credit(value, mode, 5)};
                steps[n++] = {"Debit", card.Debit(value, mode, 2)};
                steps[n++] = {"WriteRecord", card.WriteRecord(log, mode, 0, sizeof record, record)};
                steps[n++] = {"CommitTransaction", card.CommitTransaction()};
                steps[n++] = {"LimitedCredit", card.LimitedCredit(value, mode, 2)};
                steps[n++] = {"AbortTransaction", card.AbortTransaction()};
                steps[n++] = {"GetValue", card.GetValue(value, mode, &values[turn])};
                steps[n++] = {"ReadRecords", card.ReadRecords(log, mode, 0, 0, records,
                                                              sizeof records, &counts[turn])};
                ++turn;
            }
        }
        allocations = counter.Count();
    }

    EXPECT_EQ(0u, allocations);
    ASSERT_LE(n, sizeof steps / sizeof steps[0]);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(1, steps[i].result) << i << ": " << steps[i].name;
    }
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(13, values[i]) << i;
        EXPECT_EQ(sizeof record, counts[i]) << i;
    }
    EXPECT_EQ(0, std::memcmp(record, records, sizeof record));
}

}  // namespace
