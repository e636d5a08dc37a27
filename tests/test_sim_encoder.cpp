// The simulated encoder and the drop-in driver themselves: requests that reach the encoder in
// pieces or spoiled, answers that come in several frames, the encoder's own commands in both
// framings, the card's activation state, and the driver's knobs and logs. The host side is the
// real reader protocol where it can be, the bare driver functions where a test needs to place
// bytes on the line itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CTCLprotocol.h"
#include "FakeClock.h"
#include "Ftd2xxApi.h"
#include "RawDriver.h"
#include "SimCardHost.h"
#include "SimLink.h"

using zthost::Cat;
using zthost::HostCrcA;
using zthost::HostDecipher;
using zthost::HostSendChain;
using zthost::Key;
using zthost::kSingleDesKey;
using zthost::kTripleDesKey;
using zthost::kZeroKey;
using zthost::PadTo8;
using zthost::PlainKeyForm;
using zthost::RotateLeft;
using zthost::U24;
using zthost::XorKeyForm;
using zttest::Bytes;
using zttest::Sim;

namespace {

class SimEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        Sim().sim_clear_log();
    }
    void TearDown() override { driver.Close(); }
    zttest::RawDriver driver;
};

const Bytes kActivate = zttest::DleFrame({0x4E, 0x02, 0x00, 0x32});
const Bytes kOk = zttest::DleFrame({0x00, 0x00});
// GetKeySettings at the card level: status 0x00, key settings, key count.
const Bytes kCardKeySettings = zttest::DleFrame({0x52, 0x01, 0x45});

TEST_F(SimEncoder, RequestsSplitAnywhereOrSurroundedByNoiseAreAnsweredOnce) {
    for (size_t split = 1; split < kActivate.size(); ++split) {
        ASSERT_EQ(0u, driver.Write(Bytes(kActivate.begin(), kActivate.begin() + split)));
        EXPECT_EQ(0u, driver.Waiting()) << "answered a partial request, split " << split;
        ASSERT_EQ(0u, driver.Write(Bytes(kActivate.begin() + split, kActivate.end())));
        EXPECT_EQ(kOk, driver.ReadAll()) << "split " << split;
    }
    // Line noise between requests is not a request.
    Bytes noisy{0x55, 0x03, 0x10, 0x41};
    noisy.insert(noisy.end(), kActivate.begin(), kActivate.end());
    ASSERT_EQ(0u, driver.Write(noisy));
    EXPECT_EQ(kOk, driver.ReadAll());
}

TEST_F(SimEncoder, SpoiledRequestsGetNoAnswerAndTheNextFrameIsHeard) {
    Bytes wrongCheck = kActivate;
    wrongCheck[wrongCheck.size() - 3] ^= 0x01;
    const Bytes empty{0x10, 0x02, 0x10, 0x03};
    // A frame cut off by the start of the next one.
    const Bytes cutOff{0x10, 0x02, 0x4E, 0x02};
    for (const Bytes &spoiled : {wrongCheck, empty, cutOff}) {
        ASSERT_EQ(0u, driver.Write(spoiled));
        EXPECT_EQ(0u, driver.Waiting());
        ASSERT_EQ(0u, driver.Write(kActivate));
        EXPECT_EQ(kOk, driver.ReadAll());
    }
}

TEST_F(SimEncoder, CardCommandsNeedAnActivatedCardInTheField) {
    ASSERT_EQ(0u, driver.Write(kCardKeySettings));
    Bytes answer = driver.ReadAll();
    ASSERT_GE(answer.size(), 3u);
    EXPECT_NE(0x00, answer[2]) << "a card that was never activated answered";

    ASSERT_EQ(0u, driver.Write(kActivate));
    EXPECT_EQ(kOk, driver.ReadAll());
    ASSERT_EQ(0u, driver.Write(kCardKeySettings));
    answer = driver.ReadAll();
    EXPECT_EQ(zttest::DleFrame({0x00, 0x03, 0x00, 0x0F, 0x01}), answer);

    // Taken out of the field and put back, the card must be activated again.
    Sim().sim_card_present(0, 0);
    ASSERT_EQ(0u, driver.Write(kActivate));
    answer = driver.ReadAll();
    ASSERT_GE(answer.size(), 3u);
    EXPECT_NE(0x00, answer[2]);
    Sim().sim_card_present(0, 1);
    ASSERT_EQ(0u, driver.Write(kCardKeySettings));
    answer = driver.ReadAll();
    ASSERT_GE(answer.size(), 3u);
    EXPECT_NE(0x00, answer[2]);
}

TEST_F(SimEncoder, LatencyHoldsTheAnswerBack) {
    Sim().sim_set_latency_ms(200);
    ASSERT_EQ(0u, driver.Write(kActivate));
    EXPECT_EQ(0u, driver.Waiting());
    // Bounded wait for the answer; nothing here measures speed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.Waiting() == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kOk, driver.ReadAll());
}

TEST_F(SimEncoder, CallLogCollapsesRepeatedPollsAndFaultKnobsCountCalls) {
    driver.Queued();
    driver.Queued();
    driver.Queued();
    ASSERT_EQ(0u, driver.Write(kActivate));
    EXPECT_EQ("FT_GetQueueStatus(-> 0) = 0 x3\nFT_Write(9) = 0\n", zttest::CallLog());

    // Two calls pass, the next two fail, then the knob is spent.
    Sim().sim_fail_call("FT_GetQueueStatus", 2, 2, ZTSIM_FT_IO_ERROR);
    DWORD_FT waiting = 0;
    const FT_STATUS expected[] = {0, 0, ZTSIM_FT_IO_ERROR, ZTSIM_FT_IO_ERROR, 0};
    for (FT_STATUS status : expected) {
        EXPECT_EQ(status, driver.queueStatus(driver.handle, &waiting));
    }
    EXPECT_EQ(8u, Sim().sim_call_count("FT_GetQueueStatus"));
}

