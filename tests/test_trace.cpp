// The wire trace (ZTDESFIRE_TRACE) of a whole issuance against the simulated card: a line for
// every frame each way and for every call, and none of the keys, session keys, key plaintexts
// or (in an EV1 session) enciphered data anywhere in it. The setting is read once per process, so
// it is made before the first card object of this program exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CardState.h"
#include "SimLink.h"
#include "WireTrace.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

std::string g_tracePath;

class TraceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        g_tracePath = (std::filesystem::temp_directory_path() /
                       ("ztdesfire-trace-" + std::to_string(stamp) + ".txt"))
                          .string();
#if defined(_WIN32)
        _putenv_s("ZTDESFIRE_TRACE", g_tracePath.c_str());
#else
        setenv("ZTDESFIRE_TRACE", g_tracePath.c_str(), 1);
#endif
    }
    // The library keeps its trace file open for the process; Windows refuses to remove an
    // open file, so there the file stays in the temporary directory.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(g_tracePath, ignored);
    }
};
::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new TraceEnvironment);

std::string Hex(const unsigned char *bytes, unsigned length) {
    std::string text;
    char pair[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::vector<std::string> TraceLines() {
    std::ifstream file(g_tracePath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

unsigned Count(const std::vector<std::string> &lines, const std::string &word) {
    unsigned count = 0;
    for (const std::string &line : lines) {
        std::istringstream fields(line);
        std::string tool, stamp, kind;
        fields >> tool >> stamp >> kind;
        count += tool == "ztdesfire" && kind == word ? 1 : 0;
    }
    return count;
}

TEST(WireTrace, AnIssuanceTracesEveryFrameAndNoKey) {
    Sim().sim_reset();
    // Keys of two distinct halves each, so that a leak of either half shows.
    const unsigned char piccKey[16] = {0x3C, 0x71, 0xA2, 0x5E, 0x90, 0x1B, 0xD4, 0x67,
                                       0xC8, 0x2F, 0x05, 0xEA, 0x76, 0x33, 0x9D, 0x48};
    const unsigned char newKey[16] = {0x81, 0x4F, 0x26, 0xB9, 0x6A, 0xE3, 0x17, 0xCC,
                                      0x52, 0x08, 0xFD, 0x94, 0x3B, 0x6E, 0xA1, 0x05};
    const unsigned char zeroKey[16] = {};
    ASSERT_EQ(1, Sim().sim_card_set_key(0, 0, 0, piccKey));
    unsigned char aid[3] = {0x54, 0x44, 0x5A};
    std::vector<Bytes> secrets = {Bytes(piccKey, piccKey + 16), Bytes(newKey, newKey + 16)};
    const auto keepSessionKey = [&secrets](const CZTDESFireProtocol &card) {
        const ztcard::BoundObject bound(card);
        secrets.emplace_back(ztcard::Object().SessionKey, ztcard::Object().SessionKey + 16);
    };

    // Thirteen operations below; making and destroying the object are not operations.
    constexpr unsigned kCalls = 13;
    {
        CZTDESFireProtocol card;
        ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, card.Authenticate(0, piccKey));
        keepSessionKey(card);
        ASSERT_EQ(1, card.FormatPICC());
        EXPECT_EQ(0, card.SelectApplication(aid));  // not there yet: a failure line
        ASSERT_EQ(1, card.CreateApplication(aid, 0x0F, 1));
        ASSERT_EQ(1, card.SelectApplication(aid));
        ASSERT_EQ(1, card.Authenticate(0, zeroKey));
        keepSessionKey(card);
        ASSERT_EQ(1, card.CreateStdDataFile(1, ztdesfire::kCommPlain,
                                            ztdesfire::AccessRights(0, 0, 0, 0), 200));
        unsigned char data[200];
        for (unsigned i = 0; i < sizeof data; ++i) {
            data[i] = static_cast<unsigned char>(i + 1);
        }
        ASSERT_EQ(1, card.WriteData(1, ztdesfire::kCommPlain, 0, sizeof data, data));
        unsigned char back[200];
        unsigned long count = 0;
        ASSERT_EQ(1, card.ReadData(1, ztdesfire::kCommPlain, 0, sizeof back, back, &count));
        ASSERT_EQ(1, card.ChangeKey(0, newKey, nullptr));
        unsigned char plaintext[64];
        const unsigned plain = Sim().sim_last_plaintext(0, 0xC4, plaintext, sizeof plaintext);
        ASSERT_GE(plain, 16u);
        secrets.emplace_back(plaintext, plaintext + plain);
        ASSERT_EQ(1, card.Authenticate(0, newKey));
        keepSessionKey(card);
        // The getters read the outcome; they are not operations and are not traced.
        EXPECT_EQ(ZT_OK, card.GetLastErrorCode());
    }

    const std::vector<std::string> lines = TraceLines();
    ASSERT_FALSE(lines.empty()) << "no trace in " << g_tracePath;
    // Every request has its answer here, and the open sequence's option byte is one of them.
    EXPECT_EQ(Sim().sim_write_count(0), Count(lines, "send"));
    EXPECT_EQ(Sim().sim_write_count(0), Count(lines, "recv"));
    EXPECT_EQ(kCalls, Count(lines, "call"));
    // The driver took the event character: nothing to note.
    EXPECT_EQ(0u, Count(lines, "note:"));

    std::string all;
    for (const std::string &line : lines) {
        all += line + "\n";
    }
    EXPECT_NE(std::string::npos,
              all.find("call SelectApplication -> 0 ZT_E_CARD: card refused: application not "
                       "found (0xA0)"));
    EXPECT_NE(std::string::npos, all.find("call FormatPICC -> 1 ZT_OK"));
    EXPECT_NE(std::string::npos, all.find(" send 52 01 FC"));
    EXPECT_NE(std::string::npos, all.find(" recv 00 01 00 ok"));
    for (const Bytes &secret : secrets) {
        // Whole, and either half of it (each half is a single-DES key of its own).
        for (unsigned at = 0; at + 8 <= secret.size(); at += 8) {
            const std::string hex = Hex(secret.data() + at, 8);
            EXPECT_EQ(std::string::npos, all.find(hex)) << hex;
        }
    }
#if !defined(_WIN32)
    struct stat status {};
    ASSERT_EQ(0, ::stat(g_tracePath.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u) << "a new trace file is its owner's alone";
#endif
}

// The same for an EV1 session's secrets: the AES keys set and authenticated with (one of them
// sent XORed with its predecessor), enciphered file data and an enciphered amount and value,
// none of which may show in clear. Each test runs in a process of its own, with a trace of
// its own.
TEST(WireTrace, AnEv1IssuanceShowsNoKeyAndNoEncipheredPlaintext) {
    Sim().sim_reset();
    const unsigned char zero[16] = {};
    const unsigned char masterKey[16] = {0x5B, 0x0E, 0xC1, 0x72, 0x39, 0xA4, 0x6D, 0xF0,
                                         0x13, 0x8E, 0x27, 0xB5, 0x4A, 0xD9, 0x66, 0x01};
    const unsigned char otherKey[16] = {0xE2, 0x47, 0x9C, 0x1D, 0x80, 0x35, 0xFA, 0x6B,
                                        0xC4, 0x59, 0x0F, 0xA8, 0x73, 0x2E, 0xB1, 0x96};
    unsigned char data[64];
    for (unsigned i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<unsigned char>(0xA0 ^ (i * 7));
    }
    const long amount = 0x5A3C71;
    const unsigned char amountBytes[4] = {0x71, 0x3C, 0x5A, 0x00};
    unsigned char aid[3] = {0x41, 0x45, 0x53};
    const unsigned short rights = ztdesfire::AccessRights(0, 0, 0, 0);
    {
        CZTDESFireProtocol card;
        ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, card.AuthenticateISO(0, zero, 16));
        ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, ZT_KEY_AES));
        ASSERT_EQ(1, card.SelectApplication(aid));
        ASSERT_EQ(1, card.AuthenticateAES(0, zero));
        ASSERT_EQ(1, card.ChangeKeyEx(0, ZT_KEY_AES, masterKey, 1, nullptr));
        ASSERT_EQ(1, card.AuthenticateAES(0, masterKey));
        ASSERT_EQ(1, card.ChangeKeyEx(1, ZT_KEY_AES, otherKey, 2, zero));
        ASSERT_EQ(1, card.CreateStdDataFile(1, ztdesfire::kCommEnciphered, rights, sizeof data));
        ASSERT_EQ(1, card.WriteDataEx(1, ZT_COMM_ENCIPHERED, 0, sizeof data, data));
        unsigned char back[sizeof data] = {};
        unsigned long count = 0;
        ASSERT_EQ(1, card.ReadDataEx(1, ZT_COMM_ENCIPHERED, 0, sizeof back, back, &count));
        ASSERT_EQ(0, std::memcmp(data, back, sizeof data));
        ASSERT_EQ(1,
                  card.CreateValueFile(2, ztdesfire::kCommEnciphered, rights, 0, 0x7FFFFFFF, 0, 0));
        ASSERT_EQ(1, card.Credit(2, ZT_COMM_ENCIPHERED, amount));
        ASSERT_EQ(1, card.CommitTransaction());
        long value = 0;
        ASSERT_EQ(1, card.GetValue(2, ZT_COMM_ENCIPHERED, &value));
        ASSERT_EQ(amount, value);
    }

    std::string all;
    for (const std::string &line : TraceLines()) {
        all += line + "\n";
    }
    ASSERT_NE(std::string::npos, all.find("call GetValue -> 1 ZT_OK"));
    // What goes in clear shows as these searches spell it: the application's identifier.
    ASSERT_NE(std::string::npos, all.find(Hex(aid, sizeof aid)));
    const std::vector<Bytes> secrets = {Bytes(masterKey, masterKey + 16),
                                        Bytes(otherKey, otherKey + 16), Bytes(data, data + 64)};
    for (const Bytes &secret : secrets) {
        for (unsigned at = 0; at + 8 <= secret.size(); at += 8) {
            const std::string hex = Hex(secret.data() + at, 8);
            EXPECT_EQ(std::string::npos, all.find(hex)) << hex;
        }
    }
    EXPECT_EQ(std::string::npos, all.find(Hex(amountBytes, sizeof amountBytes)));
}

// A driver that refuses the event character is named in the trace; the open goes on.
TEST(WireTrace, ARefusedEventCharacterIsNoted) {
    Sim().sim_reset();
    Sim().sim_fail_call("FT_SetChars", 0, 1, ZTSIM_FT_IO_ERROR);
    {
        CZTDESFireProtocol card;
        ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    }
    const std::vector<std::string> lines = TraceLines();
    ASSERT_EQ(1u, Count(lines, "note:"));
    bool named = false;
    for (const std::string &line : lines) {
        named = named ||
                line.find("note: FT_SetChars failed with driver status 4") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

// The settings that are no path: "0" and an empty value leave the trace off, and the stream
// names go to their stream in any case. None of them may make a file named after it, which
// would hold UIDs and file data in the current directory. One setting per process, as the
// setting is read once.
struct StreamSetting {
    const char *name;
    const char *value;
    enum { kOff, kStderr, kStdout } sink;
};
const StreamSetting kStreamSettings[] = {
    {"Zero", "0", StreamSetting::kOff},
    {"Empty", "", StreamSetting::kOff},
    {"UpperStderr", "STDERR", StreamSetting::kStderr},
    {"MixedStdout", "Stdout", StreamSetting::kStdout},
};

class TraceStreamSetting : public ::testing::TestWithParam<StreamSetting> {};

TEST_P(TraceStreamSetting, GoesToItsStreamOrNowhereAndMakesNoFile) {
    const StreamSetting &setting = GetParam();
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path here = std::filesystem::path(g_tracePath).replace_extension("d");
    std::filesystem::create_directory(here);
    std::filesystem::current_path(here);
#if defined(_WIN32)
    _putenv_s("ZTDESFIRE_TRACE", setting.value);
#else
    setenv("ZTDESFIRE_TRACE", setting.value, 1);
#endif
    Sim().sim_reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        CZTDESFireProtocol card;
        EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::filesystem::current_path(before);
    const bool empty = std::filesystem::is_empty(here);
    std::error_code ignored;
    std::filesystem::remove_all(here, ignored);

    EXPECT_TRUE(empty) << "a file was made for the setting \"" << setting.value << "\"";
    EXPECT_EQ(setting.sink != StreamSetting::kOff, WireTrace::On());
    EXPECT_EQ(setting.sink == StreamSetting::kStderr, err.find(" send ") != std::string::npos)
        << err;
    EXPECT_EQ(setting.sink == StreamSetting::kStdout, out.find(" send ") != std::string::npos)
        << out;
    EXPECT_EQ(std::string::npos, err.find("cannot open the trace file")) << err;
}

INSTANTIATE_TEST_SUITE_P(Settings, TraceStreamSetting, ::testing::ValuesIn(kStreamSettings),
                         [](const ::testing::TestParamInfo<StreamSetting> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
