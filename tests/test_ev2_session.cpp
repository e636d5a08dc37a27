// EV2 sessions through the card object: the application notes' worked examples replayed on a
// scripted encoder (every byte sent must be the note's, and the note's answers must check),
// the faults a hostile line or card can bring, and every command in its modes against the
// simulated EV2 and EV3 cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "CardCapture.h"
#include "CardState.h"
#include "HostRandom.h"
#include "ScriptedCard.h"
#include "Session.h"
#include "SessionEnds.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Hex;
using zttest::Sim;

namespace {

using Step = zttest::CapturedExchange;

std::string ToHex(const Bytes &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

class Ev2Replay : public zttest::ScriptedCard<> {
  protected:
    void TearDown() override {
        zttest::UseSystemRandom();
        ztcard::Object().CardSession.End();
        ztcard::Object().CardLevelSelected = true;
        zttest::ScriptedCard<>::TearDown();
    }
    void Script(const std::vector<Step> &steps) {
        zttest::ScriptAnswers(steps);
        m_steps.insert(m_steps.end(), steps.begin(), steps.end());
    }
    void ExpectSentAsCaptured() { zttest::ExpectSentAsCaptured(m_steps); }
    // The session the note's example runs in, as its earlier steps left it.
    static void Session(const char *enc, const char *mac, const char *ti, uint16_t counter) {
        const Bytes pd(6, 0);
        ztcard::Object().CardSession.BeginEv2(Hex(enc).data(), Hex(mac).data(), Hex(ti).data(),
                                              pd.data(), counter);
    }
    // The open session's MAC of `code`, as a host with `enc`/`mac` would form it: the session
    // keys it holds are those.
    static Bytes MacUnder(const ztcard::ev2::Ev2Keys &keys, unsigned char code) {
        ztcrypto::Cmac cmac;
        Bytes mac(8);
        EXPECT_TRUE(keys.StartCommandMac(cmac, code));
        EXPECT_TRUE(ztcard::ev2::Ev2Keys::FinishMac(cmac, mac.data()));
        return mac;
    }

    // Text that steps point into, kept for the whole test.
    const char *Keep(std::string text) {
        m_texts.push_back(std::move(text));
        return m_texts.back().c_str();
    }

    std::vector<Step> m_steps;
    std::deque<std::string> m_texts;
};

struct AuthReplay {
    const char *name;
    const char *rndA;
    std::vector<Step> steps;
    const char *ti;
    const char *encKey;
    const char *macKey;
};

// an12196_6_6, an12196_6_10: AN12196 rev 2.0 sections 6.6 and 6.10 as replayed in
//   icedevml/nfc-ev2-crypto, test_ev2.py (test_auth1, test_auth2); an12343_t16: AN12343 rev 1.1
//   table 16 as replayed in the public C++ host test ev3_security_test.cpp.
const AuthReplay kAuthReplays[] = {
    {"an12196_6_6",
     "13C5DB8A5930439FC3DEF9A4C675360F",
     {{"71 00 00", "AF A04C124213C186F22399D33AC2A30215"},
      {"AF 35C3E05A752E0144BAC0DE51C1F22C56B34408A23D8AEA266CAB947EA8E0118D",
       "00 3FA64DB5446D1F34CD6EA311167F5E4985B89690C04A05F17FA7AB2F08120663"}},
     "9D00C4DF",
     "1309C877509E5A215007FF0ED19CA564",
     "4C6626F5E72EA694202139295C7A7FC7"},
    {"an12196_6_10",
     "B98F4C50CF1C2E084FD150E33992B048",
     {{"71 00 00", "AF B875CEB0E66A6C5CD00898DC371F92D1"},
      {"AF FF0306E47DFBC50087C4D8A78E88E62DE1E8BE457AA477C707E2F0874916A8B1",
       "00 0CC9A8094A8EEA683ECAAC5C7BF20584206D0608D477110FC6B3D5D3F65C3A6A"}},
     "7614281A",
     "7A93D6571E4B180FCA6AC90C9A7488D4",
     "FC4AF159B62E549B5812394CAB1918CC"},
    {"an12343_t16",
     "B04D0787C93EE0CC8CACC8E86F16C6FE",
     {{"71 00 00", "AF 24677DDBD46349E623798FD729006E79"},
      {"AF 3B50445F21D21D77D500794DEB245E5A754F5F901844259F4C9B31A5C7335ACD",
       "00 04C6DBD67417ED0D31DDDE4D2E3FFAC2B4B074F638EEF7FFF9254963B65C7759"}},
     "8CF141F3",
     "63DC07286289A7A6C0334CA31C314A04",
     "774F26743ECE6AF5033B6AE8522946F6"},
};

TEST_F(Ev2Replay, TheNotesAuthenticationsGiveTheirSessions) {
    const Bytes key(16, 0);
    for (const AuthReplay &c : kAuthReplays) {
        m_steps.clear();
        Sim().sim_clear_log();
        zttest::UseHostRandoms({Hex(c.rndA)});
        Script(c.steps);
        ASSERT_EQ(1, card.AuthenticateEV2First(0, key.data())) << c.name;
        ExpectSentAsCaptured();
        EXPECT_EQ(ZT_SESSION_EV2, card.GetSessionKind()) << c.name;
        const ztcard::ev2::Ev2Keys &keys = ztcard::Object().CardSession.Ev2();
        EXPECT_EQ(Bytes(keys.Ti(), keys.Ti() + 4), Hex(c.ti)) << c.name;
        EXPECT_EQ(keys.Counter(), 0) << c.name;
        ztcard::ev2::Ev2Keys expected;
        expected.Begin(Hex(c.encKey).data(), Hex(c.macKey).data(), Hex(c.ti).data());
        EXPECT_EQ(MacUnder(keys, 0x60), MacUnder(expected, 0x60)) << c.name;
        unsigned char iv[16], expectedIv[16];
        ASSERT_TRUE(keys.CommandIv(iv));
        ASSERT_TRUE(expected.CommandIv(expectedIv));
        EXPECT_EQ(Bytes(iv, iv + 16), Bytes(expectedIv, expectedIv + 16)) << c.name;
        unsigned char pd[6] = {1};
        EXPECT_EQ(1, card.GetEV2Capabilities(pd));
        EXPECT_EQ(Bytes(pd, pd + 6), Bytes(6, 0));
    }
}

// AN12343 table 16's First, then a non-first authentication with key 1 (the same zero key and
// challenges, so the same session keys), as the public C++ host test ev3_security_test.cpp
// builds it: TI and counter stay.
TEST_F(Ev2Replay, NonFirstKeepsTheTransactionIdentifierAndCounter) {
    const Bytes key(16, 0);
    const AuthReplay &first = kAuthReplays[2];
    zttest::UseHostRandoms({Hex(first.rndA), Hex(first.rndA)});
    Script(first.steps);
    ASSERT_EQ(1, card.AuthenticateEV2First(0, key.data()));
    // One MACed command moves the counter to 1 (GetKeySettings, its answer MACed at 1).
    ztcard::ev2::Ev2Keys at1;
    at1.Begin(Hex(first.encKey).data(), Hex(first.macKey).data(), Hex(first.ti).data(), 1);
    ztcrypto::Cmac cmac;
    Bytes answerMac(8);
    const Bytes settings = Hex("0F 01");
    ASSERT_TRUE(at1.StartAnswerMac(cmac, 0x00));
    ASSERT_TRUE(cmac.Update(settings.data(), settings.size()));
    ASSERT_TRUE(ztcard::ev2::Ev2Keys::FinishMac(cmac, answerMac.data()));
    ztcard::ev2::Ev2Keys at0;
    at0.Begin(Hex(first.encKey).data(), Hex(first.macKey).data(), Hex(first.ti).data(), 0);
    const std::string getSettings = "45 " + ToHex(MacUnder(at0, 0x45));
    const std::string settingsAnswer = "00 0F01 " + ToHex(answerMac);
    Bytes proof = Hex("4D0787C93EE0CC8CACC8E86F16C6FEB0");
    unsigned char iv[16] = {};
    ASSERT_TRUE(ztcrypto::CbcEncrypt(ztcrypto::Cipher::Aes128, key.data(), iv, proof.data(),
                                     proof.data(), proof.size()));
    const std::string proofAnswer = "00 " + ToHex(proof);
    Script({{getSettings.c_str(), settingsAnswer.c_str()},
            {"77 01", "AF 24677DDBD46349E623798FD729006E79"},
            {"AF 3B50445F21D21D77D500794DEB245E5A754F5F901844259F4C9B31A5C7335ACD",
             proofAnswer.c_str()}});
    unsigned char keySettings = 0, keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&keySettings, &keyCount));
    ASSERT_EQ(1, card.AuthenticateEV2NonFirst(1, key.data()));
    ExpectSentAsCaptured();
    const ztcard::ev2::Ev2Keys &keys = ztcard::Object().CardSession.Ev2();
    EXPECT_EQ(Bytes(keys.Ti(), keys.Ti() + 4), Hex(first.ti));
    EXPECT_EQ(keys.Counter(), 1);
    EXPECT_EQ(MacUnder(keys, 0x60), MacUnder(at1, 0x60));
}

