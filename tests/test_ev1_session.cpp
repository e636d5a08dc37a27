// EV1 sessions against captures of real cards: each conversation is replayed through a
// scripted encoder with the host's random bytes fixed, and every byte the library sends must
// be the captured one; the card's answers carry the captured MACs, which must check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "CardCapture.h"
#include "CardState.h"
#include "FileDataSealing.h"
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

class Capture : public zttest::ScriptedCard<> {
  protected:
    void TearDown() override {
        zttest::UseSystemRandom();
        ztcard::Object().CardSession.End();
        ztcard::Object().CardLevelSelected = true;
    }

    static void UseHostRandom(const char *random) { UseHostRandoms({random}); }
    static void UseHostRandoms(const std::vector<const char *> &randoms) {
        std::vector<Bytes> drawn;
        for (const char *random : randoms) {
            drawn.push_back(Hex(random));
        }
        zttest::UseHostRandoms(drawn);
    }

    // Queues every answer of `steps` for the encoder, after those queued before.
    void Script(const std::vector<Step> &steps) {
        zttest::ScriptAnswers(steps);
        m_steps.insert(m_steps.end(), steps.begin(), steps.end());
    }

    // Every write so far carried the captured card bytes, in order.
    void ExpectSentAsCaptured() { zttest::ExpectSentAsCaptured(m_steps); }

    std::vector<Step> m_steps;
};

// The AES capture (CardCapture.h): authentication, then a file's whole life in plain
// communication.
const char *const kAesKey = zttest::kCapturedAesKey;
const char *const kAesRndA = zttest::kCapturedAesRndA;
const std::vector<Step> &kAesAuthentication = zttest::kCapturedAesAuthentication;
const std::vector<Step> &kAesFileLife = zttest::kCapturedAesFileLife;

TEST_F(Capture, AesAuthenticationAndAFileInPlainCommunication) {
    UseHostRandom(kAesRndA);
    Script(kAesAuthentication);
    Script(kAesFileLife);
    const Bytes key = Hex(kAesKey);
    ASSERT_EQ(1, card.AuthenticateAES(0, key.data()));
    EXPECT_EQ(ztcard::SessionKind::Ev1Aes, ztcard::Object().CardSession.Kind());

    EXPECT_EQ(1, card.CreateStdDataFile(5, 0x00, 0x0011, 80));
    unsigned char ids[4] = {}, count = 0;
    EXPECT_EQ(1, card.GetFileIDs(sizeof ids, ids, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(5, ids[0]);
    unsigned char type = 0xFF, comm = 0xFF, rights[2] = {}, size[3] = {};
    EXPECT_EQ(1, card.GetFileSettings(5, &type, &comm, rights, size));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x11, 0x00, 0x50, 0x00, 0x00}),
              (Bytes{type, comm, rights[0], rights[1], size[0], size[1], size[2]}));
    unsigned char data[80];
    for (unsigned i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(1, card.WriteData(5, 0x00, 0, 52, data));
    EXPECT_EQ(1, card.WriteData(5, 0x00, 52, 28, data + 52));
    unsigned char back[80] = {};
    unsigned long got = 0;
    EXPECT_EQ(1, card.ReadData(5, 0x00, 0, 48, back, &got));
    EXPECT_EQ(48u, got);
    EXPECT_EQ(1, card.ReadData(5, 0x00, 48, 32, back + 48, &got));
    EXPECT_EQ(32u, got);
    EXPECT_EQ(0, std::memcmp(data, back, sizeof data));
    EXPECT_EQ(1, card.DeleteFileW(5));
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
    ExpectSentAsCaptured();
}

// Any changed byte of an answer's MAC, or of the data it covers, fails the call with
// ZT_E_INTEGRITY and ends the session.
TEST_F(Capture, AWrongMacFailsTheCallAndEndsTheSession) {
    struct Case {
        const char *name;
        const char *answer;
    } cases[] = {
        {"last MAC byte", "00 05 2D 5F F6 7F FE C9 D2 D2"},
        {"first MAC byte", "00 05 2C 5F F6 7F FE C9 D2 D3"},
        {"the data", "00 06 2D 5F F6 7F FE C9 D2 D3"},
        {"MAC missing", "00 05"},
    };
    const Bytes key = Hex(kAesKey);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UseHostRandom(kAesRndA);
        Sim().sim_clear_log();
        m_steps.clear();
        Script(kAesAuthentication);
        Script({kAesFileLife[0], {"6F", c.answer}});
        ASSERT_EQ(1, card.AuthenticateAES(0, key.data()));
        ASSERT_EQ(1, card.CreateStdDataFile(5, 0x00, 0x0011, 80));
        unsigned char ids[4] = {0xEE}, count = 0xEE;
        EXPECT_EQ(0, card.GetFileIDs(sizeof ids, ids, &count));
        EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode());
        EXPECT_EQ(0xEE, count);
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
        ExpectSentAsCaptured();
    }
}

// An error status carries no MAC and ends the session on the card and here alike; so does an
// answer without even a status byte, after which the chain is lost.
TEST_F(Capture, ARefusalEndsTheSessionWithoutAMac) {
    // Encoder payloads: reader status, answer length, card bytes (here one past the length).
    struct Case {
        const char *name;
        Bytes payload;
        int code;
    } cases[] = {{"duplicate", {0x00, 0x01, 0xDE}, ZT_E_CARD},
                 {"no status byte", {0x00, 0x00, 0x00}, ZT_E_ANSWER}};
    const Bytes key = Hex(kAesKey);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UseHostRandom(kAesRndA);
        Script(kAesAuthentication);
        zttest::ScriptFrame(c.payload);
        ASSERT_EQ(1, card.AuthenticateAES(0, key.data()));
        EXPECT_EQ(0, card.CreateStdDataFile(5, 0x00, 0x0011, 80));
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
    }
}

// Ending the session leaves neither its key nor its chain's IV anywhere in the session or the
// exchange buffers of the object that stays: not on EndSession, and not in a copy that lives
// on after its original went (the copy never had the session). The replay above fixes both:
// the session key of that authentication (as the python-desfire tests give it) and the card's
// MAC over the file list, which the IV then begins with.
TEST(Ev1SessionWipe, EndSessionAndTheLastObjectLeaveNoKeyOrIvBehind) {
    const Bytes sessionKey = Hex("40 E7 D2 71 62 6F FB D4 9C 53 0E 3D 30 4F 5B 17");
    const Bytes iv = Hex("2D 5F F6 7F FE C9 D2 D3");
    for (const zttest::SessionEndCase &c : zttest::kSessionEnds) {
        SCOPED_TRACE(c.name);
        zttest::FakeClock clock{1};
        auto card = std::make_unique<CZTDESFireProtocol>();
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(*card));
        zttest::ScriptAnswers({kAesAuthentication[0], kAesAuthentication[1], kAesFileLife[0],
                               kAesFileLife[1], kAesFileLife[2]});
        zttest::UseHostRandom(Hex(kAesRndA));
        const Bytes key = Hex(kAesKey);
        ASSERT_EQ(1, card->AuthenticateAES(0, key.data()));
        zttest::UseSystemRandom();
        ASSERT_EQ(1, card->CreateStdDataFile(5, 0x00, 0x0011, 80));
        unsigned char ids[4] = {}, count = 0;
        ASSERT_EQ(1, card->GetFileIDs(sizeof ids, ids, &count));
        // The IV always lies in the session. The key lies there only as the crypto library
        // schedules it: nettle keeps the schedule inline (AES-128's first round key is the
        // key itself), libgcrypt behind a handle, which it wipes when the session closes it.
        ASSERT_TRUE(zttest::SessionHolds(*card, iv));

        std::unique_ptr<CZTDESFireProtocol> copy;
        const CZTDESFireProtocol &stays = zttest::EndSessionBy(c.end, card, copy);
        EXPECT_FALSE(zttest::SessionHolds(stays, sessionKey));
        EXPECT_FALSE(zttest::SessionHolds(stays, iv));
        const ztcard::BoundObject bound(stays);
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
    }
}

}  // namespace

