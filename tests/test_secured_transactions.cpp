// Value and record files in their own communication mode: each command's frames byte for byte
// in a legacy DES and an AES session, as another implementation of the cryptography works
// them out; then, in every session kind on the simulated card, a transaction over several
// files, the card's refusals, and answers changed on the air, which deliver nothing and leave
// the committed values as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ActivatedCard.h"
#include "CardCapture.h"
#include "CardState.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SecuredSessions.h"
#include "Session.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Cat;
using zttest::Guarded;
using zttest::Hex;
using zttest::kEv1Aes;
using zttest::kEv1ThreeKey;
using zttest::kEv1TwoKey;
using zttest::kLegacyDes;
using zttest::kModes;
using zttest::kSessions;
using zttest::kZeroKey;
using zttest::ModeCase;
using zttest::Pattern;
using zttest::SessionKind;
using zttest::Sim;
using zttest::StreamLength;

namespace {

unsigned char g_aid[3] = {0x56, 0x46, 0x01};

// The files of the application, every right key 0's, all in the mode under test.
constexpr unsigned char kValueFile = 1;   // 0 to 1000, 100 at first, limited credit allowed
constexpr unsigned char kLinearFile = 2;  // 4 records of 40 bytes: two need continuation frames
constexpr unsigned char kCyclicFile = 3;  // 3 records of 12 bytes, so 2 kept
constexpr unsigned char kBackupFile = 4;  // 16 bytes
constexpr unsigned long kRecordSize = 40;
constexpr unsigned long kCyclicRecordSize = 12;
constexpr long kFirstValue = 100;

std::string Name(const SessionKind &session, const ModeCase &mode) {
    return std::string(session.name) + ", " + mode.name;
}

class SecuredFiles : public zttest::ActivatedCard<> {
  protected:
    void TearDown() override { ztcard::Object().CardSession.End(); }

    void Prepare(const SessionKind &session, unsigned char mode) {
        m_session = &session;
        ASSERT_NO_FATAL_FAILURE(zttest::OpenSessionOnNewApplication(card, session, g_aid));
        ASSERT_EQ(1, card.CreateValueFile(kValueFile, mode, 0x0000, 0, 1000, kFirstValue, 0x01));
        ASSERT_EQ(1, card.CreateLinearRecordFile(kLinearFile, mode, 0x0000, kRecordSize, 4));
        ASSERT_EQ(1, card.CreateCyclicRecordFile(kCyclicFile, mode, 0x0000, kCyclicRecordSize, 3));
        ASSERT_EQ(1, card.CreateBackupDataFile(kBackupFile, mode, 0x0000, 16));
    }

    // A new session: after a refusal or a broken MAC ended the last one. It drops whatever the
    // transaction held.
    void Reauthenticate() {
        ASSERT_EQ(1, m_session->authenticate(card)) << card.GetLastErrorText();
    }

    long Value(unsigned char mode) {
        long value = -999;
        EXPECT_EQ(1, card.GetValue(kValueFile, mode, &value)) << card.GetLastErrorText();
        return value;
    }

    Bytes Records(unsigned char fileNo, unsigned char mode, unsigned long first,
                  unsigned long count) {
        Guarded buffer(200);
        unsigned long read = 0xDEAD;
        EXPECT_EQ(1, card.ReadRecords(fileNo, mode, first, count, buffer.data(), 200, &read))
            << card.GetLastErrorText();
        EXPECT_TRUE(buffer.UntouchedFrom(read));
        return read <= 200 ? buffer.Content(read) : Bytes();
    }

    Bytes Backup(unsigned char mode) {
        Guarded buffer(16);
        unsigned long count = 0;
        EXPECT_EQ(1, card.ReadDataEx(kBackupFile, mode, 0, 16, buffer.data(), &count))
            << card.GetLastErrorText();
        return buffer.Content();
    }

