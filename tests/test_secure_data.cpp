// Data files in their own communication mode: round trips in every mode and session kind on
// the simulated card, a real card's EV1 conversation replayed byte for byte, answers changed on
// the air, files whose mode the host does not match, and the card's real UID.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "CardCapture.h"
#include "Guarded.h"
#include "HostRandom.h"
#include "ScriptedCard.h"
#include "SecuredSessions.h"
#include "Session.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Hex;
using zttest::kEv1Aes;
using zttest::kEv1ThreeKey;
using zttest::kEv1TwoKey;
using zttest::kLegacyDes;
using zttest::kLegacyTripleDes;
using zttest::kModes;
using zttest::kSessions;
using zttest::kTripleDesKey;
using zttest::kZeroKey;
using zttest::ModeCase;
using zttest::Pattern;
using zttest::SessionKind;
using zttest::Sim;
using zttest::StreamLength;

namespace {

constexpr unsigned long kCountCanary = 0xDEADBEEF;
unsigned char g_aid[3] = {0x33, 0x22, 0x11};
constexpr uint32_t kAid = 0x112233;
constexpr unsigned char kFile = 4;

class OnSimulatedCard : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override { ztcard::Object().CardSession.End(); }

    // An application whose key 0 is the session's key, with file kFile of `size` bytes in
    // `mode` that only key 0 reads and writes, and a session open on it.
    void Prepare(const SessionKind &session, unsigned char mode, unsigned long size) {
        ASSERT_NO_FATAL_FAILURE(zttest::OpenSessionOnNewApplication(card, session, g_aid));
        ASSERT_EQ(1, card.CreateStdDataFile(kFile, mode, 0x0000, size));
    }

    Bytes CardFile(unsigned long size) {
        Bytes stored(size + 1);
        EXPECT_EQ(static_cast<long>(size),
                  Sim().sim_card_file_data(0, kAid, kFile, stored.data(),
                                           static_cast<unsigned>(stored.size())));
        stored.resize(size);
        return stored;
    }
};

// --- round trips ------------------------------------------------------------------------------

TEST_F(OnSimulatedCard, RoundTripsInEveryModeAndSessionKind) {
    const unsigned long sizes[] = {0, 1, 59, 60, 3001};
    for (const SessionKind *session : kSessions) {
        for (const ModeCase &mode : kModes) {
            for (unsigned long size : sizes) {
                SCOPED_TRACE(std::string(session->name) + ", " + mode.name + ", " +
                             std::to_string(size) + " bytes");
                ASSERT_NO_FATAL_FAILURE(Prepare(*session, mode.mode, size));
                const Bytes data = Pattern(size, static_cast<unsigned>(size) + mode.mode);
                if (size > 0) {
                    ASSERT_EQ(1, card.WriteDataEx(kFile, mode.mode, 0, size, data.data()))
                        << card.GetLastErrorText();
                    EXPECT_EQ(data, CardFile(size)) << "the card took the data as sent";
                }
                Guarded named(size), whole(size);
                unsigned long count = kCountCanary;
                // Without a capacity, length 0 (the rest of the file) has nothing to bound it.
                const int namedResult =
                    card.ReadDataEx(kFile, mode.mode, 0, size, named.data(), &count);
                if (size == 0) {
                    EXPECT_EQ(0, namedResult);
                    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
                    count = 0;
                } else {
                    ASSERT_EQ(1, namedResult) << card.GetLastErrorText();
                }
                EXPECT_EQ(size, count);
                EXPECT_EQ(data, named.Content());
                EXPECT_TRUE(named.UntouchedFrom(size));
                // Length 0: the rest of the file, whose end the card marks in its padding.
                count = kCountCanary;
                ASSERT_EQ(1, card.ReadDataEx(kFile, mode.mode, 0, 0, whole.data(), size, &count))
                    << card.GetLastErrorText();
                EXPECT_EQ(size, count);
                EXPECT_EQ(data, whole.Content());
                EXPECT_TRUE(whole.UntouchedFrom(size));
            }
        }
    }
}