// AN12196 rev 2.0 section 5.3 (GetFileSettings, MACed) and section 7.3 (GetCardUID, full), as
// replayed in icedevml/nfc-ev2-crypto, test_ev2.py (test_mac1, test_full3); the first with
// its answer's status moved to the front, as the card link carries it.
TEST_F(Ev2Replay, AMacedCommandAndAFullAnswer) {
    Session("00000000000000000000000000000000", "8248134A386E86EB7FAF54A52E536CB6", "7A21085E", 0);
    Script({{"F5 02 6597A457C8CD442C",
             "00 0040EEEE000100D1FE001F00004400004400002000006A0000 2A474282E7A47986"}});
    unsigned char settings[32] = {}, length = 0;
    ASSERT_EQ(1, card.GetFileSettingsEx(2, settings, sizeof settings, &length));
    EXPECT_EQ(Bytes(settings, settings + length),
              Hex("0040EEEE000100D1FE001F00004400004400002000006A0000"));
    EXPECT_EQ(ztcard::Object().CardSession.Ev2().Counter(), 1);

    Session("2B4D963C014DC36F24F69A50A394F875", "379D32130CE61705DD5FD8C36B95D764", "DF055522", 0);
    Script({{"51 8E2C155ADDA99BE3", "00 70756055688505B52A5E26E59E329CD6 595F672298EA41B7"}});
    unsigned char uid[10] = {}, uidLength = 0;
    ASSERT_EQ(1, card.GetCardUID(uid, &uidLength));
    EXPECT_EQ(Bytes(uid, uid + uidLength), Hex("04958CAA5C5E80"));
    ExpectSentAsCaptured();
}

