// Binding the driver library: the entry points are bound in a fixed order and binding stops at
// the first missing name; FT_SetChars is looked up on its own, outside that order. Run once
// per driver variant (see tests/CMakeLists.txt): a driver without FT_Write, one without
// FT_SetLatencyTimer, one without FT_SetChars (an older driver), and no driver at all; on
// Windows also no driver in the directories searched, but one planted in the current directory
// and in a later PATH entry, which must not be loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Sim;

namespace {

std::string Variant() {
    const char *variant = std::getenv("ZT_DRIVER_VARIANT");
    return variant != nullptr ? variant : "";
}

class DriverVariant : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Variant().empty()) {
            GTEST_SKIP() << "runs only as one of the binding_variant_* tests";
        }
        if (zttest::SimAvailable()) {
            Sim().sim_reset();
            Sim().sim_clear_log();
        }
    }
    zttest::FakeClock clock{100};
};

TEST_F(DriverVariant, UnboundEntryPointsAnswerOne) {
    const std::string variant = Variant();
    CZTDESFireProtocol card;
    CStringList list;
    list.AddTail(CString(L"kept"));
    const int connected = card.ConnectDevice(CString(L"ZT000001"), 1);

    if (variant == "none" || variant == "planted" || variant == "nowrite") {
        // Nothing is bound: a driver without FT_Write, the first name looked up, is as good as
        // no driver at all.
        EXPECT_EQ(variant != "nowrite", !zttest::SimAvailable());
        EXPECT_EQ(0, card.ListDevices(list));
        EXPECT_EQ(ZT_E_NO_DRIVER, card.GetLastErrorCode());
        EXPECT_EQ(1, list.GetCount());
        EXPECT_EQ(1, connected);
        // No wait is spent on a link that cannot carry the request.
        const uint32_t before = clock.Now();
        EXPECT_EQ(0, card.FormatPICC());
        EXPECT_EQ(ZT_E_NO_DRIVER, card.GetLastErrorCode());
        EXPECT_LT(clock.Now() - before, 55u * 150u);
        if (variant == "nowrite") {
            EXPECT_EQ("", zttest::CallLog());
            EXPECT_EQ(0, Sim().sim_device_is_open(0));
        }
    } else if (variant == "nolatency") {
        // Everything up to FT_GetQueueStatus is bound; the last two are not.
        EXPECT_EQ(1, connected);
        EXPECT_EQ(1, Sim().sim_device_is_open(0));
        EXPECT_EQ(1u, Sim().sim_call_count("FT_OpenEx"));
        EXPECT_EQ(1u, Sim().sim_call_count("FT_Write"));
        EXPECT_EQ(1u, Sim().sim_call_count("FT_ResetDevice"));
        EXPECT_EQ(1u, Sim().sim_call_count("FT_Purge"));
        EXPECT_EQ(0u, Sim().sim_call_count("FT_SetTimeouts"));
        // Bound on its own, but the open stopped before it.
        EXPECT_EQ(0u, Sim().sim_call_count("FT_SetChars"));
        EXPECT_EQ(1, card.ListDevices(list));
    } else if (variant == "nosetchars") {
        // An older driver: the twelve are bound and the open is today's, call for call; only
        // the answers wait for the latency timer.
        EXPECT_EQ(0, connected);
        const std::string log = zttest::CallLog();
        EXPECT_NE(std::string::npos, log.find("FT_OpenEx(\"ZT000001\", 1) = 0\nFT_Write(8) = 0\n"))
            << log;
        const std::string settings =
            "FT_ResetDevice() = 0\nFT_Purge(1) = 0\nFT_SetLatencyTimer(1) = 0\n"
            "FT_SetUSBParameters(320, 0) = 0\nFT_SetTimeouts(300, 300) = 0\n";
        EXPECT_NE(std::string::npos, log.find(settings)) << log;
        EXPECT_EQ(std::string::npos, log.find("FT_SetChars")) << log;
        EXPECT_EQ(1, card.ListDevices(list));
        EXPECT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    } else {
        FAIL() << "unknown variant " << variant;
    }
}

}  // namespace