namespace {

// The same communication examples: ChangeKey right after an authentication (the session's IV
// still zero), the cryptograms as the real cards took them. The session keys are the logged
// ones, which show the DES kinds with their parity bits cleared (DES ignores them).
struct KeyChange {
    const char *name;
    ztcard::SessionKind session;
    const char *sessionKey;
    bool cardLevel;
    unsigned char keyNo;
    unsigned char keyType;
    const char *newKey;
    unsigned char version;
    const char *oldKey;  // null: the authenticated key
    Step exchange;
};

const KeyChange kKeyChanges[] = {
    {"AES key 0 of application AE16, version 0x10",
     ztcard::SessionKind::Ev1Aes,
     "F44B26F5C05DDD71107722 81C4D066E8",
     false,
     0,
     ZT_KEY_AES,
     "00102030405060708090A0B0B0A09080",
     0x10,
     nullptr,
     {"C4 00 E9 F8 5E 21 94 96 C2 B5 8C 10 90 DC 39 35 FA E9 E8 40 CF 61 B3 83 D9 53 19 46 25 6B "
      "1F 11 0C 10",
      "00"}},
    {"AES key 0 again, another session",
     ztcard::SessionKind::Ev1Aes,
     "C2A1E47B27104712FE6D00A71177A19B",
     false,
     0,
     ZT_KEY_AES,
     "10182028303840485058606870788088",
     0x10,
     nullptr,
     {"C4 00 29 45 E3 76 0E 60 F4 A4 04 6B B8 A5 05 B3 1C F5 59 A3 A2 E0 52 13 BC 82 94 2C A6 AB "
      "5D BC EC F5",
      "00"}},
    {"AES key 1 while key 0 is authenticated",
     ztcard::SessionKind::Ev1Aes,
     "C2A1E47BD8100044FE6D00A74D7AB17C",
     false,
     1,
     ZT_KEY_AES,
     "00102030405060708090A0B0B0A09080",
     0x10,
     "00000000000000000000000000000000",
     {"C4 01 E7 EC CB 6B D1 CA 64 BC 16 1A 12 B1 C0 24 F7 14 30 33 74 08 C8 A8 7E AC AB 7A 1F F1 "
      "89 51 FC A3",
      "00 21 28 D3 CD 9C 9A CF FF"}},
    {"three-key key 0 of application DE24",
     ztcard::SessionKind::Ev1ThreeKey,
     "36C4F8BE306E6C76AC229E8CF824BA303250D4AA643656A2",
     false,
     0,
     ZT_KEY_3K3DES,
     "00102031405060708090A0B0B0A09080706050403020 1000",
     0x10,
     nullptr,
     {"C4 00 F4 F8 65 F3 18 CB 9D E8 0B 2B 16 51 45 02 1F 4F 3A FE F1 24 4F EA 42 FC 99 77 26 FD "
      "E7 50 74 1D",
      "00"}},
    {"card master key, DES session, to a two-key key",
     ztcard::SessionKind::Ev1TwoKey,
     "C86CE25E4C647E56C86CE25E4C647E56",
     true,
     0,
     ZT_KEY_DES,
     "00102031405060708090A0B0B0A09080",
     0x10,
     nullptr,
     {"C4 00 BE DE 0F C6 ED 34 7D CF 0D 51 C7 17 DF 75 D9 7D 2C 5A 2B A6 CA C7 47 9D", "00"}},
};

TEST_F(Capture, ChangeKeyCryptogramsOfRealCards) {
    for (const KeyChange &c : kKeyChanges) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        m_steps.clear();
        const Bytes sessionKey = Hex(c.sessionKey);
        ztcard::Object().CardSession.BeginEv1(c.session, sessionKey.data());
        ztcard::Object().CardLevelSelected = c.cardLevel;
        Script({c.exchange});
        const Bytes newKey = Hex(c.newKey);
        const Bytes oldKey = c.oldKey != nullptr ? Hex(c.oldKey) : Bytes();
        EXPECT_EQ(1, card.ChangeKeyEx(c.keyNo, c.keyType, newKey.data(), c.version,
                                      c.oldKey != nullptr ? oldKey.data() : nullptr));
        ExpectSentAsCaptured();
        // Changing the authenticated key ends the session; changing another keeps it, its
        // answer's MAC checked from the IV the cryptogram left.
        EXPECT_EQ(c.oldKey != nullptr, ztcard::Object().CardSession.IsEv1());
    }
    ztcard::Object().CardLevelSelected = true;
}

// A real card's AES issuance, recorded with the host's random bytes fixed by the
// desfire-tools-for-android project (its libfreefare test sequence, AESEncryptionTest.testAES2:
// the card's UID 04 1F 5B 92 DA 2C 80, AES keys of 16 zero bytes, key version 0x42). The card
// master key is AES already: its version is read without a session, it is authenticated, the
// card's key settings are changed in the EV1 form, the master key is changed with the AES bit
// in its number (0x80) and authenticated again under its new version; then an application of
// 14 AES keys, in which key 5 is changed while key 0 is authenticated (the card's answer with
// its MAC) and then authenticated itself. Under key 5 the recording goes on with the
// enciphered standard file: 30 bytes written at 0 and 22 at 34 (each write after the file's
// settings, as libfreefare reads them) and 50 bytes read from 10, whose CRC32 the card follows
// with zeros alone (deciphered with python3-cryptography: 48 02 50 E8, then ten zeros); the
// whole file read that ends the recording is the next test's. The recording wraps each
// command in ISO 7816-4 (90 code 00 00 Lc data 00) and ends each answer with 91 and the
// status; here they are the card's native bytes, the status first. The recording sent the
// first write in two frames (47 bytes of the cryptogram, then its last byte after the card's
// AF); the card's cipher does not see frames, and here it goes in one, as the encoder sends
// it, answered with the final status and MAC.
const char *const kIssuanceRandoms[] = {
    "25 E0 B2 B5 62 03 87 F4 2C A1 55 6C F3 ED 65 EE",
    "61 75 57 DF 97 72 E0 10 77 1B 3E 63 29 25 BB A7",
    "BA 43 50 B0 48 A7 0C 3A 1D E9 84 EC 77 39 13 96",
    "41 B4 71 9A 6C 7F 5E DD DD A1 E5 55 8A 49 11 96",
};
const std::vector<Step> kAesIssuance = {
    {"64 00", "00 42"},
    {"AA 00", "AF 70 7A 8A 39 FA 7C A7 58 71 DE B4 AB 9D 6D 3E 33"},
    {"AF 46 1B 4D CE E9 D6 C6 D6 A0 B6 AA 2D E2 D7 44 5B 3B 3C DC F6 88 6B 65 18 EC 11 18 6B "
     "F9 7A 3A 04",
     "00 C3 77 D8 47 54 43 AE 5D 19 62 40 83 28 92 10 F9"},
    {"54 5D 83 DF E5 66 49 F4 05 DF B6 F3 B9 3D A7 19 FE", "00 F0 6D 30 8B 21 C8 90 D9"},
    {"C4 80 0A 96 97 92 0F 1A 2F C6 5E 39 32 57 61 0E C4 0D 96 27 82 1B 75 CD 9B B3 50 0D DE "
     "5E AB E4 8F DB",
     "00"},
    {"AA 00", "AF A0 F0 8E B0 DE C8 EF 45 4E 1B 7C 2D AE F1 48 27"},
    {"AF C2 6A C5 15 0C 7D E2 E4 BE 7F 28 17 27 2B 3C 07 40 4D EE B0 2E 83 C7 03 E6 04 FB F5 "
     "9C 04 70 90",
     "00 F1 B4 A0 BB 8B BD 5A 97 87 8D 4E C4 B7 4D 5D 19"},
    {"FC", "00 8E 20 68 3C F4 52 50 90"},
    {"CA AA AA AA 02 8E", "00 15 5F FF 8B 3C F5 4F E5"},
    {"5A AA AA AA", "00"},
    {"AA 00", "AF E7 26 D1 CC 04 AF 0B 34 6A 4A EF 1D 16 EF 33 6C"},
    {"AF 65 87 84 43 EC 6F 40 CD 95 16 A1 02 B6 2C 3D 08 B5 8A 07 14 4A DD 00 79 92 DA 9A 25 "
     "91 52 22 39",
     "00 75 01 B9 0C 87 14 8C BB E8 36 9F AF A9 27 16 7A"},
    {"C4 05 48 28 C6 71 FB 09 0A 02 4A E0 A5 11 AE E8 DB CC B1 91 22 9C B8 E9 35 15 0D A4 76 "
     "CD 11 AC EC 4F",
     "00 BD 52 99 E6 95 AF EE 07"},
    {"CD 0F 03 54 12 64 00 00", "00 D5 EC E1 D1 E0 AA 97 8A"},
    {"64 05", "00 42 EB 58 49 47 7B AE 90 5A"},
    {"AA 05", "AF 7A 4F BE 87 79 2E 6F F1 3D F9 B5 30 4C 65 F4 84"},
    {"AF BD EB F8 B5 14 A2 C0 BF 2B 8B 98 92 C2 F2 3B 5B 1A AF 13 94 46 18 2D ED C9 86 3F 6B "
     "67 B1 5B 90",
     "00 BD F4 33 83 AC 37 96 87 F9 3F 35 77 B9 35 B8 EF"},
    {"F5 0F", "00 00 03 54 12 64 00 00 7E FD E2 C2 C8 1A D2 36"},
    {"3D 0F 00 00 00 1E 00 00 81 99 5D F0 A7 5C F3 9B F6 59 1B BF 98 2A 9E FA 05 5B 94 D4 F6 "
     "88 B0 8C 2B 7E C7 18 63 14 8D 28 21 20 65 97 72 53 6E 33 D3 50 7E 07 1D ED 14 64",
     "00 D5 1C 9D C8 12 42 8D 40"},
    {"F5 0F", "00 00 03 54 12 64 00 00 CC A2 08 AB 50 D8 BC 87"},
    {"3D 0F 22 00 00 16 00 00 DF 04 33 1A 73 7E 43 1C 75 48 D0 C3 58 AC 15 82 57 8A 96 0B 5E "
     "E5 1B D4 50 B7 C7 4D 04 79 C0 DE",
     "00 86 CD C7 62 82 29 9C AF"},
    {"F5 0F", "00 00 03 54 12 64 00 00 E1 68 3B A6 06 7A 09 A2"},
    {"BD 0F 0A 00 00 32 00 00",
     "AF 99 EE 41 FC CC 29 9F 4D 7F 2A EF AF 54 B1 48 0F AF 0D CC F7 93 2B 02 0A A5 A2 1E 34 A3 "
     "8A 30 F3 67 32 5A 5B 82 EA F8 F4 A8 45 F5 F2 CA 9E 0D 24"},
    {"AF", "00 6B E1 29 6B 82 19 3C 71 D0 C8 5E B4 43 EC 00 3C"},
};