TEST_F(OnSimulatedCard, PartsOfAFileAtAnOffset) {
    for (const SessionKind *session : {&kLegacyTripleDes, &kEv1Aes}) {
        for (const ModeCase &mode : kModes) {
            SCOPED_TRACE(std::string(session->name) + ", " + mode.name);
            ASSERT_NO_FATAL_FAILURE(Prepare(*session, mode.mode, 300));
            const Bytes data = Pattern(300, 9);
            ASSERT_EQ(1, card.WriteDataEx(kFile, mode.mode, 0, 300, data.data()));
            const Bytes patch = Pattern(70, 3);
            ASSERT_EQ(1, card.WriteDataEx(kFile, mode.mode, 111, 70, patch.data()));
            Bytes expected = data;
            std::copy(patch.begin(), patch.end(), expected.begin() + 111);
            EXPECT_EQ(expected, CardFile(300));
            Guarded part(100);
            unsigned long count = 0;
            ASSERT_EQ(1, card.ReadDataEx(kFile, mode.mode, 150, 100, part.data(), &count));
            EXPECT_EQ(Bytes(expected.begin() + 150, expected.begin() + 250), part.Content());
            Guarded rest(100);
            ASSERT_EQ(1, card.ReadDataEx(kFile, mode.mode, 200, 0, rest.data(), 100, &count));
            EXPECT_EQ(100u, count);
            EXPECT_EQ(Bytes(expected.begin() + 200, expected.end()), rest.Content());
        }
    }
}

// --- faults -----------------------------------------------------------------------------------

// Nothing of the transfer reaches the caller: the count stays, and the buffer holds its own
// fill or zeros where the read had put data.
bool NothingDelivered(const Guarded &buffer, unsigned long count) {
    if (count != kCountCanary) {
        return false;
    }
    for (unsigned char byte : buffer.bytes) {
        if (byte != Guarded::kFill && byte != 0x00) {
            return false;
        }
    }
    return true;
}

TEST_F(OnSimulatedCard, AByteChangedOnTheAirDeliversNothingAndEndsTheSession) {
    struct Case {
        const char *what;
        unsigned char mode;
        unsigned long length;
        long at;  // byte of the card's stream; negative: from its end
    } cases[] = {
        {"MAC of one byte", ZT_COMM_MAC, 1, -1},
        {"data under a MAC", ZT_COMM_MAC, 100, 7},
        {"a MAC's last byte, in the second frame", ZT_COMM_MAC, 100, -1},
        {"a MAC split over two frames", ZT_COMM_MAC, 57, 58},
        {"cryptogram, first block", ZT_COMM_ENCIPHERED, 100, 0},
        {"cryptogram, its last block", ZT_COMM_ENCIPHERED, 100, -1},
        {"cryptogram of a few bytes", ZT_COMM_ENCIPHERED, 5, -2},
    };
    for (const SessionKind *session : {&kLegacyDes, &kEv1ThreeKey, &kEv1Aes}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(session->name) + ", " + c.what);
            ASSERT_NO_FATAL_FAILURE(Prepare(*session, c.mode, 100));
            const Bytes data = Pattern(100, 5);
            ASSERT_EQ(1, card.WriteDataEx(kFile, c.mode, 0, 100, data.data()));
            const long stream = static_cast<long>(StreamLength(*session, c.mode, c.length));
            const long at = c.at < 0 ? stream + c.at : c.at;
            // The card sends 59 bytes a frame.
            Sim().sim_flip_card_byte(0, static_cast<unsigned>(at / 59), static_cast<int>(at % 59));
            Guarded buffer(c.length);
            unsigned long count = kCountCanary;
            EXPECT_EQ(0, card.ReadDataEx(kFile, c.mode, 0, c.length, buffer.data(), &count));
            EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode());
            EXPECT_TRUE(NothingDelivered(buffer, count));
            // The host's chain broke off: the session is gone, and secured calls say so.
            EXPECT_EQ(0, card.ReadDataEx(kFile, c.mode, 0, c.length, buffer.data(), &count));
            EXPECT_EQ(ZT_E_NO_SESSION, card.GetLastErrorCode());
        }
    }
}