TEST_F(SimEncoder, AnUnpluggedEncoderFailsItsHandleAndLeavesTheListing) {
    Sim().sim_add_device("Other", "ZT000002");
    ASSERT_EQ(0u, driver.Write(kActivate));
    Sim().sim_unplug(0, 1);
    EXPECT_EQ(0u, Sim().sim_rx_pending(0)) << "an answer of an unplugged encoder arrived";
    DWORD_FT waiting = 0;
    EXPECT_EQ(static_cast<FT_STATUS>(ZTSIM_FT_IO_ERROR),
              driver.queueStatus(driver.handle, &waiting));
    EXPECT_EQ(static_cast<FT_STATUS>(ZTSIM_FT_IO_ERROR), driver.Write(kActivate));
    DWORD_FT count = 0;
    ASSERT_EQ(0u, driver.listDevices(&count, nullptr, ftd2xx::kListNumberOnly));
    EXPECT_EQ(1u, count);

    Sim().sim_unplug(0, 0);
    ASSERT_EQ(0u, driver.Write(kActivate));
    EXPECT_EQ(kOk, driver.ReadAll());
}

TEST_F(SimEncoder, AnOpenEncoderCannotBeOpenedTwice) {
    FT_HANDLE second = nullptr;
    EXPECT_EQ(static_cast<FT_STATUS>(ZTSIM_FT_DEVICE_NOT_OPENED),
              driver.openEx(const_cast<char *>("ZT000001"), ftd2xx::kOpenBySerialNumber, &second));
    EXPECT_EQ(static_cast<FT_STATUS>(ZTSIM_FT_INVALID_PARAMETER),
              driver.openEx(nullptr, ftd2xx::kOpenBySerialNumber, &second));
    EXPECT_EQ(static_cast<FT_STATUS>(ZTSIM_FT_INVALID_HANDLE), driver.close(nullptr));
}

// Whatever a host passes to the driver's entry points, the driver answers with a status, as the
// vendor's driver does, and the encoder goes on serving the handle that is open.
TEST_F(SimEncoder, MisusedEntryPointsAnswerWithAStatusAndHarmNothing) {
    auto bind = [&](const char *name) { return driver.library.Symbol(name); };
    auto *open = reinterpret_cast<FT_Open_t *>(bind("FT_Open"));
    auto *reset = reinterpret_cast<FT_ResetDevice_t *>(bind("FT_ResetDevice"));
    auto *purge = reinterpret_cast<FT_Purge_t *>(bind("FT_Purge"));
    auto *timeouts = reinterpret_cast<FT_SetTimeouts_t *>(bind("FT_SetTimeouts"));
    auto *latency = reinterpret_cast<FT_SetLatencyTimer_t *>(bind("FT_SetLatencyTimer"));
    auto *usb = reinterpret_cast<FT_SetUSBParameters_t *>(bind("FT_SetUSBParameters"));
    auto *chars = reinterpret_cast<FT_SetChars_t *>(bind("FT_SetChars"));
    ASSERT_TRUE(open && reset && purge && timeouts && latency && usb && chars);

    ASSERT_EQ(1, Sim().sim_add_device("Other", "ZT000002"));
    FT_HANDLE closed = nullptr;
    ASSERT_EQ(0u,
              driver.openEx(const_cast<char *>("ZT000002"), ftd2xx::kOpenBySerialNumber, &closed));
    ASSERT_EQ(0u, driver.close(closed));
    FT_HANDLE unknown = reinterpret_cast<FT_HANDLE>(uintptr_t{0xDEAD0});
    const FT_HANDLE good = driver.handle;
    // Nothing here may open a device; a handle that comes back is a fault the table shows.
    FT_HANDLE opened = nullptr;
    char text[64] = {};
    char *table[3] = {nullptr, text, nullptr};
    DWORD_FT count = 0;
    DWORD_FT listed = 0;
    unsigned char buffer[4096];
    auto index = [](uintptr_t i) { return reinterpret_cast<void *>(i); };
    constexpr DWORD_FT kBySerial = ftd2xx::kListByIndex | ftd2xx::kOpenBySerialNumber;
    constexpr FT_STATUS kBadHandle = ZTSIM_FT_INVALID_HANDLE;
    constexpr FT_STATUS kBadParameter = ZTSIM_FT_INVALID_PARAMETER;
    constexpr FT_STATUS kNotFound = ZTSIM_FT_DEVICE_NOT_FOUND;
    char serial[] = "ZT000002";
    char nobody[] = "ZT999999";

    const struct {
        const char *what;
        std::function<FT_STATUS()> call;
        FT_STATUS expected;
    } cases[] = {
        {"open without a handle pointer", [&] { return open(1, nullptr); }, kBadParameter},
        {"open a negative number", [&] { return open(-1, &opened); }, kNotFound},
        {"open past the last device", [&] { return open(1000, &opened); }, kNotFound},
        {"open the open device", [&] { return open(0, &opened); }, ZTSIM_FT_DEVICE_NOT_OPENED},
        {"open by serial without a handle pointer",
         [&] { return driver.openEx(serial, ftd2xx::kOpenBySerialNumber, nullptr); },
         kBadParameter},
        {"open by description without a text",
         [&] { return driver.openEx(nullptr, ftd2xx::kOpenByDescription, &opened); },
         kBadParameter},
        {"open an unknown serial",
         [&] { return driver.openEx(nobody, ftd2xx::kOpenBySerialNumber, &opened); }, kNotFound},
        {"open by location", [&] { return driver.openEx(index(0x11), 4, &opened); }, kNotFound},
        {"count without a place for it",
         [&] { return driver.listDevices(nullptr, nullptr, ftd2xx::kListNumberOnly); },
         kBadParameter},
        {"list by index without a buffer",
         [&] { return driver.listDevices(index(0), nullptr, kBySerial); }, kBadParameter},
        {"list past the last device", [&] { return driver.listDevices(index(2), text, kBySerial); },
         kNotFound},
        {"list a huge index",
         [&] { return driver.listDevices(index(~uintptr_t{0}), text, kBySerial); }, kNotFound},
        {"list by index, neither serial nor description",
         [&] { return driver.listDevices(index(0), text, ftd2xx::kListByIndex); }, kBadParameter},
        {"list by index, serial and description",
         [&] { return driver.listDevices(index(0), text, kBySerial | ftd2xx::kOpenByDescription); },
         kBadParameter},
        {"list all without a table",
         [&] {
             return driver.listDevices(nullptr, &listed,
                                       ftd2xx::kListAll | ftd2xx::kOpenByDescription);
         },
         kBadParameter},
        {"list all into a table with gaps",
         [&] {
             return driver.listDevices(table, &listed,
                                       ftd2xx::kListAll | ftd2xx::kOpenByDescription);
         },
         ZTSIM_FT_OK},
        {"list with no flags", [&] { return driver.listDevices(index(0), text, 0); },
         kBadParameter},
        {"close no handle", [&] { return driver.close(nullptr); }, kBadHandle},
        {"close an unknown handle", [&] { return driver.close(unknown); }, kBadHandle},
        {"close a closed handle", [&] { return driver.close(closed); }, kBadHandle},
        {"read without a buffer", [&] { return driver.read(good, nullptr, 10, &count); },
         kBadParameter},
        {"read without a place for the count",
         [&] { return driver.read(good, buffer, 10, nullptr); }, kBadParameter},
        {"read nothing into no buffer", [&] { return driver.read(good, nullptr, 0, &count); },
         ZTSIM_FT_OK},
        {"read on a closed handle", [&] { return driver.read(closed, buffer, 10, &count); },
         kBadHandle},
        {"write without a buffer", [&] { return driver.write(good, nullptr, 9, &count); },
         kBadParameter},
        {"write without a place for the count",
         [&] { return driver.write(good, buffer, 9, nullptr); }, kBadParameter},
        {"write nothing from no buffer", [&] { return driver.write(good, nullptr, 0, &count); },
         ZTSIM_FT_OK},
        {"write on an unknown handle", [&] { return driver.write(unknown, buffer, 9, &count); },
         kBadHandle},
        {"reset a closed handle", [&] { return reset(closed); }, kBadHandle},
        {"purge an unknown handle", [&] { return purge(unknown, ftd2xx::kPurgeRx); }, kBadHandle},
        {"purge with every mask bit", [&] { return purge(good, 0xFFFFFFFFu); }, ZTSIM_FT_OK},
        {"timeouts on no handle", [&] { return timeouts(nullptr, 100, 100); }, kBadHandle},
        {"queue status without a place for it", [&] { return driver.queueStatus(good, nullptr); },
         kBadParameter},
        {"queue status on a closed handle", [&] { return driver.queueStatus(closed, &count); },
         kBadHandle},
        {"latency on a closed handle", [&] { return latency(closed, 2); }, kBadHandle},
        {"characters on a closed handle", [&] { return chars(closed, 3, 1, 0, 0); }, kBadHandle},
        {"huge transfer sizes", [&] { return usb(good, 0xFFFFFFFFu, 0xFFFFFFFFu); }, ZTSIM_FT_OK},
        {"transfer sizes on an unknown handle", [&] { return usb(unknown, 64, 64); }, kBadHandle},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, c.call()) << c.what;
        EXPECT_EQ(nullptr, opened) << c.what;
    }
    EXPECT_STREQ("Other", text);
    EXPECT_EQ(2u, listed);
    EXPECT_EQ(1u, Sim().sim_open_count(1));

    // The open handle still serves, and a read far larger than what waits takes only that.
    ASSERT_EQ(0u, driver.Write(kActivate));
    DWORD_FT got = 0;
    ASSERT_EQ(0u, driver.read(good, buffer, 0xFFFFFFFFu, &got));
    EXPECT_EQ(kOk, Bytes(buffer, buffer + got));
}

