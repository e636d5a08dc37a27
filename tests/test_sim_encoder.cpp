// The simulated encoder and the drop-in driver themselves: requests that reach the encoder in
// pieces or spoiled, answers that come in several frames, the encoder's own commands in both
// framings, the card's activation state, and the driver's knobs and logs. The host side is the
// real reader protocol where it can be, the bare driver functions where a test needs to place
// bytes on the line itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CTCLprotocol.h"
#include "CUSBCom.h"
#include "DynamicLibrary.h"
#include "FakeClock.h"
#include "Ftd2xxApi.h"
#include "SimLink.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

// The driver's own functions, bound the way the port binds them.
struct Driver {
    platform::DynamicLibrary library;
    FT_OpenEx_t *openEx = nullptr;
    FT_Close_t *close = nullptr;
    FT_Write_t *write = nullptr;
    FT_Read_t *read = nullptr;
    FT_GetQueueStatus_t *queueStatus = nullptr;
    FT_ListDevices_t *listDevices = nullptr;
    FT_HANDLE handle = nullptr;

    Driver() {
        library.Load(CUSBCom::DriverLibraryName());
        openEx = reinterpret_cast<FT_OpenEx_t *>(library.Symbol("FT_OpenEx"));
        close = reinterpret_cast<FT_Close_t *>(library.Symbol("FT_Close"));
        write = reinterpret_cast<FT_Write_t *>(library.Symbol("FT_Write"));
        read = reinterpret_cast<FT_Read_t *>(library.Symbol("FT_Read"));
        queueStatus = reinterpret_cast<FT_GetQueueStatus_t *>(library.Symbol("FT_GetQueueStatus"));
        listDevices = reinterpret_cast<FT_ListDevices_t *>(library.Symbol("FT_ListDevices"));
    }
    FT_STATUS Open(const char *serial) {
        return openEx(const_cast<char *>(serial), ftd2xx::kOpenBySerialNumber, &handle);
    }
    FT_STATUS Write(const Bytes &bytes) {
        DWORD_FT written = 0;
        return write(handle, const_cast<unsigned char *>(bytes.data()),
                     static_cast<DWORD_FT>(bytes.size()), &written);
    }
    DWORD_FT Waiting() {
        DWORD_FT waiting = 0;
        queueStatus(handle, &waiting);
        return waiting;
    }
    // Everything readable now.
    Bytes ReadAll() {
        Bytes out(4096);
        DWORD_FT got = 0;
        read(handle, out.data(), static_cast<DWORD_FT>(out.size()), &got);
        out.resize(got);
        return out;
    }
};

class SimEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(0u, driver.Open("ZT000001"));
        Sim().sim_clear_log();
    }
    void TearDown() override { driver.close(driver.handle); }
    Driver driver;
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

TEST_F(SimEncoder, FramesOfOneAnswerComeOneAtATime) {
    // A block read of 100 bytes: frames of 48, 48 and 4 data bytes, the first two with status
    // 0x80. Each is readable only once the one before it was read.
    ASSERT_EQ(0u, driver.Write(zttest::DleFrame({0xF0, 0x07, 0x00, 0x00, 0x00, 100, 1, 2, 3})));
    unsigned char expectedStatus[] = {0x80, 0x80, 0x00};
    unsigned total = 0;
    for (unsigned char status : expectedStatus) {
        const DWORD_FT waiting = driver.Waiting();
        const Bytes frame = driver.ReadAll();
        ASSERT_EQ(waiting, frame.size());
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(status, frame[2]);
        EXPECT_EQ((Bytes{0x10, 0x03}), Bytes(frame.end() - 2, frame.end()));
        total += frame[3];
    }
    EXPECT_EQ(100u, total);
    EXPECT_EQ(0u, driver.Waiting());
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
    driver.Waiting();
    driver.Waiting();
    driver.Waiting();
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

}  // namespace
