// Key settings, applications and files: the card bytes of each command, the answers each one
// accepts, and a layout built and taken apart on the simulated card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include "ActivatedCard.h"
#include "CTCLprotocol.h"
#include "CardState.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Sim;

namespace {

constexpr uint32_t kWaitUnitMs = 55;
constexpr int16_t kUntouchedResult = 0x7777;

// Every output any of these commands has.
struct Outputs {
    Guarded keySettings{1}, keyCount{1}, ids{8}, count{1};
    Guarded fileType{1}, commSettings{1}, accessRights{2}, fileSize{3};
    bool Untouched() const {
        return keySettings.Untouched() && keyCount.Untouched() && ids.Untouched() &&
               count.Untouched() && fileType.Untouched() && commSettings.Untouched() &&
               accessRights.Untouched() && fileSize.Untouched();
    }
};

// Outputs stay within their documented sizes.
bool WithinSizes(const Outputs &out) {
    return out.keySettings.UntouchedFrom(1) && out.keyCount.UntouchedFrom(1) &&
           out.ids.UntouchedFrom(out.ids.size) && out.count.UntouchedFrom(1) &&
           out.fileType.UntouchedFrom(1) && out.commSettings.UntouchedFrom(1) &&
           out.accessRights.UntouchedFrom(2) && out.fileSize.UntouchedFrom(3);
}

class Scripted : public zttest::ScriptedCard<> {};

struct Command {
    std::string name;
    std::function<int(CZTDESFireProtocol &, Outputs &)> call;
    Bytes request;       // payload to the encoder
    Bytes success;       // an answer the command accepts
    unsigned char wait;  // units of 55 ms
    bool keepsResult;    // stores the receive result in Object().LastExchangeResult
};

unsigned char g_aid[3] = {0x56, 0x34, 0x12};
unsigned char g_selectAid[3] = {0x01, 0x02, 0x03};

std::vector<Command> Commands() {
    return {
        {"GetKeySettings",
         [](CZTDESFireProtocol &c, Outputs &o) {
             return c.GetKeySettings(o.keySettings.data(), o.keyCount.data());
         },
         {0x52, 0x01, 0x45},
         {0x00, 0x03, 0x00, 0x0F, 0x01},
         150,
         true},
        {"CreateApplication",
         [](CZTDESFireProtocol &c, Outputs &) { return c.CreateApplication(g_aid, 0x0F, 3); },
         {0x52, 0x06, 0xCA, 0x56, 0x34, 0x12, 0x0F, 0x03},
         {0x00, 0x01, 0x00},
         150,
         false},
        {"SelectApplication",
         [](CZTDESFireProtocol &c, Outputs &) { return c.SelectApplication(g_selectAid); },
         {0x52, 0x04, 0x5A, 0x01, 0x02, 0x03},
         {0x00, 0x01, 0x00},
         150,
         false},
        {"DeleteApplication",
         [](CZTDESFireProtocol &c, Outputs &) { return c.DeleteApplication(0x123456); },
         {0x52, 0x04, 0xDA, 0x56, 0x34, 0x12},
         {0x00, 0x01, 0x00},
         150,
         true},
        {"DeleteApplication ignoring the top byte",
         [](CZTDESFireProtocol &c, Outputs &) { return c.DeleteApplication(0xFF123456); },
         {0x52, 0x04, 0xDA, 0x56, 0x34, 0x12},
         {0x00, 0x01, 0x00},
         150,
         true},
        {"GetFileIDs",
         [](CZTDESFireProtocol &c, Outputs &o) {
             return c.GetFileIDs(8, o.ids.data(), o.count.data());
         },
         {0x52, 0x01, 0x6F},
         {0x00, 0x03, 0x00, 0x01, 0x02},
         150,
         true},
        {"GetFileSettings",
         [](CZTDESFireProtocol &c, Outputs &o) {
             return c.GetFileSettings(5, o.fileType.data(), o.commSettings.data(),
                                      o.accessRights.data(), o.fileSize.data());
         },
         {0x52, 0x02, 0xF5, 0x05},
         {0x00, 0x08, 0x00, 0x00, 0x03, 0x11, 0x22, 0x20, 0x01, 0x00},
         40,
         false},
        {"CreateStdDataFile",
         [](CZTDESFireProtocol &c, Outputs &) { return c.CreateStdDataFile(1, 0x00, 0xEEEE, 32); },
         {0x52, 0x08, 0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00},
         {0x00, 0x01, 0x00},
         150,
         false},
        {"CreateStdDataFile of the largest size",
         [](CZTDESFireProtocol &c, Outputs &) {
             return c.CreateStdDataFile(2, 0x03, 0x1234, 0xFFFFFF);
         },
         {0x52, 0x08, 0xCD, 0x02, 0x03, 0x34, 0x12, 0xFF, 0xFF, 0xFF},
         {0x00, 0x01, 0x00},
         150,
         false},
        {"DeleteFileW",
         [](CZTDESFireProtocol &c, Outputs &) { return c.DeleteFileW(7); },
         {0x52, 0x02, 0xDF, 0x07},
         {0x00, 0x01, 0x00},
         150,
         true},
    };
}

TEST_F(Scripted, EachCommandSendsItsCardBytesAndWaitsItsTime) {
    for (const Command &command : Commands()) {
        SCOPED_TRACE(command.name);
        Sim().sim_clear_log();
        zttest::ScriptFrame(command.success);
        ztcard::Object().LastExchangeResult = kUntouchedResult;
        Outputs out;
        EXPECT_EQ(1, command.call(card, out));
        ASSERT_EQ(1u, Sim().sim_write_count(0));
        EXPECT_EQ(zttest::DleFrame(command.request), zttest::WriteAt(0));
        EXPECT_TRUE(WithinSizes(out));
        EXPECT_EQ(
            command.keepsResult ? static_cast<int16_t>(command.success.size()) : kUntouchedResult,
            ztcard::Object().LastExchangeResult);

        // Unanswered, the command gives up when its wait has run out on the clock.
        clock.Set(0);
        ztcard::Object().LastExchangeResult = kUntouchedResult;
        Outputs silent;
        EXPECT_EQ(0, command.call(card, silent));
        EXPECT_TRUE(silent.Untouched());
        EXPECT_GE(clock.Now(), command.wait * kWaitUnitMs);
        EXPECT_LT(clock.Now(), command.wait * kWaitUnitMs + 10);
        EXPECT_EQ(command.keepsResult ? RX_TIMEOUT : kUntouchedResult,
                  ztcard::Object().LastExchangeResult);
        // A fresh handle for the next command, so that its frame is the first write again
        // (after a time-out the next request first brings the link back into step).
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(card));
    }
}