TEST_F(Capture, AnAesCardMasterKeyChangedAtTheCardLevelAndAnEncipheredFileOfAnAesApplication) {
    UseHostRandoms(
        std::vector<const char *>(std::begin(kIssuanceRandoms), std::end(kIssuanceRandoms)));
    Script(kAesIssuance);
    const unsigned char zero[16] = {};
    constexpr unsigned char kVersion = 0x42;
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(kVersion, version);
    ASSERT_EQ(1, card.AuthenticateAES(0, zero));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0F));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, zero, kVersion, nullptr));
    EXPECT_FALSE(ztcard::Object().CardSession.IsEv1()) << "the card answered without a MAC";
    ASSERT_EQ(1, card.AuthenticateAES(0, zero));
    ASSERT_EQ(1, card.FormatPICC());
    unsigned char aid[3] = {0xAA, 0xAA, 0xAA};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x02, 14, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateAES(0, zero));
    // Key 5 is not the authenticated one: the key (XORed with its old value of zeros), its
    // version, the CRC32 over the command and the CRC32 of the new key.
    ASSERT_EQ(1, card.ChangeKeyEx(5, ZT_KEY_AES, zero, kVersion, zero));
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
    ASSERT_EQ(1, card.CreateStdDataFile(15, 0x03, 0x1254, 100));
    ASSERT_EQ(1, card.GetKeyVersion(5, &version));
    EXPECT_EQ(kVersion, version);
    ASSERT_EQ(1, card.AuthenticateAES(5, zero));
    unsigned char type = 0xFF, comm = 0xFF, rights[2] = {}, size[3] = {};
    ASSERT_EQ(1, card.GetFileSettings(15, &type, &comm, rights, size));
    EXPECT_EQ((Bytes{0x00, 0x03, 0x54, 0x12, 0x64, 0x00, 0x00}),
              (Bytes{type, comm, rights[0], rights[1], size[0], size[1], size[2]}));

    const std::string first = "Some data to write to the card", second = "Another block of data.";
    ASSERT_EQ(1, card.WriteDataEx(15, ZT_COMM_ENCIPHERED, 0, first.size(),
                                  reinterpret_cast<const unsigned char *>(first.data())));
    ASSERT_EQ(1, card.GetFileSettings(15, &type, &comm, rights, size));
    ASSERT_EQ(1, card.WriteDataEx(15, ZT_COMM_ENCIPHERED, 34, second.size(),
                                  reinterpret_cast<const unsigned char *>(second.data())));
    ASSERT_EQ(1, card.GetFileSettings(15, &type, &comm, rights, size));
    std::string file(100, '\0');
    file.replace(0, first.size(), first);
    file.replace(34, second.size(), second);
    unsigned char data[100] = {};
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadDataEx(15, ZT_COMM_ENCIPHERED, 10, 50, data, &count))
        << card.GetLastErrorText();
    EXPECT_EQ(file.substr(10, 50), std::string(reinterpret_cast<char *>(data), count));
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
    ExpectSentAsCaptured();
}

}  // namespace

namespace {

// The recording above ends with the whole file read (BD 0F 00 00 00 00 00 00, length 0), which
// the library cannot replay as a call: it asks for the file's size first, and that exchange
// would move the CMAC chain off the recording's. The card's answer is taken here as the
// library's receiver takes it, under the recording's session key (RndA 41 B4 71 9A ..., RndB
// 4F EB 2C 3A ... under the zero key) from the IV the named read left (its last cryptogram
// block). Deciphered, the 100 bytes of the file are followed by their CRC32 over data and
// status (88 6F C5 21), then 80 and seven zeros: asked for everything, the card marks the end.
TEST(RealCardAnswer, AWholeFileReadUnderAesEndsItsDataWithTheMarker) {
    const Bytes key = Hex("41B4719A4FEB2C3A8A491196F448157C");
    Bytes chain = Hex("6B E1 29 6B 82 19 3C 71 D0 C8 5E B4 43 EC 00 3C");
    const Bytes command = Hex("BD 0F 00 00 00 00 00 00");
    const Bytes answer = Hex(
        "9C 3E 97 7A D9 F2 57 B7 6B D6 68 21 D3 0B C9 A5 A4 CD 23 AD 7E D4 FE 9E E0 58 06 56 CB "
        "60 9D 06 EB 26 1A 0D 7B 84 2D 25 E2 12 3B C6 19 53 71 D5 D9 D0 51 86 AF AD 6B C9 AE 5C "
        "A0 55 71 06 A2 24 C7 9A AB 27 F8 DF AB 72 15 F7 ED 93 6C F1 B7 F8 31 E5 89 80 69 39 B2 "
        "BE CF B6 3C 94 64 A8 C1 2C CD 9E 41 32 EF 54 A8 C6 C3 A1 36 83 55 59 D6 DD");
    std::string file(100, '\0');
    file.replace(0, 30, "Some data to write to the card");
    file.replace(34, 22, "Another block of data.");
    // The session of an object of its own, with no link: nothing here is sent.
    ztcard::CardObject object(nullptr);
    const ztcard::BoundObject bound(object);
    for (const bool marker : {true, false}) {
        SCOPED_TRACE(marker ? "read of length 0" : "read of a named length");
        ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, key.data());
        // Deciphering a block leaves it as the IV: the chain the recording had reached.
        Bytes block = chain;
        ASSERT_TRUE(ztcard::Object().CardSession.Decipher(block.data(), block.size()));
        unsigned char mac[16];
        ASSERT_TRUE(ztcard::Object().CardSession.Mac(command.data(), command.size(), mac));
        unsigned char data[100] = {};
        ztcard::SecureReceiver receiver;
        ASSERT_TRUE(receiver.Begin(ztcard::CommMode::Enciphered, sizeof data, marker, data));
        ASSERT_EQ(answer.size(), receiver.Length());
        ASSERT_TRUE(receiver.Take(answer.data(), answer.size()));
        // The same bytes taken as the answer to a read that named its length fail: the card
        // sent the marker, which a host expecting zeros alone must refuse.
        EXPECT_EQ(marker, receiver.Finish(0x00));
        if (marker) {
            EXPECT_EQ(file, std::string(reinterpret_cast<char *>(data), sizeof data));
        }
        ztcard::Object().CardSession.End();
    }
}

}  // namespace

