// What a host learns of a card before it writes: the version answer and its decoding, the
// application list over continuation frames, the free memory and the key versions; the card
// bytes of each command, the answers each refuses, and the simulated card answering as a real
// card of its generation does.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ActivatedCard.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Cat;
using zttest::Guarded;
using zttest::Sim;

namespace {

// An answer of the card behind the encoder's status and length bytes.
Bytes Answer(unsigned char status, const Bytes &data = {}) {
    return Cat({0x00, static_cast<unsigned char>(data.size() + 1), status}, data);
}

Bytes Aids(unsigned first, unsigned count) {
    Bytes out;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned aid = first + i;
        out.insert(out.end(),
                   {static_cast<unsigned char>(aid), static_cast<unsigned char>(aid >> 8),
                    static_cast<unsigned char>(aid >> 16)});
    }
    return out;
}

// GetVersion answers of real cards, one per generation, each split as the card sends it:
// hardware (7 bytes), software (7 bytes), then UID, batch number, production week and year.
struct RealVersion {
    const char *source;
    Bytes hardware, software, production;
    const char *described;
};
const RealVersion kRealVersions[] = {
    // Quio QM-ABCM7 module manual, example of its DESFire Get Version command (EV1, 2 KB).
    {"Quio QM-ABCM7 manual",
     {0x04, 0x01, 0x01, 0x01, 0x00, 0x16, 0x05},
     {0x04, 0x01, 0x01, 0x01, 0x04, 0x16, 0x05},
     {0x04, 0x0B, 0x30, 0x9A, 0x4F, 0x22, 0x80, 0xBA, 0x24, 0x17, 0xA9, 0x20, 0x07, 0x11},
     "DESFire EV1, 2048 bytes, UID 04 0B 30 9A 4F 22 80, produced in week 07 of 2011"},
    // ASSA ABLOY ACGPass e-ID reader manual, example of its Get Version command (the first
    // DESFire, hardware 0.2, 4 KB).
    {"ACGPass e-ID manual",
     {0x04, 0x01, 0x01, 0x00, 0x02, 0x18, 0x05},
     {0x04, 0x01, 0x01, 0x00, 0x04, 0x18, 0x05},
     {0x04, 0x45, 0x31, 0x01, 0x36, 0x6E, 0x10, 0x8E, 0x26, 0x51, 0x5D, 0x50, 0x20, 0x03},
     "DESFire (hardware 0.2), 4096 bytes, UID 04 45 31 01 36 6E 10, produced in week 20 of "
     "2003"},
    // "DESFire EV1 Communication Examples" (sotechcllc/RFDoorLock), a PN532 log of GetVersion
    // on a real card (EV1, 8 KB).
    {"RFDoorLock DESFire EV1 Communication Examples",
     {0x04, 0x01, 0x01, 0x01, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x01, 0x04, 0x1A, 0x05},
     {0x04, 0x06, 0x3F, 0x72, 0x63, 0x34, 0x80, 0xBA, 0x45, 0x19, 0xE3, 0x20, 0x49, 0x13},
     "DESFire EV1, 8192 bytes, UID 04 06 3F 72 63 34 80, produced in week 49 of 2013"},
    // flipperzero-firmware issue 3338, the poller's log of the three frames (EV2, 8 KB).
    {"flipperzero-firmware issue 3338",
     {0x04, 0x01, 0x02, 0x12, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x02, 0x01, 0x1A, 0x05},
     {0x04, 0x22, 0x2F, 0x4A, 0x89, 0x0F, 0x90, 0xCF, 0x5D, 0x14, 0x55, 0x40, 0x40, 0x21},
     "DESFire EV2, 8192 bytes, UID 04 22 2F 4A 89 0F 90, produced in week 40 of 2021"},
    // Proxmark/proxmark3 issue 1029, "hf mfdes info" with its raw hardware and software bytes
    // (EV3, 4 KB).
    {"Proxmark/proxmark3 issue 1029",
     {0x04, 0x01, 0x01, 0x33, 0x00, 0x18, 0x05},
     {0x04, 0x01, 0x01, 0x03, 0x00, 0x18, 0x05},
     {0x04, 0x1F, 0x62, 0x52, 0xE8, 0x1A, 0x90, 0x20, 0x88, 0x54, 0x30, 0x30, 0x42, 0x23},
     "DESFire EV3, 4096 bytes, UID 04 1F 62 52 E8 1A 90, produced in week 42 of 2023"},
    // BdF-LabSec/kpn532 issue 3, a trace of the whole chained exchange (EV3, 8 KB).
    {"BdF-LabSec/kpn532 issue 3",
     {0x04, 0x01, 0x01, 0x33, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x05},
     {0x04, 0x95, 0x91, 0x0A, 0x5D, 0x6D, 0x80, 0x99, 0x53, 0x67, 0x30, 0x30, 0x20, 0x20},
     "DESFire EV3, 8192 bytes, UID 04 95 91 0A 5D 6D 80, produced in week 20 of 2020"},
};

