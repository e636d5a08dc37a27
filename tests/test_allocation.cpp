// Card commands take no heap memory: a whole card session on the simulated card, from
// activation to formatting, runs under a counting allocator.
#include <gtest/gtest.h>

#include <cstring>

#include "AllocationCounter.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Sim;

namespace {

struct Step {
    const char *name;
    int result;
};

TEST(Allocation, EveryCardCommandRunsWithoutHeapAllocation) {
    Sim().sim_reset();
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));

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
    Step steps[28];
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

}  // namespace