namespace {

// The same communication examples, as the python-desfire tests replay them: ISO authentication
// with the card master key (single DES, 8 zero bytes) and RndA 84 9B 36 C5 F8 BF 4A 09, then a
// card laid out under the session's CMAC chain (a three-frame GetVersion MACed as one string,
// applications of each key type, the listing before and after a deletion), the application
// selected (its answer without a MAC: selecting ends the session), a second authentication and
// the key settings changed in the EV1 form.
const std::vector<Step> kDesSessionLayout = {
    {"1A 00", "AF 5D 99 4C E0 85 F2 40 89"},
    {"AF 21 D0 AD 5F 2F D9 74 54 A7 46 CC 80 56 7F 1B 1C", "00 91 3C 6D ED 84 22 1C 41"},
    {"60", "AF 04 01 01 01 00 1A 05"},
    {"AF", "AF 04 01 01 01 04 1A 05"},
    {"AF", "00 04 06 3F 72 63 34 80 BA 45 19 E3 20 49 13 CD C8 10 BA FA 40 17 59"},
    {"FC", "00 9C 2C 81 3A 06 5C 45 F7"},
    {"CA 16 DE 00 0F 02", "00 0A 13 79 B0 1D 85 AD 47"},
    {"CA 24 DE 00 0F 42", "00 5D 73 AE 52 87 A1 BB E4"},
    {"CA 16 AE 00 0F 82", "00 3B 68 D7 2A 3B E0 D2 0C"},
    {"CA CC BB AA 0F 01", "00 F1 1A C0 73 8E F8 38 78"},
    {"6A", "00 16 DE 00 24 DE 00 16 AE 00 CC BB AA 27 39 15 4E 26 30 D6 50"},
    {"DA CC BB AA", "00 A9 AF 19 05 22 92 F6 62"},
    {"6A", "00 16 DE 00 24 DE 00 16 AE 00 52 0E 51 E0 0A F0 6D 5E"},
    {"5A 16 DE 00", "00"},
    {"1A 00", "AF 84 76 D1 CF 30 24 B7 C7"},
    {"AF DA C6 7A B7 43 76 3D C9 FA F8 A0 AE 50 4E 80 C5", "00 13 E9 E4 FA 43 88 BF 16"},
    {"45", "00 0F 02 25 DD 8D 77 31 B1 CF D5"},
    {"54 27 88 28 05 FC 3F D4 9D", "00 A6 28 37 83 74 27 0A CD"},
    {"45", "00 0D 02 61 3F B2 D3 F4 53 D2 E4"},
};

TEST_F(Capture, IsoAuthenticationWithADesKeyAndALayoutUnderItsChain) {
    Script(kDesSessionLayout);
    const unsigned char desKey[16] = {};
    UseHostRandom("84 9B 36 C5 F8 BF 4A 09");
    ASSERT_EQ(1, card.AuthenticateISO(0, desKey, 16));
    unsigned char version[28] = {};
    ASSERT_EQ(1, card.GetVersion(version));
    EXPECT_EQ(Hex("04 01 01 01 00 1A 05 04 01 01 01 04 1A 05 04 06 3F 72 63 34 80 BA 45 19 E3 "
                  "20 49 13"),
              Bytes(version, version + sizeof version));
    ASSERT_EQ(1, card.FormatPICC());
    struct {
        unsigned char aid[3];
        unsigned char keys;
        unsigned char type;
    } applications[] = {{{0x16, 0xDE, 0x00}, 2, ZT_KEY_DES},
                        {{0x24, 0xDE, 0x00}, 2, ZT_KEY_3K3DES},
                        {{0x16, 0xAE, 0x00}, 2, ZT_KEY_AES},
                        {{0xCC, 0xBB, 0xAA}, 1, ZT_KEY_DES}};
    for (auto &application : applications) {
        ASSERT_EQ(
            1, card.CreateApplicationEx(application.aid, 0x0F, application.keys, application.type));
    }
    unsigned char aids[3 * 8] = {}, count = 0;
    ASSERT_EQ(1, card.GetApplicationIDs(aids, 8, &count));
    EXPECT_EQ(4, count);
    ASSERT_EQ(1, card.DeleteApplication(0xAABBCC));
    ASSERT_EQ(1, card.GetApplicationIDs(aids, 8, &count));
    EXPECT_EQ(3, count);
    ASSERT_EQ(1, card.SelectApplication(applications[0].aid));
    UseHostRandom("49 EC 63 DE CD E0 07 72");
    ASSERT_EQ(1, card.AuthenticateISO(0, desKey, 16));
    unsigned char settings = 0, keys = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keys));
    EXPECT_EQ(0x0F, settings);
    ASSERT_EQ(1, card.ChangeKeySettings(0x0D));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keys));
    EXPECT_EQ(0x0D, settings);
    EXPECT_EQ(2, keys);
    ExpectSentAsCaptured();
}

// ISO authentication of the same examples with a two-key key (00 10 20 31 ... 80, halves that
// differ) and with the three-key zero key, each with the RndA logged: the host's cryptogram
// chains from the card's challenge. (The zero key is weak, where enciphering and deciphering
// agree; the two-key key and the key changes above are not.)
struct IsoCase {
    const char *name;
    const char *key;
    const char *rndA;
    Step first;
    Step second;
    ztcard::SessionKind kind;
};

const IsoCase kIsoCases[] = {
    {"two-key",
     "00102031405060708090A0B0B0A09080",
     "530E3D90F7A201C4",
     {"1A 00", "AF B2 95 57 99 26 15 5A E3"},
     {"AF 70 F3 49 74 0C 94 5D AE 15 9B A9 FE DB CC 46 1A", "00 B8 FD 7F E5 6B 24 1F C4"},
     ztcard::SessionKind::Ev1TwoKey},
    {"three-key zero key",
     "000000000000000000000000000000000000000000000000",
     "36C5F8BF4A09AC239E8DA0C73251D4AB",
     {"1A 00", "AF BC 1C 57 0B C9 48 15 61 87 13 23 64 E4 DC E1 76"},
     {"AF DD DC 9A 77 59 7F 03 A4 0C 7F AA 36 2F 45 A8 EA DB E4 6A 11 5D 98 19 8C BF 36 A6 E5 "
      "1B 39 D8 7C",
      "00 72 44 D9 35 ED 9A 13 06 CD 8C 84 1A 7C 1D E3 9A"},
     ztcard::SessionKind::Ev1ThreeKey},
};

TEST_F(Capture, IsoAuthenticationWithTripleDesKeys) {
    for (const IsoCase &c : kIsoCases) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        m_steps.clear();
        UseHostRandom(c.rndA);
        Script({c.first, c.second});
        const Bytes key = Hex(c.key);
        ASSERT_EQ(1, card.AuthenticateISO(0, key.data(), static_cast<unsigned char>(key.size())));
        EXPECT_EQ(c.kind, ztcard::Object().CardSession.Kind());
        ExpectSentAsCaptured();
    }
}

