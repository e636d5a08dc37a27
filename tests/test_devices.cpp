// Listing encoders and opening one, through the card object and the drop-in driver.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using zttest::Sim;

namespace {

std::vector<std::wstring> Entries(const CStringList &list) {
    std::vector<std::wstring> entries;
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        entries.emplace_back(list.GetNext(pos).GetString());
    }
    return entries;
}

// The call log without the polls of the receive loop, which depend on timing.
std::vector<std::string> SetupCalls() {
    std::vector<std::string> calls;
    std::istringstream log(zttest::CallLog());
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("FT_GetQueueStatus", 0) != 0 && line.rfind("FT_Read", 0) != 0) {
            calls.push_back(line);
        }
    }
    return calls;
}

class Devices : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        Sim().sim_clear_log();
    }
    zttest::FakeClock clock{5};
};

TEST_F(Devices, EntriesNameDescriptionAndSerialWithTrailingSpaceRemoved) {
    Sim().sim_clear_devices();
    Sim().sim_add_device("Card Encoder  ", "AB12CD");
    Sim().sim_add_device("  Desk unit\t", "X1  ");
    CZTDESFireProtocol card;
    CStringList list;
    list.AddTail(CString(L"kept"));
    ASSERT_EQ(1, card.ListDevices(list));
    const std::vector<std::wstring> expected = {L"kept", L"Card Encoder (SN:AB12CD)",
                                                L"  Desk unit (SN:X1)"};
    EXPECT_EQ(expected, Entries(list));
    // A second listing appends every device again.
    ASSERT_EQ(1, card.ListDevices(list));
    EXPECT_EQ(5, list.GetCount());
}

TEST_F(Devices, NoDeviceAttachedListsNothing) {
    Sim().sim_clear_devices();
    CZTDESFireProtocol card;
    CStringList list;
    EXPECT_EQ(1, card.ListDevices(list));
    EXPECT_TRUE(list.IsEmpty());
}

TEST_F(Devices, MoreThanNineDevicesAreAllListedInDriverOrder) {
    Sim().sim_clear_devices();
    std::vector<std::wstring> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string serial = "SN" + std::to_string(i);
        Sim().sim_add_device("Encoder", serial.c_str());
        expected.push_back(L"Encoder (SN:" + std::wstring(serial.begin(), serial.end()) + L")");
    }
    CZTDESFireProtocol card;
    CStringList list;
    ASSERT_EQ(1, card.ListDevices(list));
    EXPECT_EQ(expected, Entries(list));
}