// A long enciphered read that the card breaks off leaves neither plaintext nor the ciphertext
// that was waiting to be deciphered in the caller's buffer: cut before the first run was
// deciphered, and after it with more behind it.
TEST_F(OnSimulatedCard, ALongEncipheredReadCutOffPartWayDeliversNothing) {
    constexpr unsigned long kLength = 1500;
    for (const SessionKind *session : {&kLegacyDes, &kEv1ThreeKey, &kEv1Aes}) {
        for (const int frames : {3, 12}) {
            SCOPED_TRACE(std::string(session->name) + ", card gone after " +
                         std::to_string(frames) + " frames");
            ASSERT_NO_FATAL_FAILURE(Prepare(*session, ZT_COMM_ENCIPHERED, kLength));
            const Bytes data = Pattern(kLength, 11);
            ASSERT_EQ(1, card.WriteDataEx(kFile, ZT_COMM_ENCIPHERED, 0, kLength, data.data()));
            Guarded buffer(kLength);
            unsigned long count = kCountCanary;
            Sim().sim_card_remove_after(0, frames);
            EXPECT_EQ(
                0, card.ReadDataEx(kFile, ZT_COMM_ENCIPHERED, 0, kLength, buffer.data(), &count));
            Sim().sim_card_present(0, 1);
            EXPECT_EQ(ZT_E_READER, card.GetLastErrorCode());
            EXPECT_TRUE(NothingDelivered(buffer, count));
        }
    }
}

TEST_F(OnSimulatedCard, AFileReadInAModeThatIsNotItsOwn) {
    ASSERT_NO_FATAL_FAILURE(Prepare(kLegacyDes, ZT_COMM_ENCIPHERED, 16));
    const Bytes data = Pattern(16, 1);
    ASSERT_EQ(1, card.WriteDataEx(kFile, ZT_COMM_ENCIPHERED, 0, 16, data.data()));
    // Read as plain, the card's cryptogram is longer than the data asked for.
    Guarded buffer(16);
    unsigned long count = kCountCanary;
    EXPECT_EQ(0, card.ReadDataEx(kFile, ZT_COMM_PLAIN, 0, 16, buffer.data(), &count));
    EXPECT_EQ(ZT_E_ANSWER, card.GetLastErrorCode());
    EXPECT_TRUE(NothingDelivered(buffer, count));

    // Without a session a file bound to a key is refused by the card itself.
    unsigned char cardLevel[3] = {};
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.SelectApplication(g_aid));
    EXPECT_EQ(0, card.ReadDataEx(kFile, ZT_COMM_PLAIN, 0, 16, buffer.data(), &count));
    EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode());
    EXPECT_EQ(0xAE, card.GetLastCardStatus());
    EXPECT_TRUE(NothingDelivered(buffer, count));
}