// A real card's three-key session, recorded with the host's random bytes fixed (zeros) by the
// desfire-tools-for-android project (TripleKeyTripleDESEncryptionTest.test3K3DES2, libfreefare's
// three-key key 00 01 00 01 00 01 00 01 00 ... 00): the ISO authentication of key 5 of
// application BBBBBB, then the CMAC chain of its session over the settings of a backup file, the
// file read whole enciphered (two frames: the data, its CRC32 and the end mark) and the
// settings of a value file, each answer with the card's MAC (unwrapped as above).
const std::vector<Step> kThreeKeySession = {
    {"5A BB BB BB", "00"},
    {"1A 05", "AF A6 B5 EE C1 0A 88 A5 7D 3A E4 66 0A 27 E2 6A 7D"},
    {"AF AA 76 4B 63 45 03 74 4A 3A E4 66 0A 27 E2 6A 7D 51 82 C3 49 BB 04 E4 44 9B F0 B6 80 "
     "CC 6A FA 99",
     "00 92 27 61 06 30 D5 D3 BD 9B F0 B6 80 CC 6A FA 99"},
    {"F5 05", "00 01 03 54 12 40 00 00 A2 C8 AE 79 B6 C8 42 E1"},
    {"BD 05 00 00 00 00 00 00",
     "AF F0 F7 26 2F 33 C8 9B 36 78 62 2E BD EF F1 41 4F 93 44 31 8E A1 9C 68 CB D7 5A 15 7A 2E "
     "10 22 16 FB D4 6A B8 00 8B D4 01 E9 64 FA A1 B6 77 31 D7 06 D6 1E A6 C2 70 E1 4A"},
    {"AF", "00 5C EF 8B D4 7A BA 40 9C 52 39 AC 57 5D D6 D5 BD"},
    {"F5 04", "00 02 03 54 12 00 00 00 00 E8 03 00 00 61 00 00 00 00 28 DC C7 50 26 C9 B6 98"},
};

TEST_F(Capture, AThreeKeySessionsChainOverARealCardsAnswers) {
    UseHostRandom("00000000000000000000000000000000");
    Script(kThreeKeySession);
    const Bytes key = Hex("000100010001000100000000000000000000000000000000");
    unsigned char aid[3] = {0xBB, 0xBB, 0xBB};
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateISO(5, key.data(), 24));
    EXPECT_EQ(ztcard::SessionKind::Ev1ThreeKey, ztcard::Object().CardSession.Kind());
    unsigned char data[64];
    unsigned long count = 0;
    ASSERT_EQ(1, card.ReadDataEx(5, ZT_COMM_ENCIPHERED, 0, 0, data, sizeof data, &count));
    EXPECT_EQ(64u, count);
    unsigned char settings[32] = {}, length = 0;
    ASSERT_EQ(1, card.GetFileSettingsEx(4, settings, sizeof settings, &length));
    EXPECT_EQ(Hex("02 03 54 12 00 00 00 00 E8 03 00 00 61 00 00 00 00"),
              Bytes(settings, settings + length));
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
    ExpectSentAsCaptured();
}

// The card's proof must be the host's challenge rotated: one changed byte of it, first or
// last, fails the authentication of each kind, and no session is left.
TEST_F(Capture, AWrongProofFailsTheAuthentication) {
    const struct {
        const char *name;
        const char *key;
        const char *rndA;
        Step steps[2];
    } kinds[] = {
        {"AES", kAesKey, kAesRndA, {kAesAuthentication[0], kAesAuthentication[1]}},
        {"two-key", kIsoCases[0].key, kIsoCases[0].rndA, {kIsoCases[0].first, kIsoCases[0].second}},
        {"three-key",
         kIsoCases[1].key,
         kIsoCases[1].rndA,
         {kIsoCases[1].first, kIsoCases[1].second}},
    };
    for (const auto &kind : kinds) {
        for (const bool last : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (last ? ", last byte" : ", first byte"));
            Bytes proof = Hex(kind.steps[1].answer);
            proof[last ? proof.size() - 1 : 1] ^= 0x01;
            std::string answer;
            for (unsigned char b : proof) {
                static const char kDigits[] = "0123456789ABCDEF";
                answer += kDigits[b >> 4];
                answer += kDigits[b & 0x0F];
            }
            UseHostRandom(kind.rndA);
            Script({kind.steps[0], {kind.steps[1].sent, answer.c_str()}});
            const Bytes key = Hex(kind.key);
            const int result =
                std::string(kind.name) == "AES"
                    ? card.AuthenticateAES(0, key.data())
                    : card.AuthenticateISO(0, key.data(), static_cast<unsigned char>(key.size()));
            EXPECT_EQ(0, result);
            EXPECT_EQ(ZT_E_AUTH_PROOF, card.GetLastErrorCode());
            EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
        }
    }
}

}  // namespace

// --- against the simulated card ----------------------------------------------------------------

namespace {

class SimulatedEv1 : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override { ztcard::Object().CardSession.End(); }
};

const unsigned char kZero24[24] = {};
unsigned char kPicc[3] = {};

// An EV1 authentication ends the legacy session before it: its session key and cipher words,
// which nothing will use again, are wiped rather than left for EndSession.
TEST_F(SimulatedEv1, AnEv1AuthenticationWipesTheLegacySessionBeforeIt) {
    const auto zero = [](const void *memory, size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(memory);
        return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
    };
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    ASSERT_FALSE(zero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    EXPECT_TRUE(zero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey));
    EXPECT_TRUE(zero(&ztcard::Object().SendCipherWord, sizeof ztcard::Object().SendCipherWord));
    EXPECT_TRUE(
        zero(&ztcard::Object().ReceiveCipherWord, sizeof ztcard::Object().ReceiveCipherWord));
    unsigned char settings = 0, count = 0;
    EXPECT_EQ(1, card.GetKeySettings(&settings, &count)) << "the EV1 session goes on";
}

// An issuance in AES from a factory card: the card master key (DES) changed to AES in an ISO
// session, an AES application, its keys and file, every command's MAC checked on the way.
TEST_F(SimulatedEv1, AnAesIssuanceFromAFactoryCard) {
    unsigned char picc[16];
    for (unsigned i = 0; i < sizeof picc; ++i) picc[i] = static_cast<unsigned char>(0xA0 + i);
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    EXPECT_EQ(ztcard::SessionKind::Ev1TwoKey, ztcard::Object().CardSession.Kind());
    ASSERT_EQ(1, card.FormatPICC());
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, picc, 0x01, nullptr));
    EXPECT_FALSE(ztcard::Object().CardSession.IsEv1()) << "changing the authenticated key ends it";
    EXPECT_EQ(0, card.AuthenticateISO(0, kZero24, 16)) << "the master key is AES now";
    ASSERT_EQ(1, card.AuthenticateAES(0, picc));
    unsigned char settings = 0, count = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(0x81, count);

    unsigned char aid[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
    ASSERT_EQ(1, card.AuthenticateAES(0, kZero24));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(0x82, count);

    unsigned char key1[16], key0[16];
    for (unsigned i = 0; i < 16; ++i) {
        key1[i] = static_cast<unsigned char>(i * 7 + 1);
        key0[i] = static_cast<unsigned char>(i * 11 + 3);
    }
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_AES, key1, 0x42, kZero24));
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(0x42, version);

    ASSERT_EQ(1, card.CreateStdDataFile(1, 0x00, 0x0000, 300));
    unsigned char data[200];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 3);
    ASSERT_EQ(1, card.WriteData(1, 0x00, 10, sizeof data, data));
    unsigned char back[200] = {};
    unsigned long got = 0;
    ASSERT_EQ(1, card.ReadData(1, 0x00, 10, sizeof back, back, &got));
    EXPECT_EQ(sizeof back, got);
    EXPECT_EQ(0, std::memcmp(data, back, sizeof data));
    ASSERT_EQ(1, card.ChangeFileSettings(1, 0x00, 0x1000));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0B));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(0x0B, settings);

    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, key0, 0x07, nullptr));
    EXPECT_EQ(0, card.AuthenticateAES(0, kZero24));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(0xAE, card.GetLastCardStatus());
    EXPECT_EQ(0, card.AuthenticateAES(5, key0));
    EXPECT_EQ(0x40, card.GetLastCardStatus());
    ASSERT_EQ(1, card.AuthenticateAES(1, key1));
    ASSERT_EQ(1, card.AuthenticateAES(0, key0));
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(0x07, version);
}