Bytes Whole(const RealVersion &v) {
    return Cat(Cat(v.hardware, v.software), v.production);
}

std::string Describe(const Bytes &version, unsigned long size = 160) {
    Guarded text(size);
    ZTDescribeVersion(version.data(), text.text(), size);
    return text.text();
}

// --- the version decoder -------------------------------------------------------------------

TEST(DescribeVersion, NamesRealCardsOfEachGeneration) {
    for (const RealVersion &v : kRealVersions) {
        SCOPED_TRACE(v.source);
        Guarded text(160);
        EXPECT_EQ(1, ZTDescribeVersion(Whole(v).data(), text.text(), 160));
        EXPECT_EQ(v.described, std::string(text.text()));
    }
}

TEST(DescribeVersion, OddStorageBytesAndUnknownTypes) {
    Bytes version = Whole(kRealVersions[0]);
    version[5] = 0x19;  // the lowest bit: more than 4096 bytes, less than 8192
    EXPECT_NE(std::string::npos, Describe(version).find(", between 4096 and 8192 bytes,"));
    // The top of what an unsigned long holds everywhere (32 bits on Windows): 2^31 is shown,
    // "between 2^31 and 2^32" is not, and is named by its byte as larger ones are.
    version[5] = 0x3E;
    EXPECT_NE(std::string::npos, Describe(version).find(", 2147483648 bytes,"));
    version[5] = 0x3F;
    EXPECT_NE(std::string::npos, Describe(version).find(", storage byte 0x3F,"));
    version[1] = 0x08;
    EXPECT_EQ(0u, Describe(version).find("DESFire Light,"));
    version[1] = 0x81;
    EXPECT_EQ(0u, Describe(version).find("card type 0x81 (hardware 1.0),"));
}

TEST(DescribeVersion, KeepsToTheCallersSize) {
    const Bytes version = Whole(kRealVersions[0]);
    const std::string whole = kRealVersions[0].described;
    Guarded exact(whole.size() + 1), short1(whole.size()), tiny(1), none(4);
    EXPECT_EQ(1, ZTDescribeVersion(version.data(), exact.text(), exact.size));
    EXPECT_EQ(whole, exact.text());
    EXPECT_TRUE(exact.UntouchedFrom(exact.size));
    // One byte short: all but the last character, terminated, and the result says so.
    EXPECT_EQ(0, ZTDescribeVersion(version.data(), short1.text(), short1.size));
    EXPECT_EQ(whole.substr(0, whole.size() - 1), short1.text());
    EXPECT_TRUE(short1.UntouchedFrom(short1.size));
    EXPECT_EQ(0, ZTDescribeVersion(version.data(), tiny.text(), 1));
    EXPECT_EQ('\0', tiny.text()[0]);
    EXPECT_TRUE(tiny.UntouchedFrom(1));
    EXPECT_EQ(0, ZTDescribeVersion(version.data(), none.text(), 0));
    EXPECT_TRUE(none.Untouched());
}

// --- the commands' frames, scripted ---------------------------------------------------------

class Scripted : public zttest::ScriptedCard<> {};

TEST_F(Scripted, GetVersionGathersThreeFramesOfARealCard) {
    for (const RealVersion &v : kRealVersions) {
        SCOPED_TRACE(v.source);
        Sim().sim_clear_log();
        zttest::ScriptFrame(Answer(0xAF, v.hardware));
        zttest::ScriptFrame(Answer(0xAF, v.software));
        zttest::ScriptFrame(Answer(0x00, v.production));
        Guarded version(28);
        ASSERT_EQ(1, card.GetVersion(version.data()));
        EXPECT_EQ(Whole(v), version.Content());
        EXPECT_TRUE(version.UntouchedFrom(28));
        ASSERT_EQ(3u, Sim().sim_write_count(0));
        EXPECT_EQ((Bytes{0x52, 0x01, 0x60}), SentPayload(0));
        EXPECT_EQ((Bytes{0x52, 0x01, 0xAF}), SentPayload(1));
        EXPECT_EQ((Bytes{0x52, 0x01, 0xAF}), SentPayload(2));
    }
}