TEST_F(SimEncoder, AWriteOfNothingIsNoRequest) {
    // Nothing goes over the line, so not even a scripted encoder answers it.
    Sim().sim_set_scripted(0, 1);
    Sim().sim_script_answer(0, kOk.data(), static_cast<unsigned>(kOk.size()));
    DWORD_FT written = 1;
    ASSERT_EQ(0u, driver.write(driver.handle, nullptr, 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(0u, driver.Waiting());
    ASSERT_EQ(0u, driver.Write(kActivate));
    EXPECT_EQ(kOk, driver.ReadAll());
}

TEST_F(SimEncoder, ABlockReadPastTheEncodersMemoryIsRefusedWithoutFrames) {
    // 4096 bytes of memory: the whole of it is readable, one byte more is not.
    ASSERT_EQ(0u, driver.Write(zttest::DleFrame({0xF0, 0x07, 0x0F, 0xFF, 0x00, 0x01, 0, 0, 0})));
    const Bytes last = driver.ReadAll();
    ASSERT_GE(last.size(), 5u);
    EXPECT_EQ((Bytes{0x00, 0x01}), Bytes(last.begin() + 2, last.begin() + 4));
    ASSERT_EQ(0u, driver.Write(zttest::DleFrame({0xF0, 0x07, 0x0F, 0xFF, 0x00, 0x02, 0, 0, 0})));
    const Bytes refused = driver.ReadAll();
    ASSERT_GE(refused.size(), 4u);
    EXPECT_NE(0x00, refused[2]);
    EXPECT_NE(0x80, refused[2]);
    EXPECT_EQ(0u, driver.Waiting());
}

// The encoder's own commands against the model, through the reader protocol.
class SimEncoderCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
    }
    zttest::FakeClock clock{1};
    CTCLprotocol protocol;
};

TEST_F(SimEncoderCommands, KeyValueStoreInBothFramings) {
    EXPECT_EQ(nullptr, protocol.GetKeyValue("port")) << "a key that was never set";
    ASSERT_EQ(1, protocol.SetKeyValue("port", "7"));
    ASSERT_EQ(1, protocol.SetKeyValueMsg("port", "eight"));  // overwrites
    const char *value = protocol.GetKeyValue("port");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("eight", value);
    const std::string longest(32, 'k');
    ASSERT_EQ(1, protocol.SetKeyValue(longest.c_str(), longest.c_str()));
    value = protocol.GetKeyValueMsg(longest.c_str());
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(longest, value);
}

TEST_F(SimEncoderCommands, ReaderTextAndTheSimpleCommands) {
    char text[1024] = {};
    ASSERT_EQ(1, protocol.GetReaderText(text));
    EXPECT_STRNE("", text);
    char messageText[1024] = {};
    ASSERT_EQ(1, protocol.GetReaderTextMsg(messageText));
    EXPECT_STREQ(text, messageText);
    EXPECT_EQ(1, protocol.SetOptionByte(0x12));
    EXPECT_EQ(1, protocol.SetOptionByteMsg(0x12));
    EXPECT_EQ(1, protocol.Command45());
    EXPECT_EQ(1, protocol.CommandE0());
    EXPECT_EQ(1, protocol.CommandE0Msg());
    const unsigned char bits[2] = {0x26, 0x01};
    EXPECT_EQ(1, protocol.TransmitBits(bits, 9));
    EXPECT_EQ(1, protocol.BeginActivationMsg(50));
    Sim().sim_card_present(0, 0);
    EXPECT_EQ(0, protocol.BeginActivationMsg(50));
    EXPECT_EQ(0, protocol.BeginActivation(50));
}