// ChangeKey of the authenticated key 0 in an application: AN12196 rev 2.0 table 26 (CmdCtr 3)
// and AN12343 rev 1.1 table 40 (CmdCtr 0), as replayed in drusifer/ntag424_sdm_provisioner,
// tests/test_crypto_components.py. The card answers without a MAC and the session ends.
TEST_F(Ev2Replay, ChangeKeyOfTheAuthenticatedKey) {
    ztcard::Object().CardLevelSelected = false;
    struct {
        const char *enc, *mac, *ti;
        uint16_t counter;
        const char *newKey;
        unsigned char version;
        const char *sent;
    } cases[] = {
        {"4CF3CB41A22583A61E89B158D252FC53", "5529860B2FC5FB6154B7F28361D30BF9", "7614281A", 3,
         "5004BF991F408672B1EF00F08F9E8647", 0x01,
         "C4 00 C0EB4DEEFEDDF0B513A03A95A75491818580503190D4D05053FF75668A01D6FD "
         "A6610234BDED6432"},
        {"E156C8522F7C8DC82B0C99BA847DE723", "45D50C1570000D2F173DF949288E3CAD", "94297F4D", 0,
         "01234567890123456789012345678901", 0x00,
         "C4 00 BF5400DC97A1FBD65BE870716D6F11F8161BB4CA472856DB94AB94B2EC1A13E6 "
         "27CE07CF56C11091"},
    };
    for (const auto &c : cases) {
        Session(c.enc, c.mac, c.ti, c.counter);
        Script({{c.sent, "00"}});
        ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, Hex(c.newKey).data(), c.version, nullptr));
        EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
    }
    ExpectSentAsCaptured();
}