    const SessionKind *m_session = nullptr;
};

// --- each command's frames -----------------------------------------------------------------------

using Step = zttest::CapturedExchange;

// Printed by tests/vectors/secured_transactions.py, which works out every byte with
// python3-cryptography (DES, AES, AES-CMAC) and binascii's CRC32 rather than with this
// library, by these rules: in a legacy session the 4-byte MAC and the CRC_A cover the data
// alone (reader modules' DESFire instructions, e.g. the QM-ABCM7 module's GetValue and Credit:
// value, 2 bytes of CRC and 2 zero bytes in one enciphered block); in an EV1 session a
// command's CMAC and CRC32 cover the command byte and its parameters before the data, an
// answer's its data and then its status, and the IV runs on through every command ("DESFire
// EV1 Communication Examples", RFDoorLock project; Michael Roland on the CRC32 of an
// enciphered WriteData, stackoverflow.com/questions/23637322); data of a given length are
// padded with zeros, a read of everything marks the end with 0x80. The calls: Credit of 100
// (MAC), Debit of 5 (enciphered), GetValue of file 1 (enciphered, 1095) and file 2 (MAC, -7),
// WriteRecord of 20 bytes (enciphered) and of 10 bytes at offset 2 (MAC), CommitTransaction,
// ReadRecords of the newest record of file 4 (MAC) and of every record of file 3 (enciphered).
const std::vector<Step> kLegacyDesConversation = {
    {"0C 01 64 00 00 00 D4 6C 5B DC", "00"},
    {"DC 01 5A E9 5C 79 8A F9 AF 2C", "00"},
    {"6C 01", "00 86 0A CB B0 37 24 B9 67"},
    {"6C 02", "00 F9 FF FF FF D3 37 0E 6D"},
    {"3B 03 00 00 00 14 00 00 70 47 96 4B 94 D7 22 39 E1 12 BA 86 9C 86 FB B8 09 1E 11 1D 2D 64 8A "
     "C0",
     "00"},
    {"3B 04 02 00 00 0A 00 00 50 51 52 53 54 55 56 57 58 59 50 F0 5E 55", "00"},
    {"C7", "00"},
    {"F5 04", "00 03 01 00 00 0C 00 00 04 00 00 01 00 00"},
    {"BB 04 00 00 00 01 00 00", "00 00 00 50 51 52 53 54 55 56 57 58 59 A4 7A 28 39"},
    {"F5 03", "00 03 03 00 00 14 00 00 04 00 00 02 00 00"},
    {"BB 03 00 00 00 00 00 00",
     "00 CD DA 91 9B 24 DA E7 25 89 1B AB 81 E9 DD 5D 53 EF C1 39 9B E7 CD F9 67 7B 04 27 FE 62 5F "
     "D4 1C A7 48 FB 08 B1 6E 1D 6B 86 3A 23 E3 E8 26 47 7B"},
};
const std::vector<Step> kAesConversation = {
    {"0C 01 64 00 00 00 E2 9C F8 12 E7 6A D4 2C", "00 11 99 04 F3 FD 9E DE 83"},
    {"DC 01 07 C5 46 07 E5 22 D7 E6 E0 33 52 69 56 5B 5F A6", "00 34 FE 15 50 82 FB D8 2B"},
    {"6C 01", "00 04 41 E1 13 56 FB E7 E3 CB 9E E7 5E C3 9B 98 B1"},
    {"6C 02", "00 F9 FF FF FF DC 03 DD 53 37 1B 24 0D"},
    {"3B 03 00 00 00 14 00 00 12 57 A1 31 10 FE 57 26 32 4E 2F B3 F1 38 75 A4 D7 FD F1 57 95 55 BF "
     "3B 2D 40 42 E0 14 35 7C 17",
     "00 A5 13 08 08 5B B1 52 91"},
    {"3B 04 02 00 00 0A 00 00 50 51 52 53 54 55 56 57 58 59 7E C0 0F 8D B7 22 51 02",
     "00 B8 F6 E5 44 38 E1 6E 0B"},
    {"C7", "00 FD A6 56 B4 41 6C 85 C8"},
    {"F5 04", "00 03 01 00 00 0C 00 00 04 00 00 01 00 00 74 FC 0A 67 84 C0 BD 55"},
    {"BB 04 00 00 00 01 00 00", "00 00 00 50 51 52 53 54 55 56 57 58 59 A7 4C 42 C7 1D AB E6 76"},
    {"F5 03", "00 03 03 00 00 14 00 00 04 00 00 02 00 00 CA B3 B4 DE 9A 15 84 9B"},
    {"BB 03 00 00 00 00 00 00",
     "00 E0 7A 77 71 16 5F 62 D7 AB 10 F6 42 CE 1B BC F8 3C 55 D4 E1 4C 3B F0 89 5A 9F DE DE 92 53 "
     "1F 56 21 D9 1C DC C0 47 F7 CE 5A E5 91 39 6B 06 C7 C0"},
};

const unsigned char kLegacyDesKey[16] = {0x3A, 0x91, 0x04, 0x7C, 0x5E, 0xD2, 0x88, 0x16,
                                         0x3A, 0x91, 0x04, 0x7C, 0x5E, 0xD2, 0x88, 0x16};
const unsigned char kAesSessionKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The sessions as an authentication leaves them (the session key, and for a legacy session
// the DES engine's words of a single-DES key), without its exchanges.
void OpenLegacyDesSession() {
    ztcard::Object().CardSession.BeginLegacy(ztcard::SessionKind::LegacyDes, kLegacyDesKey,
                                             0x30000051, 0x10000051);
}
void OpenAesSession() {
    ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kAesSessionKey);
}

class Conversation : public zttest::ScriptedCard<> {
  protected:
    void TearDown() override { ztcard::Object().CardSession.End(); }
};

TEST_F(Conversation, EachCommandsFramesInALegacyAndAnAesSession) {
    struct Case {
        const char *name;
        const std::vector<Step> *steps;
        void (*open)();
        ztcard::SessionKind kind;
    } cases[] = {
        {"legacy DES", &kLegacyDesConversation, OpenLegacyDesSession,
         ztcard::SessionKind::LegacyDes},
        {"AES", &kAesConversation, OpenAesSession, ztcard::SessionKind::Ev1Aes},
    };
    Bytes record(20), part(10), newest(12, 0), all(20);
    for (unsigned i = 0; i < 20; ++i) record[i] = static_cast<unsigned char>(0x20 + i);
    for (unsigned i = 0; i < 10; ++i)
        part[i] = newest[2 + i] = static_cast<unsigned char>(0x50 + i);
    for (unsigned i = 0; i < 20; ++i) all[i] = static_cast<unsigned char>(0x60 + i);
    all.insert(all.end(), record.begin(), record.end());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        zttest::ScriptAnswers(*c.steps);
        c.open();
        EXPECT_EQ(1, card.Credit(1, ZT_COMM_MAC, 100)) << card.GetLastErrorText();
        EXPECT_EQ(1, card.Debit(1, ZT_COMM_ENCIPHERED, 5)) << card.GetLastErrorText();
        long value = 0;
        EXPECT_EQ(1, card.GetValue(1, ZT_COMM_ENCIPHERED, &value)) << card.GetLastErrorText();
        EXPECT_EQ(1095, value);
        EXPECT_EQ(1, card.GetValue(2, ZT_COMM_MAC, &value)) << card.GetLastErrorText();
        EXPECT_EQ(-7, value);
        EXPECT_EQ(1, card.WriteRecord(3, ZT_COMM_ENCIPHERED, 0, 20, record.data()))
            << card.GetLastErrorText();
        EXPECT_EQ(1, card.WriteRecord(4, ZT_COMM_MAC, 2, 10, part.data()))
            << card.GetLastErrorText();
        EXPECT_EQ(1, card.CommitTransaction()) << card.GetLastErrorText();
        Guarded one(12), every(40);
        unsigned long count = 0;
        EXPECT_EQ(1, card.ReadRecords(4, ZT_COMM_MAC, 0, 1, one.data(), 12, &count))
            << card.GetLastErrorText();
        EXPECT_EQ(12u, count);
        EXPECT_EQ(newest, one.Content());
        EXPECT_EQ(1, card.ReadRecords(3, ZT_COMM_ENCIPHERED, 0, 0, every.data(), 40, &count))
            << card.GetLastErrorText();
        EXPECT_EQ(40u, count);
        EXPECT_EQ(all, every.Content());
        EXPECT_TRUE(one.UntouchedFrom(12) && every.UntouchedFrom(40));
        EXPECT_EQ(c.kind, ztcard::Object().CardSession.Kind()) << "every answer proved itself";

        zttest::ExpectSentAsCaptured(*c.steps);
    }
}