TEST_F(SimEncoderCommands, BlockReadAndTwelveByteReadSeeTheSameMemory) {
    static unsigned char block[0x10000];
    uint16_t count = 0;
    ASSERT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(1, 2, 3, 0x0000, 1000, block, &count));
    ASSERT_EQ(1000, count);
    for (unsigned char value : {0, 5, 82}) {
        unsigned char twelve[12] = {};
        ASSERT_EQ(1, protocol.ReadTwelveBytes(value, twelve));
        EXPECT_EQ(0, std::memcmp(block + value * 12, twelve, 12)) << "value " << int(value);
    }
    // An empty block read is one final frame without data.
    count = 0xBEEF;
    EXPECT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(1, 2, 3, 0x0000, 0, block, &count));
    EXPECT_EQ(0, count);
}

// --- the card behind the encoder, through the driver and the real framing -------------------

constexpr unsigned char kCardOk = 0x00;
constexpr unsigned char kCardMore = 0xAF;

class CardOverWire : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, protocol.BeginActivation(50));
    }

    // One card exchange (reader command 0x52): the whole answer payload (reader status,
    // count, card status and data), checked for a count that matches the payload.
    Bytes Exchange(const Bytes &command) {
        const Bytes request = Cat({0x52, static_cast<unsigned char>(command.size())}, command);
        protocol.SendFrame(request.data(), static_cast<int16_t>(request.size()));
        unsigned char answer[512];
        const int16_t got = protocol.ReceiveFrame(150, answer);
        if (got < 2) {
            ADD_FAILURE() << "no answer, result " << got;
            return {};
        }
        EXPECT_EQ(got, 2 + answer[1]) << "count byte disagrees with the payload";
        return Bytes(answer, answer + got);
    }
    // The card's part of the answer: status and data; empty when the reader failed.
    Bytes Card(const Bytes &command) {
        const Bytes answer = Exchange(command);
        if (answer.size() < 3 || answer[0] != 0) return {};
        return Bytes(answer.begin() + 2, answer.end());
    }
    unsigned char Status(const Bytes &command) {
        const Bytes answer = Card(command);
        return answer.empty() ? 0xFF : answer[0];
    }

    // The native handshake as a host does it; the session key in *session on success.
    bool Authenticate(unsigned char keyNo, const Key &key, Key *session = nullptr) {
        const Bytes a{0x3C, 0x91, 0x5E, 0x02, 0x10, 0xA7, 0xF4, 0x68};
        return zthost::NativeAuthenticate([this](const Bytes &command) { return Card(command); },
                                          keyNo, key, a, session);
    }

    static Bytes Aid(uint32_t aid) { return U24(aid); }

    zttest::FakeClock clock{1};
    CTCLprotocol protocol;
};

class CardOverWireKeys : public CardOverWire, public ::testing::WithParamInterface<Key> {};

TEST_P(CardOverWireKeys, AuthenticationAndAnEncipheredCommandTheCardAccepts) {
    const Key key = GetParam();
    ASSERT_EQ(1, Sim().sim_card_set_key(0, 0, 0, key.data()));
    Key session{};
    ASSERT_TRUE(Authenticate(0, key, &session));
    EXPECT_EQ(0, Sim().sim_card_auth_key(0));

    // New card key settings 0x0B under the session key: the card deciphers what the host sent.
    const Bytes plain = PadTo8(Cat({0x0B}, HostCrcA({0x0B})));
    EXPECT_EQ((Bytes{0x00, 0x01, kCardOk}), Exchange(Cat({0x54}, HostSendChain(session, plain))));
    EXPECT_EQ(0x0B, Sim().sim_card_key_settings(0, 0));
    unsigned char recorded[24] = {};
    ASSERT_EQ(8u, Sim().sim_last_plaintext(0, 0x54, recorded, sizeof recorded));
    EXPECT_EQ(plain, Bytes(recorded, recorded + 8));

    // A key that differs from the card's fails the handshake and leaves no authentication.
    Key wrong = key;
    wrong[3] ^= 0x40;
    const Bytes first = Card({0x0A, 0x00});
    ASSERT_EQ(9u, first.size());
    Bytes b(8);
    HostDecipher(wrong, &first[1], b.data());
    const Bytes a(8, 0x5A);
    EXPECT_EQ((Bytes{0x00, 0x01, 0xAE}),
              Exchange(Cat({0xAF}, HostSendChain(wrong, Cat(a, RotateLeft(b))))));
    EXPECT_EQ(-1, Sim().sim_card_auth_key(0));
}

INSTANTIATE_TEST_SUITE_P(Keys, CardOverWireKeys,
                         ::testing::Values(kZeroKey, kSingleDesKey, kTripleDesKey),
                         [](const ::testing::TestParamInfo<Key> &info) {
                             return zthost::KeyName(info.param);
                         });

TEST_F(CardOverWire, ChangeKeyUnderATripleDesSessionInBothForms) {
    ASSERT_EQ(kCardOk, Status(Cat(Cat({0xCA}, Aid(0x0A0B0C)), {0x0F, 0x03})));
    ASSERT_EQ(kCardOk, Status(Cat({0x5A}, Aid(0x0A0B0C))));
    ASSERT_EQ(1, Sim().sim_card_set_key(0, 0x0A0B0C, 0, kTripleDesKey.data()));
    Key session{};
    ASSERT_TRUE(Authenticate(0, kTripleDesKey, &session));

    // Key 2 is not the authenticated one: new XOR old, its CRC, and the new key's CRC.
    const Bytes xorForm = XorKeyForm(kSingleDesKey, kZeroKey);  // the old key 2 is all zero
    EXPECT_EQ(kCardOk, Status(Cat({0xC4, 0x02}, HostSendChain(session, xorForm))));
    Key stored{};
    ASSERT_EQ(1, Sim().sim_card_get_key(0, 0x0A0B0C, 2, stored.data()));
    EXPECT_EQ(kSingleDesKey, stored);
    unsigned char recorded[24] = {};
    ASSERT_EQ(24u, Sim().sim_last_plaintext(0, 0xC4, recorded, sizeof recorded));
    EXPECT_EQ(xorForm, Bytes(recorded, recorded + 24));

    // The authenticated key itself goes plain, and changing it ends the authentication.
    Key fortyTwo;
    fortyTwo.fill(0x42);
    EXPECT_EQ(kCardOk, Status(Cat({0xC4, 0x00}, HostSendChain(session, PlainKeyForm(fortyTwo)))));
    EXPECT_EQ(-1, Sim().sim_card_auth_key(0));
    EXPECT_TRUE(Authenticate(0, fortyTwo));
}

