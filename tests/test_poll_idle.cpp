// The pause after an empty poll that ZTDESFIRE_POLL_IDLE_US asks for. The setting is read once
// per process, so each value runs as a process of its own (tests/CMakeLists.txt): the plain run
// without it, and runs with a good and a bad value, which name what they expect in
// ZT_POLL_IDLE_EXPECTED (microseconds) and ZT_POLL_IDLE_REFUSED (1: a line on stderr).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <ctime>
#endif

#include <chrono>

#include "CTCLprotocol.h"
#include "PollIdle.h"
#include "ScriptedCard.h"
#include "SimLink.h"

namespace {

unsigned Expected(const char *variable) {
    const char *text = std::getenv(variable);
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

// Processor time of the calling thread, in milliseconds.
double ThreadCpuMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto units = [](const FILETIME &t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(units(kernel) + units(user)) / 10000.0;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
#endif
}

TEST(PollIdle, TheSettingIsReadWhenTheFirstLinkIsMade) {
    ::testing::internal::CaptureStderr();
    { CTCLprotocol link; }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Expected("ZT_POLL_IDLE_EXPECTED"), PollIdle::Microseconds());
    if (Expected("ZT_POLL_IDLE_REFUSED") != 0) {
        EXPECT_NE(std::string::npos, said.find("ZTDESFIRE_POLL_IDLE_US")) << said;
    } else {
        EXPECT_EQ("", said);
    }
}

// A whole wait on a silent encoder, on the real clock: with the pause the thread sleeps
// through nearly all of it instead of spinning.
TEST(PollIdle, AWaitOnASilentEncoderSleepsThroughMostOfIt) {
    CTCLprotocol link;
    if (PollIdle::Microseconds() == 0) {
        GTEST_SKIP() << "runs with ZTDESFIRE_POLL_IDLE_US set";
    }
    zttest::Sim().sim_reset();
    ASSERT_EQ(0, link.ConnectDevice(CString(L"ZT000001"), 1));
    zttest::Sim().sim_set_silent(0, 1);
    const double cpuBefore = ThreadCpuMs();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(0, link.CommandE0());  // a wait of 0.55 s
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore)
            .count();
    const double cpuMs = ThreadCpuMs() - cpuBefore;
    EXPECT_GE(wallMs, 500.0);
    EXPECT_LT(cpuMs, wallMs / 4) << cpuMs << " ms of processor time in " << wallMs << " ms";
}

}  // namespace