TEST_F(Scripted, EveryCommandRefusesAFaultyAnswerAndDeliversNothing) {
    struct Fault {
        const char *what;
        std::function<Bytes(const Bytes &)> frame;  // the success answer made faulty, framed
    } faults[] = {
        {"encoder reports failure",
         [](Bytes a) {
             a[0] = 0x01;
             return zttest::DleFrame(a);
         }},
        {"card wants to continue",
         [](Bytes a) {
             a[2] = 0xAF;
             return zttest::DleFrame(a);
         }},
        {"card denies permission",
         [](Bytes a) {
             a[2] = 0x9D;
             return zttest::DleFrame(a);
         }},
        {"answer shorter than its length byte",
         [](Bytes a) {
             a.pop_back();
             return zttest::DleFrame(a);
         }},
        {"wrong check byte",
         [](const Bytes &a) {
             Bytes frame = zttest::DleFrame(a);
             frame[2] ^= 0x01;  // the reader status, changed on the way
             return frame;
         }},
    };
    for (const Command &command : Commands()) {
        for (const Fault &fault : faults) {
            SCOPED_TRACE(command.name + ": " + fault.what);
            // A good answer first, so that its bytes wait in the buffers.
            Outputs primed;
            zttest::ScriptFrame(command.success);
            ASSERT_EQ(1, command.call(card, primed));
            zttest::ScriptRaw(fault.frame(command.success));
            Outputs out;
            EXPECT_EQ(0, command.call(card, out));
            EXPECT_TRUE(out.Untouched());
        }
    }
}

