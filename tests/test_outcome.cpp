// Why an operation failed: each outcome produced through the drop-in driver, by a scripted
// encoder or by the simulated card, with its code, status bytes and text; the outcome of a
// success; the bytes a broken transfer moved; and a link with no encoder open failing at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "ScriptedCard.h"
#include "SimLink.h"
#include "TickCounter.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

const unsigned char kZeroKey[16] = {};
unsigned char g_aid[3] = {0x01, 0x02, 0x03};

class Outcome : public zttest::ScriptedCard<> {
  protected:
    void ExpectOutcome(const std::string &what, int code, unsigned char cardStatus,
                       unsigned char readerStatus, const char *text) {
        EXPECT_EQ(code, card.GetLastErrorCode()) << what;
        EXPECT_EQ(cardStatus, card.GetLastCardStatus()) << what;
        EXPECT_EQ(readerStatus, card.GetLastReaderStatus()) << what;
        EXPECT_STREQ(text, card.GetLastErrorText()) << what;
    }
};

// Every way an operation can fail short of the card's own refusals, one scripted case each.
TEST_F(Outcome, EachFailureIsNamedWithItsStatusBytes) {
    struct Case {
        const char *name;
        std::function<void()> script;  // the encoder's side
        std::function<int(CZTDESFireProtocol &)> call;
        int code;
        unsigned char cardStatus;
        unsigned char readerStatus;
        const char *text;
        bool sends;  // whether the call writes anything at all
    };
    const auto answer = [](Bytes payload) { return [payload] { zttest::ScriptFrame(payload); }; };
    const auto format = [](CZTDESFireProtocol &c) { return c.FormatPICC(); };
    Bytes badCheck = zttest::DleFrame({0x00, 0x01, 0x00});
    badCheck[badCheck.size() - 3] ^= 0xFF;
    const Case cases[] = {
        {"no card in the field", answer({0x01, 0x00}),
         [](CZTDESFireProtocol &c) { return c.ActivateIdle(nullptr, nullptr, nullptr, nullptr); },
         ZT_E_READER, 0, 0x01, "encoder refused: no card in the field (0x01)", true},
        {"silent encoder", [] {}, format, ZT_E_TIMEOUT, 0, 0, "no complete answer within the wait",
         true},
        {"wrong check byte", [badCheck] { zttest::ScriptRaw(badCheck); }, format, ZT_E_CHECKSUM, 0,
         0, "answer with a wrong check byte or malformed", true},
        {"encoder status on a card exchange", answer({0x04, 0x00}), format, ZT_E_READER, 0, 0x04,
         "encoder refused: unknown command (0x04)", true},
        {"encoder status unknown to the library", answer({0x42, 0x00}), format, ZT_E_READER, 0,
         0x42, "encoder refused: status 0x42", true},
        {"answer too long", answer({0x00, 0x03, 0x00, 0x01, 0x02}), format, ZT_E_ANSWER, 0, 0,
         "answer of the wrong length or form", true},
        {"success status where more frames were due",
         answer({0x00, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}),
         [](CZTDESFireProtocol &c) { return c.Authenticate(0, kZeroKey); }, ZT_E_ANSWER, 0, 0,
         "answer of the wrong length or form", true},
        {"answer without a card status", answer({0x00, 0x00}), format, ZT_E_ANSWER, 0, 0,
         "answer of the wrong length or form", true},
        {"card's proof does not check",
         [] {
             zttest::ScriptFrame({0x00, 0x09, 0xAF, 1, 2, 3, 4, 5, 6, 7, 8});
             zttest::ScriptFrame({0x00, 0x09, 0x00, 8, 7, 6, 5, 4, 3, 2, 1});
         },
         [](CZTDESFireProtocol &c) { return c.Authenticate(0, kZeroKey); }, ZT_E_AUTH_PROOF, 0, 0,
         "card did not prove that it holds the key", true},
        {"file larger than the card allows", [] {},
         [](CZTDESFireProtocol &c) { return c.CreateStdDataFile(1, 0, 0xEEEE, 0x1000000); },
         ZT_E_ARGUMENT, 0, 0, "argument out of range", false},
        {"read offset out of range", [] {},
         [](CZTDESFireProtocol &c) {
             unsigned char buffer[4];
             unsigned long count = 0;
             return c.ReadData(1, 0, 0x1000000, 4, buffer, &count);
         },
         ZT_E_ARGUMENT, 0, 0, "argument out of range", false},
        {"write to a file that is not plain", [] {},
         [](CZTDESFireProtocol &c) {
             const unsigned char data[4] = {};
             return c.WriteData(1, ztdesfire::kCommEnciphered, 0, 4, data);
         },
         ZT_E_NOT_PLAIN, 0, 0, "file's communication settings not served by this call", false},
        {"read from a file that is not plain", answer({0x00, 0x05, 0x00, 1, 2, 3, 4}),
         [](CZTDESFireProtocol &c) {
             unsigned char buffer[4];
             unsigned long count = 0;
             return c.ReadData(1, ztdesfire::kCommMac, 0, 4, buffer, &count);
         },
         ZT_E_NOT_PLAIN, 0, 0, "file's communication settings not served by this call", true},
        {"card sends more than asked for", answer({0x00, 0x06, 0x00, 1, 2, 3, 4, 5}),
         [](CZTDESFireProtocol &c) {
             unsigned char buffer[4];
             unsigned long count = 0;
             return c.ReadData(1, 0, 0, 4, buffer, &count);
         },
         ZT_E_CAPACITY, 0, 0, "answer larger than the caller's buffer", true},
        {"more files than the caller has room for", answer({0x00, 0x03, 0x00, 1, 2}),
         [](CZTDESFireProtocol &c) {
             unsigned char ids[1];
             unsigned char count = 0;
             return c.GetFileIDs(1, ids, &count);
         },
         ZT_E_CAPACITY, 0, 0, "answer larger than the caller's buffer", true},
        {"enciphered command before any authentication", [] {},
         [](CZTDESFireProtocol &c) {
             c.EndSession();
             return c.ChangeKeySettings(0x0F);
         },
         ZT_E_NO_SESSION, 0, 0, "no authentication yet for an enciphered command", false},
        {"driver fails the write", [] { Sim().sim_fail_call("FT_Write", 0, 1, 4); }, format,
         ZT_E_DRIVER, 0, 0, "driver call failed (driver status 4)", true},
    };
    for (const Case &c : cases) {
        Sim().sim_clear_log();
        c.script();
        const uint64_t readings = clock.Readings();
        EXPECT_EQ(0, c.call(card)) << c.name;
        // The next request first brings the link back into step.
        if (c.code == ZT_E_TIMEOUT) zttest::ScriptBackInStep();
        ExpectOutcome(c.name, c.code, c.cardStatus, c.readerStatus, c.text);
        EXPECT_EQ(c.sends, Sim().sim_call_count("FT_Write") > 0) << c.name;
        // Only a silent encoder is waited for; everything else ends as soon as it is known.
        if (c.code != ZT_E_TIMEOUT) {
            EXPECT_LT(clock.Readings() - readings, 100u) << c.name;
        }
        Sim().sim_fail_call("FT_Write", 0, 0, 0);
    }
}