// Each kind of application refuses a wrong key (the card finds its challenge wrongly rotated),
// the other kind's authentication and a key number it does not have; a failed authentication
// ends the session it interrupted, on the card and here, so that the next plain command goes
// and is answered without a MAC.
TEST_F(SimulatedEv1, EachAuthenticationRefusesAWrongKeyTheOtherKindAndAnUnknownKeyNumber) {
    unsigned char wrong[24];
    for (unsigned i = 0; i < sizeof wrong; ++i) wrong[i] = static_cast<unsigned char>(0x11 * i + 1);
    struct Kind {
        const char *name;
        unsigned char keyType;
        std::function<int(CZTDESFireProtocol &, unsigned char, const unsigned char *)> right;
        std::function<int(CZTDESFireProtocol &, unsigned char, const unsigned char *)> other;
        ztcard::SessionKind session;
    } kinds[] = {
        {"two-key", ZT_KEY_DES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateISO(n, k, 16);
         },
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateAES(n, k);
         },
         ztcard::SessionKind::Ev1TwoKey},
        {"three-key", ZT_KEY_3K3DES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateISO(n, k, 24);
         },
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateAES(n, k);
         },
         ztcard::SessionKind::Ev1ThreeKey},
        {"AES", ZT_KEY_AES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateAES(n, k);
         },
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateISO(n, k, 16);
         },
         ztcard::SessionKind::Ev1Aes},
    };
    unsigned char n = 0;
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        unsigned char aid[3] = {0x0A, 0x0B, ++n};
        ASSERT_EQ(1, card.SelectApplication(kPicc));
        ASSERT_EQ(1, card.Authenticate(0, kZero24));
        ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, kind.keyType));
        ASSERT_EQ(1, card.SelectApplication(aid));
        const struct {
            const char *what;
            std::function<int()> authenticate;
            unsigned char status;
        } refusals[] = {
            {"wrong key", [&] { return kind.right(card, 0, wrong); }, 0xAE},
            {"other kind", [&] { return kind.other(card, 0, kZero24); }, 0xAE},
            {"legacy kind", [&] { return card.Authenticate(0, kZero24); },
             static_cast<unsigned char>(kind.keyType == ZT_KEY_DES ? 0x00 : 0xAE)},
            {"unknown key number", [&] { return kind.right(card, 2, kZero24); }, 0x40},
        };
        for (const auto &refusal : refusals) {
            SCOPED_TRACE(refusal.what);
            ASSERT_EQ(1, kind.right(card, 1, kZero24));
            ASSERT_EQ(kind.session, ztcard::Object().CardSession.Kind());
            if (refusal.status == 0x00) {
                // The DES kinds also open with the native authentication, in a legacy session
                // (of single DES: the zero key's halves are equal).
                EXPECT_EQ(1, refusal.authenticate());
                EXPECT_EQ(ztcard::SessionKind::LegacyDes, ztcard::Object().CardSession.Kind());
                continue;
            }
            EXPECT_EQ(0, refusal.authenticate());
            EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
            EXPECT_EQ(refusal.status, card.GetLastCardStatus());
            EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
            unsigned char version = 0xEE;
            EXPECT_EQ(1, card.GetKeyVersion(1, &version));
            EXPECT_EQ(0x00, version);
        }
    }
}

// At the card level the key number's two high bits name the type the card master key becomes
// (0x40 three-key, 0x80 AES, neither for DES and two-key), and the key version travels as
// each type keeps it: AES in a byte of its own, the DES kinds in their parity bits. Each new
// key opens its own authentication at once and no other, with a MAC checked on the first
// command; a single-DES key (equal halves, other than the factory's zeros) takes the session
// key of single DES on both sides. In an application the number goes alone, so a number
// with those bits is refused before any traffic.
TEST_F(SimulatedEv1, TheCardMasterKeyTakesEveryTypeWithItsVersion) {
    const unsigned char twoKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const unsigned char singleDes[16] = {0x2C, 0x4A, 0x68, 0x86, 0xA4, 0xC2, 0xE0, 0x1E,
                                         0x2C, 0x4A, 0x68, 0x86, 0xA4, 0xC2, 0xE0, 0x1E};
    unsigned char threeKey[24], aes[16];
    for (unsigned i = 0; i < sizeof threeKey; ++i)
        threeKey[i] = static_cast<unsigned char>(0x9D * i + 7);
    for (unsigned i = 0; i < sizeof aes; ++i) aes[i] = static_cast<unsigned char>(0x3B * i + 5);
    const auto iso16 = [this](const unsigned char *k) { return card.AuthenticateISO(0, k, 16); };
    const auto iso24 = [this](const unsigned char *k) { return card.AuthenticateISO(0, k, 24); };
    const auto withAes = [this](const unsigned char *k) { return card.AuthenticateAES(0, k); };
    const struct {
        const char *name;
        unsigned char keyType;
        const unsigned char *key;
        unsigned char version;
        std::function<int(const unsigned char *)> authenticate;
        std::function<int(const unsigned char *)> refused;
        ztcard::SessionKind session;
    } steps[] = {
        {"three-key", ZT_KEY_3K3DES, threeKey, 0x21, iso24, withAes,
         ztcard::SessionKind::Ev1ThreeKey},
        {"AES", ZT_KEY_AES, aes, 0x42, withAes, iso24, ztcard::SessionKind::Ev1Aes},
        {"two-key", ZT_KEY_DES, twoKey, 0x13, iso16, withAes, ztcard::SessionKind::Ev1TwoKey},
        {"single DES", ZT_KEY_DES, singleDes, 0x85, iso16, withAes, ztcard::SessionKind::Ev1TwoKey},
        {"AES again", ZT_KEY_AES, aes, 0x00, withAes, iso16, ztcard::SessionKind::Ev1Aes},
    };
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(1, card.ChangeKeyEx(0, step.keyType, step.key, step.version, nullptr));
        EXPECT_EQ(0, step.refused(step.key));
        EXPECT_EQ(0xAE, card.GetLastCardStatus());
        ASSERT_EQ(1, step.authenticate(step.key));
        EXPECT_EQ(step.session, ztcard::Object().CardSession.Kind());
        unsigned char settings = 0, count = 0, version = 0xEE;
        ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
        EXPECT_EQ(step.keyType | 0x01, count);
        ASSERT_EQ(1, card.GetKeyVersion(0, &version));
        EXPECT_EQ(step.version, version);
    }
    // The native authentication opens a DES kind only, the key taken with or without the
    // version in its parity bits.
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_DES, singleDes, 0x85, nullptr));
    EXPECT_EQ(1, card.Authenticate(0, singleDes));
    EXPECT_EQ(ztcard::SessionKind::LegacyDes, ztcard::Object().CardSession.Kind());

    unsigned char aid[3] = {0x0C, 0x0D, 0x0E};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kZero24));
    Sim().sim_clear_log();
    EXPECT_EQ(0, card.ChangeKeyEx(0x81, ZT_KEY_AES, aes, 0, kZero24));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    EXPECT_EQ(0u, Sim().sim_write_count(0));
}

