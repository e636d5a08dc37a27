// A station drives several encoders from one process, one thread and one card object each:
// every object keeps its own session, outcome and turn, so objects on different encoders never
// see each other's keys or failures, and calls on one object are served in the order they came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CardState.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Sim;

namespace {

const unsigned char kZeroKey[16] = {};
const unsigned char kAesKey[16] = {0x41, 0x45, 0x53, 0x20, 0x6B, 0x65, 0x79, 0x20,
                                   0x6F, 0x66, 0x20, 0x74, 0x65, 0x73, 0x74, 0x73};
unsigned char g_aid[3] = {0x24, 0x00, 0x00};
constexpr unsigned char kEncipheredFile = 1;
constexpr unsigned char kMacedFile = 2;
constexpr unsigned long kPayload = 40;
constexpr unsigned short kKeyZeroForAll = ztdesfire::AccessRights(0, 0, 0, 0);

std::string Serial(int device) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "ZT%06d", device + 1);
    return serial;
}

void AddEncoders(int count) {
    Sim().sim_reset();
    Sim().sim_clear_devices();
    for (int device = 0; device < count; ++device) {
        ASSERT_EQ(device, Sim().sim_add_device("ZT Card Encoder", Serial(device).c_str()));
        const unsigned char uid[7] = {
            0x04, 0x24, 0x00, 0x00, 0x00, 0x00, static_cast<unsigned char>(device)};
        Sim().sim_card_set_uid(device, uid, sizeof uid);
    }
}

void Connect(CZTDESFireProtocol &card, int device) {
    const std::string serial = Serial(device);
    const std::wstring wide(serial.begin(), serial.end());
    ASSERT_EQ(0, card.ConnectDevice(CString(wide.c_str()), ztdesfire::kOpenBySerialNumber));
    ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
}

// An application of AES keys (key 0 as kAesKey) with an enciphered and a MACed file.
void PrepareAesApplication(CZTDESFireProtocol &card) {
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateApplicationEx(g_aid, 0x0F, 1, ZT_KEY_AES));
    ASSERT_EQ(1, card.SelectApplication(g_aid));
    ASSERT_EQ(1, card.AuthenticateAES(0, kZeroKey));
    ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, kAesKey, 1, nullptr));
    ASSERT_EQ(1, card.AuthenticateAES(0, kAesKey));
    ASSERT_EQ(1, card.CreateStdDataFile(kEncipheredFile, ztdesfire::kCommEnciphered, kKeyZeroForAll,
                                        kPayload));
    ASSERT_EQ(1, card.CreateStdDataFile(kMacedFile, ztdesfire::kCommMac, kKeyZeroForAll, kPayload));
}

// One issuance of a station: the card activated and checked, an AES session, and data written
// and read back in both secured modes. Returns the first wrong step, or "".
std::string Issue(CZTDESFireProtocol &card, int device, unsigned round) {
    unsigned char uid[10] = {};
    unsigned char uidLength = 0;
    if (!card.ActivateIdle(nullptr, uid, &uidLength, nullptr) || uidLength != 7 ||
        uid[6] != device) {
        return "activation";
    }
    if (!card.SelectApplication(g_aid) || !card.AuthenticateAES(0, kAesKey)) {
        return "selection or authentication";
    }
    for (const unsigned char file : {kEncipheredFile, kMacedFile}) {
        const unsigned char mode = file == kEncipheredFile ? ZT_COMM_ENCIPHERED : ZT_COMM_MAC;
        unsigned char data[kPayload];
        for (unsigned i = 0; i < kPayload; ++i) {
            data[i] = static_cast<unsigned char>(device * 0x20 + round + i + file);
        }
        if (!card.WriteDataEx(file, mode, 0, kPayload, data)) {
            return "write of file " + std::to_string(file);
        }
        unsigned char back[kPayload] = {};
        unsigned long count = 0;
        if (!card.ReadDataEx(file, mode, 0, kPayload, back, &count) || count != kPayload ||
            std::memcmp(back, data, kPayload) != 0) {
            return "read back of file " + std::to_string(file);
        }
    }
    // The object's own record and line, which no other station's failure touches (the line
    // was one buffer of the process, and the thread sanitizer saw the stations race on it).
    if (card.GetLastErrorCode() != ZT_OK ||
        std::strcmp(card.GetLastErrorText(), CZTDESFireProtocol::ZTErrorText(ZT_OK)) != 0) {
        return "outcome after success";
    }
    return "";
}