// Each card status the library names, and one it does not, refusing a FormatPICC; then a
// success resets the outcome.
TEST_F(Outcome, EachCardRefusalCarriesItsStatusAndName) {
    const struct {
        unsigned char status;
        const char *text;
    } refusals[] = {
        {0x0C, "card refused: no changes (0x0C)"},
        {0x0E, "card refused: out of card memory (0x0E)"},
        {0x1C, "card refused: illegal command code (0x1C)"},
        {0x1E, "card refused: integrity error (CRC or MAC) (0x1E)"},
        {0x40, "card refused: no such key (0x40)"},
        {0x7E, "card refused: length error (0x7E)"},
        {0x9D, "card refused: permission denied (0x9D)"},
        {0x9E, "card refused: parameter error (0x9E)"},
        {0xA0, "card refused: application not found (0xA0)"},
        {0xA1, "card refused: application integrity error (0xA1)"},
        {0xAE, "card refused: authentication error (0xAE)"},
        {0xBE, "card refused: boundary error (0xBE)"},
        {0xC1, "card refused: card integrity error (0xC1)"},
        {0xCA, "card refused: command aborted (0xCA)"},
        {0xCD, "card refused: card disabled (0xCD)"},
        {0xCE, "card refused: count error (0xCE)"},
        {0xDE, "card refused: duplicate (0xDE)"},
        {0xEE, "card refused: memory write error (0xEE)"},
        {0xF0, "card refused: file not found (0xF0)"},
        {0xF1, "card refused: file integrity error (0xF1)"},
        {0x55, "card refused: status 0x55"},
    };
    for (const auto &refusal : refusals) {
        const std::string what = "status " + std::to_string(refusal.status);
        zttest::ScriptFrame({0x00, 0x01, refusal.status});
        EXPECT_EQ(0, card.FormatPICC()) << what;
        ExpectOutcome(what, ZT_E_CARD, refusal.status, 0, refusal.text);
    }
    // 0xAF on a command that should end here is no refusal but an answer out of step with the
    // command.
    zttest::ScriptFrame({0x00, 0x01, 0xAF});
    EXPECT_EQ(0, card.FormatPICC());
    ExpectOutcome("more frames", ZT_E_ANSWER, 0, 0, "answer of the wrong length or form");

    zttest::ScriptFrame({0x00, 0x01, 0x00});
    EXPECT_EQ(1, card.FormatPICC());
    ExpectOutcome("success", ZT_OK, 0, 0, "ok");
    EXPECT_STREQ("card refused", CZTDESFireProtocol::ZTErrorText(ZT_E_CARD));
    EXPECT_STREQ("unknown outcome", CZTDESFireProtocol::ZTErrorText(-1));
}

