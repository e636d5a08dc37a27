// Two threads calling the library at once, each on its own object and its own simulated
// encoder: each object has its own buffers and session, so one thread's answer never lands in
// the other's buffer to be reported as success. The line runs on the real clock: a test clock
// that moves on at every reading would move on for both threads, and a thread kept from its
// poll while the other read it would find its wait over in test time, not in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Sim;

namespace {

const unsigned char kZeroKey[16] = {};
unsigned char g_aid[3] = {0x11, 0x22, 0x33};
constexpr unsigned char kFile = 1;
constexpr unsigned long kPayload = 100;  // two frames each way
constexpr unsigned kIssuances = 1500;    // per thread

struct Station {
    const wchar_t *serial;
    unsigned char uid[7];
};
const Station kStations[] = {
    {L"ZT000001", {0x04, 0x11, 0x11, 0x11, 0x11, 0x11, 0x01}},
    {L"ZT000002", {0x04, 0x22, 0x22, 0x22, 0x22, 0x22, 0x02}},
};

void Prepare(CZTDESFireProtocol &card, int device) {
    Sim().sim_card_set_uid(device, kStations[device].uid, 7);
    ASSERT_EQ(0, card.ConnectDevice(CString(kStations[device].serial), 1));
    ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateApplication(g_aid, 0x0F, 1));
    ASSERT_EQ(1, card.SelectApplication(g_aid));
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateStdDataFile(kFile, ztdesfire::kCommPlain,
                                        ztdesfire::AccessRights(0, 0, 0, 0), kPayload));
}

// One issuance as a station runs it; returns a description of the first wrong result, or "".
std::string Issue(CZTDESFireProtocol &card, int device, unsigned round) {
    unsigned char uid[10] = {};
    unsigned char uidLength = 0;
    if (!card.ActivateIdle(nullptr, uid, &uidLength, nullptr) || uidLength != 7 ||
        std::memcmp(uid, kStations[device].uid, 7) != 0) {
        return "activation";
    }
    if (!card.SelectApplication(g_aid) || !card.Authenticate(0, kZeroKey)) {
        return "selection or authentication";
    }
    unsigned char data[kPayload];
    for (unsigned i = 0; i < kPayload; ++i) {
        data[i] = static_cast<unsigned char>(device * 0x80 + round + i);
    }
    if (!card.WriteData(kFile, ztdesfire::kCommPlain, 0, kPayload, data)) {
        return "write";
    }
    unsigned char back[kPayload] = {};
    unsigned long count = 0;
    if (!card.ReadData(kFile, ztdesfire::kCommPlain, 0, kPayload, back, &count) ||
        count != kPayload || std::memcmp(back, data, kPayload) != 0) {
        return "read back";
    }
    unsigned char settings = 0;
    unsigned char keys = 0;
    if (!card.GetKeySettings(&settings, &keys) || settings != 0x0F || keys != 1) {
        return "key settings";
    }
    return "";
}

TEST(Threads, TwoStationsIssueAtOnceWithoutAWrongResult) {
    Sim().sim_reset();
    Sim().sim_clear_devices();
    ASSERT_EQ(0, Sim().sim_add_device("ZT Card Encoder", "ZT000001"));
    ASSERT_EQ(1, Sim().sim_add_device("ZT Card Encoder", "ZT000002"));
    CZTDESFireProtocol cards[2];
    for (int device = 0; device < 2; ++device) {
        ASSERT_NO_FATAL_FAILURE(Prepare(cards[device], device));
    }

    std::atomic<unsigned> wrong{0};
    std::string first[2];
    std::vector<std::thread> threads;
    for (int device = 0; device < 2; ++device) {
        threads.emplace_back([&, device] {
            for (unsigned round = 0; round < kIssuances; ++round) {
                const std::string fault = Issue(cards[device], device, round);
                if (!fault.empty()) {
                    ++wrong;
                    if (first[device].empty()) {
                        first[device] = fault + " in round " + std::to_string(round);
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0u, wrong.load()) << first[0] << " / " << first[1];
}

}  // namespace