// The issue's first report: two objects, both authenticated, and an enciphered command on the
// first was sent under the second card's session key (the card answered 0x1E). Each object now
// runs in its own session, a legacy one beside an AES one, through enciphered and MACed
// commands in turn.
TEST(Stations, TwoObjectsInterleaveLegacyAndAesSessions) {
    ASSERT_NO_FATAL_FAILURE(AddEncoders(2));
    CZTDESFireProtocol legacy;
    CZTDESFireProtocol aes;
    ASSERT_NO_FATAL_FAILURE(Connect(legacy, 0));
    ASSERT_NO_FATAL_FAILURE(Connect(aes, 1));
    ASSERT_NO_FATAL_FAILURE(PrepareAesApplication(aes));

    // The legacy card: an application of DES keys with an enciphered and a MACed file.
    ASSERT_EQ(1, legacy.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, legacy.CreateApplication(g_aid, 0x0F, 2));
    ASSERT_EQ(1, legacy.SelectApplication(g_aid));
    ASSERT_EQ(1, legacy.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, legacy.CreateStdDataFile(kEncipheredFile, ztdesfire::kCommEnciphered,
                                          kKeyZeroForAll, kPayload));
    ASSERT_EQ(1,
              legacy.CreateStdDataFile(kMacedFile, ztdesfire::kCommMac, kKeyZeroForAll, kPayload));
    ASSERT_EQ(1, aes.AuthenticateAES(0, kAesKey));  // the last authentication of the process

    unsigned char a[kPayload], b[kPayload], back[kPayload];
    unsigned long count = 0;
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::memset(a, 0x10 + round, sizeof a);
        std::memset(b, 0x80 + round, sizeof b);
        // Enciphered on both, then MACed on both, in alternation.
        EXPECT_EQ(1, legacy.WriteDataEx(kEncipheredFile, ZT_COMM_ENCIPHERED, 0, kPayload, a));
        EXPECT_EQ(1, aes.WriteDataEx(kEncipheredFile, ZT_COMM_ENCIPHERED, 0, kPayload, b));
        EXPECT_EQ(1, legacy.WriteDataEx(kMacedFile, ZT_COMM_MAC, 0, kPayload, b));
        EXPECT_EQ(1, aes.WriteDataEx(kMacedFile, ZT_COMM_MAC, 0, kPayload, a));
        EXPECT_EQ(1, legacy.ReadDataEx(kEncipheredFile, ZT_COMM_ENCIPHERED, 0, 0, back, sizeof back,
                                       &count));
        EXPECT_EQ(0, std::memcmp(back, a, kPayload));
        EXPECT_EQ(1, aes.ReadDataEx(kMacedFile, ZT_COMM_MAC, 0, kPayload, back, &count));
        EXPECT_EQ(0, std::memcmp(back, a, kPayload));
        EXPECT_EQ(1, legacy.ReadDataEx(kMacedFile, ZT_COMM_MAC, 0, kPayload, back, &count));
        EXPECT_EQ(0, std::memcmp(back, b, kPayload));
        EXPECT_EQ(1, aes.ReadDataEx(kEncipheredFile, ZT_COMM_ENCIPHERED, 0, 0, back, sizeof back,
                                    &count));
        EXPECT_EQ(0, std::memcmp(back, b, kPayload));
    }
    // The enciphered settings commands of both kinds, each under its own session.
    EXPECT_EQ(1, legacy.ChangeKeySettings(0x0F));
    EXPECT_EQ(1, aes.ChangeKeySettings(0x0F));
    EXPECT_EQ(1, legacy.ChangeFileSettings(kMacedFile, ztdesfire::kCommMac, kKeyZeroForAll));
    EXPECT_EQ(1, aes.ChangeFileSettings(kMacedFile, ztdesfire::kCommMac, kKeyZeroForAll));
}