TEST_F(Scripted, GetApplicationIDsFollowsContinuationFrames) {
    // A card with 21 applications sends 19 identifiers, then the other two.
    zttest::ScriptFrame(Answer(0xAF, Aids(0x100001, 19)));
    zttest::ScriptFrame(Answer(0x00, Aids(0x100014, 2)));
    Guarded aids(28 * 3), count(1);
    ASSERT_EQ(1, card.GetApplicationIDs(aids.data(), 21, count.data()));
    EXPECT_EQ(21, count.data()[0]);
    EXPECT_EQ(Aids(0x100001, 21), aids.Content(21 * 3));
    EXPECT_TRUE(aids.UntouchedFrom(21 * 3));
    EXPECT_EQ((Bytes{0x52, 0x01, 0x6A}), SentPayload(0));
    EXPECT_EQ((Bytes{0x52, 0x01, 0xAF}), SentPayload(1));

    // No applications: a count of 0 and nothing copied.
    zttest::ScriptFrame(Answer(0x00));
    Guarded noAids(3), noCount(1);
    ASSERT_EQ(1, card.GetApplicationIDs(noAids.data(), 0, noCount.data()));
    EXPECT_EQ(0, noCount.data()[0]);
    EXPECT_TRUE(noAids.Untouched());
}

TEST_F(Scripted, FreeMemoryAndKeyVersion) {
    // A formatted 8 KB EV1's answer, 7936 bytes (see the simulated card's test below).
    zttest::ScriptFrame(Answer(0x00, {0x00, 0x1F, 0x00}));
    unsigned long free = 0xDEADBEEF;
    ASSERT_EQ(1, card.GetFreeMemory(&free));
    EXPECT_EQ(7936u, free);
    EXPECT_EQ((Bytes{0x52, 0x01, 0x6E}), LastSentPayload());

    // The Quio QM-ABCM7 manual's example: key 1 answers version 0xF0.
    zttest::ScriptFrame(Answer(0x00, {0xF0}));
    Guarded version(1);
    ASSERT_EQ(1, card.GetKeyVersion(1, version.data()));
    EXPECT_EQ(0xF0, version.data()[0]);
    EXPECT_EQ((Bytes{0x52, 0x02, 0x64, 0x01}), LastSentPayload());
}