TEST_F(Scripted, GetKeySettingsTakesExactlyTwoDataBytes) {
    struct Case {
        Bytes answer;
        int result;
    } cases[] = {
        {{0x00, 0x03, 0x00, 0x0B, 0x05}, 1},
        {{0x00, 0x02, 0x00, 0x0B}, 0},
        {{0x00, 0x04, 0x00, 0x0B, 0x05, 0x00}, 0},
    };
    for (const Case &c : cases) {
        zttest::ScriptFrame(c.answer);
        Guarded settings(1), keys(1);
        EXPECT_EQ(c.result, card.GetKeySettings(settings.data(), keys.data()));
        if (c.result == 1) {
            EXPECT_EQ(Bytes{0x0B}, settings.Content());
            EXPECT_EQ(Bytes{0x05}, keys.Content());
            EXPECT_TRUE(settings.UntouchedFrom(1) && keys.UntouchedFrom(1));
        } else {
            EXPECT_TRUE(settings.Untouched() && keys.Untouched());
        }
    }
}

TEST_F(Scripted, GetFileIdsHonoursTheCapacity) {
    struct Case {
        unsigned char capacity;
        unsigned answerLength;  // N: card status and file numbers
        int result;
    } cases[] = {
        {2, 3, 1},
        {2, 4, 0},
        {2, 1, 1},
        {2, 0, 0},
        {0, 1, 1},
        {0, 2, 0},
        {31, 32, 1},
        {31, 33, 0},
        // N is one byte, so 254 file numbers are the most an answer can list: they just fit
        // a capacity of 254 and are one too many for 253.
        {254, 255, 1},
        {253, 255, 0},
        // capacity + 1 wraps to 0 in eight bits; a capacity of 255 must admit every answer.
        {255, 255, 1},
        {255, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", N " +
                     std::to_string(c.answerLength));
        Bytes answer = {0x00, static_cast<unsigned char>(c.answerLength), 0x00};
        Bytes files;
        for (unsigned i = 1; i < c.answerLength; ++i) {
            files.push_back(static_cast<unsigned char>((i * 7) & 0x1F));
        }
        answer.insert(answer.end(), files.begin(), files.end());
        zttest::ScriptFrame(answer);
        Guarded ids(c.capacity), count(1);
        EXPECT_EQ(c.result, card.GetFileIDs(c.capacity, ids.data(), count.data()));
        if (c.result == 1) {
            EXPECT_EQ(files.size(), count.bytes[0]);
            EXPECT_EQ(files, ids.Content(files.size()));
            EXPECT_TRUE(ids.UntouchedFrom(files.size()));
            EXPECT_TRUE(count.UntouchedFrom(1));
        } else {
            EXPECT_TRUE(ids.Untouched() && count.Untouched());
        }
    }
}

