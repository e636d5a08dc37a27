// The simulated card driven directly with native command bytes. The host side of every
// cryptogram is the independent host of SimCardHost.h, so the card's processing is checked
// against the host's rather than against itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "Card.h"
#include "CardCrypto.h"
#include "SimCardExchange.h"
#include "SimCardHost.h"
#include "TestBytes.h"

namespace {

using namespace zthost;
using ztsim::Card;
using zttest::Hex;

constexpr unsigned char kOk = 0x00;
constexpr unsigned char kOutOfMemory = 0x0E;
constexpr unsigned char kIllegalCommand = 0x1C;
constexpr unsigned char kIntegrityError = 0x1E;
constexpr unsigned char kNoSuchKey = 0x40;
constexpr unsigned char kLengthError = 0x7E;
constexpr unsigned char kPermissionDenied = 0x9D;
constexpr unsigned char kParameterError = 0x9E;
constexpr unsigned char kApplicationNotFound = 0xA0;
constexpr unsigned char kAuthenticationError = 0xAE;
constexpr unsigned char kMore = 0xAF;
constexpr unsigned char kBoundaryError = 0xBE;
constexpr unsigned char kCountError = 0xCE;
constexpr unsigned char kDuplicateError = 0xDE;
constexpr unsigned char kFileNotFound = 0xF0;

Bytes Pattern(size_t length, unsigned seed = 1) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i * 7 + seed);
    return out;
}

class SimCard : public ::testing::Test {
  protected:
    Bytes Send(const Bytes &command) { return SendToCard(card, command); }
    unsigned char Status(const Bytes &command) { return Send(command)[0]; }

    // The whole native handshake from the host's side; the session key as the host uses it.
    bool Authenticate(unsigned char keyNo, const Key &key, Key *session = nullptr) {
        const Bytes a{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
        return NativeAuthenticate([this](const Bytes &command) { return Send(command); }, keyNo,
                                  key, a, session);
    }

    // New card-level key settings, sent as a host does under the card master key; the card
    // level stays selected and unauthenticated.
    void SetCardKeySettings(unsigned char settings) {
        Select(0);
        Key session{};
        ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
        const Bytes plain = PadTo8(Cat({settings}, HostCrcA({settings})));
        ASSERT_EQ(Bytes{kOk}, Send(Cat({0x54}, HostSendChain(session, plain))));
        Select(0);
    }

    void MakeApplication(uint32_t aid, unsigned char settings, unsigned char keys) {
        ASSERT_EQ(kOk, Status(Cat(Cat({0xCA}, U24(aid)), {settings, keys})));
    }
    void Select(uint32_t aid) { ASSERT_EQ(kOk, Status(Cat({0x5A}, U24(aid)))); }
    void MakeFile(unsigned char fileNo, unsigned char comm, uint16_t rights, uint32_t size) {
        const Bytes head{0xCD, fileNo, comm, static_cast<unsigned char>(rights),
                         static_cast<unsigned char>(rights >> 8)};
        ASSERT_EQ(kOk, Status(Cat(head, U24(size))));
    }

    // A write in the host's frame sizes: 52 data bytes in the first frame, 59 in each further
    // one. Returns the status of every frame.
    Bytes Write(unsigned char fileNo, uint32_t offset, const Bytes &stream, uint32_t length) {
        Bytes statuses;
        size_t position = std::min<size_t>(stream.size(), 52);
        Bytes first = Cat(Cat({0x3D, fileNo}, U24(offset)), U24(length));
        first.insert(first.end(), stream.begin(), stream.begin() + position);
        statuses.push_back(Status(first));
        while (statuses.back() == kMore && position < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - position, 59);
            Bytes frame{0xAF};
            frame.insert(frame.end(), stream.begin() + position, stream.begin() + position + n);
            position += n;
            statuses.push_back(Status(frame));
        }
        return statuses;
    }

    // A read that follows the card's frames to the end; data of every frame, and the
    // statuses and frame sizes in *frames.
    Bytes Read(unsigned char fileNo, uint32_t offset, uint32_t length,
               std::vector<std::pair<unsigned char, size_t>> *frames = nullptr) {
        Bytes data;
        Bytes answer = Send(Cat(Cat({0xBD, fileNo}, U24(offset)), U24(length)));
        for (;;) {
            if (frames != nullptr) frames->push_back({answer[0], answer.size() - 1});
            data.insert(data.end(), answer.begin() + 1, answer.end());
            if (answer[0] != kMore) break;
            answer = Send({0xAF});
        }
        return data;
    }

    Card card;
};

// --- crypto helpers of the card ----------------------------------------------------------------