// Every way an answer can be wrong, each ending the command at once with nothing written.
TEST_F(Scripted, FaultyAnswersLeaveEveryOutputUntouched) {
    const RealVersion &v = kRealVersions[0];
    const Bytes hardware = Answer(0xAF, v.hardware);
    const Bytes software = Answer(0xAF, v.software);
    const Bytes shortProduction(v.production.begin(), v.production.end() - 1);
    const Bytes longProduction = Cat(v.production, {0x00});
    struct Case {
        const char *what;
        std::vector<Bytes> answers;  // scripted in order; the last one is the faulty one
        int command;                 // 0 version, 1 applications, 2 free memory, 3 key version
        int code;                    // the outcome recorded
    } cases[] = {
        {"version: hardware frame short", {Answer(0xAF, Bytes(6, 0x01))}, 0, ZT_E_ANSWER},
        {"version: hardware frame done early", {Answer(0x00, v.hardware)}, 0, ZT_E_ANSWER},
        {"version: software frame long", {hardware, Answer(0xAF, Bytes(8, 0x01))}, 0, ZT_E_ANSWER},
        {"version: production frame short",
         {hardware, software, Answer(0x00, shortProduction)},
         0,
         ZT_E_ANSWER},
        {"version: production frame long",
         {hardware, software, Answer(0x00, longProduction)},
         0,
         ZT_E_ANSWER},
        {"version: production frame wants more",
         {hardware, software, Answer(0xAF, v.production)},
         0,
         ZT_E_ANSWER},
        {"version: refused", {Answer(0x1C)}, 0, ZT_E_CARD},
        {"applications: more than the capacity over two frames",
         {Answer(0xAF, Aids(1, 19)), Answer(0x00, Aids(20, 2))},
         1,
         ZT_E_CAPACITY},
        {"applications: a broken identifier", {Answer(0x00, {0x01, 0x02})}, 1, ZT_E_ANSWER},
        {"applications: more frames promised, none brought", {Answer(0xAF)}, 1, ZT_E_ANSWER},
        {"applications: refused", {Answer(0xAE)}, 1, ZT_E_CARD},
        {"free memory: two bytes", {Answer(0x00, {0x00, 0x1E})}, 2, ZT_E_ANSWER},
        {"free memory: four bytes", {Answer(0x00, {0x00, 0x1E, 0x00, 0x00})}, 2, ZT_E_ANSWER},
        {"free memory: refused", {Answer(0x9D)}, 2, ZT_E_CARD},
        {"key version: no byte", {Answer(0x00)}, 3, ZT_E_ANSWER},
        {"key version: two bytes", {Answer(0x00, {0x01, 0x02})}, 3, ZT_E_ANSWER},
        {"key version: no such key", {Answer(0x40)}, 3, ZT_E_CARD},
        {"encoder failure", {{0x01, 0x02, 0x00, 0x01}}, 3, ZT_E_READER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        for (const Bytes &answer : c.answers) zttest::ScriptFrame(answer);
        Guarded version(28), aids(20 * 3), count(1), keyVersion(1);
        unsigned long free = 0xDEADBEEF;
        int result = -1;
        switch (c.command) {
            case 0:
                result = card.GetVersion(version.data());
                break;
            case 1:
                result = card.GetApplicationIDs(aids.data(), 20, count.data());
                break;
            case 2:
                result = card.GetFreeMemory(&free);
                break;
            default:
                result = card.GetKeyVersion(0, keyVersion.data());
                break;
        }
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_TRUE(version.Untouched() && aids.Untouched() && count.Untouched() &&
                    keyVersion.Untouched());
        EXPECT_EQ(0xDEADBEEFu, free);
        // Nothing is sent after the faulty answer.
        EXPECT_EQ(c.answers.size(), Sim().sim_write_count(0));
    }
}

// --- the simulated card ----------------------------------------------------------------------

class OnSimulatedCard : public zttest::ActivatedCard<> {
  protected:
    unsigned long FreeMemory() {
        unsigned long free = 0;
        EXPECT_EQ(1, card.GetFreeMemory(&free));
        return free;
    }
    unsigned char cardLevel[3] = {0, 0, 0};
    unsigned char aid[3] = {0x01, 0x02, 0x03};
    const unsigned char zeroKey[16] = {};
};

TEST_F(OnSimulatedCard, VersionOfEachGenerationWithTheCardsOwnUid) {
    const struct {
        const char *generation;
        const char *described;
    } generations[] = {
        {"EV1", "DESFire EV1, 8192 bytes, UID 04 5A 3B 12 C4 80 01, produced in week 07 of 2011"},
        {"ev2", "DESFire EV2, 8192 bytes, UID 04 5A 3B 12 C4 80 01, produced in week 40 of 2021"},
        {"Ev3", "DESFire EV3, 8192 bytes, UID 04 5A 3B 12 C4 80 01, produced in week 42 of 2023"},
    };
    for (const auto &g : generations) {
        SCOPED_TRACE(g.generation);
        ASSERT_EQ(1, Sim().sim_card_set_version(0, g.generation));
        unsigned char version[28] = {};
        ASSERT_EQ(1, card.GetVersion(version));
        EXPECT_EQ(g.described, Describe(Bytes(version, version + 28)));
    }
    EXPECT_EQ(0, Sim().sim_card_set_version(0, "EV4"));
    EXPECT_EQ(0, Sim().sim_card_set_version(0, "EV"));
}

TEST_F(OnSimulatedCard, FreeMemoryFallsByWholeBlocksAndReturnsOnlyOnFormat) {
    // A formatted 8 KB EV1 has 7936 bytes free: the measurement noted in the RFDoorLock
    // project's DESFire sources (sotechcllc/RFDoorLock, "8k Card formatted ... Free memory:
    // 7936 bytes"), and the usable memory NXP gives for it (2304, 4864 or 7936 bytes for the
    // 2, 4 and 8 KB EV1), as the NFC.cool tag guide quotes it.
    const unsigned long fresh = FreeMemory();
    EXPECT_EQ(7936u, fresh);
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
    const unsigned long withApplication = FreeMemory();
    EXPECT_LT(withApplication, fresh);
    ASSERT_EQ(1, card.SelectApplication(aid));
    // A file takes its size rounded up to blocks of 32 bytes: the Quio QM-ABCM7 module manual
    // (Create Backup Data File: "multiple of 32 bytes") and the LASSeO notes on DESFire
    // elementary files (gorferay.com: "32 bytes of NV is always allocated at file creation").
    const struct {
        unsigned char fileNo;
        unsigned long size, cost;
    } files[] = {{1, 1, 32}, {2, 32, 32}, {3, 33, 64}, {4, 1000, 1024}};
    unsigned long expected = withApplication;
    for (const auto &f : files) {
        ASSERT_EQ(1, card.CreateStdDataFile(f.fileNo, 0x00, 0xEEEE, f.size));
        expected -= f.cost;
        EXPECT_EQ(expected, FreeMemory()) << "file of " << f.size << " bytes";
    }
    // More than is free is refused; deleting gives nothing back.
    EXPECT_EQ(0, card.CreateStdDataFile(5, 0x00, 0xEEEE, expected + 1));
    ASSERT_EQ(1, card.DeleteFileW(4));
    EXPECT_EQ(expected, FreeMemory());
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.DeleteApplication(0x030201));
    EXPECT_EQ(expected, FreeMemory());
    ASSERT_EQ(1, card.FormatPICC());
    EXPECT_EQ(fresh, FreeMemory());
}