TEST_F(OnSimulatedCard, RefusedWithoutTraffic) {
    ASSERT_NO_FATAL_FAILURE(Prepare(kLegacyDes, ZT_COMM_MAC, 16));
    ztcard::Object().CardSession.End();
    const Bytes data = Pattern(16, 1);
    Guarded buffer(16);
    unsigned long count = kCountCanary;
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"MAC without a session",
         [&] { return card.WriteDataEx(kFile, ZT_COMM_MAC, 0, 16, data.data()); }, ZT_E_NO_SESSION},
        {"encipherment without a session",
         [&] { return card.ReadDataEx(kFile, ZT_COMM_ENCIPHERED, 0, 16, buffer.data(), &count); },
         ZT_E_NO_SESSION},
        {"unknown mode", [&] { return card.WriteDataEx(kFile, 0x04, 0, 16, data.data()); },
         ZT_E_ARGUMENT},
        {"offset out of range",
         [&] { return card.ReadDataEx(kFile, ZT_COMM_PLAIN, 0x1000000, 1, buffer.data(), &count); },
         ZT_E_ARGUMENT},
        {"length out of range",
         [&] { return card.WriteDataEx(kFile, ZT_COMM_PLAIN, 0, 0x1000000, data.data()); },
         ZT_E_ARGUMENT},
        {"UID without an EV1 session",
         [&] {
             unsigned char uid[10], length = 0;
             return card.GetCardUID(uid, &length);
         },
         ZT_E_NO_SESSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_EQ(0u, Sim().sim_write_count(0));
    }
    EXPECT_TRUE(NothingDelivered(buffer, count));
}

// --- the card's real UID ----------------------------------------------------------------------

TEST_F(OnSimulatedCard, GetCardUidBehindARandomIdentifier) {
    Sim().sim_card_random_uid(0, 1);
    const Bytes realUid = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};
    // A random identifier is 4 bytes, the first 0x08 (ISO/IEC 14443-3) on an EV2 or EV3, but
    // 0x80 on an EV1 (NXP technical support, community.nxp.com "Identification of Random ID";
    // an EV1's "UID: 80 72 6B E8" in RfidResearchGroup/proxmark3 issue 1292).
    const struct {
        const char *generation;
        unsigned char first;
    } generations[] = {{"EV2", 0x08}, {"EV3", 0x08}, {"EV1", 0x80}};
    for (const auto &g : generations) {
        SCOPED_TRACE(g.generation);
        ASSERT_EQ(1, Sim().sim_card_set_version(0, g.generation));
        Bytes shown[2];
        for (Bytes &identifier : shown) {
            unsigned char atqa[2], uid[10], uidLength = 0, sak;
            ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
            identifier.assign(uid, uid + uidLength);
            ASSERT_EQ(4u, identifier.size());
            EXPECT_EQ(g.first, identifier[0]) << "a random identifier";
        }
        EXPECT_NE(shown[0], shown[1]) << "drawn anew at each activation";
    }

    for (const SessionKind *session : {&kEv1TwoKey, &kEv1ThreeKey, &kEv1Aes}) {
        SCOPED_TRACE(session->name);
        ASSERT_NO_FATAL_FAILURE(Prepare(*session, ZT_COMM_PLAIN, 32));
        Guarded uid(10), uidLength(1);
        ASSERT_EQ(1, card.GetCardUID(uid.data(), uidLength.data())) << card.GetLastErrorText();
        EXPECT_EQ(7, uidLength.data()[0]);
        EXPECT_EQ(realUid, uid.Content(7));
        EXPECT_TRUE(uid.UntouchedFrom(7));
        // The session goes on after the enciphered answer: its IV is the card's.
        unsigned long free = 0;
        EXPECT_EQ(1, card.GetFreeMemory(&free));

        // A changed cryptogram: nothing delivered, the session ended.
        Sim().sim_flip_card_byte(0, 0, 3);
        Guarded broken(10), brokenLength(1);
        EXPECT_EQ(0, card.GetCardUID(broken.data(), brokenLength.data()));
        EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode());
        EXPECT_TRUE(broken.Untouched() && brokenLength.Untouched());
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
    }
}

// --- a real card's EV1 conversation -------------------------------------------------------------

using Step = zttest::CapturedExchange;

// The AES capture (CardCapture.h): authentication, then file 5 (80 bytes, plain) created,
// listed, its settings read, written in two pieces and read in two, each answer with the card's
// CMAC.
std::vector<Step> AesCaptureUpToTheSecondRead() {
    std::vector<Step> steps = zttest::kCapturedAesAuthentication;
    steps.insert(steps.end(), zttest::kCapturedAesFileLife.begin(),
                 zttest::kCapturedAesFileLife.end() - 1);
    return steps;
}
const std::vector<Step> kAesCapture = AesCaptureUpToTheSecondRead();