TEST(SimCardCrypto, KnownAnswers) {
    // CRC_A: ISO/IEC 14443-3, Annex B (examples of the CRC_A over two bytes).
    struct CrcCase {
        Bytes data;
        uint16_t crc;
    };
    for (const CrcCase &c : {CrcCase{{0x00, 0x00}, 0x1EA0}, CrcCase{{0x12, 0x34}, 0xCF26}}) {
        EXPECT_EQ(c.crc, ztsim::CrcA(c.data.data(), static_cast<unsigned>(c.data.size())));
    }
    // DES: FIPS 81, appendix B ("Now is t" under 0123456789ABCDEF); equal halves are single DES.
    const unsigned char plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
    const unsigned char cipher[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
    unsigned char out[8];
    ztsim::CardEncipherBlock(kSingleDesKey.data(), plain, out);
    EXPECT_EQ(0, std::memcmp(cipher, out, 8));
}

// The card's EV1 ciphers and CMAC on keys that are not weak, both directions of each cipher,
// from outside this code: AES-128 CBC of NIST SP 800-38A F.2.1; two-key CBC as a real card's
// ISO authentication shows it (the python-desfire tests' log of the key 00 10 20 31 ... 80);
// the three-key block of NIST SP 800-67's example; the CMACs of NIST SP 800-38B D.1 and D.4;
// and a MAC continued from the chain, from the PN532 log of a real card's AES session (the
// answer 10 00 of GetKeyVersion, after the command's MAC).
TEST(SimCardCrypto, Ev1KnownAnswers) {
    using ztsim::Ev1Cipher;
    const Bytes aesKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    Bytes data = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    ztsim::Ev1Encipher(Ev1Cipher::Aes128, aesKey.data(), iv.data(), data.data(), 32);
    EXPECT_EQ(Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"), data);
    iv = Hex("000102030405060708090a0b0c0d0e0f");
    ztsim::Ev1Decipher(Ev1Cipher::Aes128, aesKey.data(), iv.data(), data.data(), 32);
    EXPECT_EQ(Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"), data);

    const Bytes twoKey = Hex("00102031405060708090A0B0B0A09080");
    iv.assign(8, 0);
    data = Hex("B2955799 26155AE3");
    ztsim::Ev1Decipher(Ev1Cipher::TwoKeyTripleDes, twoKey.data(), iv.data(), data.data(), 8);
    EXPECT_EQ(Hex("BCD82997 47332DAF"), data);
    data = Hex("530E3D90F7A201C4 D8299747332DAFBC");
    ztsim::Ev1Encipher(Ev1Cipher::TwoKeyTripleDes, twoKey.data(), iv.data(), data.data(), 16);
    EXPECT_EQ(Hex("70F349740C945DAE 159BA9FEDBCC461A"), data);

    const Bytes threeKey = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    iv.assign(8, 0);
    data = Hex("5468652071756663");
    ztsim::Ev1Encipher(Ev1Cipher::ThreeKeyTripleDes, threeKey.data(), iv.data(), data.data(), 8);
    EXPECT_EQ(Hex("A826FD8CE53B855F"), data);
    iv.assign(8, 0);
    ztsim::Ev1Decipher(Ev1Cipher::ThreeKeyTripleDes, threeKey.data(), iv.data(), data.data(), 8);
    EXPECT_EQ(Hex("5468652071756663"), data);

    const struct {
        Ev1Cipher cipher;
        const char *key;
        const char *start;
        const char *message;
        const char *mac;
    } macs[] = {
        {Ev1Cipher::Aes128, "2b7e151628aed2a6abf7158809cf4f3c", nullptr,
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
         "dfa66747de9ae63030ca32611497c827"},
        {Ev1Cipher::ThreeKeyTripleDes, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", nullptr,
         "6bc1bee22e409f96e93d7e117393172aae2d8a57", "743ddbe0ce2dc2ed"},
        {Ev1Cipher::TwoKeyTripleDes, "4cf15134a2850dd58a3d10ba80570d38", nullptr,
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51", "31b1e431dabc4eb8"},
        {Ev1Cipher::Aes128, "90F7A20191036845EC63DECD544B9931", "257FC538618A944A3A20967B6F314348",
         "1000", "8A8FA36F55CD210DD8054658AC70D99A"},
    };
    for (const auto &c : macs) {
        SCOPED_TRACE(c.mac);
        const Bytes key = Hex(c.key);
        const Bytes message = Hex(c.message);
        const Bytes start = c.start != nullptr ? Hex(c.start) : Bytes(16, 0);
        ztsim::Ev1Mac mac;
        mac.Begin(c.cipher, key.data(), start.data());
        // In two pieces, as an answer's data and its status come.
        mac.Update(message.data(), static_cast<unsigned>(message.size() - 1));
        mac.Update(message.data() + message.size() - 1, 1);
        Bytes out(ztsim::Ev1BlockLength(c.cipher));
        mac.Finish(out.data());
        EXPECT_EQ(Hex(c.mac), out);
    }
}

// --- a conversation of refusals and acceptances from a factory card ----------------------------

TEST_F(SimCard, CommandsAnswerWithTheCardsStatusCodes) {
    struct Step {
        const char *what;
        Bytes command;
        Bytes answer;
    };
    const std::vector<Step> steps = {
        {"unknown command", {0x01}, {kIllegalCommand}},
        {"continuation with nothing going on", {0xAF}, {kIllegalCommand}},
        {"empty command", {}, {kLengthError}},
        {"card-level key settings", {0x45}, {kOk, 0x0F, 0x01}},
        {"key settings with a parameter", {0x45, 0x00}, {kLengthError}},
        {"select, short", {0x5A, 0x01, 0x02}, {kLengthError}},
        {"select, unknown application", {0x5A, 0x01, 0x02, 0x03}, {kApplicationNotFound}},
        {"create, short", {0xCA, 0x01, 0x02, 0x03, 0x0F}, {kLengthError}},
        {"create the card level", {0xCA, 0x00, 0x00, 0x00, 0x0F, 0x01}, {kParameterError}},
        // Real cards take an application of no keys: libfreefare's suite creates AAAAAA so on
        // real cards (test_mifare_desfire.c).
        {"create with no key", {0xCA, 0xAA, 0xAA, 0xAA, 0xFF, 0x00}, {kOk}},
        {"create with 15 keys", {0xCA, 0x01, 0x02, 0x03, 0x0F, 0x0F}, {kParameterError}},
        {"create", {0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02}, {kOk}},
        {"create again", {0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02}, {kDuplicateError}},
        {"file at the card level",
         {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00},
         {kPermissionDenied}},
        {"file list at the card level", {0x6F}, {kPermissionDenied}},
        {"format without the card master key", {0xFC}, {kAuthenticationError}},
        {"delete without authentication", {0xDA, 0x01, 0x02, 0x03}, {kAuthenticationError}},
        {"delete an unknown application", {0xDA, 0x09, 0x09, 0x09}, {kApplicationNotFound}},
        {"card level has key 0 only", {0x0A, 0x01}, {kNoSuchKey}},
        {"enciphered settings without authentication",
         {0x54, 1, 2, 3, 4, 5, 6, 7, 8},
         {kAuthenticationError}},
        {"select", {0x5A, 0x01, 0x02, 0x03}, {kOk}},
        {"application key settings", {0x45}, {kOk, 0x0F, 0x02}},
        {"no files yet", {0x6F}, {kOk}},
        {"file number 32", {0xCD, 0x20, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00}, {kParameterError}},
        {"communication settings 4",
         {0xCD, 0x01, 0x04, 0xEE, 0xEE, 0x20, 0x00, 0x00},
         {kParameterError}},
        {"file, short", {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x20, 0x00}, {kLengthError}},
        {"file of 40 bytes", {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x28, 0x00, 0x00}, {kOk}},
        {"the same file again",
         {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x28, 0x00, 0x00},
         {kDuplicateError}},
        {"file larger than the card",
         {0xCD, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         {kOutOfMemory}},
        {"key-0 file", {0xCD, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}, {kOk}},
        {"never-accessible file", {0xCD, 0x04, 0x00, 0xFF, 0xFF, 0x10, 0x00, 0x00}, {kOk}},
        {"file list", {0x6F}, {kOk, 0x01, 0x03, 0x04}},
        {"file settings", {0xF5, 0x01}, {kOk, 0x00, 0x00, 0xEE, 0xEE, 0x28, 0x00, 0x00}},
        {"settings of a missing file", {0xF5, 0x07}, {kFileNotFound}},
        {"read past the end", {0xBD, 0x01, 0x28, 0x00, 0x00, 0x01, 0x00, 0x00}, {kBoundaryError}},
        {"read too long", {0xBD, 0x01, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00}, {kBoundaryError}},
        {"read the last two bytes",
         {0xBD, 0x01, 0x26, 0x00, 0x00, 0x02, 0x00, 0x00},
         {kOk, 0x00, 0x00}},
        {"read a missing file", {0xBD, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, {kFileNotFound}},
        {"read, short", {0xBD, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, {kLengthError}},
        {"read a key-0 file unauthenticated",
         {0xBD, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
         {kAuthenticationError}},
        {"write a key-0 file unauthenticated",
         {0x3D, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01},
         {kAuthenticationError}},
        {"read a file nobody may read",
         {0xBD, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
         {kPermissionDenied}},
        {"write nothing", {0x3D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {kLengthError}},
        {"write more than announced",
         {0x3D, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 1, 2, 3},
         {kLengthError}},
        {"write past the end",
         {0x3D, 0x01, 0x27, 0x00, 0x00, 0x02, 0x00, 0x00, 1, 2},
         {kBoundaryError}},
        {"write the last two bytes",
         {0x3D, 0x01, 0x26, 0x00, 0x00, 0x02, 0x00, 0x00, 0xAB, 0xCD},
         {kOk}},
        {"read to the end with length 0",
         {0xBD, 0x01, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00},
         {kOk, 0x00, 0xAB, 0xCD}},
        {"application has two keys", {0x0A, 0x02}, {kNoSuchKey}},
        {"free change of file settings travels plain", {0x5F, 0x01, 0x00, 0xEE, 0xEE}, {kOk}},
        {"free change sent enciphered", {0x5F, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, {kLengthError}},
        {"change of a key-0 file unauthenticated",
         {0x5F, 0x03, 1, 2, 3, 4, 5, 6, 7, 8},
         {kAuthenticationError}},
        {"change of a file never changeable", {0x5F, 0x04, 0x00, 0xEE, 0xEE}, {kPermissionDenied}},
        {"file free through its read-write right only",
         {0xCD, 0x05, 0x00, 0xEF, 0x0F, 0x10, 0x00, 0x00},
         {kOk}},
        {"read it through read-write",
         {0xBD, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
         {kOk, 0x00}},
        {"write it through read-write",
         {0x3D, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x77},
         {kOk}},
        {"delete file", {0xDF, 0x01}, {kOk}},
        {"delete it again", {0xDF, 0x01}, {kFileNotFound}},
        {"change key unauthenticated", Cat({0xC4, 0x01}, Bytes(24)), {kAuthenticationError}},
        {"back to the card level", {0x5A, 0x00, 0x00, 0x00}, {kOk}},
        {"application without free directory or free create",
         {0xCA, 0x04, 0x04, 0x04, 0x09, 0x01},
         {kOk}},
        {"select it", {0x5A, 0x04, 0x04, 0x04}, {kOk}},
        {"its key settings need its master key", {0x45}, {kAuthenticationError}},
        {"so does its file list", {0x6F}, {kAuthenticationError}},
        {"and a file's settings", {0xF5, 0x00}, {kAuthenticationError}},
        {"and creating a file",
         {0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x20, 0x00, 0x00},
         {kAuthenticationError}},
        {"and deleting one", {0xDF, 0x01}, {kAuthenticationError}},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.answer, Send(step.command)) << step.what;
    }
}

// --- authentication ----------------------------------------------------------------------------

class SimCardAuthentication : public SimCard, public ::testing::WithParamInterface<Key> {};

TEST_P(SimCardAuthentication, HandshakeLeavesASessionKeyTheHostShares) {
    const Key key = GetParam();
    ASSERT_TRUE(card.SetKey(0, 0, key.data()));
    Key session{};
    ASSERT_TRUE(Authenticate(0, key, &session));
    EXPECT_EQ(0, card.AuthenticatedKey());

    // The session key shows in an enciphered command the card accepts.
    const Bytes plain = PadTo8(Cat({0x0B}, HostCrcA({0x0B})));
    EXPECT_EQ(Bytes{kOk}, Send(Cat({0x54}, HostSendChain(session, plain))));
    EXPECT_EQ(0x0B, card.KeySettings(0));
    unsigned char recorded[24];
    ASSERT_EQ(8u, card.LastPlaintext(0x54, recorded, sizeof recorded));
    EXPECT_EQ(plain, Bytes(recorded, recorded + 8));
}

TEST_P(SimCardAuthentication, ProofUnderAnotherKeyFailsAndEndsTheAuthentication) {
    const Key key = GetParam();
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    ASSERT_TRUE(card.SetKey(0, 0, key.data()));
    Key wrong = key;
    wrong[0] ^= 0x02;  // bit 0 of each byte is parity, which DES ignores
    EXPECT_FALSE(Authenticate(0, wrong));
    EXPECT_EQ(-1, card.AuthenticatedKey());
}

INSTANTIATE_TEST_SUITE_P(Keys, SimCardAuthentication,
                         ::testing::Values(kZeroKey, kSingleDesKey, kTripleDesKey),
                         [](const ::testing::TestParamInfo<Key> &info) {
                             return zthost::KeyName(info.param);
                         });

TEST_F(SimCard, AuthenticationEndsOnSelectAndOnAnInterruptedHandshake) {
    MakeApplication(0x010203, 0x0F, 1);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    Select(0x010203);
    EXPECT_EQ(-1, card.AuthenticatedKey());

    ASSERT_TRUE(Authenticate(0, kZeroKey));
    // A new handshake ends the old authentication at once, and another command abandons it.
    EXPECT_EQ(kMore, Status({0x0A, 0x00}));
    EXPECT_EQ(-1, card.AuthenticatedKey());
    EXPECT_EQ(kOk, Status({0x45}));
    EXPECT_EQ(Bytes{kIllegalCommand}, Send(Cat({0xAF}, Bytes(16))));

    // A second frame of the wrong length fails the handshake.
    EXPECT_EQ(kMore, Status({0x0A, 0x00}));
    EXPECT_EQ(kLengthError, Status(Cat({0xAF}, Bytes(15))));
    EXPECT_EQ(-1, card.AuthenticatedKey());
    EXPECT_EQ(kLengthError, Status({0x0A, 0x00, 0x00}));
}

// --- changing keys -----------------------------------------------------------------------------

class SimCardChangeKey : public SimCard {
  protected:
    void SetUp() override { MakeApplication(0x112233, 0x0F, 3); }
    Key Stored(unsigned keyNo) {
        Key key{};
        EXPECT_TRUE(card.GetKey(0x112233, keyNo, key.data()));
        return key;
    }
    Bytes Change(unsigned char keyNo, const Key &session, const Bytes &plain) {
        return Send(Cat({0xC4, keyNo}, HostSendChain(session, plain)));
    }
};

TEST_F(SimCardChangeKey, AnotherKeyGoesInTheXorFormAndTheAuthenticatedKeyPlain) {
    Select(0x112233);
    Key session{};
    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    EXPECT_EQ(Bytes{kOk}, Change(1, session, XorKeyForm(kTripleDesKey, kZeroKey)));
    EXPECT_EQ(kTripleDesKey, Stored(1));
    EXPECT_EQ(0, card.AuthenticatedKey());

    // The plain form for a key that is not the authenticated one fails the CRC check.
    EXPECT_EQ(Bytes{kIntegrityError}, Change(2, session, PlainKeyForm(kSingleDesKey)));
    EXPECT_EQ(kZeroKey, Stored(2));
    EXPECT_EQ(-1, card.AuthenticatedKey());

    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    EXPECT_EQ(Bytes{kIntegrityError}, Change(0, session, XorKeyForm(kSingleDesKey, kZeroKey)));
    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    EXPECT_EQ(Bytes{kOk}, Change(0, session, PlainKeyForm(kSingleDesKey)));
    EXPECT_EQ(kSingleDesKey, Stored(0));
    // Changing the authenticated key ends the authentication.
    EXPECT_EQ(-1, card.AuthenticatedKey());
    EXPECT_TRUE(Authenticate(0, kSingleDesKey));
    EXPECT_TRUE(Authenticate(1, kTripleDesKey));
    EXPECT_EQ(kNoSuchKey, Status(Cat({0xC4, 0x03}, Bytes(24))));
}

TEST_F(SimCardChangeKey, KeySettingsDecideWhoMayChangeWhat) {
    struct Case {
        const char *what;
        unsigned char settings;
        unsigned char authKey;
        unsigned char keyNo;
        unsigned char status;
    };
    const Case cases[] = {
        {"key 0 changes key 2 under settings 0x0F", 0x0F, 0, 2, kOk},
        {"key 1 may not change key 2 under settings 0x0F", 0x0F, 1, 2, kAuthenticationError},
        {"key 1 changes key 2 under settings 0x1F", 0x1F, 1, 2, kOk},
        {"each key changes itself under 0xEF", 0xEF, 2, 2, kOk},
        {"key 0 may not change key 2 under 0xEF", 0xEF, 0, 2, kAuthenticationError},
        {"keys are frozen under 0xFF", 0xFF, 0, 2, kPermissionDenied},
        {"frozen keys leave the master key changeable", 0xFF, 0, 0, kOk},
        {"the master key is fixed under 0x0E", 0x0E, 0, 0, kPermissionDenied},
        {"only key 0 changes key 0", 0x1F, 1, 0, kAuthenticationError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        card.Factory();
        MakeApplication(0x112233, c.settings, 3);
        Select(0x112233);
        Key session{};
        ASSERT_TRUE(Authenticate(c.authKey, kZeroKey, &session));
        const Bytes plain = c.keyNo == c.authKey ? PlainKeyForm(kTripleDesKey)
                                                 : XorKeyForm(kTripleDesKey, kZeroKey);
        EXPECT_EQ(Bytes{c.status}, Change(c.keyNo, session, plain));
        EXPECT_EQ(c.status == kOk ? kTripleDesKey : kZeroKey, Stored(c.keyNo));
    }
}

TEST_F(SimCard, ChangeKeySettingsNeedsTheMasterKeyAndAChangeableConfiguration) {
    MakeApplication(0x010203, 0x07, 2);
    Select(0x010203);
    Key session{};
    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    const Bytes plain = PadTo8(Cat({0x0F}, HostCrcA({0x0F})));
    EXPECT_EQ(Bytes{kAuthenticationError}, Send(Cat({0x54}, HostSendChain(session, plain))));
    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    EXPECT_EQ(Bytes{kPermissionDenied}, Send(Cat({0x54}, HostSendChain(session, plain))));
    EXPECT_EQ(0x07, card.KeySettings(0x010203));
    EXPECT_EQ(Bytes{kLengthError}, Send(Cat({0x54}, Bytes(16))));
}

// --- file settings -----------------------------------------------------------------------------

TEST_F(SimCard, ChangeFileSettingsEncipheredUnderTheChangeKey) {
    MakeApplication(0x010203, 0x0F, 2);
    Select(0x010203);
    MakeFile(4, 0x00, 0xEEE1, 32);  // change right: key 1
    Key session{};
    const Bytes plain = PadTo8(Cat({0x03, 0x34, 0x12}, HostCrcA({0x03, 0x34, 0x12})));

    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    EXPECT_EQ(Bytes{kAuthenticationError}, Send(Cat({0x5F, 0x04}, HostSendChain(session, plain))));

    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    Bytes broken = plain;
    broken[3] ^= 0x01;
    EXPECT_EQ(Bytes{kIntegrityError}, Send(Cat({0x5F, 0x04}, HostSendChain(session, broken))));
    EXPECT_EQ(-1, card.AuthenticatedKey());

    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    EXPECT_EQ(Bytes{kOk}, Send(Cat({0x5F, 0x04}, HostSendChain(session, plain))));
    unsigned comm = 0, rights = 0;
    uint32_t size = 0;
    ASSERT_TRUE(card.GetFileSettings(0x010203, 4, &comm, &rights, &size));
    EXPECT_EQ(0x03u, comm);
    EXPECT_EQ(0x1234u, rights);
    EXPECT_EQ(32u, size);
    unsigned char recorded[8];
    ASSERT_EQ(8u, card.LastPlaintext(0x5F, recorded, sizeof recorded));
    EXPECT_EQ(plain, Bytes(recorded, recorded + 8));
}

// --- data transfer -----------------------------------------------------------------------------

class SimCardTransfer : public SimCard {
  protected:
    void SetUp() override {
        MakeApplication(0x302010, 0x0F, 2);
        Select(0x302010);
        MakeFile(1, 0x00, 0xEEEE, kSize);
    }
    Bytes Stored(unsigned fileNo = 1) {
        Bytes data(kSize);
        EXPECT_EQ(static_cast<long>(kSize), card.FileData(0x302010, fileNo, data.data(), kSize));
        return data;
    }
    static constexpr uint32_t kSize = 300;
};

TEST_F(SimCardTransfer, ContinuationFramesBothWays) {
    const Bytes data = Pattern(200);
    // 52 + 59 + 59 + 30 bytes: the card asks for more until the announced length is in.
    EXPECT_EQ((Bytes{kMore, kMore, kMore, kOk}), Write(1, 50, data, 200));
    const Bytes stored = Stored();
    EXPECT_EQ(data, Bytes(stored.begin() + 50, stored.begin() + 250));
    EXPECT_EQ(Bytes(50), Bytes(stored.begin(), stored.begin() + 50));

    std::vector<std::pair<unsigned char, size_t>> frames;
    EXPECT_EQ(data, Read(1, 50, 200, &frames));
    const std::vector<std::pair<unsigned char, size_t>> expected = {
        {kMore, 59}, {kMore, 59}, {kMore, 59}, {kOk, 23}};
    EXPECT_EQ(expected, frames);

    // Length 0 reads from the offset to the end of the file.
    EXPECT_EQ(Bytes(stored.begin() + 10, stored.end()), Read(1, 10, 0));
    EXPECT_EQ(Bytes{kOk}, Send({0xBD, 0x01, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(SimCardTransfer, ABrokenOrAbandonedTransferChangesNothing) {
    const Bytes before = Stored();
    const Bytes data = Pattern(120, 9);
    EXPECT_EQ(kMore, Status(Cat({0x3D, 0x01, 0x00, 0x00, 0x00, 120, 0x00, 0x00},
                                Bytes(data.begin(), data.begin() + 52))));
    // More than is still due ends the transfer with a length error.
    EXPECT_EQ(kLengthError, Status(Cat({0xAF}, Cat(Bytes(data.begin() + 52, data.end()), {0x00}))));
    EXPECT_EQ(kIllegalCommand, Status({0xAF}));
    EXPECT_EQ(before, Stored());

    // Another command abandons a write half done, and a read.
    EXPECT_EQ(kMore, Status(Cat({0x3D, 0x01, 0x00, 0x00, 0x00, 120, 0x00, 0x00},
                                Bytes(data.begin(), data.begin() + 52))));
    EXPECT_EQ(kOk, Status({0x6F}));
    EXPECT_EQ(kIllegalCommand, Status(Cat({0xAF}, Bytes(data.begin() + 52, data.end()))));
    EXPECT_EQ(before, Stored());
    EXPECT_EQ(kMore, Status({0xBD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0x45}));
    EXPECT_EQ(kIllegalCommand, Status({0xAF}));
}

// Secured files: the data travels with a MAC, or enciphered with its CRC, under the session
// key when the host is authenticated with the file's key; free access stays plain.
TEST_F(SimCardTransfer, MacedAndEncipheredFiles) {
    MakeFile(2, 0x01, 0x1111, 100);
    MakeFile(3, 0x03, 0x1111, 100);
    Key session{};
    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    const Bytes data = Pattern(70, 5);

    // Maced: data, then the four MAC bytes.
    EXPECT_EQ((Bytes{kMore, kOk}), Write(2, 10, Cat(data, HostMac(session, data)), 70));
    EXPECT_EQ(Cat(data, HostMac(session, data)), Read(2, 10, 70));
    Bytes wrongMac = Cat(data, HostMac(session, data));
    wrongMac.back() ^= 0x01;
    EXPECT_EQ((Bytes{kMore, kIntegrityError}), Write(2, 10, wrongMac, 70));
    EXPECT_EQ(-1, card.AuthenticatedKey());

    // Enciphered: data, CRC_A, zeros to the block, in the host's send chain one way and the
    // card's CBC encipherment the other.
    ASSERT_TRUE(Authenticate(1, kZeroKey, &session));
    const Bytes plain = PadTo8(Cat(data, HostCrcA(data)));
    EXPECT_EQ((Bytes{kMore, kOk}), Write(3, 0, HostSendChain(session, plain), 70));
    EXPECT_EQ(plain, HostReceiveChain(session, Read(3, 0, 70)));
    Bytes stored(100);
    ASSERT_EQ(100, card.FileData(0x302010, 3, stored.data(), 100));
    EXPECT_EQ(data, Bytes(stored.begin(), stored.begin() + 70));

    // Without the key the files are out of reach.
    Select(0x302010);
    EXPECT_EQ(kAuthenticationError, Status({0xBD, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

// --- memory ------------------------------------------------------------------------------------

TEST_F(SimCard, TheCardsMemoryAndDirectoryAreFinite) {
    for (uint32_t i = 1; i <= 28; ++i) MakeApplication(i, 0x0F, 1);
    EXPECT_EQ(kCountError, Status({0xCA, 0x1D, 0x00, 0x00, 0x0F, 0x01}));

    card.Factory();
    MakeApplication(0x000001, 0x0F, 1);
    Select(0x000001);
    const uint32_t room = ztsim::kMemoryBytes - ztsim::kApplicationCost;
    // Files take whole blocks: two bytes cost a block of 32.
    MakeFile(0, 0x00, 0xEEEE, 2);
    MakeFile(1, 0x00, 0xEEEE, room - 2 * ztsim::kMemoryBlock);
    EXPECT_EQ(kOutOfMemory, Status({0xCD, 0x02, 0x00, 0xEE, 0xEE, 0x21, 0x00, 0x00}));
    MakeFile(2, 0x00, 0xEEEE, 0x20);
    // Deleting gives nothing back; only formatting does.
    EXPECT_EQ(kOk, Status({0xDF, 0x01}));
    EXPECT_EQ(kOutOfMemory, Status({0xCD, 0x03, 0x00, 0xEE, 0xEE, 0x01, 0x00, 0x00}));
    Select(0);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kOk, Status({0xFC}));
    EXPECT_FALSE(card.HasApplication(0x000001));
    EXPECT_EQ(0, card.AuthenticatedKey());
    MakeApplication(0x000001, 0x0F, 1);
    Select(0x000001);
    MakeFile(1, 0x00, 0xEEEE, room);
}

TEST_F(SimCard, DeletingApplications) {
    MakeApplication(0x000001, 0x0F, 1);
    MakeApplication(0x000002, 0x0F, 1);
    // An application's master key deletes its own application, not another one.
    Select(0x000001);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kAuthenticationError, Status({0xDA, 0x02, 0x00, 0x00}));
    EXPECT_EQ(kOk, Status({0xDA, 0x01, 0x00, 0x00}));
    EXPECT_FALSE(card.HasApplication(1));
    EXPECT_EQ(kOk, Status({0x45}));  // back at the card level
    EXPECT_EQ(-1, card.AuthenticatedKey());
    EXPECT_EQ(kApplicationNotFound, Status({0x5A, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kOk, Status({0xDA, 0x02, 0x00, 0x00}));

    // Card key settings without free create and delete (0x0B) leave deleting to the card
    // master key alone: the application's own master key no longer deletes it.
    MakeApplication(0x000003, 0x0F, 1);
    SetCardKeySettings(0x0B);
    Select(0x000003);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kAuthenticationError, Status({0xDA, 0x03, 0x00, 0x00}));
    EXPECT_TRUE(card.HasApplication(3));
    Select(0);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kOk, Status({0xDA, 0x03, 0x00, 0x00}));
}

TEST_F(SimCard, ApplicationListInWholeIdentifiersPerFrame) {
    EXPECT_EQ(Bytes{kOk}, Send({0x6A})) << "a factory card has none";
    EXPECT_EQ(Bytes{kLengthError}, Send({0x6A, 0x00}));
    Bytes expected;
    for (uint32_t i = 1; i <= 28; ++i) {
        MakeApplication(0xA00000 + i, 0x0F, 1);
        expected = Cat(expected, U24(0xA00000 + i));
    }
    // 19 identifiers (57 bytes) to a frame, the other nine after the host's 0xAF.
    const Bytes first = Send({0x6A});
    ASSERT_EQ(1u + 19 * 3, first.size());
    EXPECT_EQ(kMore, first[0]);
    const Bytes second = Send({0xAF});
    ASSERT_EQ(1u + 9 * 3, second.size());
    EXPECT_EQ(kOk, second[0]);
    EXPECT_EQ(expected,
              Cat(Bytes(first.begin() + 1, first.end()), Bytes(second.begin() + 1, second.end())));

    // Without free listing (card key settings 0x0D) only the card master key lists them, and
    // only at the card level.
    SetCardKeySettings(0x0D);
    EXPECT_EQ(Bytes{kAuthenticationError}, Send({0x6A}));
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    EXPECT_EQ(kMore, Status({0x6A}));
    Select(0xA00001);
    EXPECT_EQ(Bytes{kPermissionDenied}, Send({0x6A}));
}

TEST_F(SimCard, VersionInThreeFramesAndKeyVersions) {
    const Bytes hardware = Send({0x60});
    ASSERT_EQ(8u, hardware.size());
    EXPECT_EQ(kMore, hardware[0]);
    EXPECT_EQ(kMore, Send({0xAF})[0]);
    const Bytes production = Send({0xAF});
    ASSERT_EQ(15u, production.size());
    EXPECT_EQ(kOk, production[0]);
    EXPECT_EQ(Bytes(ztsim::kFactoryUid, ztsim::kFactoryUid + 7),
              Bytes(production.begin() + 1, production.begin() + 8));
    // Another command abandons the answer; a continuation then has nothing to continue.
    EXPECT_EQ(kMore, Status({0x60}));
    EXPECT_EQ(kOk, Status({0x6E}));
    EXPECT_EQ(kIllegalCommand, Status({0xAF}));
    EXPECT_EQ(kLengthError, Status({0x60, 0x00}));
    EXPECT_EQ(kLengthError, Status({0x6E, 0x00}));

    EXPECT_EQ((Bytes{kOk, 0x00}), Send({0x64, 0x00}));
    EXPECT_EQ(kNoSuchKey, Status({0x64, 0x01})) << "the card level has its master key alone";
    EXPECT_EQ(kLengthError, Status({0x64}));
    Key versioned = kZeroKey;
    versioned[0] = 0x01;  // version 0x80
    versioned[7] = 0x01;  // and 0x01
    ASSERT_TRUE(card.SetKey(0, 0, versioned.data()));
    EXPECT_EQ((Bytes{kOk, 0x81}), Send({0x64, 0x00}));
}

TEST_F(SimCard, CommandsDoNotAllocate) {
    MakeApplication(0x000001, 0x0F, 1);
    Select(0x000001);
    MakeFile(1, 0x00, 0xEEEE, 500);
    unsigned char write[60] = {0x3D, 0x01, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00};
    unsigned char more[60] = {0xAF};
    const unsigned char read[8] = {0xBD, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const unsigned char create[6] = {0xCA, 0x02, 0x00, 0x00, 0x0F, 0x01};
    unsigned char answer[Card::kMaxAnswer];
    zttest::AllocationCounter counter;
    unsigned length = card.Exchange(write, sizeof write, answer);
    for (unsigned sent = 52; answer[0] == kMore && sent < 500; sent += 59) {
        length = card.Exchange(more, 1 + std::min(59u, 500 - sent), answer);
    }
    EXPECT_EQ(kOk, answer[0]);
    length = card.Exchange(read, sizeof read, answer);
    while (answer[0] == kMore && length > 0) length = card.Exchange(more, 1, answer);
    EXPECT_EQ(kOk, answer[0]);
    card.Exchange(create, sizeof create, answer);
    EXPECT_EQ(0u, counter.Count());
}

// --- robustness ------------------------------------------------------------------------------

// Whatever a host sends, in any order, leaves another application's keys and data alone.
TEST_F(SimCard, RandomCommandsNeitherCrashNorReachAProtectedApplication) {
    MakeApplication(0x0000AA, 0x0F, 2);
    MakeApplication(0x0000BB, 0x01, 2);  // no free directory, no free create or delete
    Select(0x0000BB);
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    MakeFile(5, 0x00, 0x0000, 64);  // key 0 for every access
    ASSERT_EQ((Bytes{kMore, kOk}), Write(5, 0, Pattern(64, 3), 64));
    ASSERT_TRUE(card.SetKey(0x0000BB, 1, kTripleDesKey.data()));
    Select(0);

    unsigned char before[64];
    ASSERT_EQ(64, card.FileData(0x0000BB, 5, before, sizeof before));
    const unsigned char codes[] = {0x0A, 0xAF, 0x54, 0xC4, 0x45, 0xCA, 0x5A, 0xDA, 0x6A, 0x6F,
                                   0xF5, 0x5F, 0xCD, 0xDF, 0xFC, 0xBD, 0x3D, 0x00, 0xFF};
    std::mt19937 random(20240611);
    unsigned char command[61];
    unsigned char answer[Card::kMaxAnswer + 1];
    for (int i = 0; i < 50000; ++i) {
        const unsigned length = 1 + random() % 60;
        for (unsigned j = 0; j < length; ++j) command[j] = static_cast<unsigned char>(random());
        command[0] = codes[random() % sizeof codes];
        if (command[0] == 0x5A && length >= 4 && random() % 2 == 0) {
            command[1] = random() % 2 ? 0xAA : 0xBB;
            command[2] = command[3] = 0;
        }
        if (length >= 2 && random() % 2 == 0) command[1] &= 0x07;
        const unsigned got = card.Exchange(command, length, answer);
        ASSERT_GE(got, 1u);
        ASSERT_LE(got, Card::kMaxAnswer);
    }
    ASSERT_TRUE(card.HasApplication(0x0000BB));
    unsigned char after[64];
    EXPECT_EQ(64, card.FileData(0x0000BB, 5, after, sizeof after));
    EXPECT_EQ(0, std::memcmp(before, after, sizeof before));
    Key key{};
    ASSERT_TRUE(card.GetKey(0x0000BB, 1, key.data()));
    EXPECT_EQ(kTripleDesKey, key);
    EXPECT_EQ(0x01, card.KeySettings(0x0000BB));
}

// --- the card file -----------------------------------------------------------------------------

class SimCardFile : public SimCard {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "ztsim_card_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        std::remove(path.c_str());
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((path + ".lock").c_str());
    }
    std::string ReadText() { return ReadTextFile(path); }
    void WriteText(const std::string &text) { ASSERT_TRUE(WriteTextFile(path, text)); }
    std::string path;
};

TEST_F(SimCardFile, ContentsOutliveTheCard) {
    ASSERT_TRUE(card.UseFile(path.c_str()));
    EXPECT_NE(std::string::npos, ReadText().find("end"));  // written at once
    MakeApplication(0x654321, 0x1F, 3);
    Select(0x654321);
    MakeFile(7, 0x03, 0x1E30, 90);
    const Bytes data = Pattern(90, 4);
    ASSERT_EQ((Bytes{kMore, kOk}), Write(7, 0, data, 90));
    ASSERT_TRUE(card.SetKey(0x654321, 2, kTripleDesKey.data()));
    const unsigned char uid[4] = {0x08, 0x11, 0x22, 0x33};
    ASSERT_TRUE(card.SetUid(uid, 4));

    Card again;
    ASSERT_TRUE(again.UseFile(path.c_str()));
    EXPECT_TRUE(again.HasApplication(0x654321));
    EXPECT_EQ(0x1F, again.KeySettings(0x654321));
    Key key{};
    ASSERT_TRUE(again.GetKey(0x654321, 2, key.data()));
    EXPECT_EQ(kTripleDesKey, key);
    unsigned comm = 0, rights = 0;
    uint32_t size = 0;
    ASSERT_TRUE(again.GetFileSettings(0x654321, 7, &comm, &rights, &size));
    EXPECT_EQ(3u, comm);
    EXPECT_EQ(0x1E30u, rights);
    EXPECT_EQ(90u, size);
    Bytes stored(90);
    EXPECT_EQ(90, again.FileData(0x654321, 7, stored.data(), 90));
    EXPECT_EQ(data, stored);
    EXPECT_EQ(Bytes(uid, uid + 4), Bytes(again.Uid(), again.Uid() + again.UidLength()));
    EXPECT_EQ(-1, again.AuthenticatedKey());

    // Saved by replacing the file whole: no temporary is left beside it, only the lock file
    // the writers share; and what holds keys is its owner's alone.
    const std::filesystem::path file(path);
    for (const auto &entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(file.filename().string(), 0) == 0) {
            EXPECT_TRUE(name == file.filename().string() ||
                        name == file.filename().string() + ".lock")
                << name;
        }
    }
#if !defined(_WIN32)
    using std::filesystem::perms;
    EXPECT_EQ(perms::owner_read | perms::owner_write,
              std::filesystem::status(file).permissions() & perms::all);
#endif
}

// A save killed between writing its temporary and renaming it leaves the temporary, the card's
// keys in hex, beside the file. The next load removes such leftovers (it holds the lock every
// save holds, so none of them is being written), and nothing else beside the card file.
TEST_F(SimCardFile, TemporariesThatAKilledSaveLeftAreRemovedOnTheNextLoad) {
    const std::string keys = "ztsim-card 1\nkey 00112233445566778899AABBCCDDEEFF\n";
    const std::string stale[] = {path + ".ztsim-tmp-Ab12Cd", path + ".ztsim-tmp-4242-7"};
    // Another card file's temporary, a user's copy, and a name that only starts like one.
    const std::string kept[] = {path + "x.ztsim-tmp-Ab12Cd", path + ".backup", path + ".ztsim-tmp-",
                                path + ".ztsim-tmp-a.b"};
    for (bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists ? "card file there" : "no card file yet");
        for (const std::string &name : stale) ASSERT_TRUE(WriteTextFile(name, keys));
        for (const std::string &name : kept) ASSERT_TRUE(WriteTextFile(name, keys));
        Card other;
        ASSERT_TRUE(other.UseFile(path.c_str()));
        for (const std::string &name : stale) {
            EXPECT_FALSE(std::filesystem::exists(name)) << name;
        }
        for (const std::string &name : kept) {
            EXPECT_EQ(keys, ReadTextFile(name)) << name;
        }
        EXPECT_NE(std::string::npos, ReadText().find("end"));
    }
    for (const std::string &name : kept) std::remove(name.c_str());
}

TEST_F(SimCardFile, ADamagedFileMakesTheCardUnusableAndIsLeftAlone) {
    MakeApplication(0x654321, 0x0F, 1);
    ASSERT_TRUE(card.UseFile(path.c_str()));
    card.ForgetFile();
    const std::string good = ReadText();
    const size_t memory = good.find("memory");
    ASSERT_NE(std::string::npos, memory);
    const std::string badMemory =
        good.substr(0, memory) + "memory 99999\n" + good.substr(good.find('\n', memory) + 1);
    const long lines = std::count(good.begin(), good.end(), '\n');
    const auto line = [](long number) { return "line " + std::to_string(number); };
    // Each file, and what its one line on stderr says is wrong with it.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, good.size() - 4), "ends at " + line(lines - 1) + " without its end line"},
        {good.substr(0, good.size() - 2), line(lines) + " is cut short"},
        {badMemory, line(3) + " (\"memory 99999\") is not understood"},
        {good + "level 9 000001 0F 1\n", line(lines + 1) + " follows the end line"},
        {"not a card file\n", line(1) + " (\"not a card file\") is not understood"},
        {"", "empty"},
    };
    for (const auto &c : cases) {
        const std::string &text = c.first;
        SCOPED_TRACE(text);
        WriteText(text);
        Card other;
        ASSERT_TRUE(other.SetKey(0, 0, kTripleDesKey.data()));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(other.UseFile(path.c_str()));
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
        EXPECT_NE(std::string::npos, printed.find("\"" + path + "\"")) << printed;
        EXPECT_NE(std::string::npos, printed.find(c.second)) << printed;
        EXPECT_NE(std::string::npos, printed.find("answers nothing")) << printed;
        EXPECT_TRUE(other.Unusable());
        // Changes leave the damaged file as it was.
        ASSERT_TRUE(other.SetKey(0, 0, kTripleDesKey.data()));
        EXPECT_EQ(text, ReadText());
        // A file that can be used makes the card usable again.
        other.ForgetFile();
        EXPECT_FALSE(other.Unusable());
    }
}

TEST_F(SimCardFile, ANameTooLongForTheCardIsRefusedLikeADamagedFile) {
    Card other;
    ASSERT_TRUE(other.SetKey(0, 0, kTripleDesKey.data()));
    const std::string name(Card::kMaxPathLength, 'n');
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(other.UseFile(name.c_str(), "ZTSIM_CARD_FILE"));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
    EXPECT_NE(std::string::npos, printed.find("ZTSIM_CARD_FILE")) << printed;
    EXPECT_NE(std::string::npos, printed.find("answers nothing")) << printed;
    EXPECT_TRUE(other.Unusable());
}

// One of two processes that keep their cards in one file, each saving it many times while the
// other does; run so by the sim_card_file_two_processes test, which names the file and the
// process (ZT_SHARED_CARD_FILE, ZT_SHARED_CARD_TAG 1 or 2) and last runs one more process
// (tag "check") that reads what they left. The file must always load as one whole card with
// the key one of them set, never a mixture and never damaged. The writers' cards differ in
// length too (their identifiers are 4 and 10 bytes long), as a mixture of two texts of one
// length could still read as a whole card.
Bytes SharedUid(unsigned char tag) {
    Bytes uid(tag == 1 ? 4 : 10);
    for (size_t i = 0; i < uid.size(); ++i) {
        uid[i] = static_cast<unsigned char>(tag * 0x10 + i);
    }
    return uid;
}

Key SharedKey(unsigned char tag, unsigned char round) {
    Key key{};
    key[0] = tag;
    key[1] = round;
    for (unsigned i = 2; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(tag * 0x41 + round * 7 + i);
    }
    return key;
}

constexpr unsigned kSharedRounds = 1000;

// Whether the file loads and holds a key that one writer set whole; once both have ended, the
// key of the last round of the one that saved last.
::testing::AssertionResult HoldsOneWholeCard(const std::string &path, bool writersEnded = false) {
    Card card;
    ::testing::internal::CaptureStderr();
    const bool used = card.UseFile(path.c_str());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (!used) {
        return ::testing::AssertionFailure() << "the file is damaged: " << printed;
    }
    Key key{};
    if (!card.GetKey(0, 0, key.data())) {
        return ::testing::AssertionFailure() << "no card master key";
    }
    const unsigned char lastRound = static_cast<unsigned char>(kSharedRounds - 1);
    if (writersEnded) {
        if (key != SharedKey(1, lastRound) && key != SharedKey(2, lastRound)) {
            return ::testing::AssertionFailure() << "not the last key a writer saved";
        }
        // (Earlier, a writer's first save may pair the key it loaded with its own identifier.)
        if (SharedUid(key[0]) != Bytes(card.Uid(), card.Uid() + card.UidLength())) {
            return ::testing::AssertionFailure() << "one writer's key with the other's identifier";
        }
        return ::testing::AssertionSuccess();
    }
    if (key == kZeroKey) {
        return ::testing::AssertionSuccess();  // before either has saved
    }
    if ((key[0] != 1 && key[0] != 2) || key != SharedKey(key[0], key[1])) {
        return ::testing::AssertionFailure() << "a key neither process set";
    }
    return ::testing::AssertionSuccess();
}

TEST(SharedCardFile, EachProcessSavesManyTimesAndTheFileStaysWhole) {
    const char *path = std::getenv("ZT_SHARED_CARD_FILE");
    const char *tag = std::getenv("ZT_SHARED_CARD_TAG");
    if (path == nullptr || tag == nullptr) {
        GTEST_SKIP() << "run by the sim_card_file_two_processes test";
    }
    if (std::string(tag) == "check") {
        EXPECT_TRUE(HoldsOneWholeCard(path, true));
        const std::filesystem::path file(path);
        for (const auto &entry : std::filesystem::directory_iterator(file.parent_path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind(file.filename().string() + ".", 0) != 0 ||
                        name == file.filename().string() + ".lock")
                << "a temporary was left behind: " << name;
        }
        return;
    }
#if !defined(_WIN32)
    // The two writers run as one pipeline, the first one's output into the second: once the
    // second has ended, the first must not die of writing its report.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const unsigned char writer = static_cast<unsigned char>(std::atoi(tag));
    ASSERT_TRUE(writer == 1 || writer == 2);
    Card card;
    ASSERT_TRUE(card.UseFile(path));
    const Bytes uid = SharedUid(writer);
    ASSERT_TRUE(card.SetUid(uid.data(), static_cast<unsigned>(uid.size())));
    for (unsigned round = 0; round < kSharedRounds; ++round) {
        const Key key = SharedKey(writer, static_cast<unsigned char>(round));
        ASSERT_TRUE(card.SetKey(0, 0, key.data()));
        if (round % 20 == 0) {
            ASSERT_TRUE(HoldsOneWholeCard(path)) << "round " << round;
        }
    }
    // On stderr, which the harness sees for both writers (the first one's output goes down
    // the pipe to the second), so that a writer that skipped or stopped early is noticed.
    std::fprintf(stderr, "shared card file: writer %u saved %u times\n", writer, kSharedRounds);
}

}  // namespace