TEST_F(CardOverWire, RefusalsArriveAsTheCardsStatusBehindASuccessfulExchange) {
    struct Step {
        const char *what;
        Bytes command;
        unsigned char status;
    };
    const std::vector<Step> steps = {
        {"unknown command", {0x01}, 0x1C},
        {"no such application", Cat({0x5A}, Aid(0x777777)), 0xA0},
        {"format without the card master key", {0xFC}, 0xAE},
        {"no such key", {0x0A, 0x05}, 0x40},
        {"a parameter too many", {0x45, 0x00}, 0x7E},
        {"files at the card level", {0x6F}, 0x9D},
        {"create an application", Cat(Cat({0xCA}, Aid(0x010101)), {0x0F, 0x01}), kCardOk},
        {"and again", Cat(Cat({0xCA}, Aid(0x010101)), {0x0F, 0x01}), 0xDE},
        {"select it", Cat({0x5A}, Aid(0x010101)), kCardOk},
        {"no such file", {0xF5, 0x03}, 0xF0},
        {"a file", Cat({0xCD, 0x03, 0x00, 0xEE, 0xEE}, U24(16)), kCardOk},
        {"read past its end", Cat(Cat({0xBD, 0x03}, U24(10)), U24(7)), 0xBE},
        {"a file larger than the card", Cat({0xCD, 0x04, 0x00, 0xEE, 0xEE}, U24(0xFFFFFF)), 0x0E},
        {"an enciphered change of settings, garbled", Cat({0x54}, Bytes(8, 0x33)),
         0xAE},  // nobody is authenticated
    };
    for (const Step &step : steps) {
        EXPECT_EQ((Bytes{0x00, 0x01, step.status}), Exchange(step.command)) << step.what;
    }
    // A garbled cryptogram from an authenticated host is an integrity error and ends the
    // authentication.
    Key session{};
    ASSERT_TRUE(Authenticate(0, kZeroKey, &session));
    Bytes broken = PadTo8(Cat({0x0F}, HostCrcA({0x0F})));
    broken[2] ^= 0x01;
    EXPECT_EQ((Bytes{0x00, 0x01, 0x1E}), Exchange(Cat({0x54}, HostSendChain(session, broken))));
    EXPECT_EQ(-1, Sim().sim_card_auth_key(0));
}

TEST_F(CardOverWire, ContinuationFramesBothWays) {
    ASSERT_EQ(kCardOk, Status(Cat(Cat({0xCA}, Aid(0x203040)), {0x0F, 0x01})));
    ASSERT_EQ(kCardOk, Status(Cat({0x5A}, Aid(0x203040))));
    ASSERT_EQ(kCardOk, Status(Cat({0xCD, 0x01, 0x00, 0xEE, 0xEE}, U24(300))));
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 5);

    // From the host: 52 data bytes behind the header, then 59 a frame; the card asks for more
    // with 0xAF until the announced length is in.
    Bytes statuses;
    statuses.push_back(Status(
        Cat(Cat(Cat({0x3D, 0x01}, U24(40)), U24(200)), Bytes(data.begin(), data.begin() + 52))));
    for (size_t at = 52; at < data.size(); at += 59) {
        const size_t n = std::min<size_t>(59, data.size() - at);
        statuses.push_back(Status(Cat({0xAF}, Bytes(data.begin() + at, data.begin() + at + n))));
    }
    EXPECT_EQ((Bytes{kCardMore, kCardMore, kCardMore, kCardOk}), statuses);
    unsigned char stored[300];
    ASSERT_EQ(300, Sim().sim_card_file_data(0, 0x203040, 1, stored, sizeof stored));
    EXPECT_EQ(data, Bytes(stored + 40, stored + 240));

    // From the card: at most 59 data bytes a frame, 0xAF while more follow.
    Bytes read;
    std::vector<size_t> sizes;
    Bytes answer = Card(Cat(Cat({0xBD, 0x01}, U24(40)), U24(200)));
    while (!answer.empty()) {
        sizes.push_back(answer.size() - 1);
        read.insert(read.end(), answer.begin() + 1, answer.end());
        if (answer[0] != kCardMore) break;
        answer = Card({0xAF});
    }
    EXPECT_EQ((std::vector<size_t>{59, 59, 59, 23}), sizes);
    EXPECT_EQ(data, read);
    EXPECT_EQ((Bytes{0x00, 0x01, 0x1C}), Exchange({0xAF})) << "nothing left to continue";
}

TEST_F(CardOverWire, AnEmptyFieldAnswersWithANonZeroReaderStatus) {
    unsigned char atqa[2] = {}, sak = 0, uid[16] = {}, uidLength = 0;
    ASSERT_EQ(1, protocol.GetActivationData(atqa, &sak, uid, &uidLength));
    EXPECT_EQ((Bytes{0x44, 0x03}), Bytes(atqa, atqa + 2));
    EXPECT_EQ(0x20, sak);
    EXPECT_EQ(7, uidLength);
    unsigned char ats[256] = {}, atsLength = 0;
    ASSERT_EQ(1, protocol.ReadAts(ats, &atsLength));
    ASSERT_GE(atsLength, 1);
    EXPECT_EQ(atsLength, ats[0]) << "TL counts the ATS itself";

    Sim().sim_card_present(0, 0);
    EXPECT_EQ(0, protocol.BeginActivation(50));
    EXPECT_EQ(0, protocol.GetActivationData(atqa, &sak, uid, &uidLength));
    EXPECT_EQ(0, protocol.ReadAts(ats, &atsLength));
    const Bytes answer = Exchange({0x45});
    ASSERT_GE(answer.size(), 1u);
    EXPECT_NE(0x00, answer[0]);
}