TEST_F(Scripted, GetFileSettingsDeliversSevenBytesOfACompleteAnswer) {
    const Bytes longAnswer = {0x00, 0x0A, 0x00, 0x01, 0x01, 0xAA,
                              0xBB, 0x40, 0x00, 0x00, 0x77, 0x88};
    struct Case {
        const char *what;
        Bytes answer;
        int result;
        Bytes delivered;  // type, communication settings, access rights, size
    } cases[] = {
        {"exactly the settings",
         {0x00, 0x08, 0x00, 0x00, 0x03, 0x11, 0x22, 0x20, 0x01, 0x00},
         1,
         {0x00, 0x03, 0x11, 0x22, 0x20, 0x01, 0x00}},
        {"longer answer", longAnswer, 1, {0x01, 0x01, 0xAA, 0xBB, 0x40, 0x00, 0x00}},
        {"size cut short", {0x00, 0x07, 0x00, 0x00, 0x03, 0x11, 0x22, 0x20, 0x01}, 0, {}},
        {"status only", {0x00, 0x01, 0x00}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier long answer leaves bytes behind that a short answer must not hand out.
        zttest::ScriptFrame(longAnswer);
        unsigned char scratch[8];
        ASSERT_EQ(1, card.GetFileSettings(1, scratch, scratch + 1, scratch + 2, scratch + 4));

        zttest::ScriptFrame(c.answer);
        Outputs out;
        EXPECT_EQ(c.result, card.GetFileSettings(1, out.fileType.data(), out.commSettings.data(),
                                                 out.accessRights.data(), out.fileSize.data()));
        if (c.result == 1) {
            Bytes delivered = out.fileType.Content();
            for (const Guarded *g : {&out.commSettings, &out.accessRights, &out.fileSize}) {
                const Bytes part = g->Content();
                delivered.insert(delivered.end(), part.begin(), part.end());
            }
            EXPECT_EQ(c.delivered, delivered);
            EXPECT_TRUE(WithinSizes(out));
        } else {
            EXPECT_TRUE(out.Untouched());
        }
    }
}

TEST_F(Scripted, CreateStdDataFileRefusesSizesBeyondTwentyFourBitsWithoutTraffic) {
    for (unsigned long size : {0x1000000ul, 0xFFFFFFFFul}) {
        EXPECT_EQ(0, card.CreateStdDataFile(1, 0x00, 0xEEEE, size));
    }
    EXPECT_EQ(0u, Sim().sim_write_count(0));
}

// A layout built and taken apart on the simulated card (factory state: PICC master key of 16
// zero bytes, key settings 0x0F, which lets anyone create applications).
class Model : public zttest::ActivatedCard<> {
  protected:
    Bytes FileIds(unsigned char capacity = 32) {
        unsigned char ids[32] = {};
        unsigned char count = 0;
        EXPECT_EQ(1, card.GetFileIDs(capacity, ids, &count));
        Bytes sorted(ids, ids + count);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    const unsigned char zeroKey[16] = {};
    unsigned char aid[3] = {0x01, 0x02, 0x03};
    unsigned char cardLevel[3] = {0x00, 0x00, 0x00};
};

TEST_F(Model, ApplicationsAndFilesAreLaidOutAndRemoved) {
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 2));
    EXPECT_EQ(1, Sim().sim_card_has_application(0, 0x030201));
    // A second application of the same identifier is the card's duplicate error.
    EXPECT_EQ(0, card.CreateApplication(aid, 0x0F, 2));

    ASSERT_EQ(1, card.SelectApplication(aid));
    unsigned char keySettings = 0, keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&keySettings, &keyCount));
    EXPECT_EQ(0x0F, keySettings);
    EXPECT_EQ(2, keyCount);
    EXPECT_EQ(Bytes{}, FileIds());

    ASSERT_EQ(1, card.CreateStdDataFile(1, 0x00, 0xEEEE, 32));
    ASSERT_EQ(1, card.CreateStdDataFile(4, 0x03, 0x1234, 288));
    EXPECT_EQ((Bytes{1, 4}), FileIds());
    unsigned char ids[1], count = 0xCC;
    EXPECT_EQ(0, card.GetFileIDs(1, ids, &count));
    EXPECT_EQ(0xCC, count);

    unsigned char type = 0xCC, comm = 0xCC, access[2] = {}, size[3] = {};
    ASSERT_EQ(1, card.GetFileSettings(4, &type, &comm, access, size));
    EXPECT_EQ(0x00, type);  // standard data file
    EXPECT_EQ(0x03, comm);
    EXPECT_EQ((Bytes{0x34, 0x12}), Bytes(access, access + 2));
    EXPECT_EQ((Bytes{0x20, 0x01, 0x00}), Bytes(size, size + 3));
    EXPECT_EQ(0, card.GetFileSettings(9, &type, &comm, access, size));

    ASSERT_EQ(1, card.DeleteFileW(1));
    EXPECT_EQ(Bytes{4}, FileIds());
    EXPECT_EQ(0, card.DeleteFileW(1));

    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.GetKeySettings(&keySettings, &keyCount));
    EXPECT_EQ(0x0F, keySettings);
    EXPECT_EQ(1, keyCount);

    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.DeleteApplication(0x030201));
    EXPECT_EQ(0, Sim().sim_card_has_application(0, 0x030201));
    EXPECT_EQ(0, card.DeleteApplication(0x030201));
    EXPECT_EQ(0, card.SelectApplication(aid));
}

TEST_F(Model, FormattingRemovesEveryApplication) {
    ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
    // The factory card lets only the PICC master key format it.
    EXPECT_EQ(0, card.FormatPICC());
    ASSERT_EQ(1, card.Authenticate(0, zeroKey));
    ASSERT_EQ(1, card.FormatPICC());
    EXPECT_EQ(0, Sim().sim_card_has_application(0, 0x030201));
}

}  // namespace