// A secured command on an object with no session of its own is refused without traffic,
// whatever another object did; its failure stays in its own record, and its text is its own.
TEST(Stations, AnObjectsSessionAndOutcomeAreItsOwn) {
    ASSERT_NO_FATAL_FAILURE(AddEncoders(2));
    CZTDESFireProtocol first;
    CZTDESFireProtocol second;
    ASSERT_NO_FATAL_FAILURE(Connect(first, 0));
    ASSERT_NO_FATAL_FAILURE(Connect(second, 1));
    ASSERT_EQ(1, second.Authenticate(0, kZeroKey));

    Sim().sim_clear_log();
    EXPECT_EQ(0, first.ChangeKeySettings(0x0F));
    EXPECT_EQ(ZT_E_NO_SESSION, first.GetLastErrorCode());
    EXPECT_EQ(0u, Sim().sim_write_count(0));
    const char *firstText = first.GetLastErrorText();
    const std::string firstLine = firstText;

    // The other object succeeds meanwhile, and then fails in its own way.
    EXPECT_EQ(1, second.ChangeKeySettings(0x0F));
    EXPECT_EQ(ZT_OK, second.GetLastErrorCode());
    EXPECT_EQ(ZT_E_NO_SESSION, first.GetLastErrorCode());
    Sim().sim_card_present(1, 0);
    EXPECT_EQ(0, second.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ZT_E_READER, second.GetLastErrorCode());
    EXPECT_NE(firstText, second.GetLastErrorText());
    EXPECT_EQ(firstLine, first.GetLastErrorText());
    EXPECT_EQ(firstLine, firstText);
    EXPECT_EQ(ZT_E_NO_SESSION, first.GetLastErrorCode());
    EXPECT_EQ(0, first.GetLastReaderStatus());
}