// Traffic of any kind in any order (card commands through the encoder, encoder commands,
// header-framed messages, line noise) leaves an application it cannot authenticate to as it
// was, and the encoder goes on answering.
TEST_F(CardOverWire, RandomTrafficNeitherCrashesNorReachesAProtectedApplication) {
    constexpr uint32_t kProtected = 0x0000BB;
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    ASSERT_EQ(kCardOk, Status(Cat(Cat({0xCA}, Aid(0x0000AA)), {0x0F, 0x02})));
    ASSERT_EQ(kCardOk, Status(Cat(Cat({0xCA}, Aid(kProtected)), {0x01, 0x02})));
    ASSERT_EQ(kCardOk, Status(Cat({0x5A}, Aid(kProtected))));
    ASSERT_TRUE(Authenticate(0, kZeroKey));
    ASSERT_EQ(kCardOk, Status(Cat({0xCD, 0x05, 0x00, 0x00, 0x00}, U24(40))));
    Bytes contents(40);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<unsigned char>(0xC0 ^ i);
    ASSERT_EQ(kCardOk, Status(Cat(Cat(Cat({0x3D, 0x05}, U24(0)), U24(40)), contents)));
    ASSERT_EQ(1, Sim().sim_card_set_key(0, kProtected, 0, kTripleDesKey.data()));
    ASSERT_EQ(1, Sim().sim_card_set_key(0, kProtected, 1, kSingleDesKey.data()));
    ASSERT_EQ(kCardOk, Status(Cat({0x5A}, Aid(0))));

    const unsigned char readerCodes[] = {0x4E, 0x50, 0x51, 0x52, 0x54, 0x55, 0x60,
                                         0x45, 0xE0, 0xE1, 0xE2, 0x4F, 0xF0, 0x99};
    unsigned char chunk[1024];
    for (const unsigned seed : {1u, 2u, 20240611u}) {
        std::mt19937 random(seed);
        auto byte = [&random]() { return static_cast<unsigned char>(random()); };
        auto bytes = [&byte](unsigned count) {
            Bytes out(count);
            for (unsigned char &b : out) b = byte();
            return out;
        };
        // Mostly well-formed card commands with small numbers, so that the card gets past its
        // first checks and selects, creates, writes and deletes for real.
        auto cardCommand = [&]() -> Bytes {
            const uint32_t aids[] = {0x0000AA, kProtected, 0,
                                     static_cast<uint32_t>(1 + random() % 4)};
            const Bytes aid = Aid(aids[random() % 4]);
            const unsigned char file = static_cast<unsigned char>(random() % 8);
            switch (random() % 17) {
                case 0:
                    return Cat({0x5A}, aid);
                case 1:
                    return {0x0A, static_cast<unsigned char>(random() % 4)};
                case 2:
                    return Cat({0xAF}, bytes(random() % 60));
                case 3: {  // mostly with as much data as announced, as far as one frame holds
                    const unsigned length = random() % 70;
                    const unsigned sent = random() % 5 ? std::min(length, 52u) : random() % 53;
                    return Cat(Cat(Cat({0x3D, file}, U24(random() % 64)), U24(length)),
                               bytes(sent));
                }
                case 4:
                    return Cat(Cat({0xBD, file}, U24(random() % 64)), U24(random() % 70));
                case 5:
                    return Cat(Cat({0xCD, file, static_cast<unsigned char>(random() % 4)},
                                   random() % 2 ? Bytes{0xEE, 0xEE} : bytes(2)),
                               U24(random() % 100));
                case 6:
                    return {0xDF, file};
                case 7:
                    return Cat({0xDA}, aid);
                case 8:
                    return Cat(Cat({0xCA}, aid),
                               {byte(), static_cast<unsigned char>(random() % 16)});
                case 9:
                    return Cat({0xC4, static_cast<unsigned char>(random() % 4)}, bytes(24));
                case 10:
                    return Cat({0x54}, bytes(8));
                case 11:
                    return Cat({0x5F, file}, bytes(random() % 2 ? 3 : 8));
                case 12:
                    return {0x45};
                case 13:
                    return {0x6F};
                case 14:
                    return {0xFC};
                case 15:
                    return {0xF5, file};
                default:
                    return bytes(1 + random() % 60);
            }
        };
        for (int i = 0; i < 4000; ++i) {
            Bytes payload;
            Bytes raw;
            switch (random() % 10) {
                case 0:  // line noise
                    raw = bytes(1 + random() % 40);
                    break;
                case 1: {  // a header-framed request with a body of any length
                    const unsigned body = random() % 24;
                    raw = Cat(
                        {0x6B, 0, 0, 0, static_cast<unsigned char>(random() % 2 ? body : byte()), 0,
                         0, 0, 0, 0},
                        bytes(body));
                    break;
                }
                case 2: {  // an encoder command with parameters of any length
                    const unsigned count = random() % 12;
                    payload = Cat({readerCodes[random() % sizeof readerCodes],
                                   static_cast<unsigned char>(count)},
                                  bytes(count));
                    break;
                }
                default: {
                    Bytes command = cardCommand();
                    if (random() % 10 == 0) {  // a byte too many or too few
                        if (random() % 2 || command.size() < 2)
                            command.push_back(byte());
                        else
                            command.pop_back();
                    }
                    if (command.size() > 60) command.resize(60);
                    payload = Cat({0x52, static_cast<unsigned char>(command.size())}, command);
                    break;
                }
            }
            if (!payload.empty()) raw = zttest::DleFrame(payload);
            ASSERT_EQ(1, protocol.WriteAll(raw.data(), static_cast<int16_t>(raw.size())));
            uint16_t got = 0;
            while (protocol.PollReceive(chunk, got) == 1) {
            }
        }
        // A request cut short by the noise is forgotten on a purge, as after an open.
        protocol.PurgeReceive();
        SCOPED_TRACE(seed);
        ASSERT_TRUE(Sim().sim_card_has_application(0, kProtected));
        unsigned char after[40];
        EXPECT_EQ(40, Sim().sim_card_file_data(0, kProtected, 5, after, sizeof after));
        EXPECT_EQ(contents, Bytes(after, after + 40));
        Key key{};
        ASSERT_EQ(1, Sim().sim_card_get_key(0, kProtected, 1, key.data()));
        EXPECT_EQ(kSingleDesKey, key);
        EXPECT_EQ(0x01, Sim().sim_card_key_settings(0, kProtected));
        ASSERT_EQ(1, protocol.BeginActivation(50));
        EXPECT_EQ((Bytes{kCardOk, 0x0F, 0x01}), Card({0x45}));
    }
}

// --- the environment settings ------------------------------------------------------------------