// The methods of the legacy command set in a session of each kind: the card level's inventory
// under the card master key, then an application's life under its master key, every answer's
// MAC checked and the session kept throughout; the settings changes and (for the DES kinds)
// ChangeKey go in their EV1 forms, and their effect shows.
TEST_F(SimulatedEv1, TheOtherMethodsInASessionOfEachKind) {
    const unsigned char newKey[16] = {0x71, 0x62, 0x53, 0x44, 0x35, 0x26, 0x17, 0x08,
                                      0xF9, 0xEA, 0xDB, 0xCC, 0xBD, 0xAE, 0x9F, 0x80};
    const struct {
        const char *name;
        unsigned char keyType;
        std::function<int(CZTDESFireProtocol &, unsigned char, const unsigned char *)> open;
        ztcard::SessionKind session;
    } kinds[] = {
        {"two-key", ZT_KEY_DES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateISO(n, k, 16);
         },
         ztcard::SessionKind::Ev1TwoKey},
        {"three-key", ZT_KEY_3K3DES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateISO(n, k, 24);
         },
         ztcard::SessionKind::Ev1ThreeKey},
        {"AES", ZT_KEY_AES,
         [](CZTDESFireProtocol &c, unsigned char n, const unsigned char *k) {
             return c.AuthenticateAES(n, k);
         },
         ztcard::SessionKind::Ev1Aes},
    };
    unsigned char n = 0;
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        unsigned char aid[3] = {0x1E, 0x55, ++n};
        ASSERT_EQ(1, card.SelectApplication(kPicc));
        ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
        unsigned char version[28] = {};
        ASSERT_EQ(1, card.GetVersion(version));
        EXPECT_EQ(0x04, version[0]);
        unsigned long before = 0, after = 0;
        ASSERT_EQ(1, card.GetFreeMemory(&before));
        ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, kind.keyType));
        unsigned char aids[3 * 8] = {}, count = 0;
        ASSERT_EQ(1, card.GetApplicationIDs(aids, 8, &count));
        EXPECT_EQ(n, count);
        ASSERT_EQ(1, card.GetFreeMemory(&after));
        EXPECT_LT(after, before);
        EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());

        ASSERT_EQ(1, card.SelectApplication(aid));
        ASSERT_EQ(1, kind.open(card, 0, kZero24));
        ASSERT_EQ(1, card.CreateStdDataFile(1, 0x00, 0x0000, 64));
        unsigned char data[40], back[40] = {};
        for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i + n);
        unsigned long got = 0;
        ASSERT_EQ(1, card.WriteData(1, 0x00, 4, sizeof data, data));
        ASSERT_EQ(1, card.ReadData(1, 0x00, 4, sizeof back, back, &got));
        EXPECT_EQ(0, std::memcmp(data, back, sizeof data));
        unsigned char ids[4] = {}, idCount = 0;
        ASSERT_EQ(1, card.GetFileIDs(sizeof ids, ids, &idCount));
        EXPECT_EQ(1, idCount);
        ASSERT_EQ(1, card.ChangeFileSettings(1, 0x00, 0x1E2E));
        unsigned char type, comm, rights[2], size[3];
        ASSERT_EQ(1, card.GetFileSettings(1, &type, &comm, rights, size));
        EXPECT_EQ(0x2E, rights[0]);
        EXPECT_EQ(0x1E, rights[1]);
        ASSERT_EQ(1, card.ChangeKeySettings(0x0B));
        unsigned char settings = 0, keyCount = 0;
        ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
        EXPECT_EQ(0x0B, settings);
        EXPECT_EQ(kind.keyType | 2, keyCount);
        if (kind.keyType == ZT_KEY_DES) {
            ASSERT_EQ(1, card.ChangeKey(1, newKey, kZero24));
            unsigned char keyVersion = 0xEE;
            ASSERT_EQ(1, card.GetKeyVersion(1, &keyVersion));
            EXPECT_EQ(0xAA, keyVersion) << "the version the key's parity bits spell";
        }
        ASSERT_EQ(1, card.DeleteFileW(1));
        EXPECT_EQ(kind.session, ztcard::Object().CardSession.Kind());
        if (kind.keyType == ZT_KEY_DES) {
            ASSERT_EQ(1, kind.open(card, 1, newKey));
            // The authenticated key itself, which ends the session.
            ASSERT_EQ(1, kind.open(card, 0, kZero24));
            ASSERT_EQ(1, card.ChangeKey(0, newKey, nullptr));
            EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
            ASSERT_EQ(1, kind.open(card, 0, newKey));
        }
    }
}

// The card XORs the cryptogram of another key with that key as it holds it, and a DES kind
// holds its version in its parity bits: the old value must be given with them, and the key as
// given without them fails the new key's CRC.
TEST_F(SimulatedEv1, AnotherDesKeysOldValueCarriesItsVersion) {
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    unsigned char aid[3] = {0x0D, 0xE5, 0x01};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_DES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    unsigned char first[16], second[16];
    for (unsigned i = 0; i < 16; ++i) {
        first[i] = static_cast<unsigned char>(0x40 + 4 * i);  // parity bits all clear
        second[i] = static_cast<unsigned char>(0x90 + 6 * i);
    }
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_DES, first, 0xFF, kZero24));
    EXPECT_EQ(0, card.ChangeKeyEx(1, ZT_KEY_DES, second, 0x01, first));
    EXPECT_EQ(0x1E, card.GetLastCardStatus());
    unsigned char held[16];
    std::memcpy(held, first, sizeof held);
    for (unsigned i = 0; i < 8; ++i) held[i] |= 1;  // version 0xFF
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_DES, second, 0x01, held));
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(0x01, version);
    ASSERT_EQ(1, card.AuthenticateISO(1, second, 16));
}

// The card frames a read's data and MAC as one string, so for some lengths the MAC begins in
// the frame with the last data and ends in a frame of its own; every length reads back whole.
TEST_F(SimulatedEv1, ReadsOfEveryFrameLayoutCheckTheirMac) {
    unsigned char aid[3] = {0x44, 0x55, 0x66};
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 1, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kZero24));
    ASSERT_EQ(1, card.CreateStdDataFile(2, 0x00, 0x0000, 200));
    unsigned char data[200];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i ^ 0x5C);
    ASSERT_EQ(1, card.WriteData(2, 0x00, 0, sizeof data, data));
    for (unsigned long length : {1ul, 50ul, 51ul, 55ul, 58ul, 59ul, 60ul, 110ul, 117ul, 200ul}) {
        SCOPED_TRACE(length);
        unsigned char back[200] = {};
        unsigned long got = 0;
        ASSERT_EQ(1, card.ReadData(2, 0x00, 0, length, back, &got));
        EXPECT_EQ(length, got);
        EXPECT_EQ(0, std::memcmp(data, back, length));
    }
    // What the first frame holds would go unchecked by the MAC of the whole answer.
    unsigned char frame[254];
    unsigned long got = 0;
    EXPECT_EQ(0, card.ReadData(2, 0x00, 0, 0, frame, &got));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
}

// A long application list comes in two frames with the MAC at the end of the string; however
// many identifiers there are, the list arrives whole and checked.
TEST_F(SimulatedEv1, ApplicationListsOfEveryLengthCheckTheirMac) {
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    for (unsigned n = 1; n <= 28; ++n) {
        unsigned char aid[3] = {static_cast<unsigned char>(n), 0x00, 0x77};
        ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 1, ZT_KEY_AES));
        unsigned char aids[3 * 28] = {}, count = 0;
        ASSERT_EQ(1, card.GetApplicationIDs(aids, 28, &count)) << n << " applications";
        EXPECT_EQ(n, count);
        EXPECT_EQ(n, aids[3 * (n - 1)]);
    }
}

// Three-key triple DES: an application of its keys, ISO authentication with a non-weak key.
TEST_F(SimulatedEv1, ThreeKeyApplication) {
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    unsigned char aid[3] = {0x01, 0x00, 0x3C};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 1, ZT_KEY_3K3DES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    EXPECT_EQ(0, card.Authenticate(0, kZero24)) << "no native authentication for 3K keys";
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 24));
    EXPECT_EQ(ztcard::SessionKind::Ev1ThreeKey, ztcard::Object().CardSession.Kind());
    unsigned char key[24];
    for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0x30 + 5 * i);
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_3K3DES, key, 0x5A, nullptr));
    ASSERT_EQ(1, card.AuthenticateISO(0, key, 24));
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(0x5A, version);
    unsigned char ids[32], count = 0;
    EXPECT_EQ(1, card.GetFileIDs(sizeof ids, ids, &count));
    EXPECT_EQ(0, count);
    // A key length the ISO authentication does not know is refused before any traffic.
    EXPECT_EQ(0, card.AuthenticateISO(0, key, 8));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
}

// The legacy methods in an ISO session of a DES application take their EV1 forms: a key
// changed by ChangeKey opens the native authentication, and the settings changes apply.
TEST_F(SimulatedEv1, LegacyMethodsInAnIsoSession) {
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    unsigned char aid[3] = {0x0D, 0xE5, 0x00};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_DES));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    const unsigned char key1[16] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F,
                                    0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    ASSERT_EQ(1, card.ChangeKey(1, key1, kZero24));
    ASSERT_EQ(1, card.CreateStdDataFile(3, 0x00, 0x0000, 32));
    ASSERT_EQ(1, card.ChangeFileSettings(3, 0x00, 0x1111));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0B));
    unsigned char settings = 0, count = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(0x0B, settings);
    EXPECT_EQ(2, count);
    ASSERT_EQ(1, card.Authenticate(1, key1));
    EXPECT_EQ(ztcard::SessionKind::LegacyTripleDes, ztcard::Object().CardSession.Kind());
    unsigned char type, comm, rights[2], size[3];
    ASSERT_EQ(1, card.GetFileSettings(3, &type, &comm, rights, size));
    EXPECT_EQ(0x11, rights[0]);
}