// --- a transaction over several files ---------------------------------------------------------

TEST_F(SecuredFiles, ATransactionOverSeveralFilesInEveryModeAndSessionKind) {
    const Bytes first = Pattern(kRecordSize, 1), second = Pattern(kRecordSize, 2);
    const Bytes ticket = Pattern(16, 3), patch = Pattern(5, 4);
    const Bytes entries[] = {Pattern(kCyclicRecordSize, 5), Pattern(kCyclicRecordSize, 6),
                             Pattern(kCyclicRecordSize, 7)};
    for (const SessionKind *session : kSessions) {
        for (const ModeCase &mode : kModes) {
            SCOPED_TRACE(Name(*session, mode));
            const unsigned char m = mode.mode;
            ASSERT_NO_FATAL_FAILURE(Prepare(*session, m));

            ASSERT_EQ(1, card.Credit(kValueFile, m, 50)) << card.GetLastErrorText();
            ASSERT_EQ(1, card.Debit(kValueFile, m, 30)) << card.GetLastErrorText();
            ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 0, kRecordSize, first.data()))
                << card.GetLastErrorText();
            EXPECT_EQ(kRecordSize, card.GetLastTransferred());
            ASSERT_EQ(1, card.WriteDataEx(kBackupFile, m, 0, 16, ticket.data()));
            ASSERT_EQ(1, card.WriteRecord(kCyclicFile, m, 0, kCyclicRecordSize, entries[0].data()));
            EXPECT_EQ(kFirstValue, Value(m)) << "not committed";
            EXPECT_EQ(Bytes(16, 0), Backup(m)) << "not committed";
            ASSERT_EQ(1, card.CommitTransaction()) << card.GetLastErrorText();
            EXPECT_EQ(120, Value(m));
            EXPECT_EQ(first, Records(kLinearFile, m, 0, 0));
            EXPECT_EQ(ticket, Backup(m));

            // A second record, written in two pieces; what the debits took comes back.
            ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 0, kRecordSize, second.data()));
            ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 10, patch.size(), patch.data()));
            ASSERT_EQ(1, card.LimitedCredit(kValueFile, m, 30)) << card.GetLastErrorText();
            ASSERT_EQ(1, card.CommitTransaction());
            Bytes patched = second;
            std::copy(patch.begin(), patch.end(), patched.begin() + 10);
            EXPECT_EQ(150, Value(m));
            // 80 bytes of records and what protects them come over continuation frames.
            EXPECT_EQ(Cat(first, patched), Records(kLinearFile, m, 0, 0)) << "oldest first";
            EXPECT_EQ(patched, Records(kLinearFile, m, 0, 1)) << "the newest";
            EXPECT_EQ(first, Records(kLinearFile, m, 1, 1));
            EXPECT_EQ(Cat(first, patched), Records(kLinearFile, m, 0, 2));

            // Dropped by an abort.
            ASSERT_EQ(1, card.Debit(kValueFile, m, 70));
            ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 0, 3, patch.data()));
            ASSERT_EQ(1, card.AbortTransaction());
            EXPECT_EQ(150, Value(m));
            EXPECT_EQ(Cat(first, patched), Records(kLinearFile, m, 0, 0));

            // The cyclic file of 3 keeps the newest 2; a cleared file is empty once committed.
            for (unsigned i = 1; i < 3; ++i) {
                ASSERT_EQ(
                    1, card.WriteRecord(kCyclicFile, m, 0, kCyclicRecordSize, entries[i].data()));
                ASSERT_EQ(1, card.CommitTransaction());
            }
            EXPECT_EQ(Cat(entries[1], entries[2]), Records(kCyclicFile, m, 0, 0));
            ASSERT_EQ(1, card.ClearRecordFile(kCyclicFile));
            ASSERT_EQ(1, card.CommitTransaction());
            unsigned char none[24];
            unsigned long count = 0;
            EXPECT_EQ(0, card.ReadRecords(kCyclicFile, m, 0, 0, none, sizeof none, &count));
            EXPECT_EQ(0xBE, card.GetLastCardStatus()) << "no record left";
        }
    }
}