class Capture : public zttest::ScriptedCard<> {
  protected:
    void TearDown() override {
        zttest::UseSystemRandom();
        ztcard::Object().CardSession.End();
    }
};

// "Trouble with GetCardUID" (mifare.net support forum, May 2018): a real EV1 card's card
// master key (the zero key, single DES) opened by ISO authentication with RndA 43 DB 12 62 DE
// 8B BD 6E, then GetCardUID. Its answer deciphers, under the session's single-DES key from the
// IV the command's CMAC left, to the UID, the CRC32 over UID and status and zeros.
const std::vector<Step> kCardUidCapture = {
    {"5A 00 00 00", "00"},
    {"1A 00", "AF DB 33 0E 57 8C C8 C1 51"},
    {"AF 5C 71 49 21 D7 04 40 C2 3E 6A 8B 46 2E BD 62 6A", "00 F0 E8 33 22 5A CC 6F 55"},
    {"51", "00 46 99 76 F2 18 55 0D 46 FC 16 65 8F 23 FC 46 AE"},
};

TEST_F(Capture, GetCardUidOfARealCardReplayed) {
    zttest::UseHostRandom(Hex("43DB1262DE8BBD6E"));
    zttest::ScriptAnswers(kCardUidCapture);
    unsigned char cardLevel[3] = {};
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZeroKey, 16)) << card.GetLastErrorText();
    Guarded uid(10), uidLength(1);
    ASSERT_EQ(1, card.GetCardUID(uid.data(), uidLength.data())) << card.GetLastErrorText();
    EXPECT_EQ(7, uidLength.data()[0]);
    EXPECT_EQ(Hex("04 1B 42 EA C4 55 80"), uid.Content(7));
    EXPECT_TRUE(uid.UntouchedFrom(7));
    zttest::ExpectSentAsCaptured(kCardUidCapture);
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());

    // The same answer with one bit of its cryptogram changed delivers nothing.
    Sim().sim_clear_log();
    std::vector<Step> changed = kCardUidCapture;
    changed.back().answer = "00 46 99 76 F2 18 55 0D 46 FC 16 65 8F 23 FC 46 AF";
    zttest::ScriptAnswers(changed);
    ASSERT_EQ(1, card.SelectApplication(cardLevel));
    ASSERT_EQ(1, card.AuthenticateISO(0, kZeroKey, 16));
    Guarded broken(10), brokenLength(1);
    EXPECT_EQ(0, card.GetCardUID(broken.data(), brokenLength.data()));
    EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode());
    EXPECT_TRUE(broken.Untouched() && brokenLength.Untouched());
}

// The capture up to its last read: authentication, file, both writes and the first read.
class AesCapture : public Capture {
  protected:
    void RunUpToTheLastRead(const std::vector<Step> &steps) {
        zttest::UseHostRandom(Hex(zttest::kCapturedAesRndA));
        zttest::ScriptAnswers(steps);
        const Bytes key = Hex(zttest::kCapturedAesKey);
        ASSERT_EQ(1, card.AuthenticateAES(0, key.data()));
        ASSERT_EQ(1, card.CreateStdDataFile(5, 0x00, 0x0011, 80));
        unsigned char ids[4] = {}, idCount = 0;
        ASSERT_EQ(1, card.GetFileIDs(sizeof ids, ids, &idCount));
        unsigned char type, comm, rights[2], size[3];
        ASSERT_EQ(1, card.GetFileSettings(5, &type, &comm, rights, size));
        EXPECT_EQ(1, card.WriteDataEx(5, ZT_COMM_PLAIN, 0, 52, data.data()));
        EXPECT_EQ(1, card.WriteDataEx(5, ZT_COMM_PLAIN, 52, 28, data.data() + 52));
        Guarded first(48);
        unsigned long count = 0;
        EXPECT_EQ(1, card.ReadDataEx(5, ZT_COMM_PLAIN, 0, 48, first.data(), &count));
        EXPECT_EQ(48u, count);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 48), first.Content());
        EXPECT_TRUE(first.UntouchedFrom(48));
    }

    const Bytes data =
        Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
            "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"
            "404142434445464748494A4B4C4D4E4F");
};