// What a hostile line or card brings, each of which must fail the call and end the session.
TEST_F(Ev2Replay, AWrongOrReplayedAnswerOrASpentCounterEndsTheSession) {
    const char *enc = "00000000000000000000000000000000";
    const char *mac = "8248134A386E86EB7FAF54A52E536CB6";
    const char *ti = "7A21085E";
    const std::string noteAnswer =
        "00 0040EEEE000100D1FE001F00004400004400002000006A0000 2A474282E7A47986";
    unsigned char settings[32] = {}, length = 0;
    struct {
        const char *name;
        uint16_t counter;
        std::string answer;
    } cases[] = {
        // The note's answer with one bit of its MAC changed.
        {"wrong MAC", 0, "00 0040EEEE000100D1FE001F00004400004400002000006A0000 2A474282E7A47987"},
        // The note's answer to the command at counter 0, replayed to the command at 1.
        {"replayed answer", 1, noteAnswer},
        // An error status ends the session with no MAC to check.
        {"card error", 0, "AE"},
        {"MAC missing", 0, "00 0040EEEE"},
    };
    for (const auto &c : cases) {
        Session(enc, mac, ti, c.counter);
        ztcard::ev2::Ev2Keys keys;
        keys.Begin(Hex(enc).data(), Hex(mac).data(), Hex(ti).data(), c.counter);
        const Bytes commandMac = [&] {
            ztcrypto::Cmac cmac;
            Bytes out(8);
            const unsigned char file = 2;
            EXPECT_TRUE(keys.StartCommandMac(cmac, 0xF5));
            EXPECT_TRUE(cmac.Update(&file, 1));
            EXPECT_TRUE(ztcard::ev2::Ev2Keys::FinishMac(cmac, out.data()));
            return out;
        }();
        Script({{Keep("F5 02 " + ToHex(commandMac)), Keep(c.answer)}});
        EXPECT_EQ(0, card.GetFileSettingsEx(2, settings, sizeof settings, &length)) << c.name;
        EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind()) << c.name;
    }
    ExpectSentAsCaptured();
    // A counter at its last value: the command is never sent.
    Session(enc, mac, ti, 0xFFFF);
    const unsigned writes = Sim().sim_write_count(0);
    EXPECT_EQ(0, card.GetFileSettingsEx(2, settings, sizeof settings, &length));
    EXPECT_EQ(ZT_E_NO_SESSION, card.GetLastErrorCode());
    EXPECT_EQ(writes, Sim().sim_write_count(0));
    EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
    // Without an EV2 session the non-first authentication sends nothing.
    EXPECT_EQ(0, card.AuthenticateEV2NonFirst(0, Hex(enc).data()));
    EXPECT_EQ(ZT_E_NO_SESSION, card.GetLastErrorCode());
    EXPECT_EQ(writes, Sim().sim_write_count(0));
}

// Ending an EV2 session leaves neither of its session keys in the session or the exchange
// buffers of the object that stays: not on EndSession, and not in a copy that lives on after its
// original went (the copy never had the session). The keys are those of AN12196 rev 2.0
// section 6.6.
TEST(Ev2SessionWipe, EndSessionAndTheLastObjectLeaveNoSessionKeyBehind) {
    const AuthReplay &replay = kAuthReplays[0];
    const Bytes encKey = Hex(replay.encKey);
    const Bytes macKey = Hex(replay.macKey);
    for (const zttest::SessionEndCase &c : zttest::kSessionEnds) {
        SCOPED_TRACE(c.name);
        zttest::FakeClock clock{1};
        auto card = std::make_unique<CZTDESFireProtocol>();
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(*card));
        zttest::ScriptAnswers(replay.steps);
        zttest::UseHostRandoms({Hex(replay.rndA)});
        const Bytes key(16, 0);
        ASSERT_EQ(1, card->AuthenticateEV2First(0, key.data()));
        zttest::UseSystemRandom();
        ASSERT_TRUE(zttest::SessionHolds(*card, encKey));
        ASSERT_TRUE(zttest::SessionHolds(*card, macKey));

        std::unique_ptr<CZTDESFireProtocol> copy;
        const CZTDESFireProtocol &stays = zttest::EndSessionBy(c.end, card, copy);
        EXPECT_FALSE(zttest::SessionHolds(stays, encKey));
        EXPECT_FALSE(zttest::SessionHolds(stays, macKey));
        const ztcard::BoundObject bound(stays);
        EXPECT_FALSE(ztcard::Object().CardSession.IsEv2());
    }
}