// --- refusals ---------------------------------------------------------------------------------

TEST_F(SecuredFiles, RefusalsInEveryModeAndSessionKindChangeNothing) {
    struct Case {
        const char *what;
        std::function<int(CZTDESFireProtocol &, unsigned char)> call;
        unsigned char status;
        bool securedOnly;  // a file that is not plain refuses a plain command
    } cases[] = {
        {"credit past the upper limit",
         [](CZTDESFireProtocol &c, unsigned char m) { return c.Credit(kValueFile, m, 911); }, 0xBE,
         false},
        {"debit below the lower limit",
         [](CZTDESFireProtocol &c, unsigned char m) { return c.Debit(kValueFile, m, 91); }, 0xBE,
         false},
        {"limited credit without debits before",
         [](CZTDESFireProtocol &c, unsigned char m) { return c.LimitedCredit(kValueFile, m, 1); },
         0xBE, false},
        {"credit to a record file",
         [](CZTDESFireProtocol &c, unsigned char m) { return c.Credit(kLinearFile, m, 1); }, 0x9E,
         false},
        {"value of a backup file",
         [](CZTDESFireProtocol &c, unsigned char m) {
             long value = 0;
             return c.GetValue(kBackupFile, m, &value);
         },
         0x9E, false},
        {"records of a value file",
         [](CZTDESFireProtocol &c, unsigned char m) {
             unsigned char records[80];
             unsigned long count = 0;
             return c.ReadRecords(kValueFile, m, 0, 0, records, sizeof records, &count);
         },
         0x9E, false},
        {"a record past its size",
         [](CZTDESFireProtocol &c, unsigned char m) {
             const unsigned char data[11] = {};
             return c.WriteRecord(kLinearFile, m, 30, sizeof data, data);
         },
         0xBE, false},
        {"records before any was committed",
         [](CZTDESFireProtocol &c, unsigned char m) {
             unsigned char records[80];
             unsigned long count = 0;
             return c.ReadRecords(kLinearFile, m, 0, 0, records, sizeof records, &count);
         },
         0xBE, false},
        {"commit with nothing to do",
         [](CZTDESFireProtocol &c, unsigned char) { return c.CommitTransaction(); }, 0x0C, false},
        {"abort with nothing to do",
         [](CZTDESFireProtocol &c, unsigned char) { return c.AbortTransaction(); }, 0x0C, false},
        {"a plain credit to a file that is not plain",
         [](CZTDESFireProtocol &c, unsigned char) {
             return c.Credit(kValueFile, ZT_COMM_PLAIN, 1);
         },
         0x7E, true},
    };
    for (const SessionKind *session : kSessions) {
        for (const ModeCase &mode : kModes) {
            for (const Case &c : cases) {
                if (c.securedOnly && mode.mode == ZT_COMM_PLAIN) continue;
                SCOPED_TRACE(Name(*session, mode) + ": " + c.what);
                ASSERT_NO_FATAL_FAILURE(Prepare(*session, mode.mode));
                // A change held by the transaction, which the refusal must not commit.
                ASSERT_EQ(1, card.Debit(kValueFile, mode.mode, 10));
                if (c.status == 0x0C) {
                    ASSERT_EQ(1, card.AbortTransaction());
                }
                EXPECT_EQ(0, c.call(card, mode.mode));
                EXPECT_EQ(ZT_E_CARD, card.GetLastErrorCode()) << card.GetLastErrorText();
                EXPECT_EQ(c.status, card.GetLastCardStatus());
                if (session->ev1) {
                    // The card ends an EV1 session on an error, and sends no MAC with it.
                    EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
                }
                ASSERT_NO_FATAL_FAILURE(Reauthenticate());
                EXPECT_EQ(kFirstValue, Value(mode.mode));
            }
        }
    }
}