TEST_F(AesCapture, TransfersOfARealCardReplayed) {
    ASSERT_NO_FATAL_FAILURE(RunUpToTheLastRead(kAesCapture));
    Guarded second(32);
    unsigned long count = 0;
    EXPECT_EQ(1, card.ReadDataEx(5, ZT_COMM_PLAIN, 48, 32, second.data(), &count));
    EXPECT_EQ(32u, count);
    EXPECT_EQ(Bytes(data.begin() + 48, data.end()), second.Content());
    EXPECT_TRUE(second.UntouchedFrom(32));
    EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
    zttest::ExpectSentAsCaptured(kAesCapture);
}

// A changed byte fails the MAC; an answer one byte short or long cannot be checked at all.
// Either way the host's chain no longer knows where the card's stands, so the session ends.
TEST_F(AesCapture, AChangedOrMisshapenAnswerDeliversNothingAndEndsTheSession) {
    struct Case {
        const char *what;
        const char *answer;
        int code;
    };
    const Case cases[] = {
        {"the MAC's last byte changed",
         "00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B "
         "4C 4D 4E 4F F0 22 05 CF 91 3C 03 C8",
         ZT_E_INTEGRITY},
        {"a data byte under it changed",
         "00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B "
         "4C 4D 4E 4E F0 22 05 CF 91 3C 03 C9",
         ZT_E_INTEGRITY},
        {"one byte short",
         "00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B "
         "4C 4D 4E 4F F0 22 05 CF 91 3C 03",
         ZT_E_INTEGRITY},
        {"one byte long",
         "00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B "
         "4C 4D 4E 4F F0 22 05 CF 91 3C 03 C9 00",
         ZT_E_ANSWER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim().sim_clear_log();
        std::vector<Step> steps(kAesCapture.begin(), kAesCapture.end() - 1);
        steps.push_back({kAesCapture.back().sent, c.answer});
        ASSERT_NO_FATAL_FAILURE(RunUpToTheLastRead(steps));
        Guarded buffer(32);
        unsigned long count = kCountCanary;
        EXPECT_EQ(0, card.ReadDataEx(5, ZT_COMM_PLAIN, 48, 32, buffer.data(), &count));
        EXPECT_EQ(c.code, card.GetLastErrorCode());
        EXPECT_TRUE(NothingDelivered(buffer, count));
        EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
    }
}

}  // namespace

// --- what real cards send and accept under AES encipherment ---------------------------------
//
// Two public reports give what a real EV1 card sends and accepts before the cipher (a recorded
// AES session replayed with its keys is in test_ev1_session.cpp): the tests encipher those
// plaintexts in the card's chain (a second session object under the same key plays the card)
// and hold the host to them byte for byte.

namespace {

class RealPlaintext : public zttest::ScriptedCard<> {
  protected:
    void SetUp() override {
        zttest::ScriptedCard<>::SetUp();
        ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kKey);
        cardSide.BeginEv1(ztcard::SessionKind::Ev1Aes, kKey);
    }
    void TearDown() override { ztcard::Object().CardSession.End(); }

    // The card's side of the chain: the host's command MAC advances its IV too.
    void CardHears(const Bytes &command) {
        unsigned char mac[16];
        ASSERT_TRUE(cardSide.Mac(command.data(), command.size(), mac));
    }
    Bytes Enciphered(Bytes plain) {
        EXPECT_TRUE(cardSide.Encipher(plain.data(), plain.size()));
        return plain;
    }

