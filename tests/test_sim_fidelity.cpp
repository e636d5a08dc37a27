// The simulated card answers as real cards answer where public host libraries tested on real
// cards show how: libfreefare's suite (nfc-tools/libfreefare, test/test_mifare_desfire.c and
// test/test_mifare_desfire_ev1_iso.c) and its tracker, and NXP's EV1 data sheet and AN11004
// for the ISO/IEC 7816-4 layer. First the card alone, byte by byte; then the library's
// methods over the simulated driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "Card.h"
#include "SimCardExchange.h"
#include "SimCardHost.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

namespace {

using namespace zthost;
using ztsim::Card;

constexpr unsigned char kOk = 0x00;
constexpr unsigned char kNoSuchKey = 0x40;
constexpr unsigned char kLengthError = 0x7E;
constexpr unsigned char kDuplicateError = 0xDE;
constexpr unsigned char kMore = 0xAF;

class FidelityCard : public ::testing::Test {
  protected:
    Bytes Send(const Bytes &command) { return SendToCard(card, command); }
    unsigned char Status(const Bytes &command) { return Send(command)[0]; }
    bool Authenticate(unsigned char keyNo, const Key &key, Key *session) {
        const Bytes a{0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0};
        return NativeAuthenticate([this](const Bytes &c) { return Send(c); }, keyNo, key, a,
                                  session);
    }
    void Select(uint32_t aid) { ASSERT_EQ(kOk, Status(Cat({0x5A}, U24(aid)))); }
    // An application of `keys` DES keys, selected.
    void Application(uint32_t aid, unsigned char keys) {
        ASSERT_EQ(kOk, Status(Cat(Cat({0xCA}, U24(aid)), {0x0F, keys})));
        Select(aid);
    }