// The driver lists every encoder attached when it is asked, however many it counted a moment
// before, and writes past a table that was sized for the count (the sanitizer build shows it).
// An encoder that comes between the two listings can shift the order, so that descriptions and
// serial numbers no longer pair up: the listing is then taken again.
TEST_F(Devices, EncodersPluggedInWhileListingAreListedRightOrNotAtAll) {
    constexpr unsigned kPlugged = 20;
    const struct {
        const char *name;
        unsigned afterListings;  // plugged in after this many FT_ListDevices calls
        unsigned firstShown;     // the device that stays attached throughout
        unsigned listingCalls;
    } cases[] = {
        {"between count and descriptions", 1, 0, 3},
        {"between descriptions and serials, ahead of the one shown", 2, kPlugged, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().sim_reset();
        Sim().sim_clear_devices();
        std::vector<std::wstring> expected;
        for (unsigned i = 0; i <= kPlugged; ++i) {
            const std::string serial = "HP" + std::to_string(i);
            Sim().sim_add_device(("Encoder " + std::to_string(i)).c_str(), serial.c_str());
            expected.push_back(L"Encoder " + std::to_wstring(i) + L" (SN:" +
                               std::wstring(serial.begin(), serial.end()) + L")");
            if (i != c.firstShown) {
                Sim().sim_unplug(static_cast<int>(i), 1);
                Sim().sim_replug_after_listings(static_cast<int>(i), c.afterListings);
            }
        }
        Sim().sim_clear_log();
        CZTDESFireProtocol card;
        CStringList list;
        ASSERT_EQ(1, card.ListDevices(list));
        EXPECT_EQ(expected, Entries(list));
        EXPECT_EQ(c.listingCalls, Sim().sim_call_count("FT_ListDevices"));
    }
}

TEST_F(Devices, DriverFailureAtAnyListingCallLeavesTheListAlone) {
    for (unsigned failing = 0; failing < 3; ++failing) {
        Sim().sim_reset();
        Sim().sim_fail_call("FT_ListDevices", failing, 1, ZTSIM_FT_IO_ERROR);
        CZTDESFireProtocol card;
        CStringList list;
        list.AddTail(CString(L"kept"));
        EXPECT_EQ(0, card.ListDevices(list)) << "call " << failing;
        EXPECT_EQ(std::vector<std::wstring>{L"kept"}, Entries(list));
    }
}

TEST_F(Devices, OpenSequenceAppliesTheLinkSettingsInOrder) {
    CZTDESFireProtocol card;
    Sim().sim_clear_log();
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    const std::vector<std::string> expected = {
        "FT_OpenEx(\"ZT000001\", 1) = 0",
        "FT_Write(8) = 0",
        "FT_ResetDevice() = 0",
        "FT_Purge(1) = 0",
        "FT_SetLatencyTimer(1) = 0",
        "FT_SetChars(3, 1, 0, 0) = 0",
        "FT_SetUSBParameters(320, 0) = 0",
        "FT_SetTimeouts(300, 300) = 0",
    };
    EXPECT_EQ(expected, SetupCalls());
    // The option byte goes out right after the open.
    EXPECT_EQ((zttest::Bytes{0x10, 0x02, 0x54, 0x01, 0x12, 0x47, 0x10, 0x03}), zttest::WriteAt(0));
    EXPECT_EQ(1, Sim().sim_device_is_open(0));
}

TEST_F(Devices, OpenByDescriptionAndUnknownNames) {
    CZTDESFireProtocol card;
    EXPECT_EQ(ZTSIM_FT_DEVICE_NOT_FOUND, card.ConnectDevice(CString(L"nobody"), 1));
    EXPECT_EQ(ZTSIM_FT_DEVICE_NOT_FOUND, card.ConnectDevice(CString(L""), 1));
    EXPECT_NE(std::string::npos, zttest::CallLog().find("FT_OpenEx(\"\", 1)"));
    EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT Card Encoder"), 2));
}

TEST_F(Devices, OptionByteFailureDoesNotStopTheSequence) {
    Sim().sim_set_silent(0, 1);
    CZTDESFireProtocol card;
    EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    EXPECT_EQ(1u, Sim().sim_call_count("FT_SetTimeouts"));
}

TEST_F(Devices, FailingSetupStepIsReportedAndTheDeviceStaysOpen) {
    const char *steps[] = {"FT_ResetDevice", "FT_Purge", "FT_SetLatencyTimer",
                           "FT_SetUSBParameters", "FT_SetTimeouts"};
    const size_t stepCount = sizeof steps / sizeof steps[0];
    for (size_t failing = 0; failing < stepCount; ++failing) {
        const char *step = steps[failing];
        Sim().sim_reset();
        Sim().sim_fail_call(step, 0, 1, ZTSIM_FT_IO_ERROR);
        CZTDESFireProtocol card;
        EXPECT_EQ(ZTSIM_FT_IO_ERROR, card.ConnectDevice(CString(L"ZT000001"), 1)) << step;
        EXPECT_EQ(1, Sim().sim_device_is_open(0)) << step;
        for (size_t later = failing + 1; later < stepCount; ++later) {
            EXPECT_EQ(0u, Sim().sim_call_count(steps[later])) << step << " then " << steps[later];
        }
        // A retry closes the held device first and then succeeds.
        EXPECT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1)) << step;
        EXPECT_EQ(1u, Sim().sim_close_count(0)) << step;
        EXPECT_EQ(2u, Sim().sim_open_count(0)) << step;
    }
}