    static constexpr unsigned char kKey[16] = {0x4C, 0x65, 0xF1, 0xF8, 0x42, 0x26, 0x2B, 0xAC,
                                               0x76, 0x5C, 0x9D, 0xAA, 0x50, 0xEC, 0xB6, 0x2F};
    ztcard::Session cardSide;
};
constexpr unsigned char RealPlaintext::kKey[16];

// nfc-tools/libfreefare issue 128 ("Wrong implementation for CRC padding"): a real card's answer
// to an AES-enciphered read of 64 bytes, deciphered: the data, the CRC32 over data and status
// (E0 43 E2 00) and zeros only, since the read named its length.
TEST_F(RealPlaintext, AnEncipheredReadOfAGivenLength) {
    const Bytes data =
        Hex("00000000000000000000000000000000000000000000000000000010DF21A1C0"
            "000000000000000000000000000000000000000000000000000002BA7DEF3000");
    Bytes plain = data;
    const Bytes crc = Hex("E043E200");
    plain.insert(plain.end(), crc.begin(), crc.end());
    plain.resize(80, 0x00);
    ASSERT_NO_FATAL_FAILURE(CardHears(Hex("BD 07 00 00 00 40 00 00")));
    const Bytes cryptogram = Enciphered(plain);
    Bytes first{0x00, 60, 0xAF}, last{0x00, 22, 0x00};
    first.insert(first.end(), cryptogram.begin(), cryptogram.begin() + 59);
    last.insert(last.end(), cryptogram.begin() + 59, cryptogram.end());
    zttest::ScriptFrame(first);
    zttest::ScriptFrame(last);

    Guarded buffer(64);
    unsigned long count = kCountCanary;
    ASSERT_EQ(1, card.ReadDataEx(7, ZT_COMM_ENCIPHERED, 0, 64, buffer.data(), &count))
        << card.GetLastErrorText();
    EXPECT_EQ(64u, count);
    EXPECT_EQ(data, buffer.Content());
    EXPECT_TRUE(buffer.UntouchedFrom(64));
    EXPECT_EQ((Bytes{0x52, 0x08, 0xBD, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}), SentPayload(0));
    EXPECT_EQ((Bytes{0x52, 0x01, 0xAF}), SentPayload(1));
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
}

// Stack Overflow question 23637322 ("NFC communication Mifare Desfire EV1 AES"): a real card
// refused a 16-byte enciphered write padded 0x80 00... and took it as the data, the CRC32 over
// command, header and data (30 D2 07 00) and zeros.
TEST_F(RealPlaintext, AnEncipheredWriteAsARealCardTookIt) {
    const Bytes data = Hex("23 00 00 00 00 00 00 08 12 34 56 78 00 00 00 00");
    Bytes plain = data;
    const Bytes crc = Hex("30 D2 07 00");
    plain.insert(plain.end(), crc.begin(), crc.end());
    plain.resize(32, 0x00);
    const Bytes cryptogram = Enciphered(plain);
    // The card's answer MACs its status from the IV the cryptogram left.
    unsigned char mac[16];
    const unsigned char ok = 0x00;
    ASSERT_TRUE(cardSide.Mac(&ok, 1, mac));
    Bytes answer{0x00, 9, 0x00};
    answer.insert(answer.end(), mac, mac + 8);
    zttest::ScriptFrame(answer);

    ASSERT_EQ(1, card.WriteDataEx(0, ZT_COMM_ENCIPHERED, 0, 16, data.data()))
        << card.GetLastErrorText();
    Bytes sent{0x52, 40, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
    sent.insert(sent.end(), cryptogram.begin(), cryptogram.end());
    EXPECT_EQ(sent, LastSentPayload());
    EXPECT_TRUE(ztcard::Object().CardSession.IsEv1());
}

}  // namespace