// A legacy session keeps its own forms: ChangeKeyEx takes the DES kinds in the legacy form.
TEST_F(SimulatedEv1, LegacySessionTakesTheLegacyForm) {
    ASSERT_EQ(1, card.Authenticate(0, kZero24));
    EXPECT_EQ(ztcard::SessionKind::LegacyDes, ztcard::Object().CardSession.Kind());
    unsigned char des[16] = {0x10, 0x22, 0x34, 0x46, 0x58, 0x6A, 0x7C, 0x8E,
                             0x10, 0x22, 0x34, 0x46, 0x58, 0x6A, 0x7C, 0x8E};
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_DES, des, 0x81, nullptr));
    unsigned char versioned[16];
    std::memcpy(versioned, des, sizeof des);
    versioned[0] |= 1;
    versioned[7] |= 1;
    versioned[8] |= 1;
    versioned[15] |= 1;
    ASSERT_EQ(1, card.Authenticate(0, versioned));
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(0x81, version);
}

// An application deleted under its own master key (the card's key settings free creating and
// deleting) takes the session's keys with it: the card drops the authentication, answers with
// its status alone and is left at the card level. A host that waits for a MAC there reports a
// failure although the card deleted the application (RFiDGear issue 209, with an ELATEC TWN4;
// SpringCard's DesfireAPI, sprox_desfire_mgmt.c, checks this answer's CMAC only loosely, as it
// does ChangeKey's of the session's own key, and its reference test ref_desfire_ev1_pcsc.c
// deletes application B under B's master key in every session kind).
TEST_F(SimulatedEv1, DeletingTheApplicationWhoseKeyOpenedTheSessionEndsIt) {
    const struct {
        const char *name;
        unsigned char keyType;
        std::function<int(CZTDESFireProtocol &)> open;
    } kinds[] = {
        {"legacy", ZT_KEY_DES, [](CZTDESFireProtocol &c) { return c.Authenticate(0, kZero24); }},
        {"two-key", ZT_KEY_DES,
         [](CZTDESFireProtocol &c) { return c.AuthenticateISO(0, kZero24, 16); }},
        {"three-key", ZT_KEY_3K3DES,
         [](CZTDESFireProtocol &c) { return c.AuthenticateISO(0, kZero24, 24); }},
        {"AES", ZT_KEY_AES, [](CZTDESFireProtocol &c) { return c.AuthenticateAES(0, kZero24); }},
    };
    unsigned char aid[3] = {0x0D, 0xA0, 0x01};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(1, card.SelectApplication(kPicc));
        ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 1, kind.keyType));
        ASSERT_EQ(1, card.SelectApplication(aid));
        ASSERT_EQ(1, kind.open(card));
        EXPECT_EQ(1, card.DeleteApplication(0x01A00D)) << card.GetLastErrorText();
        EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
        EXPECT_EQ(0, Sim().sim_card_has_application(0, 0x01A00D));
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
        // The host knows the card is back at its level (ChangeKey there names the key type).
        EXPECT_TRUE(ztcard::Object().CardLevelSelected);
    }
}

}  // namespace

// --- EV1 keys kept by the card file, seen from a second process --------------------------------
// Two runs of this program share the card file named by ZT_EV1_CARD_FILE (ctest runs them in
// order, with --gtest_also_run_disabled_tests; see tests/CMakeLists.txt): the first gives the
// card an AES master key, an application of three-key keys and one of AES keys, each with its
// own key versions; the second, a new process that loads the card from the file, must open
// every key with its own authentication and read every version back. Between them the demo
// issues an AES application on the same card under its AES master key (see
// tests/consumer/DemoAesMasterKey.cmake). Disabled in the suite's own run, where they have no
// file to share.

namespace {

const char *Ev1CardFile() {
    return std::getenv("ZT_EV1_CARD_FILE");
}

struct KeptKeys {
    unsigned char picc[16];
    unsigned char threeKey0[24];
    unsigned char threeKey1[24];
    unsigned char aes1[16];
    KeptKeys() {
        for (unsigned i = 0; i < 24; ++i) {
            if (i < 16) {
                picc[i] = static_cast<unsigned char>(0xC0 + 3 * i);
                aes1[i] = static_cast<unsigned char>(0x51 * i + 9);
            }
            threeKey0[i] = static_cast<unsigned char>(0x2F * i + 0x10);
            threeKey1[i] = static_cast<unsigned char>(0x61 * i + 0x44);
        }
    }
};
unsigned char kThreeKeyAid[3] = {0x3C, 0x3C, 0x01};
unsigned char kAesAid[3] = {0xAE, 0xAE, 0x01};
constexpr unsigned char kPiccVersion = 0x5C, kThreeKey0Version = 0x17, kThreeKey1Version = 0x3A,
                        kAes1Version = 0x99;

void OpenCardFile(CZTDESFireProtocol &card, const char *path) {
    ASSERT_NO_FATAL_FAILURE(zttest::ConnectToSimulatedCard(card));
    ASSERT_EQ(1, Sim().sim_card_file(0, path));
    unsigned char atqa[2], uid[10], uidLength, sak;
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
}

TEST(Ev1CardFile, DISABLED_FirstProcessGivesTheCardKeysOfEveryType) {
    const char *path = Ev1CardFile();
    ASSERT_NE(nullptr, path) << "ZT_EV1_CARD_FILE names the shared card file";
    std::remove(path);
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(OpenCardFile(card, path));
    const KeptKeys keys;
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 16));
    ASSERT_EQ(1, card.CreateApplicationEx(kThreeKeyAid, 0x0F, 2, ZT_KEY_3K3DES));
    ASSERT_EQ(1, card.CreateApplicationEx(kAesAid, 0x0F, 2, ZT_KEY_AES));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, keys.picc, kPiccVersion, nullptr));

    ASSERT_EQ(1, card.SelectApplication(kThreeKeyAid));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZero24, 24));
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_3K3DES, keys.threeKey1, kThreeKey1Version, kZero24));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_3K3DES, keys.threeKey0, kThreeKey0Version, nullptr));

    ASSERT_EQ(1, card.SelectApplication(kAesAid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kZero24));
    ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_AES, keys.aes1, kAes1Version, kZero24));
    ASSERT_EQ(1, Sim().sim_card_file(0, nullptr));
}

TEST(Ev1CardFile, DISABLED_SecondProcessOpensEveryKeyWithItsVersion) {
    const char *path = Ev1CardFile();
    ASSERT_NE(nullptr, path) << "ZT_EV1_CARD_FILE names the shared card file";
    zttest::FakeClock clock{1};
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(OpenCardFile(card, path));
    const KeptKeys keys;
    unsigned char version = 0, settings = 0, count = 0;
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(kPiccVersion, version);
    ASSERT_EQ(1, card.AuthenticateAES(0, keys.picc));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(ZT_KEY_AES | 1, count);

    ASSERT_EQ(1, card.SelectApplication(kThreeKeyAid));
    ASSERT_EQ(1, card.AuthenticateISO(0, keys.threeKey0, 24));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(ZT_KEY_3K3DES | 2, count);
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(kThreeKey0Version, version);
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(kThreeKey1Version, version);
    ASSERT_EQ(1, card.AuthenticateISO(1, keys.threeKey1, 24));

    ASSERT_EQ(1, card.SelectApplication(kAesAid));
    ASSERT_EQ(1, card.AuthenticateAES(1, keys.aes1));
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(kAes1Version, version);
    ASSERT_EQ(1, card.AuthenticateAES(0, kZero24));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &count));
    EXPECT_EQ(ZT_KEY_AES | 2, count);
    ASSERT_EQ(1, Sim().sim_card_file(0, nullptr));
    std::remove(path);
}

}  // namespace