TEST_F(Devices, RefusedEventCharacterLeavesTheOpenAsWithoutIt) {
    // The link works without the event character, only slower: a refusal is no failure, and
    // the settings after it are applied all the same.
    Sim().sim_fail_call("FT_SetChars", 0, 1, ZTSIM_FT_IO_ERROR);
    CZTDESFireProtocol card;
    Sim().sim_clear_log();
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    const std::vector<std::string> calls = SetupCalls();
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ((std::vector<std::string>{"FT_SetLatencyTimer(1) = 0", "FT_SetChars(3, 1, 0, 0) = 4",
                                        "FT_SetUSBParameters(320, 0) = 0",
                                        "FT_SetTimeouts(300, 300) = 0"}),
              tail);
    EXPECT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Devices, FailedOpenReturnsTheDriverStatus) {
    Sim().sim_fail_call("FT_OpenEx", 0, 1, ZTSIM_FT_INSUFFICIENT_RESOURCES);
    CZTDESFireProtocol card;
    EXPECT_EQ(ZTSIM_FT_INSUFFICIENT_RESOURCES, card.ConnectDevice(CString(L"ZT000001"), 1));
    EXPECT_EQ(0u, Sim().sim_call_count("FT_Write"));
}

TEST_F(Devices, IdentifierConversionTakesWhatTheCodePageNeeds) {
#ifdef _WIN32
    // On Windows the calling thread's ANSI code page decides: Shift-JIS under a Japanese
    // thread locale, where each of these characters takes two bytes, not the system's 1252.
    const LCID japanese = MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), SORT_DEFAULT);
    const LCID previous = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(japanese));
    Sim().sim_clear_devices();
    Sim().sim_add_device("Desk \x83\x4A\x81\x5B\x83\x68", "U1");
    {
        CZTDESFireProtocol card;
        CStringList list;
        ASSERT_EQ(1, card.ListDevices(list));
        EXPECT_EQ(std::wstring(L"Desk \u30AB\u30FC\u30C9 (SN:U1)"), Entries(list).at(0));
        EXPECT_EQ(0, card.ConnectDevice(CString(L"Desk \u30AB\u30FC\u30C9"), 2));
    }
    SetThreadLocale(previous);
#else
    // Four-byte characters in UTF-8: a buffer of two bytes a character would be too small.
    const char *previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    ASSERT_NE(nullptr, std::setlocale(LC_ALL, "C.UTF-8"));
    Sim().sim_clear_devices();
    Sim().sim_add_device("Desk \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "U1");
    {
        CZTDESFireProtocol card;
        CStringList list;
        ASSERT_EQ(1, card.ListDevices(list));
        EXPECT_EQ(std::wstring(L"Desk \U0001F600\U0001F600\U0001F600 (SN:U1)"),
                  Entries(list).at(0));
        EXPECT_EQ(0, card.ConnectDevice(CString(L"Desk \U0001F600\U0001F600\U0001F600"), 2));
    }
    std::setlocale(LC_ALL, saved.c_str());
#endif

    // A character that the code page lacks is handled by the converter's own rule. Windows'
    // converter puts its default character in its place; the C library's refuses the text in
    // the C locale, and the open is then refused as a bad argument before the driver is
    // called, also with a device open. Either way nothing new opens.
    Sim().sim_reset();
    CZTDESFireProtocol card;
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    Sim().sim_clear_log();
#ifdef _WIN32
    EXPECT_NE(0, card.ConnectDevice(CString(L"Desk \u30AB"), 2));
    EXPECT_NE(std::string::npos, zttest::CallLog().find("FT_OpenEx(\"Desk ?\", 2)"))
        << zttest::CallLog();
#else
    EXPECT_EQ(ZTSIM_FT_INVALID_PARAMETER, card.ConnectDevice(CString(L"Desk \u30AB"), 2));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    EXPECT_EQ("", zttest::CallLog());
    EXPECT_EQ(1, Sim().sim_device_is_open(0));
#endif
}