// --- against the simulated EV2 and EV3 cards -----------------------------------------------

class Ev2OnSimulatedCard : public zttest::ActivatedCard<::testing::TestWithParam<const char *>> {
  protected:
    void SetUp() override {
        zttest::ActivatedCard<::testing::TestWithParam<const char *>>::SetUp();
        ASSERT_EQ(1, Sim().sim_card_set_version(0, GetParam()));
    }
    void TearDown() override {
        ztcard::Object().CardSession.End();
        zttest::ActivatedCard<::testing::TestWithParam<const char *>>::TearDown();
    }

    // An application with three AES keys, all zero, selected and authenticated with key 0.
    void OpenApplication() {
        ASSERT_EQ(1, card.CreateApplicationEx(m_aid, 0x0F, 3, ZT_KEY_AES));
        ASSERT_EQ(1, card.SelectApplication(m_aid));
        ASSERT_EQ(1, card.AuthenticateEV2First(0, m_key.data()));
        ASSERT_EQ(ZT_SESSION_EV2, card.GetSessionKind());
    }

    unsigned char m_aid[3] = {0x02, 0xE2, 0x00};
    const Bytes m_key = Bytes(16, 0);
};

TEST_P(Ev2OnSimulatedCard, FileDataInEveryModeAndTheDirectory) {
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    const Bytes data = zttest::Pattern(150, 5);
    for (const unsigned char mode : {ZT_COMM_PLAIN, ZT_COMM_MAC, ZT_COMM_ENCIPHERED}) {
        const unsigned char fileNo = static_cast<unsigned char>(1 + mode);
        ASSERT_EQ(1, card.CreateStdDataFile(fileNo, mode, 0x0000, 200)) << int(mode);
        ASSERT_EQ(1, card.WriteDataEx(fileNo, mode, 10, data.size(), data.data())) << int(mode);
        Bytes back(data.size());
        unsigned long count = 0;
        ASSERT_EQ(1, card.ReadDataEx(fileNo, mode, 10, data.size(), back.data(), &count))
            << int(mode) << " " << card.GetLastErrorText();
        EXPECT_EQ(back, data) << int(mode);
    }
    // Plain ReadData and WriteData of the plain file, without any MAC.
    unsigned char some[4] = {9, 8, 7, 6};
    ASSERT_EQ(1, card.WriteData(1, 0, 0, 4, some));
    unsigned char got[4] = {};
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadData(1, 0, 0, 4, got, &count));
    EXPECT_EQ(0, std::memcmp(got, some, 4));

    unsigned char ids[16] = {}, idCount = 0;
    ASSERT_EQ(1, card.GetFileIDs(sizeof ids, ids, &idCount));
    EXPECT_EQ(3, idCount);
    unsigned char settings = 0, keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
    EXPECT_EQ(0x0F, settings);
    // The file's mode changes, enciphered; the data then travel MACed.
    ASSERT_EQ(1, card.ChangeFileSettings(4, ZT_COMM_MAC, 0x0000));
    Bytes back(data.size());
    ASSERT_EQ(1, card.ReadDataEx(4, ZT_COMM_MAC, 10, data.size(), back.data(), &count));
    EXPECT_EQ(back, data);
    unsigned char uid[10] = {}, uidLength = 0;
    ASSERT_EQ(1, card.GetCardUID(uid, &uidLength));
    EXPECT_EQ(7, uidLength);
    // An answer over three frames, MACed as one; the rest of the directory commands.
    unsigned char version[28] = {};
    ASSERT_EQ(1, card.GetVersion(version));
    EXPECT_EQ(0x04, version[0]);
    unsigned long freeMemory = 0;
    ASSERT_EQ(1, card.GetFreeMemory(&freeMemory));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0B));
    ASSERT_EQ(1, card.DeleteFileW(2));
    EXPECT_EQ(ZT_SESSION_EV2, card.GetSessionKind());
}