    Card card;
};

// libfreefare's suite creates application AAAAAA with key settings 0xFF and 0 keys on real
// cards and lists it; such an application takes files of free access, and no key opens it.
TEST_F(FidelityCard, AnApplicationOfNoKeys) {
    EXPECT_EQ(Bytes{kOk}, Send({0xCA, 0xAA, 0xAA, 0xAA, 0xFF, 0x00}));
    EXPECT_EQ((Bytes{kOk, 0xAA, 0xAA, 0xAA}), Send({0x6A}));
    Select(0xAAAAAA);
    EXPECT_EQ((Bytes{kOk, 0xFF, 0x00}), Send({0x45}));
    EXPECT_EQ(kOk, Status({0xCD, 0x0F, 0x00, 0xEE, 0xEE, 0x64, 0x00, 0x00}));
    EXPECT_EQ(kNoSuchKey, Status({0x0A, 0x00}));
}

// A factory card's DES master key moves to AES or three-key DES in a legacy session, the form
// libfreefare builds for real cards (mifare_desfire.c, mifare_desfire_change_key, legacy
// branch): the card level's key number carries the new type (0x80 AES, 0x40 three-key, as
// NXP's support forum confirms for AES), the cryptogram is the key, AES's version byte, the
// CRC_A of both and zeros, deciphered in the send chain: 24 bytes for AES, 32 for three-key.
TEST_F(FidelityCard, ALegacySessionMovesTheCardMasterKeyToAesOrThreeKeyDes) {
    const struct {
        const char *name;
        unsigned char keyByte;
        Bytes key;
        Bytes version;
        size_t cryptogram;
    } cases[] = {
        {"AES", 0x80, Bytes(16, 0x5A), {0x42}, 24},
        {"three-key DES", 0x40, Bytes(24, 0x3C), {}, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        card.Factory();
        Key session{};
        ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
        const Bytes covered = Cat(c.key, c.version);
        const Bytes cryptogram = HostSendChain(session, PadTo8(Cat(covered, HostCrcA(covered))));
        ASSERT_EQ(c.cryptogram, cryptogram.size());
        // The old form's length for this type is refused before anything changes.
        EXPECT_EQ(kLengthError, Status(Cat({0xC4, c.keyByte}, Bytes(c.cryptogram - 8, 0))));
        ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
        const Bytes again = HostSendChain(session, PadTo8(Cat(covered, HostCrcA(covered))));
        EXPECT_EQ(Bytes{kOk}, Send(Cat({0xC4, c.keyByte}, again)));
        EXPECT_EQ((Bytes{kOk, 0x0F, static_cast<unsigned char>(0x01 | c.keyByte)}), Send({0x45}));
        if (!c.version.empty()) {
            EXPECT_EQ((Bytes{kOk, 0x42}), Send({0x64, 0x00}));
        }
        // The legacy authentication knows DES keys only.
        EXPECT_NE(kMore, Status({0x0A, 0x00}));
    }
}

// The limited-credit value while limited credit is off depends on the generation: an EV1
// shows the last debits there (libfreefare's suite expects 97 after credit 100, debit 97,
// commit), an EV2 shows 0 (libfreefare issue 120, an EV2 failing exactly that check).
TEST_F(FidelityCard, TheLimitedCreditValueFollowsTheGeneration) {
    const struct {
        Card::Generation generation;
        unsigned char shown;
    } cases[] = {
        {Card::Generation::Ev1, 97}, {Card::Generation::Ev2, 0}, {Card::Generation::Ev3, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.generation));
        card.SetGeneration(c.generation);
        card.Factory();
        Application(0x010203, 1);
        ASSERT_EQ(kOk, Status({0xCC, 0x04, 0x00, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
        ASSERT_EQ(kOk, Status({0x0C, 0x04, 0x64, 0x00, 0x00, 0x00}));
        ASSERT_EQ(kOk, Status({0xDC, 0x04, 0x61, 0x00, 0x00, 0x00}));
        ASSERT_EQ(kOk, Status({0xC7}));
        const Bytes settings = Send({0xF5, 0x04});
        ASSERT_EQ(18u, settings.size());
        EXPECT_EQ((Bytes{c.shown, 0x00, 0x00, 0x00}),
                  Bytes(settings.begin() + 13, settings.begin() + 17));
        EXPECT_EQ(0x00, settings[17]) << "limited credit stays off";
        EXPECT_NE(kOk, Status({0x1C, 0x04, 0x01, 0x00, 0x00, 0x00}));
    }
}

// Access rights 0x12E0 (read key 1, write key 2, read-and-write free) on a MACed file, as
// libfreefare's suite uses them on real cards (application C): the key that grants the access
// secures the transfer, and only the free right alone makes it plain.
TEST_F(FidelityCard, AKeyThatGrantsTheAccessSecuresTheTransfer) {
    Application(0x0C0C0C, 3);
    ASSERT_EQ(kOk, Status({0xCD, 0x01, 0x01, 0xE0, 0x12, 0x08, 0x00, 0x00}));
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes header{0x3D, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    Key session{};
    ASSERT_TRUE(Authenticate(2, kZeroKey, &session));
    // A plain write under the write key leaves the card waiting for its MAC.
    EXPECT_EQ(kMore, Status(Cat(header, data)));
    ASSERT_TRUE(Authenticate(2, kZeroKey, &session));
    EXPECT_EQ(Bytes{kOk}, Send(Cat(Cat(header, data), HostMac(session, data))));
    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    EXPECT_EQ(Cat(Cat({kOk}, data), HostMac(session, data)),
              Send({0xBD, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}));
    // Under no key the free right alone: plain.
    Select(0x0C0C0C);
    EXPECT_EQ(Cat({kOk}, data), Send({0xBD, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}));
}

// A write to a backup or record file, then an authentication with another key of the
// application, then the commit: a real card commits the write (libfreefare's suite writes a
// record under key 2, authenticates with key 1 and reads the committed record back).
TEST_F(FidelityCard, AnAuthenticationKeepsTheTransaction) {
    Application(0x0D0D0D, 2);
    ASSERT_EQ(kOk, Status({0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x04, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status({0xC0, 0x02, 0x00, 0xEE, 0xEE, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status({0x3D, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0xAB, 0xCD}));
    ASSERT_EQ(kOk, Status({0x3B, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34}));
    Key session{};
    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    EXPECT_EQ(Bytes{kOk}, Send({0xC7}));
    Select(0x0D0D0D);
    EXPECT_EQ((Bytes{kOk, 0xAB, 0xCD}), Send({0xBD, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ((Bytes{kOk, 0x12, 0x34}), Send({0xBB, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    // Selecting and aborting still drop it.
    ASSERT_EQ(kOk, Status({0x3D, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));
    Select(0x0D0D0D);
    EXPECT_EQ(0x0C, Status({0xC7}));
    ASSERT_EQ(kOk, Status({0x3D, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0xA7}));
    EXPECT_EQ(0x0C, Status({0xC7}));
}

// Every native command wrapped as 90 INS 00 00 [Lc data] 00 gets the native answer's data,
// 0x91 and the status (NXP's data sheet and AN11004; public GetVersion captures show
// "04 01 01 01 00 18 05 91 AF"). Two cards, one spoken to natively, one wrapped, answer each
// step of the same script alike.
TEST_F(FidelityCard, AWrappedCommandGetsTheNativeAnswer) {
    const std::vector<Bytes> script = {
        {0x60},
        {0xAF},
        {0xAF},
        {0x6E},
        {0x45},
        {0x6A},
        {0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02},
        {0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02},
        {0x6A},
        {0x5A, 0x09, 0x09, 0x09},
        {0x5A, 0x01, 0x02, 0x03},
        {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x40, 0x00, 0x00},
        {0x3D, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x0A, 0x0B, 0x0C},
        {0xBD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xAF},
        {0x6F},
        {0xF5, 0x01},
        {0x01},
    };
    Card wrapped;
    for (const Bytes &command : script) {
        SCOPED_TRACE(testing::PrintToString(command));
        const Bytes native = Send(command);
        Bytes apdu{0x90, command[0], 0x00, 0x00};
        if (command.size() > 1) {
            apdu.push_back(static_cast<unsigned char>(command.size() - 1));
            apdu.insert(apdu.end(), command.begin() + 1, command.end());
        }
        apdu.push_back(0x00);
        unsigned char answer[Card::kMaxAnswer];
        const unsigned length =
            wrapped.Exchange(apdu.data(), static_cast<unsigned>(apdu.size()), answer);
        ASSERT_EQ(native.size() + 1, length);
        EXPECT_EQ(Cat(Bytes(native.begin() + 1, native.end()), {0x91, native[0]}),
                  Bytes(answer, answer + length));
    }
    // What cannot be an APDU of the class: ISO/IEC 7816-4's wrong length and parameters.
    Card other;
    unsigned char answer[Card::kMaxAnswer];
    const unsigned char shortApdu[] = {0x90, 0x60, 0x00, 0x00};
    EXPECT_EQ(2u, other.Exchange(shortApdu, sizeof shortApdu, answer));
    EXPECT_EQ((Bytes{0x67, 0x00}), Bytes(answer, answer + 2));
    const unsigned char badLc[] = {0x90, 0x5A, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x00};
    EXPECT_EQ((Bytes{0x67, 0x00}),
              Bytes(answer, answer + other.Exchange(badLc, sizeof badLc, answer)));
    const unsigned char badP1[] = {0x90, 0x60, 0x01, 0x00, 0x00};
    EXPECT_EQ((Bytes{0x6A, 0x86}),
              Bytes(answer, answer + other.Exchange(badP1, sizeof badP1, answer)));
}

// Applications and files with ISO identifiers, as libfreefare's ISO test makes them on real
// cards: DF file identifiers and names, unique on the card; files with identifiers in an
// application created with the ISO flag (0x20 in the key count byte); GetDFNames one DF a
// frame, GetISOFileIDs in file number order.
TEST_F(FidelityCard, IsoIdentifiersAreKeptAndListed) {
    EXPECT_EQ(Bytes{kOk}, Send({0x6D})) << "none yet";
    EXPECT_EQ(kOk, Status({0xCA, 0x10, 0x11, 0x11, 0xFF, 0x01, 0x1F, 0x11}));
    EXPECT_EQ(kOk, Status({0xCA, 0x20, 0x22, 0x22, 0xFF, 0x21, 0x2F, 0x22, 'A', 'p', 'p', '2'}));
    EXPECT_EQ(kDuplicateError, Status({0xCA, 0x40, 0x44, 0x44, 0xFF, 0x01, 0x1F, 0x11}));
    EXPECT_EQ(kDuplicateError,
              Status({0xCA, 0x40, 0x44, 0x44, 0xFF, 0x01, 0x4F, 0x44, 'A', 'p', 'p', '2'}));
    EXPECT_EQ(kLengthError, Status({0xCA, 0x40, 0x44, 0x44, 0xFF, 0x01, 0x4F}));
    EXPECT_EQ((Bytes{kMore, 0x10, 0x11, 0x11, 0x1F, 0x11}), Send({0x6D}));
    EXPECT_EQ((Bytes{kOk, 0x20, 0x22, 0x22, 0x2F, 0x22, 'A', 'p', 'p', '2'}), Send({0xAF}));

    Select(0x222220);
    EXPECT_EQ(kOk, Status({0xCD, 0x01, 0x34, 0x12, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0xCB, 0x02, 0x45, 0x23, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0xC1, 0x03, 0x56, 0x34, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00, 0x0A, 0x00,
                           0x00}));
    EXPECT_EQ(kOk, Status({0xC0, 0x04, 0x67, 0x45, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00, 0x0A, 0x00,
                           0x00}));
    EXPECT_EQ(kDuplicateError,
              Status({0xCD, 0x05, 0x34, 0x12, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}));
    EXPECT_EQ((Bytes{kOk, 0x34, 0x12, 0x45, 0x23, 0x56, 0x34, 0x67, 0x45}), Send({0x61}));
    // An application without the ISO flag takes the native form only.
    Select(0x111110);
    EXPECT_EQ(kLengthError, Status({0xCD, 0x01, 0x34, 0x12, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}));
    EXPECT_EQ(Bytes{kOk}, Send({0x61}));
}

// The card file keeps the identifiers: a second card on the same file lists them alike.
TEST_F(FidelityCard, TheCardFileKeepsIsoIdentifiersAndApplicationsOfNoKeys) {
    const std::string path = ::testing::TempDir() + "fidelity_card.txt";
    std::remove(path.c_str());
    ASSERT_TRUE(card.UseFile(path.c_str()));
    ASSERT_EQ(kOk, Status({0xCA, 0xAA, 0xAA, 0xAA, 0xFF, 0x00}));
    ASSERT_EQ(kOk, Status({0xCA, 0x20, 0x22, 0x22, 0xFF, 0x21, 0x2F, 0x22, 'A', 'p', 'p', '2'}));
    Select(0x222220);
    ASSERT_EQ(kOk, Status({0xCD, 0x01, 0x34, 0x12, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}));
    Card again;
    ASSERT_TRUE(again.UseFile(path.c_str()));
    unsigned char answer[Card::kMaxAnswer];
    const unsigned char dfNames[] = {0x6D};
    const unsigned listed = again.Exchange(dfNames, 1, answer);
    EXPECT_EQ((Bytes{kOk, 0x20, 0x22, 0x22, 0x2F, 0x22, 'A', 'p', 'p', '2'}),
              Bytes(answer, answer + listed));
    const unsigned char select[] = {0x5A, 0x20, 0x22, 0x22};
    ASSERT_EQ(1u, again.Exchange(select, sizeof select, answer));
    const unsigned char fileIds[] = {0x61};
    const unsigned ids = again.Exchange(fileIds, 1, answer);
    EXPECT_EQ((Bytes{kOk, 0x34, 0x12}), Bytes(answer, answer + ids));
    EXPECT_TRUE(again.HasApplication(0xAAAAAA));
    std::remove(path.c_str());
}

// ISO SELECT, READ BINARY, UPDATE BINARY and READ RECORD (NXP's EV1 data sheet and AN11004):
// the card level by its DF name D2760000850100 or as 3F00, an application by its DF name or
// file identifier, a file by its identifier; answers with ISO/IEC 7816-4 status words.
TEST_F(FidelityCard, TheIsoCommandsReachFilesOfFreeAccess) {
    ASSERT_EQ(kOk, Status({0xCA, 0x20, 0x22, 0x22, 0x0F, 0x21, 0x2F, 0x22, 'A', 'p', 'p', '2'}));
    Select(0x222220);
    ASSERT_EQ(kOk, Status({0xCD, 0x01, 0x04, 0xE1, 0x00, 0xEE, 0xEE, 0x10, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status({0xCD, 0x02, 0x05, 0xE1, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}));
    ASSERT_EQ(kOk, Status({0xC0, 0x03, 0x06, 0xE1, 0x00, 0xEE, 0xEE, 0x02, 0x00, 0x00, 0x04, 0x00,
                           0x00}));
    for (unsigned char value : {0x11, 0x22, 0x33}) {
        ASSERT_EQ(kOk, Status({0x3B, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, value, value}));
        ASSERT_EQ(kOk, Status({0xC7}));
    }
    const Bytes done{0x90, 0x00};
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x04, 0x0C, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00}));
    EXPECT_EQ((Bytes{kOk, 0x20, 0x22, 0x22}), Send({0x6A})) << "the card level is selected";
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x04, 0x0C, 0x04, 'A', 'p', 'p', '2'}));
    EXPECT_EQ((Bytes{0x6A, 0x82}), Send({0x00, 0xA4, 0x04, 0x0C, 0x04, 'A', 'p', 'p', '9'}));
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}));
    EXPECT_EQ(done, Send({0x00, 0xD6, 0x00, 0x02, 0x03, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ((Bytes{0x00, 0x00, 0xA1, 0xA2, 0xA3, 0x00, 0x90, 0x00}),
              Send({0x00, 0xB0, 0x00, 0x00, 0x06}));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x62, 0x82}), Send({0x00, 0xB0, 0x00, 0x0E, 0x04}))
        << "the end of the file before Le bytes";
    EXPECT_EQ((Bytes{0x6B, 0x00}), Send({0x00, 0xB0, 0x00, 0x10, 0x01}));
    EXPECT_EQ((Bytes{0x6B, 0x00}), Send({0x00, 0xD6, 0x00, 0x0F, 0x02, 0x01, 0x02}));
    // The native read sees what UPDATE BINARY wrote.
    EXPECT_EQ((Bytes{kOk, 0xA1, 0xA2, 0xA3}),
              Send({0xBD, 0x01, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00}));
    // A file whose rights need keys; a record file's records, the newest first in a cyclic one.
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x05}));
    EXPECT_EQ((Bytes{0x69, 0x82}), Send({0x00, 0xB0, 0x00, 0x00, 0x01}));
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x06}));
    EXPECT_EQ((Bytes{0x33, 0x33, 0x90, 0x00}), Send({0x00, 0xB2, 0x01, 0x04, 0x00}));
    EXPECT_EQ((Bytes{0x22, 0x22, 0x90, 0x00}), Send({0x00, 0xB2, 0x02, 0x04, 0x02}));
    EXPECT_EQ((Bytes{0x6A, 0x83}), Send({0x00, 0xB2, 0x04, 0x04, 0x00}));
    EXPECT_EQ((Bytes{0x69, 0x81}), Send({0x00, 0xB0, 0x00, 0x00, 0x01}));
    // The master file, an application by file identifier, an unknown instruction.
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(done, Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x22, 0x2F}));
    EXPECT_EQ((Bytes{kOk, 0x0F, 0x01}), Send({0x45})) << "the application is selected";
    EXPECT_EQ((Bytes{0x6D, 0x00}), Send({0x00, 0x84, 0x00, 0x00, 0x08}));
}

// A card showing a random identifier keeps its UID out of GetVersion as well (hosts are told
// to use GetCardUID after authenticating then; see Card.cpp for the source).
TEST_F(FidelityCard, GetVersionKeepsTheUidOfARandomIdentifierCard) {
    ASSERT_EQ(kMore, Status({0x60}));
    ASSERT_EQ(kMore, Status({0xAF}));
    const Bytes shown = Send({0xAF});
    ASSERT_EQ(15u, shown.size());
    EXPECT_EQ(Bytes(card.Uid(), card.Uid() + 7), Bytes(shown.begin() + 1, shown.begin() + 8));
    card.SetRandomUid(true);
    card.Activate();
    ASSERT_EQ(kMore, Status({0x60}));
    ASSERT_EQ(kMore, Status({0xAF}));
    const Bytes hidden = Send({0xAF});
    EXPECT_EQ(Bytes(7, 0x00), Bytes(hidden.begin() + 1, hidden.begin() + 8));
    EXPECT_EQ(Bytes(shown.begin() + 8, shown.end()), Bytes(hidden.begin() + 8, hidden.end()))
        << "batch and production date as before";
}

// --- the library over the simulated driver ------------------------------------------------

class FidelityLibrary : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override {
        card.EndSession();
        zttest::ActivatedCard<>::TearDown();
    }
    const unsigned char kZero[24] = {};
    unsigned char kCardLevel[3] = {};
};