// Eight stations issue at once, one thread an encoder; the eighth encoder's card leaves the
// field (before and during issuances) and the encoder falls silent for a while. The other seven
// get every result right and never see the eighth one's failures; the eighth recovers.
TEST(Stations, EightEncodersIssueAtOnceAndOnesFaultsStayWithIt) {
    constexpr int kStations = 8;
    constexpr int kFaulty = kStations - 1;
    constexpr unsigned kRounds = 300;
    ASSERT_NO_FATAL_FAILURE(AddEncoders(kStations));
    std::vector<CZTDESFireProtocol> cards(kStations);
    for (int device = 0; device < kStations; ++device) {
        ASSERT_NO_FATAL_FAILURE(Connect(cards[device], device));
        ASSERT_NO_FATAL_FAILURE(PrepareAesApplication(cards[device]));
    }

    std::atomic<unsigned> wrong{0};
    std::vector<std::string> first(kStations);
    std::vector<unsigned> faultsSeen(kStations, 0);
    const auto note = [&](int device, const std::string &what) {
        ++wrong;
        if (first[device].empty()) {
            first[device] = what;
        }
    };
    std::vector<std::thread> threads;
    for (int device = 0; device < kStations; ++device) {
        threads.emplace_back([&, device] {
            CZTDESFireProtocol &card = cards[device];
            for (unsigned round = 0; round < kRounds; ++round) {
                if (device == kFaulty && round % 50 == 10) {
                    // The card goes: activation finds none (the encoder's status 0x01).
                    Sim().sim_card_present(device, 0);
                    if (!Issue(card, device, round).empty() &&
                        card.GetLastErrorCode() == ZT_E_READER) {
                        ++faultsSeen[device];
                    }
                    Sim().sim_card_present(device, 1);
                    continue;
                }
                if (device == kFaulty && round % 50 == 30) {
                    // The card leaves the field part-way through an issuance.
                    Sim().sim_card_remove_after(device, 6);
                    if (!Issue(card, device, round).empty()) {
                        ++faultsSeen[device];
                    }
                    Sim().sim_card_present(device, 1);
                    continue;
                }
                if (device == kFaulty && round == kRounds / 2) {
                    // The encoder says nothing: the first step waits its full time out.
                    Sim().sim_set_silent(device, 1);
                    if (!Issue(card, device, round).empty() &&
                        card.GetLastErrorCode() == ZT_E_TIMEOUT) {
                        ++faultsSeen[device];
                    }
                    Sim().sim_set_silent(device, 0);
                    continue;
                }
                const std::string fault = Issue(card, device, round);
                if (!fault.empty()) {
                    note(device, fault + " in round " + std::to_string(round) + ": " +
                                     card.GetLastErrorText());
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0u, wrong.load()) << [&] {
        std::string all;
        for (int device = 0; device < kStations; ++device) {
            if (!first[device].empty()) {
                all += "station " + std::to_string(device) + ": " + first[device] + "\n";
            }
        }
        return all;
    }();
    // Six card removals and one silence, each failing its issuance as it should.
    EXPECT_EQ(2 * kRounds / 50 + 1, faultsSeen[kFaulty]);
}

// Two threads calling one object take their turns in the order they asked: one that calls
// again at once cannot keep the other waiting (a plain lock held across the wait let one
// thread make 5,001 calls while the other waited 5 s for one). Each call here waits 30 ms for
// its answer; the second thread asks while the first thread's first call waits, so it is
// served next, before the first thread's calls that follow.
TEST(Stations, TwoThreadsOnOneObjectGetTheirTurns) {
    ASSERT_NO_FATAL_FAILURE(AddEncoders(1));
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(Connect(card, 0));
    Sim().sim_set_latency_ms(30);
    constexpr unsigned kEagerCalls = 5;
    std::atomic<unsigned> finished{0};
    std::atomic<bool> started{false};
    std::atomic<unsigned> failures{0};
    unsigned otherPlace = 0;
    std::thread eager([&] {
        unsigned char version = 0;
        for (unsigned i = 0; i < kEagerCalls; ++i) {
            started = true;
            if (card.GetKeyVersion(0, &version) != 1) {
                ++failures;
            }
            ++finished;
        }
    });
    while (!started) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    unsigned char settings = 0, keys = 0;
    if (card.GetKeySettings(&settings, &keys) != 1) {
        ++failures;
    }
    otherPlace = finished.load();  // the eager thread's calls that ended before this one
    eager.join();
    Sim().sim_set_latency_ms(0);
    EXPECT_EQ(0u, failures.load());
    // One: the call it asked during. Two leaves room for a scheduler that held this thread
    // back past that call's end; a lock that lets the eager thread go again gives five.
    EXPECT_LE(otherPlace, 2u) << "served after " << otherPlace << " of the eager thread's calls";
}

// The answer timeout is a setting of the object: a silent encoder costs the object's own wait,
// and a copy on the same link keeps the built-in one. Out of range is refused, as it was.
TEST(Stations, AnObjectsAnswerTimeoutIsItsOwn) {
    zttest::FakeClock clock{1};
    ASSERT_NO_FATAL_FAILURE(AddEncoders(1));
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(Connect(card, 0));
    CZTDESFireProtocol copy(card);
    constexpr uint32_t kBuiltInMs = 150 * 55;
    const auto silentWait = [&](CZTDESFireProtocol &object) {
        Sim().sim_set_silent(0, 1);
        const uint32_t start = clock.Now();
        unsigned char version = 0;
        EXPECT_EQ(0, object.GetKeyVersion(0, &version));
        EXPECT_EQ(ZT_E_TIMEOUT, object.GetLastErrorCode());
        const uint32_t waited = clock.Now() - start;
        Sim().sim_set_silent(0, 0);
        // The next call brings the link back in step after the silence.
        EXPECT_EQ(1, object.GetKeyVersion(0, &version));
        return waited;
    };
    EXPECT_EQ(0, card.SetAnswerTimeout(600001));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    ASSERT_EQ(1, card.SetAnswerTimeout(300));
    const uint32_t shortWait = silentWait(card);
    EXPECT_GE(shortWait, 300u);
    EXPECT_LT(shortWait, kBuiltInMs);
    EXPECT_GE(silentWait(copy), kBuiltInMs);
    ASSERT_EQ(1, card.SetAnswerTimeout(0));
    EXPECT_GE(silentWait(card), kBuiltInMs);
    // The link recovers from the silences for both.
    unsigned char version = 0;
    EXPECT_EQ(1, card.GetKeyVersion(0, &version));
    EXPECT_EQ(1, copy.GetKeyVersion(0, &version));
}

// The progress callback is the object's too: told after each frame of a transfer, it can stop
// one between frames; the card then keeps nothing of a secured write, and the next command
// finds it ready.
TEST(Stations, AnObjectsProgressCallbackSeesEachFrameAndCanStop) {
    ASSERT_NO_FATAL_FAILURE(AddEncoders(1));
    CZTDESFireProtocol card;
    ASSERT_NO_FATAL_FAILURE(Connect(card, 0));
    ASSERT_NO_FATAL_FAILURE(PrepareAesApplication(card));
    constexpr unsigned long kLong = 300;  // six frames each way
    constexpr unsigned char kPlainFile = 3, kSecuredFile = 4;
    constexpr unsigned short kFree =
        ztdesfire::AccessRights(ztdesfire::kAccessFree, ztdesfire::kAccessFree,
                                ztdesfire::kAccessFree, ztdesfire::kAccessFree);
    ASSERT_EQ(1, card.CreateStdDataFile(kPlainFile, ztdesfire::kCommPlain, kFree, kLong));
    ASSERT_EQ(
        1, card.CreateStdDataFile(kSecuredFile, ztdesfire::kCommEnciphered, kKeyZeroForAll, kLong));
    struct Report {
        std::vector<std::pair<unsigned long, unsigned long>> seen;
        unsigned stopAfter = 0;  // 0: never
    } report;
    const ZTProgressCallback tell = [](unsigned long done, unsigned long total, void *context) {
        Report &r = *static_cast<Report *>(context);
        r.seen.emplace_back(done, total);
        return r.stopAfter != 0 && r.seen.size() >= r.stopAfter ? 1 : 0;
    };
    ASSERT_EQ(1, card.SetProgressCallback(tell, &report));

    std::vector<unsigned char> first(kLong, 0x11), second(kLong, 0x22), back(kLong);
    unsigned long count = 0;
    ASSERT_EQ(1, card.WriteData(kPlainFile, ztdesfire::kCommPlain, 0, kLong, first.data()));
    ASSERT_EQ(5u, report.seen.size());  // before each of the five frames after the first
    for (size_t i = 0; i < report.seen.size(); ++i) {
        EXPECT_EQ(kLong, report.seen[i].second);
        EXPECT_EQ(52 + 59 * i, report.seen[i].first);
    }
    ASSERT_EQ(1, card.WriteDataEx(kSecuredFile, ZT_COMM_ENCIPHERED, 0, kLong, first.data()));

    // Stopped part-way: each way, plain and secured. The AES session, whose MAC chain the card
    // and the host no longer share, ends with each stop.
    const auto again = [&] {
        ASSERT_EQ(1, card.SelectApplication(g_aid));
        ASSERT_EQ(1, card.AuthenticateAES(0, kAesKey));
        report.seen.clear();
    };
    report.seen.clear();
    report.stopAfter = 2;
    EXPECT_EQ(0, card.ReadData(kPlainFile, ztdesfire::kCommPlain, 0, kLong, back.data(), &count));
    EXPECT_EQ(ZT_E_STOPPED, card.GetLastErrorCode());
    EXPECT_EQ(2u, report.seen.size());
    EXPECT_EQ(ZT_SESSION_NONE, card.GetSessionKind());
    ASSERT_NO_FATAL_FAILURE(again());
    EXPECT_EQ(0, card.WriteDataEx(kSecuredFile, ZT_COMM_ENCIPHERED, 0, kLong, second.data()));
    EXPECT_EQ(ZT_E_STOPPED, card.GetLastErrorCode());
    EXPECT_EQ(2u, report.seen.size());
    ASSERT_NO_FATAL_FAILURE(again());
    EXPECT_EQ(0, card.ReadDataEx(kSecuredFile, ZT_COMM_ENCIPHERED, 0, kLong, back.data(), &count));
    EXPECT_EQ(ZT_E_STOPPED, card.GetLastErrorCode());
    EXPECT_EQ(2u, report.seen.size());

    // The card is ready for the next command, and kept nothing of the stopped write.
    ASSERT_EQ(1, card.SetProgressCallback(nullptr, nullptr));
    ASSERT_NO_FATAL_FAILURE(again());
    ASSERT_EQ(1, card.ReadDataEx(kSecuredFile, ZT_COMM_ENCIPHERED, 0, kLong, back.data(), &count));
    EXPECT_EQ(first, back);
    ASSERT_EQ(1, card.ReadData(kPlainFile, ztdesfire::kCommPlain, 0, kLong, back.data(), &count));
    EXPECT_EQ(first, back);
    EXPECT_TRUE(report.seen.empty());

    // A copy has a callback of its own (none).
    ASSERT_EQ(1, card.SetProgressCallback(tell, &report));
    CZTDESFireProtocol copy(card);
    // The card's session is the original's; selecting again ends it for the copy's plain write.
    ASSERT_EQ(1, copy.SelectApplication(g_aid));
    ASSERT_EQ(1, copy.WriteData(kPlainFile, ztdesfire::kCommPlain, 0, kLong, second.data()));
    EXPECT_TRUE(report.seen.empty());
}

}  // namespace