// Environment edits that build on both platforms (MinGW lacks setenv).
void SetSetting(const char *name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

void ClearSetting(const char *name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

const char *const kSettingNames[] = {"ZTSIM_CARD_FILE",       "ZTSIM_LATENCY_MS",
                                     "ZTSIM_DEVICES",         "ZTSIM_TRACE",
                                     "ZTSIM_EMPTY_FIELD",     "ZTSIM_HOLD_FRAMES",
                                     "ZTSIM_READ_CHUNK",      "ZTSIM_SPLIT_AT",
                                     "ZTSIM_LATE_ANSWER",     "ZTSIM_REMOVE_CARD_AFTER",
                                     "ZTSIM_MUTE_CARD_AFTER", "ZTSIM_RESET_ENCODER_AFTER",
                                     "ZTSIM_CARD_VERSION",    "ZTSIM_RANDOM_UID"};

class SimSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        reload = reinterpret_cast<void (*)()>(driver.library.Symbol("sim_reload_environment"));
        ASSERT_NE(nullptr, reload);
        for (const char *name : kSettingNames) ClearSetting(name);
    }
    void TearDown() override {
        driver.Close();
        for (const char *name : kSettingNames) ClearSetting(name);
        if (reload != nullptr) reload();
    }
    // Reads the settings again; what the simulator printed on stderr meanwhile.
    std::string Reload() {
        ::testing::internal::CaptureStderr();
        reload();
        return ::testing::internal::GetCapturedStderr();
    }
    // Opens device 0 by serial number and activates its card: the reader status, or -1 when
    // no answer was readable at once.
    int ActivateNow(const char *serial = "ZT000001") {
        driver.Close();
        if (driver.Open(serial) != 0) return -2;
        driver.Write(kActivate);
        const Bytes answer = driver.ReadAll();
        return answer.size() >= 3 ? answer[2] : -1;
    }
    zttest::RawDriver driver;
    void (*reload)() = nullptr;
};

TEST_F(SimSettings, ABadSettingIsNamedOnStderrAndItsDefaultUsed) {
    const std::string longSerial(16, 'S');
    const std::pair<const char *, std::string> cases[] = {
        {"ZTSIM_LATENCY_MS", "fast"},
        {"ZTSIM_LATENCY_MS", "-5"},
        {"ZTSIM_LATENCY_MS", "5 ms"},
        {"ZTSIM_LATENCY_MS", "10001"},
        {"ZTSIM_LATENCY_MS", "99999999999999999999999"},
        {"ZTSIM_DEVICES", "Encoder without serial"},
        {"ZTSIM_DEVICES", "A:1,,B:2"},
        {"ZTSIM_DEVICES", ":ZT000009"},
        {"ZTSIM_DEVICES", "A:" + longSerial},
        {"ZTSIM_TRACE", "yes"},
        {"ZTSIM_EMPTY_FIELD", "2"},
        {"ZTSIM_HOLD_FRAMES", "yes"},
        {"ZTSIM_READ_CHUNK", "65537"},
        {"ZTSIM_SPLIT_AT", "5,3"},
        {"ZTSIM_SPLIT_AT", "0"},
        {"ZTSIM_SPLIT_AT", "4,,9"},
        {"ZTSIM_LATE_ANSWER", "3"},
        {"ZTSIM_LATE_ANSWER", "3:0"},
        {"ZTSIM_LATE_ANSWER", ":500"},
        {"ZTSIM_REMOVE_CARD_AFTER", "-1"},
        {"ZTSIM_MUTE_CARD_AFTER", "many"},
        {"ZTSIM_RESET_ENCODER_AFTER", "1e3"},
        {"ZTSIM_CARD_VERSION", "EV4"},
        {"ZTSIM_CARD_VERSION", "EV"},
        {"ZTSIM_RANDOM_UID", "yes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + "=" + c.second);
        for (const char *name : kSettingNames) ClearSetting(name);
        SetSetting(c.first, c.second.c_str());
        const std::string printed = Reload();
        EXPECT_NE(std::string::npos, printed.find(c.first)) << printed;
        EXPECT_NE(std::string::npos, printed.find("using")) << printed;
        // The defaults: one encoder ZT000001, a card in its field, answers at once, no trace.
        EXPECT_EQ(1, Sim().sim_device_count());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0x00, ActivateNow());
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    }
}

TEST_F(SimSettings, GoodSettingsTakeEffect) {
    SetSetting("ZTSIM_DEVICES", "Desk: left:SN-1,Desk right:SN-2");
    SetSetting("ZTSIM_EMPTY_FIELD", "1");
    SetSetting("ZTSIM_TRACE", "1");
    EXPECT_EQ("", Reload());
    ASSERT_EQ(2, Sim().sim_device_count());
    char description[64] = {};
    ASSERT_EQ(0u, driver.listDevices(reinterpret_cast<void *>(uintptr_t{0}), description,
                                     ftd2xx::kListByIndex | ftd2xx::kOpenByDescription));
    EXPECT_STREQ("Desk: left", description);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0x01, ActivateNow("SN-2")) << "the field is empty";
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find("> 10 02 4E 02 00 32")) << trace;

    for (const char *name : kSettingNames) ClearSetting(name);
    SetSetting("ZTSIM_LATENCY_MS", "150");
    EXPECT_EQ("", Reload());
    EXPECT_EQ(-1, ActivateNow()) << "answered before the latency";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.Waiting() == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kOk, driver.ReadAll());
}

// The card's settings: the generation its version answer names, and a random identifier at
// activation; cleared again, the factory card (an EV1 showing its UID) is back.
TEST_F(SimSettings, CardSettingsTakeEffect) {
    struct Seen {
        Bytes uid, hardware;
    };
    const auto look = [](Seen *seen) {
        CTCLprotocol protocol;
        ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
        ASSERT_EQ(1, protocol.BeginActivation(50));
        unsigned char uid[10], uidLength = 0;
        ASSERT_EQ(1, protocol.GetActivationData(nullptr, nullptr, uid, &uidLength));
        seen->uid.assign(uid, uid + uidLength);
        const unsigned char getVersion[] = {0x52, 0x01, 0x60};
        protocol.SendFrame(getVersion, sizeof getVersion);
        unsigned char answer[512];
        ASSERT_EQ(2 + 1 + 7, protocol.ReceiveFrame(150, answer));
        seen->hardware.assign(answer + 3, answer + 10);
    };
    const Bytes factoryUid = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};
    // An EV1's random identifier starts 0x80, a later card's 0x08 (the test of GetCardUID
    // names the sources).
    const struct {
        const char *version;
        unsigned char major, randomTag;
    } generations[] = {{"ev2", 0x12, 0x08}, {"EV3", 0x33, 0x08}, {"Ev1", 0x01, 0x80}};
    for (const auto &g : generations) {
        SCOPED_TRACE(g.version);
        for (const char *name : kSettingNames) ClearSetting(name);
        SetSetting("ZTSIM_CARD_VERSION", g.version);
        SetSetting("ZTSIM_RANDOM_UID", "1");
        EXPECT_EQ("", Reload());
        Seen first, second;
        ASSERT_NO_FATAL_FAILURE(look(&first));
        ASSERT_NO_FATAL_FAILURE(look(&second));
        EXPECT_EQ(g.major, first.hardware[3]);
        ASSERT_EQ(4u, first.uid.size());
        EXPECT_EQ(g.randomTag, first.uid[0]) << "a random identifier";
        EXPECT_NE(first.uid, second.uid) << "drawn anew at each activation";
    }
    for (const char *name : kSettingNames) ClearSetting(name);
    EXPECT_EQ("", Reload());
    Seen factory;
    ASSERT_NO_FATAL_FAILURE(look(&factory));
    EXPECT_EQ(factoryUid, factory.uid);
    EXPECT_EQ(0x01, factory.hardware[3]);
}