// The first step of moving factory cards to AES: the legacy authentication with the factory
// key, ChangeKeyEx to AES (or three-key DES) in that session, then the new key's own session.
TEST_F(FidelityLibrary, MovesAFactoryMasterKeyOnInALegacySession) {
    unsigned char aes[16];
    for (unsigned i = 0; i < sizeof aes; ++i) aes[i] = static_cast<unsigned char>(0x30 + i);
    ASSERT_EQ(1, card.Authenticate(0, kZero));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, aes, 0x21, nullptr)) << card.GetLastErrorCode();
    ASSERT_EQ(1, card.AuthenticateAES(0, aes));
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(0x21, version);
    // And back to DES, then to three-key DES the same way.
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_DES, kZero, 0, nullptr));
    ASSERT_EQ(1, card.Authenticate(0, kZero));
    unsigned char threeKey[24];
    for (unsigned i = 0; i < sizeof threeKey; ++i)
        threeKey[i] = static_cast<unsigned char>(0x70 + 2 * i);
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_3K3DES, threeKey, 0x00, nullptr));
    ASSERT_EQ(1, card.AuthenticateISO(0, threeKey, 24));
    unsigned char settings = 0, keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
    EXPECT_EQ(ZT_KEY_3K3DES | 1, keyCount);
}