TEST_F(Outcome, AShortWriteFailsAtOnceAndTheNextCommandStartsClean) {
    // What the encoder makes of the broken request arrives after it; it must not be taken for
    // the next command's answer.
    zttest::ScriptFrame({0x03, 0x00});
    Sim().sim_set_short_write(0, 5);
    const uint64_t readings = clock.Readings();
    EXPECT_EQ(0, card.FormatPICC());
    EXPECT_EQ(ZT_E_DRIVER, card.GetLastErrorCode());
    EXPECT_STREQ("driver call failed (a write went out short)", card.GetLastErrorText());
    EXPECT_LT(clock.Readings() - readings, 100u);
    Sim().sim_set_short_write(0, 0);
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    EXPECT_EQ(1, card.FormatPICC());
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
}

TEST(OutcomeWithoutEncoder, CardAndReaderCommandsFailAtOnceSendingNothing) {
    Sim().sim_reset();
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;  // driver bound, no device opened
    Sim().sim_clear_log();
    unsigned char settings = 0;
    unsigned char keys = 0;
    EXPECT_EQ(0, card.GetKeySettings(&settings, &keys));
    EXPECT_EQ(ZT_E_NOT_CONNECTED, card.GetLastErrorCode());
    EXPECT_STREQ("no encoder open", card.GetLastErrorText());
    EXPECT_EQ(0, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ZT_E_NOT_CONNECTED, card.GetLastErrorCode());
    EXPECT_EQ(0, card.Authenticate(0, kZeroKey));
    EXPECT_EQ(ZT_E_NOT_CONNECTED, card.GetLastErrorCode());
    EXPECT_EQ(0u, clock.Readings());
    EXPECT_EQ(0u, Sim().sim_call_count("FT_Write"));
    EXPECT_EQ(0u, Sim().sim_call_count("FT_Read"));
}

TEST(OutcomeOfConnect, DriverStatusAndSuccess) {
    Sim().sim_reset();
    CZTDESFireProtocol card;
    EXPECT_EQ(2, card.ConnectDevice(CString(L"NO-SUCH"), ztdesfire::kOpenBySerialNumber));
    EXPECT_EQ(ZT_E_DRIVER, card.GetLastErrorCode());
    EXPECT_EQ(2, card.GetLastDriverStatus());
    EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), ztdesfire::kOpenBySerialNumber));
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
}

// --- the simulated card ------------------------------------------------------------------------

class CardOutcome : public zttest::ActivatedCard<> {};

TEST_F(CardOutcome, AWrongKeyIsTheCardsAuthenticationError) {
    const unsigned char wrong[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, card.Authenticate(0, wrong));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(0xAE, card.GetLastCardStatus());
    EXPECT_STREQ("card refused: authentication error (0xAE)", card.GetLastErrorText());
    // Refusals that the card's rules make, named as the card names them.
    EXPECT_EQ(0, card.SelectApplication(g_aid));
    EXPECT_EQ(0xA0, card.GetLastCardStatus());
    EXPECT_EQ(0, card.FormatPICC());
    EXPECT_EQ(0xAE, card.GetLastCardStatus());
    EXPECT_EQ(1, card.Authenticate(0, kZeroKey));
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
    EXPECT_EQ(0, card.DeleteFileW(1));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
}

// The card leaves the field while a write is under way: the host learns how much it took.
TEST_F(CardOutcome, WriteInterruptedByARemovedCardTellsWhatTheCardTook) {
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateApplication(g_aid, 0x0F, 1));
    ASSERT_EQ(1, card.SelectApplication(g_aid));
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateStdDataFile(1, ztdesfire::kCommPlain,
                                        ztdesfire::AccessRights(0xE, 0xE, 0xE, 0x0), 400));
    std::vector<unsigned char> data(300, 0x5A);
    ASSERT_EQ(1, card.WriteData(1, ztdesfire::kCommPlain, 0, 300, data.data()));
    EXPECT_EQ(300u, card.GetLastTransferred());

    // Frames 1 and 2 (52 and 59 bytes) are answered; the card is gone before frame 3.
    Sim().sim_card_remove_after(0, 2);
    EXPECT_EQ(0, card.WriteData(1, ztdesfire::kCommPlain, 0, 300, data.data()));
    Sim().sim_card_present(0, 1);
    EXPECT_EQ(ZT_E_READER, card.GetLastErrorCode());
    EXPECT_EQ(0x01, card.GetLastReaderStatus());
    EXPECT_EQ(52u + 59u, card.GetLastTransferred());

    // A read delivers what it got before the same.
    ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, card.SelectApplication(g_aid));
    unsigned char buffer[300];
    unsigned long count = 0;
    Sim().sim_card_remove_after(0, 2);
    EXPECT_EQ(0, card.ReadData(1, ztdesfire::kCommPlain, 0, 300, buffer, &count));
    Sim().sim_card_present(0, 1);
    EXPECT_EQ(ZT_E_READER, card.GetLastErrorCode());
    EXPECT_EQ(count, card.GetLastTransferred());
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, 300u);
}

TEST(HostConstants, AccessRightsPutReadInTheHighNibble) {
    static_assert(ztdesfire::AccessRights(1, 2, 3, 4) == 0x1234, "read, write, both, change");
    static_assert(
        ztdesfire::AccessRights(ztdesfire::kAccessFree, ztdesfire::kAccessNever, 0, 0x1F) == 0xEF0F,
        "nibbles are masked");
}

}  // namespace