// --- answers changed on the air -----------------------------------------------------------------

TEST_F(SecuredFiles, AnAnswerChangedOnTheAirDeliversNothing) {
    // Two committed records of 40 bytes: 80 bytes and their seal, over two frames of at most 59.
    constexpr unsigned long kRecords = 2 * kRecordSize;
    constexpr long kCommitted = kFirstValue + 20;
    struct Case {
        const char *what;
        bool read;    // ReadRecords of every record; else GetValue (or Credit's answer)
        bool credit;  // Credit, whose EV1 answer carries a MAC
        long at;      // byte of the card's stream; negative: from its end
    } cases[] = {
        {"the value's first byte", false, false, 0},
        {"the value's last protecting byte", false, false, -1},
        {"a record in the first frame", true, false, 3},
        {"the records' last protecting byte", true, false, -1},
        {"the MAC of a credit's answer", false, true, 2},
    };
    for (const SessionKind *session : {&kLegacyDes, &kEv1ThreeKey, &kEv1Aes}) {
        for (const ModeCase &mode : kModes) {
            // Legacy plain data carry nothing to check.
            if (!session->ev1 && mode.mode == ZT_COMM_PLAIN) continue;
            for (const Case &c : cases) {
                if (c.credit && !session->ev1) continue;  // a legacy answer is its status alone
                SCOPED_TRACE(Name(*session, mode) + ": " + c.what);
                const unsigned char m = mode.mode;
                ASSERT_NO_FATAL_FAILURE(Prepare(*session, m));
                const Bytes first = Pattern(kRecordSize, 1), second = Pattern(kRecordSize, 2);
                ASSERT_EQ(1, card.Credit(kValueFile, m, 20));
                ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 0, kRecordSize, first.data()));
                ASSERT_EQ(1, card.CommitTransaction());
                ASSERT_EQ(1, card.WriteRecord(kLinearFile, m, 0, kRecordSize, second.data()));
                ASSERT_EQ(1, card.CommitTransaction());

                const unsigned long data = c.read ? kRecords : c.credit ? 0 : 4;
                const long stream = static_cast<long>(StreamLength(*session, m, data, c.read));
                const long at = c.at < 0 ? stream + c.at : c.at;
                // A read of records asks for the file's settings first; the card sends 59
                // bytes a frame.
                Sim().sim_flip_card_byte(0, (c.read ? 1 : 0) + static_cast<unsigned>(at / 59),
                                         static_cast<int>(at % 59));
                Guarded value(sizeof(long)), records(kRecords), count(sizeof(unsigned long));
                int result = 0;
                if (c.read) {
                    result = card.ReadRecords(kLinearFile, m, 0, 0, records.data(), kRecords,
                                              reinterpret_cast<unsigned long *>(count.data()));
                } else if (c.credit) {
                    result = card.Credit(kValueFile, m, 5);
                } else {
                    result = card.GetValue(kValueFile, m, reinterpret_cast<long *>(value.data()));
                }
                EXPECT_EQ(0, result);
                EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode()) << card.GetLastErrorText();
                EXPECT_TRUE(value.Untouched() && records.Untouched() && count.Untouched())
                    << "nothing delivered";
                EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
                // The committed contents are as they were; a credit whose answer broke was
                // never committed.
                ASSERT_NO_FATAL_FAILURE(Reauthenticate());
                EXPECT_EQ(kCommitted, Value(m));
                EXPECT_EQ(Cat(first, second), Records(kLinearFile, m, 0, 0));
            }
        }
    }
}