// Long enciphered data are deciphered over several runs under one chain, from the file's start
// and from an offset within it.
TEST_P(Ev2OnSimulatedCard, LongEncipheredDataBothWays) {
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    constexpr unsigned long kSize = 2000;
    const Bytes data = zttest::Pattern(kSize, 7);
    ASSERT_EQ(1, card.CreateStdDataFile(1, ZT_COMM_ENCIPHERED, 0x0000, kSize));
    ASSERT_EQ(1, card.WriteDataEx(1, ZT_COMM_ENCIPHERED, 0, kSize, data.data()));
    const struct { unsigned long offset, length; } reads[] = {{0, kSize}, {101, 1333}};
    for (const auto &read : reads) {
        SCOPED_TRACE(std::to_string(read.length) + " bytes at " + std::to_string(read.offset));
        Bytes back(read.length);
        unsigned long count = 0;
        ASSERT_EQ(1, card.ReadDataEx(1, ZT_COMM_ENCIPHERED, read.offset, read.length, back.data(),
                                     &count))
            << card.GetLastErrorText();
        EXPECT_EQ(read.length, count);
        EXPECT_EQ(Bytes(data.begin() + read.offset, data.begin() + read.offset + read.length),
                  back);
    }
}

TEST_P(Ev2OnSimulatedCard, ValuesAndRecords) {
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    ASSERT_EQ(1, card.CreateValueFile(1, ZT_COMM_ENCIPHERED, 0x0000, 0, 1000, 100, 0));
    ASSERT_EQ(1, card.Credit(1, ZT_COMM_ENCIPHERED, 25));
    ASSERT_EQ(1, card.Debit(1, ZT_COMM_ENCIPHERED, 5));
    ASSERT_EQ(1, card.CommitTransaction());
    long value = 0;
    ASSERT_EQ(1, card.GetValue(1, ZT_COMM_ENCIPHERED, &value));
    EXPECT_EQ(120, value);

    ASSERT_EQ(1, card.CreateLinearRecordFile(2, ZT_COMM_MAC, 0x0000, 20, 4));
    const Bytes record = zttest::Pattern(20, 2);
    ASSERT_EQ(1, card.WriteRecord(2, ZT_COMM_MAC, 0, record.size(), record.data()));
    ASSERT_EQ(1, card.CommitTransaction());
    Bytes back(20);
    unsigned long read = 0;
    ASSERT_EQ(1, card.ReadRecords(2, ZT_COMM_MAC, 0, 1, back.data(), back.size(), &read));
    EXPECT_EQ(back, record);
}

TEST_P(Ev2OnSimulatedCard, ChangeKeyOfAnotherKeyThenOfTheAuthenticatedOne) {
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    const Bytes newKey = Hex("00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_AES, newKey.data(), 7, m_key.data()));
    unsigned char stored[16] = {};
    ASSERT_EQ(1, Sim().sim_card_get_key(0, 0x00E202, 1, stored));
    EXPECT_EQ(Bytes(stored, stored + 16), newKey);
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(7, version);
    // Key 1 within the session, then key 0 changed by itself, which ends it.
    ASSERT_EQ(1, card.AuthenticateEV2NonFirst(1, newKey.data()));
    ASSERT_EQ(1, card.AuthenticateEV2NonFirst(0, m_key.data()));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, newKey.data(), 1, nullptr));
    EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
    ASSERT_EQ(1, card.AuthenticateEV2First(0, newKey.data()));
}

TEST_P(Ev2OnSimulatedCard, AWrongKeyAndAnEv1CardRefuse) {
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    const Bytes wrong(16, 0x42);
    EXPECT_EQ(0, card.AuthenticateEV2NonFirst(1, wrong.data()));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
    ASSERT_EQ(1, Sim().sim_card_set_version(0, "EV1"));
    EXPECT_EQ(0, card.AuthenticateEV2First(0, m_key.data()));
    EXPECT_EQ(0x1C, card.GetLastCardStatus());
}

INSTANTIATE_TEST_SUITE_P(Generations, Ev2OnSimulatedCard, testing::Values("EV2", "EV3"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

}  // namespace