TEST_F(OnSimulatedCard, ApplicationListOfTwoFramesAndItsCapacity) {
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    for (unsigned i = 1; i <= 21; ++i) {
        unsigned char id[3] = {static_cast<unsigned char>(i), 0x00, 0xA0};
        ASSERT_EQ(1, card.CreateApplication(id, 0x0F, 1));
    }
    Guarded aids(28 * 3), count(1);
    ASSERT_EQ(1, card.GetApplicationIDs(aids.data(), 28, count.data()));
    EXPECT_EQ(21, count.data()[0]);
    EXPECT_EQ(Aids(0xA00001, 21), aids.Content(21 * 3));
    Guarded small(20 * 3), smallCount(1);
    EXPECT_EQ(0, card.GetApplicationIDs(small.data(), 20, smallCount.data()));
    EXPECT_TRUE(small.Untouched() && smallCount.Untouched());

    // In an EV1 session the card's MAC follows the identifiers over the two frames.
    const unsigned char zeroKey16[16] = {};
    ASSERT_EQ(1, card.AuthenticateISO(0, zeroKey16, 16));
    Guarded maced(28 * 3), macedCount(1);
    ASSERT_EQ(1, card.GetApplicationIDs(maced.data(), 21, macedCount.data()))
        << card.GetLastErrorText();
    EXPECT_EQ(21, macedCount.data()[0]);
    EXPECT_EQ(Aids(0xA00001, 21), maced.Content(21 * 3));
    EXPECT_TRUE(maced.UntouchedFrom(21 * 3));
    Guarded macedSmall(20 * 3), macedSmallCount(1);
    EXPECT_EQ(0, card.GetApplicationIDs(macedSmall.data(), 20, macedSmallCount.data()));
    EXPECT_EQ(ZT_E_CAPACITY, card.GetLastErrorCode());
    EXPECT_TRUE(macedSmall.Untouched() && macedSmallCount.Untouched());
}

TEST_F(OnSimulatedCard, ChangeKeySetsTheKeyVersion) {
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 2));
    ASSERT_EQ(1, card.SelectApplication(aid));
    unsigned char version = 0xFF;
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(0x00, version) << "a new application's keys are all zero";
    // Version 0xA5 in the lowest bits of the first eight bytes, the first byte's the highest.
    const unsigned char key[16] = {0x11, 0x20, 0x31, 0x40, 0x40, 0x51, 0x60, 0x71,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.ChangeKey(1, key, zeroKey));
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(0xA5, version);
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(0x00, version);
    // The key still opens the application with its version bits in it.
    EXPECT_EQ(1, card.Authenticate(1, key));
    version = 0x77;
    EXPECT_EQ(0, card.GetKeyVersion(2, &version)) << "the application has keys 0 and 1";
    EXPECT_EQ(0x77, version);
}

}  // namespace