// CommitTransaction, AbortTransaction and ClearRecordFile are plain commands; in an EV1 session
// their answer carries the card's MAC, which must hold. The card acted all the same: only its
// answer broke on the air, so a broken commit's changes are on the card.
TEST_F(SecuredFiles, ATransactionsOwnAnswersAreCheckedInAnEv1Session) {
    struct Case {
        const char *what;
        std::function<int(CZTDESFireProtocol &)> call;
        long value;  // committed afterwards
    } cases[] = {
        {"commit", [](CZTDESFireProtocol &c) { return c.CommitTransaction(); }, kFirstValue + 7},
        {"abort", [](CZTDESFireProtocol &c) { return c.AbortTransaction(); }, kFirstValue},
        {"clear", [](CZTDESFireProtocol &c) { return c.ClearRecordFile(kCyclicFile); },
         kFirstValue},
    };
    for (const SessionKind *session : {&kEv1TwoKey, &kEv1Aes}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(session->name) + ": " + c.what);
            ASSERT_NO_FATAL_FAILURE(Prepare(*session, ZT_COMM_ENCIPHERED));
            ASSERT_EQ(1, card.Credit(kValueFile, ZT_COMM_ENCIPHERED, 7));
            Sim().sim_flip_card_byte(0, 0, 5);
            EXPECT_EQ(0, c.call(card));
            EXPECT_EQ(ZT_E_INTEGRITY, card.GetLastErrorCode()) << card.GetLastErrorText();
            EXPECT_EQ(ztcard::SessionKind::None, ztcard::Object().CardSession.Kind());
            ASSERT_NO_FATAL_FAILURE(Reauthenticate());
            EXPECT_EQ(c.value, Value(ZT_COMM_ENCIPHERED));
        }
    }
}

}  // namespace