// The driver's open flags are 32 bits. Where unsigned long is wider, flags past them would reach
// it cut short, 2^32 + 1 as 1 (open by serial number): they are refused like an identifier the
// code page lacks, before any driver call, and the open encoder stays open.
TEST_F(Devices, FlagsWiderThanTheDriversAreRefusedBeforeItIsCalled) {
    if (sizeof(unsigned long) <= 4) {
        GTEST_SKIP() << "every unsigned long is a driver flag word here";
    }
    Sim().sim_reset();
    CZTDESFireProtocol card;
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
    Sim().sim_clear_log();
    const unsigned long wide = static_cast<unsigned long>((uint64_t{1} << 32) | 1);
    EXPECT_EQ(ZTSIM_FT_INVALID_PARAMETER, card.ConnectDevice(CString(L"ZT000001"), wide));
    EXPECT_EQ(ZT_E_ARGUMENT, card.GetLastErrorCode());
    EXPECT_EQ("", zttest::CallLog());
    EXPECT_EQ(1, Sim().sim_device_is_open(0));
}

TEST_F(Devices, EveryCardObjectClosesOnceWhenCreatedAndOnceWhenDestroyed) {
    { CZTDESFireProtocol card; }
    // Never opened: both closes see the null handle, and their status is ignored.
    EXPECT_EQ(2u, Sim().sim_call_count("FT_Close"));
    EXPECT_EQ(0u, Sim().sim_close_count(0));
}

}  // namespace

// The serial number helpers of both interfaces take the same entries apart: the last " (SN:"
// opens the number, the entry's final parenthesis closes it, anything else is not an entry.
TEST(SerialNumberOf, CppAndCTakeTheSameEntriesApart) {
    struct Case {
        const char *entry;
        const char *serial;  // null: not an entry
    } const cases[] = {
        {"ZT Card Encoder (SN:ZT000001)", "ZT000001"},
        {"Desk (left) (SN:A1)", "A1"},
        {"Odd (SN:x) (SN:ZT2)", "ZT2"},
        {"Blank (SN:)", ""},
        {"ZT Card Encoder", nullptr},
        {"ZT Card Encoder (SN:ZT000001", nullptr},
        {"(SN:ZT1)", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        CString serial(L"untouched");
        const int found = ZTSerialNumberOf(CString(c.entry), serial);
        char text[16] = "untouched";
        const int outcome = ztdesfire_SerialNumberOf(c.entry, text, sizeof text);
        if (c.serial == nullptr) {
            EXPECT_EQ(0, found);
            EXPECT_STREQ(L"untouched", serial.GetString());
            EXPECT_EQ(ZT_E_ARGUMENT, outcome);
            EXPECT_STREQ("untouched", text);
        } else {
            EXPECT_EQ(1, found);
            EXPECT_EQ(std::wstring(c.serial, c.serial + std::strlen(c.serial)), serial.GetString());
            EXPECT_EQ(ZT_OK, outcome);
            EXPECT_STREQ(c.serial, text);
        }
    }
    // The terminator must fit too; the buffer is left alone otherwise.
    char small[8] = "keep";
    EXPECT_EQ(ZT_E_CAPACITY, ztdesfire_SerialNumberOf("E (SN:ZT000001)", small, sizeof small));
    EXPECT_STREQ("keep", small);
    EXPECT_EQ(ZT_OK, ztdesfire_SerialNumberOf("E (SN:ZT00001)", small, sizeof small));
    EXPECT_EQ(ZT_E_ARGUMENT, ztdesfire_SerialNumberOf(nullptr, small, sizeof small));
}