TEST_F(FidelityLibrary, CreatesAndListsAnApplicationOfNoKeys) {
    unsigned char plain[3] = {0xAA, 0xAA, 0xAA};
    unsigned char aes[3] = {0xBB, 0xBB, 0xBB};
    ASSERT_EQ(1, card.CreateApplication(plain, 0xFF, 0));
    ASSERT_EQ(1, card.CreateApplicationEx(aes, 0xFF, 0, ZT_KEY_AES));
    unsigned char aids[3 * 4] = {};
    unsigned char count = 0;
    ASSERT_EQ(1, card.GetApplicationIDs(aids, 4, &count));
    EXPECT_EQ(2, count);
    ASSERT_EQ(1, card.SelectApplication(aes));
    unsigned char settings = 0, keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
    EXPECT_EQ(ZT_KEY_AES, keyCount);
}

// ISO identifiers given through the library come back from the card, outside a session and in
// an EV1 one, whose MAC follows the last DF frame.
TEST_F(FidelityLibrary, GivesIsoIdentifiersAndReadsThemBack) {
    for (const bool ev1Session : {false, true}) {
        SCOPED_TRACE(ev1Session ? "EV1 session" : "no session");
        if (ev1Session) {
            ASSERT_EQ(1, card.SelectApplication(kCardLevel));
            ASSERT_EQ(1, card.AuthenticateISO(0, kZero, 16));
            ASSERT_EQ(1, card.FormatPICC());
            ASSERT_EQ(1, card.AuthenticateISO(0, kZero, 16));
        }
        unsigned char first[3] = {0x01, 0x00, 0x0A};
        unsigned char second[3] = {0x02, 0x00, 0x0A};
        const unsigned char name[] = {0xA0, 0x00, 0x00, 0x06, 0x17, 0x00};
        ASSERT_EQ(
            1, card.CreateApplicationIso(first, 0x0F, 1, ZT_KEY_AES, 0xE110, name, sizeof name, 1));
        ASSERT_EQ(1, card.CreateApplicationIso(second, 0x0F, 2, ZT_KEY_DES, 0xE120, nullptr, 0, 0));
        EXPECT_EQ(0, card.CreateApplicationIso(second, 0x0F, 2, ZT_KEY_DES, 0xE130, name,
                                               sizeof name, 0));
        EXPECT_EQ(0xDE, card.GetLastCardStatus());
        unsigned char entries[4 * CZTDESFireProtocol::kDfNameEntrySize] = {};
        unsigned char count = 0;
        ASSERT_EQ(1, card.GetDFNames(entries, 4, &count)) << card.GetLastErrorCode();
        ASSERT_EQ(2, count);
        const unsigned char *entry = entries;
        EXPECT_EQ(Bytes({0x01, 0x00, 0x0A, 0x10, 0xE1, sizeof name}), Bytes(entry, entry + 6));
        EXPECT_EQ(Bytes(name, name + sizeof name), Bytes(entry + 6, entry + 6 + sizeof name));
        entry += CZTDESFireProtocol::kDfNameEntrySize;
        EXPECT_EQ(Bytes({0x02, 0x00, 0x0A, 0x20, 0xE1, 0x00}), Bytes(entry, entry + 6));
        EXPECT_EQ(0, card.GetDFNames(entries, 1, &count));
        EXPECT_EQ(ZT_E_CAPACITY, card.GetLastErrorCode());

        ASSERT_EQ(1, card.SelectApplication(first));
        unsigned char aes[16] = {};
        ASSERT_EQ(1, card.AuthenticateAES(0, aes));
        ASSERT_EQ(1, card.CreateStdDataFileIso(1, 0xE104, ZT_COMM_PLAIN, 0xEEEE, 32));
        ASSERT_EQ(1, card.CreateBackupDataFileIso(2, 0xE105, ZT_COMM_PLAIN, 0xEEEE, 32));
        ASSERT_EQ(1, card.CreateLinearRecordFileIso(3, 0xE106, ZT_COMM_PLAIN, 0xEEEE, 8, 4));
        ASSERT_EQ(1, card.CreateCyclicRecordFileIso(4, 0xE107, ZT_COMM_PLAIN, 0xEEEE, 8, 4));
        unsigned short ids[8] = {};
        ASSERT_EQ(1, card.GetISOFileIDs(ids, 8, &count));
        ASSERT_EQ(4, count);
        EXPECT_EQ(0xE104, ids[0]);
        EXPECT_EQ(0xE107, ids[3]);
        card.EndSession();
    }
}

}  // namespace