TEST_F(SimSettings, FaultSettingsTakeEffect) {
    const Bytes cardFrame = zttest::DleFrame({0x52, 0x01, 0x45});
    constexpr int kNothing = -2;
    const struct {
        const char *name;
        const char *value;
        // How much of the activation's answer a read may take (0: it does not come), how many
        // card frames after it are still answered (status 0), and the reader status of the
        // card frame after those (-1: not looked at, kNothing: no answer comes). The answer
        // 00 00 is 7 bytes on the line.
        DWORD_FT activation;
        unsigned answered;
        int card;
    } cases[] = {
        {"ZTSIM_READ_CHUNK", "1", 1, 0, -1},
        {"ZTSIM_SPLIT_AT", "3", 3, 0, -1},
        {"ZTSIM_REMOVE_CARD_AFTER", "0", 7, 0, 0x01},
        {"ZTSIM_REMOVE_CARD_AFTER", "2", 7, 2, 0x01},
        {"ZTSIM_MUTE_CARD_AFTER", "0", 7, 0, 0x01},
        {"ZTSIM_MUTE_CARD_AFTER", "2", 7, 2, 0x01},
        {"ZTSIM_RESET_ENCODER_AFTER", "0", 0, 0, 0x01},
        {"ZTSIM_RESET_ENCODER_AFTER", "2", 7, 1, kNothing},
        {"ZTSIM_LATE_ANSWER", "0:60000", 0, 0, -1},
        {"ZTSIM_LATE_ANSWER", "2:60000", 7, 1, kNothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        for (const char *name : kSettingNames) ClearSetting(name);
        SetSetting(c.name, c.value);
        EXPECT_EQ("", Reload());
        driver.Close();
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        ASSERT_EQ(0u, driver.Write(kActivate));
        EXPECT_EQ(c.activation, driver.Waiting());
        if (c.card < 0) {
            continue;
        }
        driver.ReadAll();
        for (unsigned frame = 0; frame <= c.answered; ++frame) {
            SCOPED_TRACE("card frame " + std::to_string(frame));
            ASSERT_EQ(0u, driver.Write(cardFrame));
            const Bytes answer = driver.ReadAll();
            if (frame == c.answered && c.card == kNothing) {
                EXPECT_EQ(Bytes{}, answer);
                continue;
            }
            ASSERT_GE(answer.size(), 3u);
            EXPECT_EQ(frame < c.answered ? 0x00 : c.card, answer[2]);
        }
    }

    // Held frames: of a block read's three frames (100 bytes), each is sent only once the host
    // has read the one before it.
    const Bytes blockRead = zttest::DleFrame({0xF0, 0x07, 0x00, 0x00, 0x00, 100, 1, 2, 3});
    const auto frameEnds = [](const Bytes &line) {
        unsigned ends = 0;
        for (size_t i = 1; i < line.size(); ++i) {
            ends += line[i - 1] == 0x10 && line[i] == 0x03 ? 1 : 0;
        }
        return ends;
    };
    for (const char *hold : {"0", "1"}) {
        SCOPED_TRACE(std::string("ZTSIM_HOLD_FRAMES=") + hold);
        for (const char *name : kSettingNames) ClearSetting(name);
        SetSetting("ZTSIM_HOLD_FRAMES", hold);
        EXPECT_EQ("", Reload());
        driver.Close();
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        ASSERT_EQ(0u, driver.Write(blockRead));
        // Frames each read finds once the line has settled.
        const std::vector<unsigned> expected =
            hold[0] == '1' ? std::vector<unsigned>{1, 1, 1, 0} : std::vector<unsigned>{3, 0, 0, 0};
        std::vector<unsigned> found;
        for (unsigned read = 0; read < expected.size(); ++read) {
            found.push_back(frameEnds(driver.ReadAll()));
        }
        EXPECT_EQ(expected, found);
    }
}

TEST_F(SimSettings, TheCardFileKeepsTheCardAndADamagedOneSilencesTheEncoder) {
    const std::string path = ::testing::TempDir() + "ztsim_settings_card.txt";
    std::remove(path.c_str());
    SetSetting("ZTSIM_CARD_FILE", path.c_str());
    EXPECT_EQ("", Reload());
    ASSERT_EQ(1, Sim().sim_card_set_key(0, 0, 0, kTripleDesKey.data()));
    EXPECT_EQ("", Reload()) << "the next run finds the card it left";
    Key key{};
    ASSERT_EQ(1, Sim().sim_card_get_key(0, 0, 0, key.data()));
    EXPECT_EQ(kTripleDesKey, key);

    // Cut short, as by a crash of whatever wrote it.
    const std::string text = zthost::ReadTextFile(path);
    ASSERT_GT(text.size(), 10u);
    const std::string damaged = text.substr(0, text.size() / 2);
    ASSERT_TRUE(zthost::WriteTextFile(path, damaged));
    const std::string printed = Reload();
    // One line: the setting, the file, where it is damaged and what follows.
    EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
    EXPECT_EQ(0u, printed.find("ztsim: ZTSIM_CARD_FILE \"" + path + "\": ")) << printed;
    EXPECT_NE(std::string::npos, printed.find(" line ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("answers nothing")) << printed;
    // No factory card stands in for the one the file holds: the encoder does not answer.
    EXPECT_EQ(-1, ActivateNow());
    EXPECT_EQ(damaged, zthost::ReadTextFile(path)) << "the damaged file was overwritten";
    std::remove(path.c_str());
    std::remove((path + ".lock").c_str());
}

}  // namespace
