// The library over the drop-in driver: what one card exchange costs beside a bare driver loop
// that writes the same frame and reads the same answer, a whole card issuance against the
// latencies the simulator adds, and the heap allocations of every card command.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "Ftd2xxApi.h"
#include "PollIdle.h"
#include "RawDriver.h"
#include "SimDriver.h"
#include "TickCounter.h"
#include "ZTDESFireProtocol.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Per answer; what the simulator adds for the USB round trip and the card's processing when
// told to behave like a real encoder.
constexpr unsigned kRealisticLatencyMs = 4;
// The open sequence enables ETX as the bridge's event character, so an answer's last, short
// packet goes as soon as the answer's DLE ETX is in, not when the 1 ms latency timer runs out:
// each answer reaches the host the simulated latency after its request.
constexpr unsigned kBatch = 64;
constexpr unsigned kIssuanceBytes = 4096;
// Most data bytes of one frame each way (the card's answers carry 59, the host's first write
// frame 52 and its continuations 59).
constexpr unsigned kReadFrameData = 59;
constexpr unsigned kFirstWriteData = 52;
constexpr unsigned kNextWriteData = 59;

zttest::SimControls &Sim() {
    // Every benchmark that gets here has passed DriverPresent first.
    zttest::SimControls *controls = zttest::LoadedSimControls();
    if (controls == nullptr) {
        std::fprintf(stderr, "bench_link: the drop-in driver is not on the loader's search path\n");
        std::abort();
    }
    return *controls;
}

bool DriverPresent(benchmark::State &state) {
    if (zttest::LoadedSimControls() == nullptr) {
        state.SkipWithError("the drop-in driver is not on the loader's search path");
        return false;
    }
    return true;
}

using zttest::DleFrame;

// A fresh simulator with the library's card object on its first encoder; false (the benchmark
// skipped) when that cannot be had.
bool OpenFreshEncoder(benchmark::State &state, CZTDESFireProtocol &card) {
    if (!DriverPresent(state)) {
        return false;
    }
    Sim().sim_reset();
    if (card.ConnectDevice(CString(L"ZT000001"), 1) != 0) {
        state.SkipWithError("the simulated encoder did not open");
        return false;
    }
    return true;
}

// The simulator's call log since it was last cleared.
std::string CallLog() {
    static char text[4096];
    const unsigned length = Sim().sim_call_log(text, sizeof text);
    return std::string(text, length < sizeof text ? length : sizeof text - 1);
}

const unsigned char kAid[3] = {0x01, 0x00, 0x00};

// Two encoders, each with a card that holds application 000001 with a free-access 256-byte
// file 1: the library works on the first, the bare loop on the second.
bool SetUpPair(CZTDESFireProtocol &card, zttest::RawDriver &raw) {
    Sim().sim_reset();
    Sim().sim_set_latency_ms(0);
    if (Sim().sim_add_device("ZT Card Encoder", "ZT000002") < 0) {
        return false;
    }
    if (card.ConnectDevice(CString(L"ZT000001"), 1) != 0 || raw.Open("ZT000002") != ftd2xx::kOk) {
        return false;
    }
    unsigned char aid[3] = {kAid[0], kAid[1], kAid[2]};
    const bool library = card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) == 1 &&
                         card.CreateApplication(aid, 0x0F, 1) == 1 &&
                         card.SelectApplication(aid) == 1 &&
                         card.CreateStdDataFile(1, 0x00, 0xEEEE, 256) == 1;
    raw.Exchange(DleFrame({0x4E, 0x02, 0x00, 0x32}));
    raw.Exchange(DleFrame({0x50, 0x00}));
    raw.Exchange(DleFrame({0x52, 0x06, 0xCA, kAid[0], kAid[1], kAid[2], 0x0F, 0x01}));
    raw.Exchange(DleFrame({0x52, 0x04, 0x5A, kAid[0], kAid[1], kAid[2]}));
    raw.Exchange(DleFrame({0x52, 0x08, 0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x00, 0x01, 0x00}));
    return library;
}

// The line's own waits (the bridge's latency timer, about a millisecond an exchange) would
// swamp what the side-by-side runs measure: the work of each side around the same driver
// calls. On this clock, which every reading moves on by a millisecond, each packet is due by
// the next poll on either side, so both make the same calls in the same number.
uint32_t g_steppedMs = 0;
uint32_t SteppedClock() {
    return g_steppedMs += 1;
}
void AdvanceSteppedClock(uint32_t milliseconds) {
    g_steppedMs += milliseconds;
}
struct SteppedLine {
    SteppedLine() { Sim().sim_set_clock(&SteppedClock, &AdvanceSteppedClock); }
    ~SteppedLine() { Sim().sim_set_clock(nullptr, nullptr); }
    SteppedLine(const SteppedLine &) = delete;
    SteppedLine &operator=(const SteppedLine &) = delete;
};

// Times `command(card)` against the bare loop's exchange of `frame`, the same request, on the
// pair of encoders SetUpPair prepares; `command` returns the library's result (1: success).
template <typename Command>
void CompareWithDriver(benchmark::State &state, const Bytes &frame, Command &&command) {
    if (!DriverPresent(state)) {
        return;
    }
    const SteppedLine line;
    CZTDESFireProtocol card;
    // The bare loop: the driver's functions called directly, with the least work that gets one
    // answer frame off the line.
    zttest::RawDriver raw;
    if (!SetUpPair(card, raw)) {
        state.SkipWithError("setting up the simulated encoders failed");
        return;
    }
    // The comparison is fair only while both sides make the same driver calls with the same
    // arguments: the simulator's own work, most of each exchange, is then the same on both.
    Sim().sim_clear_log();
    const int checked = command(card);
    const std::string ours = CallLog();
    Sim().sim_clear_log();
    raw.Exchange(frame);
    const std::string reference = CallLog();
    if (checked != 1 || ours.empty() || ours != reference) {
        static std::string message;
        message =
            "the two sides' driver calls differ: library\n" + ours + "bare loop\n" + reference;
        state.SkipWithError(message.c_str());
        return;
    }
    ztbench::SideBySide timing;
    int failures = 0;
    for (auto _ : state) {
        timing.Batch(
            kBatch, [&] { failures += 1 - command(card); },
            [&] { benchmark::DoNotOptimize(raw.Exchange(frame)); });
    }
    timing.Report(state, "library_ns", "driver_ns");
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (failures != 0) {
        state.SkipWithError("a library exchange failed");
    }
}

// One small exchange: SelectApplication, a 6-byte payload and its 3-byte answer.
void BM_CardExchange_Select(benchmark::State &state) {
    unsigned char aid[3] = {kAid[0], kAid[1], kAid[2]};
    CompareWithDriver(state, DleFrame({0x52, 0x04, 0x5A, kAid[0], kAid[1], kAid[2]}),
                      [&](CZTDESFireProtocol &card) { return card.SelectApplication(aid); });
}
BENCHMARK(BM_CardExchange_Select)->Unit(benchmark::kMicrosecond);

// The largest host frame: WriteData of 52 bytes, a 62-byte payload in one frame.
void BM_CardExchange_Write52(benchmark::State &state) {
    unsigned char data[kFirstWriteData];
    Bytes payload{0x52, 0x3C, 0x3D, 0x01, 0x00, 0x00, 0x00, kFirstWriteData, 0x00, 0x00};
    for (unsigned i = 0; i < kFirstWriteData; ++i) {
        data[i] = static_cast<unsigned char>(i * 7);
        payload.push_back(data[i]);
    }
    CompareWithDriver(state, DleFrame(payload), [&](CZTDESFireProtocol &card) {
        return card.WriteData(1, 0x00, 0, sizeof data, data);
    });
}
BENCHMARK(BM_CardExchange_Write52)->Unit(benchmark::kMicrosecond);

// One reading of the tick counter. Every receive takes at least two (its deadline and the
// test before the first poll), which the bare loop does not: this is most of the gap between
// the two sides above.
void BM_TickCounterReading(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::TickCount());
    }
}
BENCHMARK(BM_TickCounterReading);

// What an EV1 session adds to an exchange: the same command, timed in batches alternately in
// an AES session and in a legacy DES session, each on an application of its own key type on
// one card. Sessions are process-wide, so each batch first selects its application and
// authenticates (not timed). In the AES session every command goes through the CMAC chain and
// every answer carries a CMAC that is checked; in the legacy session neither. The simulated
// card does its side of the CMAC too, so the wall times include the card's AES work.
constexpr unsigned char kAesAid[3] = {0x0A, 0x0E, 0x05};
constexpr unsigned char kDesAid[3] = {0x0D, 0x0E, 0x05};
constexpr unsigned char kZeroKey[24] = {};

// Application aid with two keys of keyType and, free for all but the change right, a plain
// standard data file 1 of fileSize bytes, selected, and the session of its key type open.
bool OpenSession(CZTDESFireProtocol &card, const unsigned char *aidBytes, unsigned char keyType,
                 bool create, unsigned char commMode, unsigned short accessRights,
                 unsigned long fileSize) {
    unsigned char aid[3] = {aidBytes[0], aidBytes[1], aidBytes[2]};
    if (create) {
        unsigned char cardLevel[3] = {};
        if (card.SelectApplication(cardLevel) != 1 ||
            card.CreateApplicationEx(aid, 0x0F, 2, keyType) != 1) {
            return false;
        }
    }
    if (card.SelectApplication(aid) != 1) {
        return false;
    }
    const int authenticated =
        keyType == ZT_KEY_AES ? card.AuthenticateAES(0, kZeroKey) : card.Authenticate(0, kZeroKey);
    if (authenticated != 1) {
        return false;
    }
    return !create || card.CreateStdDataFile(1, commMode, accessRights, fileSize) == 1;
}

template <typename Command>
void CompareSessions(benchmark::State &state, Command &&command) {
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    const SteppedLine line;
    Sim().sim_set_latency_ms(0);
    if (card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) != 1 ||
        !OpenSession(card, kAesAid, ZT_KEY_AES, true, ZT_COMM_PLAIN, 0xEEE0, 256) ||
        !OpenSession(card, kDesAid, ZT_KEY_DES, true, ZT_COMM_PLAIN, 0xEEE0, 256)) {
        state.SkipWithError("setting up the two applications failed");
        return;
    }
    // [0]: AES session, [1]: legacy DES session.
    double ns[2] = {};
    int failures = 0;
    for (auto _ : state) {
        for (unsigned way = 0; way < 2; ++way) {
            if (!OpenSession(card, way == 0 ? kAesAid : kDesAid, way == 0 ? ZT_KEY_AES : ZT_KEY_DES,
                             false, 0, 0, 0)) {
                ++failures;
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            for (unsigned i = 0; i < kBatch; ++i) {
                failures += 1 - command(card);
            }
            ns[way] +=
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count();
        }
    }
    const double exchanges = static_cast<double>(state.iterations()) * kBatch;
    state.counters["aes_ns"] = ns[0] / exchanges;
    state.counters["legacy_ns"] = ns[1] / exchanges;
    state.counters["ratio"] = ns[1] > 0 ? ns[0] / ns[1] : 0.0;
    if (failures != 0) {
        state.SkipWithError("a session exchange failed");
    }
}

// A small exchange: GetKeySettings, a 1-byte command and a 2-byte answer (10 with the CMAC).
void BM_SessionExchange_GetKeySettings(benchmark::State &state) {
    unsigned char settings = 0, keys = 0;
    CompareSessions(
        state, [&](CZTDESFireProtocol &card) { return card.GetKeySettings(&settings, &keys); });
}
BENCHMARK(BM_SessionExchange_GetKeySettings)->Unit(benchmark::kMillisecond);

// The largest one-frame write: 52 plain bytes, over which the AES session's CMAC chain runs.
void BM_SessionExchange_Write52(benchmark::State &state) {
    unsigned char data[kFirstWriteData];
    for (unsigned i = 0; i < kFirstWriteData; ++i) {
        data[i] = static_cast<unsigned char>(i * 7);
    }
    CompareSessions(state, [&](CZTDESFireProtocol &card) {
        return card.WriteData(1, 0x00, 0, sizeof data, data);
    });
}
BENCHMARK(BM_SessionExchange_Write52)->Unit(benchmark::kMillisecond);

// A secured transfer of a few KB: WriteDataEx and ReadDataEx of a whole 4096-byte file in
// one communication mode (argument 1: plain, MACed, enciphered), in a legacy DES session
// (argument 0 = 0) or an AES session (1), on the stepped line without latency, so that what
// is timed is the library's and the simulated card's work, not the line's waits.
void BM_SecuredTransfer(benchmark::State &state) {
    const bool aes = state.range(0) != 0;
    const auto mode = static_cast<unsigned char>(state.range(1));
    state.SetLabel(std::string(aes ? "AES" : "legacy DES") + (mode == ZT_COMM_PLAIN ? ", plain"
                                                              : mode == ZT_COMM_MAC
                                                                  ? ", MAC"
                                                                  : ", enciphered"));
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    const SteppedLine line;
    Sim().sim_set_latency_ms(0);
    if (card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) != 1 ||
        !OpenSession(card, aes ? kAesAid : kDesAid, aes ? ZT_KEY_AES : ZT_KEY_DES, true, mode,
                     0x0000, kIssuanceBytes)) {
        state.SkipWithError("setting up the application and its file failed");
        return;
    }
    static unsigned char data[kIssuanceBytes], readBack[kIssuanceBytes];
    for (unsigned i = 0; i < kIssuanceBytes; ++i) {
        data[i] = static_cast<unsigned char>(i * 11 + 5);
    }
    double writeUs = 0, readUs = 0;
    unsigned frames = 0;
    int failures = 0;
    for (auto _ : state) {
        const unsigned before = Sim().sim_write_count(0);
        const auto start = std::chrono::steady_clock::now();
        const int wrote = card.WriteDataEx(1, mode, 0, kIssuanceBytes, data);
        const auto middle = std::chrono::steady_clock::now();
        unsigned long count = 0;
        const int read = card.ReadDataEx(1, mode, 0, kIssuanceBytes, readBack, &count);
        const auto end = std::chrono::steady_clock::now();
        frames = Sim().sim_write_count(0) - before;
        writeUs += std::chrono::duration<double, std::micro>(middle - start).count();
        readUs += std::chrono::duration<double, std::micro>(end - middle).count();
        if (wrote != 1 || read != 1 || count != kIssuanceBytes ||
            std::memcmp(data, readBack, kIssuanceBytes) != 0) {
            ++failures;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["write_us"] = writeUs / runs;
    state.counters["read_us"] = readUs / runs;
    state.counters["frames"] = frames;
    if (failures != 0) {
        state.SkipWithError("a secured transfer failed");
    }
}
BENCHMARK(BM_SecuredTransfer)
    ->ArgsProduct({{0, 1}, {ZT_COMM_PLAIN, ZT_COMM_MAC, ZT_COMM_ENCIPHERED}})
    ->Unit(benchmark::kMillisecond);

unsigned CeilDiv(unsigned value, unsigned divisor) {
    return (value + divisor - 1) / divisor;
}

// The fewest frames an issuance can take: two for activation, two for authentication, one
// each to create and select the application and to create the file, then the data at the most
// bytes per frame each way.
unsigned MinimumIssuanceFrames() {
    const unsigned write = 1 + CeilDiv(kIssuanceBytes - kFirstWriteData, kNextWriteData);
    const unsigned read = CeilDiv(kIssuanceBytes, kReadFrameData);
    return 2 + 2 + 3 + write + read;
}

// The steps of an issuance on a factory-fresh card: activation, the card master key, one
// application with one kIssuanceBytes file, the data written and read back into readBack (count
// says how much came back). True when every step succeeded.
bool Issue(CZTDESFireProtocol &card, const unsigned char *data, unsigned char *readBack,
           unsigned long &count) {
    const unsigned char zeroKey[16] = {};
    unsigned char aid[3] = {0x56, 0x34, 0x12};
    unsigned char atqa[2], uid[10], uidLength, sak;
    return card.ActivateIdle(atqa, uid, &uidLength, &sak) == 1 &&
           card.Authenticate(0, zeroKey) == 1 && card.CreateApplication(aid, 0x0F, 1) == 1 &&
           card.SelectApplication(aid) == 1 &&
           card.CreateStdDataFile(1, 0x00, 0xEEEE, kIssuanceBytes) == 1 &&
           card.WriteData(1, 0x00, 0, kIssuanceBytes, data) == 1 &&
           card.ReadData(1, 0x00, 0, kIssuanceBytes, readBack, &count) == 1;
}

// Whether an issuance succeeded and read back the whole of what it wrote.
bool IssuedWhole(bool ok, unsigned long count, const unsigned char *data,
                 const unsigned char *readBack) {
    return ok && count == kIssuanceBytes && std::memcmp(data, readBack, kIssuanceBytes) == 0;
}

// Both ways of a comparison once per iteration, the first of them alternating, so that both
// run side by side on the same machine state.
template <class IssueOneWay>
void BothWaysAlternating(benchmark::State &state, const IssueOneWay &issue) {
    unsigned iteration = 0;
    for (auto _ : state) {
        const unsigned first = iteration++ % 2;
        issue(first);
        issue(1 - first);
    }
}

// A whole issuance on a factory-fresh card with the simulator's realistic latency.
void BM_Issuance(benchmark::State &state) {
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    Sim().sim_set_latency_ms(kRealisticLatencyMs);
    static unsigned char data[kIssuanceBytes], readBack[kIssuanceBytes];
    for (unsigned i = 0; i < kIssuanceBytes; ++i) {
        data[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    unsigned frames = 0;
    int failures = 0;
    double elapsedMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Sim().sim_card_factory(0);
        Sim().sim_clear_log();
        std::memset(readBack, 0, sizeof readBack);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();

        unsigned long count = 0;
        const bool ok = Issue(card, data, readBack, count);
        elapsedMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();

        state.PauseTiming();
        failures += IssuedWhole(ok, count, data, readBack) ? 0 : 1;
        frames = Sim().sim_write_count(0);
        state.ResumeTiming();
    }
    Sim().sim_set_latency_ms(0);
    const double simulatedMs = static_cast<double>(frames) * kRealisticLatencyMs;
    state.counters["frames"] = frames;
    state.counters["minimum_frames"] = MinimumIssuanceFrames();
    state.counters["simulated_latency_ms"] = simulatedMs;
    const double perIssuanceMs = elapsedMs / static_cast<double>(state.iterations());
    state.counters["issuance_ms"] = perIssuanceMs;
    state.counters["ratio"] = simulatedMs > 0 ? perIssuanceMs / simulatedMs : 0.0;
    if (failures != 0) {
        state.SkipWithError("an issuance step failed");
    }
}
BENCHMARK(BM_Issuance)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Processor time of the calling thread in milliseconds: the library and the simulated driver
// both run on it, and the simulator does no work while an answer is not yet due.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// What waiting costs: the same issuance as BM_Issuance, with the receive polling without pause
// (the default) and with ZTDESFIRE_POLL_IDLE_US=200 (set in-process here), one of each per
// iteration in alternating order, so both see the same machine. Reported per issuance:
// processor time and wall time each way, and the ratios idle / busy.
void BM_IssuanceWaiting(benchmark::State &state) {
    constexpr unsigned kIdleMicroseconds = 200;
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    Sim().sim_set_latency_ms(kRealisticLatencyMs);
    static unsigned char data[kIssuanceBytes], readBack[kIssuanceBytes];
    for (unsigned i = 0; i < kIssuanceBytes; ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    // [0]: busy polling, [1]: idle pause.
    double cpuMs[2] = {}, wallMs[2] = {};
    int failures = 0;
    const auto issue = [&](unsigned way) {
        Sim().sim_card_factory(0);
        std::memset(readBack, 0, sizeof readBack);
        PollIdle::SetForTesting(way == 0 ? 0 : kIdleMicroseconds);
        const double cpuStart = ThreadCpuMs();
        const auto wallStart = std::chrono::steady_clock::now();
        unsigned long count = 0;
        const bool ok = Issue(card, data, readBack, count);
        wallMs[way] +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
                .count();
        cpuMs[way] += ThreadCpuMs() - cpuStart;
        PollIdle::SetForTesting(0);
        if (!IssuedWhole(ok, count, data, readBack)) {
            ++failures;
        }
    };
    BothWaysAlternating(state, issue);
    Sim().sim_set_latency_ms(0);
    const double runs = static_cast<double>(state.iterations());
    state.counters["busy_cpu_ms"] = cpuMs[0] / runs;
    state.counters["idle_cpu_ms"] = cpuMs[1] / runs;
    state.counters["busy_wall_ms"] = wallMs[0] / runs;
    state.counters["idle_wall_ms"] = wallMs[1] / runs;
    state.counters["cpu_ratio"] = cpuMs[0] > 0 ? cpuMs[1] / cpuMs[0] : 0.0;
    state.counters["wall_ratio"] = wallMs[0] > 0 ? wallMs[1] / wallMs[0] : 0.0;
    if (failures != 0) {
        state.SkipWithError("an issuance step failed");
    }
}
BENCHMARK(BM_IssuanceWaiting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Stations: 1, 2, 4 and 8 simulated encoders issuing at once, one thread and one card object
// each, at 5 ms per answer (as ZTSIM_LATENCY_MS=5 sets it), once with the receive polling
// without pause and once with ZTDESFIRE_POLL_IDLE_US=200 (set in-process), in alternating
// order. Reported per way: issuances per second over all encoders, and the process's
// processor time per issuance (the library's and the simulator's threads together).
constexpr unsigned kStationLatencyMs = 5;
constexpr unsigned kStationIssuances = 2;  // per encoder and way, in each iteration

double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_Stations(benchmark::State &state) {
    constexpr unsigned kIdleMicroseconds = 200;
    if (!DriverPresent(state)) {
        return;
    }
    const unsigned encoders = static_cast<unsigned>(state.range(0));
    Sim().sim_reset();
    Sim().sim_clear_devices();
    std::vector<CZTDESFireProtocol> cards(encoders);
    for (unsigned device = 0; device < encoders; ++device) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "ZT%06u", device + 1);
        Sim().sim_add_device("ZT Card Encoder", serial);
        const std::wstring wide(serial, serial + std::strlen(serial));
        if (cards[device].ConnectDevice(CString(wide.c_str()), 1) != 0) {
            state.SkipWithError("a simulated encoder did not open");
            return;
        }
    }
    Sim().sim_set_latency_ms(kStationLatencyMs);
    static unsigned char data[kIssuanceBytes];
    for (unsigned i = 0; i < kIssuanceBytes; ++i) {
        data[i] = static_cast<unsigned char>(i * 11 + 5);
    }
    // [0]: busy polling, [1]: idle pause.
    double cpuMs[2] = {}, wallMs[2] = {};
    unsigned issued[2] = {};
    std::atomic<unsigned> failures{0};
    const auto run = [&](unsigned way) {
        PollIdle::SetForTesting(way == 0 ? 0 : kIdleMicroseconds);
        const double cpuStart = ProcessCpuMs();
        const auto wallStart = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (unsigned device = 0; device < encoders; ++device) {
            threads.emplace_back([&, device] {
                std::vector<unsigned char> readBack(kIssuanceBytes);
                for (unsigned n = 0; n < kStationIssuances; ++n) {
                    Sim().sim_card_factory(static_cast<int>(device));
                    unsigned long count = 0;
                    if (!Issue(cards[device], data, readBack.data(), count) ||
                        count != kIssuanceBytes ||
                        std::memcmp(data, readBack.data(), kIssuanceBytes) != 0) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        wallMs[way] +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
                .count();
        cpuMs[way] += ProcessCpuMs() - cpuStart;
        issued[way] += encoders * kStationIssuances;
        PollIdle::SetForTesting(0);
    };
    unsigned iteration = 0;
    for (auto _ : state) {
        const unsigned first = iteration++ % 2;
        run(first);
        run(1 - first);
    }
    Sim().sim_set_latency_ms(0);
    state.counters["encoders"] = encoders;
    state.counters["busy_per_s"] = wallMs[0] > 0 ? issued[0] * 1000.0 / wallMs[0] : 0.0;
    state.counters["idle_per_s"] = wallMs[1] > 0 ? issued[1] * 1000.0 / wallMs[1] : 0.0;
    state.counters["busy_cpu_ms"] = issued[0] > 0 ? cpuMs[0] / issued[0] : 0.0;
    state.counters["idle_cpu_ms"] = issued[1] > 0 ? cpuMs[1] / issued[1] : 0.0;
    if (failures != 0) {
        state.SkipWithError("an issuance step failed");
    }
}
BENCHMARK(BM_Stations)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// What the bridge's event character gains: the issuance of BM_Issuance at 5 ms per answer,
// once on an encoder whose bridge took ETX as its event character at the open (the library's
// default) and once on one whose driver refused it, so that each answer's last, short packet
// waits for the 1 ms latency timer as on an older driver. Two encoders, one of each per
// iteration in alternating order, so that both run side by side on the same machine state.
// Reported per issuance: frames and wall time each way, and each against frames x 5 ms.
void BM_IssuanceEventCharacter(benchmark::State &state) {
    constexpr unsigned kAnswerMs = 5;
    if (!DriverPresent(state)) {
        return;
    }
    Sim().sim_reset();
    // [0]: with the event character, [1]: without.
    CZTDESFireProtocol cards[2];
    Sim().sim_fail_call("FT_SetChars", 0, 1, ZTSIM_FT_IO_ERROR);
    if (Sim().sim_add_device("ZT Card Encoder", "ZT000002") != 1 ||
        cards[1].ConnectDevice(CString(L"ZT000002"), 1) != 0 ||
        cards[0].ConnectDevice(CString(L"ZT000001"), 1) != 0 ||
        Sim().sim_call_count("FT_SetChars") != 2) {
        state.SkipWithError("the simulated encoders did not open");
        return;
    }
    Sim().sim_set_latency_ms(kAnswerMs);
    static unsigned char data[kIssuanceBytes], readBack[kIssuanceBytes];
    for (unsigned i = 0; i < kIssuanceBytes; ++i) {
        data[i] = static_cast<unsigned char>(i * 11 + 5);
    }
    double wallMs[2] = {};
    unsigned frames[2] = {};
    int failures = 0;
    const auto issue = [&](unsigned way) {
        Sim().sim_card_factory(static_cast<int>(way));
        Sim().sim_clear_log();
        std::memset(readBack, 0, sizeof readBack);
        const auto start = std::chrono::steady_clock::now();
        unsigned long count = 0;
        const bool ok = Issue(cards[way], data, readBack, count);
        wallMs[way] +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        frames[way] = Sim().sim_write_count(static_cast<int>(way));
        if (!IssuedWhole(ok, count, data, readBack)) {
            ++failures;
        }
    };
    BothWaysAlternating(state, issue);
    Sim().sim_set_latency_ms(0);
    const double runs = static_cast<double>(state.iterations());
    const char *const names[2] = {"event", "timer"};
    for (unsigned way = 0; way < 2; ++way) {
        const double perIssuanceMs = wallMs[way] / runs;
        const double answersMs = static_cast<double>(frames[way]) * kAnswerMs;
        state.counters[std::string(names[way]) + "_frames"] = frames[way];
        state.counters[std::string(names[way]) + "_ms"] = perIssuanceMs;
        state.counters[std::string(names[way]) + "_ratio"] =
            answersMs > 0 ? perIssuanceMs / answersMs : 0.0;
    }
    if (failures != 0) {
        state.SkipWithError("an issuance step failed");
    }
}
BENCHMARK(BM_IssuanceEventCharacter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

struct Command {
    const char *name;
    std::function<int()> run;
};

// Runs `commands` in order on a factory-fresh card per iteration, each under the counting
// allocator on its own, so that an offender is named; fails naming the first command that
// allocated or did not succeed (the count would then cover a failure path).
template <std::size_t N>
void CountAllocations(benchmark::State &state, const Command (&commands)[N]) {
    // On the stepped line, so that the bridge's timer does not stretch each command to a
    // millisecond and the count covers many issuances.
    const SteppedLine line;
    std::size_t allocations = 0;
    uint64_t runs = 0;
    const char *offender = nullptr;
    const char *failed = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        Sim().sim_card_factory(0);
        state.ResumeTiming();
        for (const Command &command : commands) {
            zttest::AllocationCounter counter;
            const int result = command.run();
            const std::size_t made = counter.Count();
            if (result != 1 && failed == nullptr) {
                failed = command.name;
            }
            allocations += made;
            if (made != 0 && offender == nullptr) {
                offender = command.name;
            }
        }
        runs += N;
    }
    state.counters["commands"] = static_cast<double>(runs);
    state.counters["allocations_per_command"] =
        runs == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(runs);
    if (offender != nullptr) {
        static std::string message;
        message = std::string(offender) + " allocated heap memory";
        state.SkipWithError(message.c_str());
    } else if (failed != nullptr) {
        static std::string message;
        message = std::string(failed) + " failed";
        state.SkipWithError(message.c_str());
    }
}

// Heap allocations made by the card commands themselves, counted by the replaced global
// operator new (which the loaded driver library goes through as well).
void BM_AllocationsPerCommand(benchmark::State &state) {
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    const unsigned char zeroKey[16] = {};
    unsigned char aid[3] = {0x01, 0x02, 0x03};
    unsigned char cardLevel[3] = {};
    unsigned char atqa[2], uid[10], uidLength, sak, ats[255], atsLength, keySettings, keyCount;
    unsigned char ids[32], idCount, fileType, commSettings, accessRights[2], fileSize[3];
    static unsigned char data[1000], readBack[1000], record[100], records[400], settings[32];
    unsigned char settingsLength = 0;
    long value = 0;
    unsigned long count = 0;
    // In the order of an issuance, so that every command finds the card in a state where it
    // succeeds.
    const Command commands[] = {
        {"ActivateIdle", [&] { return card.ActivateIdle(atqa, uid, &uidLength, &sak); }},
        {"GetAts", [&] { return card.GetAts(ats, &atsLength); }},
        {"Authenticate", [&] { return card.Authenticate(0, zeroKey); }},
        {"CreateApplication", [&] { return card.CreateApplication(aid, 0x0F, 2); }},
        {"SelectApplication", [&] { return card.SelectApplication(aid); }},
        {"GetKeySettings", [&] { return card.GetKeySettings(&keySettings, &keyCount); }},
        {"Authenticate", [&] { return card.Authenticate(0, zeroKey); }},
        {"ChangeKeySettings", [&] { return card.ChangeKeySettings(0x0F); }},
        {"ChangeKey", [&] { return card.ChangeKey(1, zeroKey, zeroKey); }},
        // Free access but for the change right (key 0): with that free too, the card takes the
        // settings in plain and refuses the enciphered form.
        {"CreateStdDataFile", [&] { return card.CreateStdDataFile(1, 0x00, 0xEEE0, sizeof data); }},
        {"ChangeFileSettings", [&] { return card.ChangeFileSettings(1, 0x00, 0xEEE0); }},
        {"GetFileIDs", [&] { return card.GetFileIDs(sizeof ids, ids, &idCount); }},
        {"GetFileSettings",
         [&] { return card.GetFileSettings(1, &fileType, &commSettings, accessRights, fileSize); }},
        {"WriteData", [&] { return card.WriteData(1, 0x00, 0, sizeof data, data); }},
        {"ReadData", [&] { return card.ReadData(1, 0x00, 0, sizeof readBack, readBack, &count); }},
        {"DeleteFileW", [&] { return card.DeleteFileW(1); }},
        {"CreateValueFile", [&] { return card.CreateValueFile(2, 0x00, 0xEEEE, 0, 1000, 0, 1); }},
        {"Credit", [&] { return card.Credit(2, 0x00, 50); }},
        {"Debit", [&] { return card.Debit(2, 0x00, 20); }},
        {"CommitTransaction", [&] { return card.CommitTransaction(); }},
        {"LimitedCredit", [&] { return card.LimitedCredit(2, 0x00, 20); }},
        {"AbortTransaction", [&] { return card.AbortTransaction(); }},
        {"GetValue", [&] { return card.GetValue(2, 0x00, &value); }},
        {"CreateLinearRecordFile",
         [&] { return card.CreateLinearRecordFile(3, 0x00, 0xEEEE, sizeof record, 4); }},
        {"WriteRecord", [&] { return card.WriteRecord(3, 0x00, 0, sizeof record, record); }},
        {"CommitTransaction", [&] { return card.CommitTransaction(); }},
        {"ReadRecords",
         [&] { return card.ReadRecords(3, 0x00, 0, 0, records, sizeof records, &count); }},
        {"GetFileSettingsEx",
         [&] { return card.GetFileSettingsEx(3, settings, sizeof settings, &settingsLength); }},
        {"SelectApplication", [&] { return card.SelectApplication(cardLevel); }},
        {"Authenticate", [&] { return card.Authenticate(0, zeroKey); }},
        {"DeleteApplication", [&] { return card.DeleteApplication(0x030201); }},
        {"FormatPICC", [&] { return card.FormatPICC(); }},
    };
    CountAllocations(state, commands);
}
BENCHMARK(BM_AllocationsPerCommand)->Unit(benchmark::kMillisecond);

// The same count for the EV1 and the secured commands: EV1 authentications of each kind, key
// changes of each type, and file data, values and records MACed and enciphered in an AES and
// in a legacy DES session, in the order of an issuance.
void BM_AllocationsPerSecuredCommand(benchmark::State &state) {
    CZTDESFireProtocol card;
    if (!OpenFreshEncoder(state, card)) {
        return;
    }
    unsigned char aesKey[16];
    for (unsigned i = 0; i < sizeof aesKey; ++i) {
        aesKey[i] = static_cast<unsigned char>(i * 5 + 1);
    }
    unsigned char aesAid[3] = {kAesAid[0], kAesAid[1], kAesAid[2]};
    unsigned char desAid[3] = {kDesAid[0], kDesAid[1], kDesAid[2]};
    unsigned char cardLevel[3] = {};
    unsigned char atqa[2], uid[10], uidLength, sak, keySettings, keyCount, keyVersion;
    unsigned char version[28], realUid[7], realUidLength;
    static unsigned char data[1000], readBack[1000], record[70], records[140];
    unsigned long count = 0, freeMemory = 0;
    long value = 0;
    const Command commands[] = {
        {"ActivateIdle", [&] { return card.ActivateIdle(atqa, uid, &uidLength, &sak); }},
        {"AuthenticateISO (card)", [&] { return card.AuthenticateISO(0, kZeroKey, 16); }},
        {"CreateApplicationEx (AES)",
         [&] { return card.CreateApplicationEx(aesAid, 0x0F, 2, ZT_KEY_AES); }},
        {"CreateApplicationEx (DES)",
         [&] { return card.CreateApplicationEx(desAid, 0x0F, 1, ZT_KEY_DES); }},
        {"GetVersion (ISO)", [&] { return card.GetVersion(version); }},
        {"SelectApplication (AES)", [&] { return card.SelectApplication(aesAid); }},
        {"AuthenticateAES", [&] { return card.AuthenticateAES(0, kZeroKey); }},
        {"GetKeySettings (AES)", [&] { return card.GetKeySettings(&keySettings, &keyCount); }},
        {"ChangeKeyEx (AES, other key)",
         [&] { return card.ChangeKeyEx(1, ZT_KEY_AES, aesKey, 3, kZeroKey); }},
        {"GetKeyVersion (AES)", [&] { return card.GetKeyVersion(1, &keyVersion); }},
        {"GetFreeMemory (AES)", [&] { return card.GetFreeMemory(&freeMemory); }},
        {"CreateStdDataFile (MAC)",
         [&] { return card.CreateStdDataFile(1, ZT_COMM_MAC, 0x0000, sizeof data); }},
        {"CreateStdDataFile (enciphered)",
         [&] { return card.CreateStdDataFile(2, ZT_COMM_ENCIPHERED, 0x0000, sizeof data); }},
        {"WriteDataEx (AES, MAC)",
         [&] { return card.WriteDataEx(1, ZT_COMM_MAC, 0, sizeof data, data); }},
        {"ReadDataEx (AES, MAC)",
         [&] { return card.ReadDataEx(1, ZT_COMM_MAC, 0, sizeof data, readBack, &count); }},
        {"WriteDataEx (AES, enciphered)",
         [&] { return card.WriteDataEx(2, ZT_COMM_ENCIPHERED, 0, sizeof data, data); }},
        {"ReadDataEx (AES, enciphered)",
         [&] { return card.ReadDataEx(2, ZT_COMM_ENCIPHERED, 0, sizeof data, readBack, &count); }},
        {"ReadDataEx (AES, whole file)",
         [&] {
             return card.ReadDataEx(2, ZT_COMM_ENCIPHERED, 0, 0, readBack, sizeof readBack, &count);
         }},
        {"CreateValueFile (AES, enciphered)",
         [&] { return card.CreateValueFile(3, ZT_COMM_ENCIPHERED, 0x0000, 0, 1000, 10, 1); }},
        {"CreateLinearRecordFile (AES, enciphered)",
         [&] {
             return card.CreateLinearRecordFile(4, ZT_COMM_ENCIPHERED, 0x0000, sizeof record, 3);
         }},
        {"Credit (AES, enciphered)", [&] { return card.Credit(3, ZT_COMM_ENCIPHERED, 5); }},
        {"Debit (AES, enciphered)", [&] { return card.Debit(3, ZT_COMM_ENCIPHERED, 2); }},
        {"WriteRecord (AES, enciphered)",
         [&] { return card.WriteRecord(4, ZT_COMM_ENCIPHERED, 0, sizeof record, record); }},
        {"CommitTransaction (AES)", [&] { return card.CommitTransaction(); }},
        {"LimitedCredit (AES, enciphered)",
         [&] { return card.LimitedCredit(3, ZT_COMM_ENCIPHERED, 2); }},
        {"AbortTransaction (AES)", [&] { return card.AbortTransaction(); }},
        {"GetValue (AES, enciphered)",
         [&] { return card.GetValue(3, ZT_COMM_ENCIPHERED, &value); }},
        {"ReadRecords (AES, enciphered)",
         [&] {
             return card.ReadRecords(4, ZT_COMM_ENCIPHERED, 0, 0, records, sizeof records, &count);
         }},
        {"GetCardUID (AES)", [&] { return card.GetCardUID(realUid, &realUidLength); }},
        {"ChangeKeySettings (AES)", [&] { return card.ChangeKeySettings(0x0F); }},
        {"ChangeKeyEx (AES, own key)",
         [&] { return card.ChangeKeyEx(0, ZT_KEY_AES, aesKey, 1, nullptr); }},
        {"SelectApplication (DES)", [&] { return card.SelectApplication(desAid); }},
        {"Authenticate (DES)", [&] { return card.Authenticate(0, kZeroKey); }},
        {"CreateStdDataFile (MAC)",
         [&] { return card.CreateStdDataFile(1, ZT_COMM_MAC, 0x0000, sizeof data); }},
        {"CreateStdDataFile (enciphered)",
         [&] { return card.CreateStdDataFile(2, ZT_COMM_ENCIPHERED, 0x0000, sizeof data); }},
        {"WriteDataEx (DES, MAC)",
         [&] { return card.WriteDataEx(1, ZT_COMM_MAC, 0, sizeof data, data); }},
        {"ReadDataEx (DES, MAC)",
         [&] { return card.ReadDataEx(1, ZT_COMM_MAC, 0, sizeof data, readBack, &count); }},
        {"WriteDataEx (DES, enciphered)",
         [&] { return card.WriteDataEx(2, ZT_COMM_ENCIPHERED, 0, sizeof data, data); }},
        {"ReadDataEx (DES, whole file)",
         [&] {
             return card.ReadDataEx(2, ZT_COMM_ENCIPHERED, 0, 0, readBack, sizeof readBack, &count);
         }},
        {"CreateValueFile (DES, MAC)",
         [&] { return card.CreateValueFile(3, ZT_COMM_MAC, 0x0000, 0, 1000, 10, 1); }},
        {"CreateLinearRecordFile (DES, MAC)",
         [&] { return card.CreateLinearRecordFile(4, ZT_COMM_MAC, 0x0000, sizeof record, 3); }},
        {"Credit (DES, MAC)", [&] { return card.Credit(3, ZT_COMM_MAC, 5); }},
        {"WriteRecord (DES, MAC)",
         [&] { return card.WriteRecord(4, ZT_COMM_MAC, 0, sizeof record, record); }},
        {"CommitTransaction (DES)", [&] { return card.CommitTransaction(); }},
        {"GetValue (DES, MAC)", [&] { return card.GetValue(3, ZT_COMM_MAC, &value); }},
        {"ReadRecords (DES, MAC)",
         [&] { return card.ReadRecords(4, ZT_COMM_MAC, 0, 0, records, sizeof records, &count); }},
        {"SelectApplication (card)", [&] { return card.SelectApplication(cardLevel); }},
        {"AuthenticateISO (card again)", [&] { return card.AuthenticateISO(0, kZeroKey, 16); }},
        {"FormatPICC (ISO)", [&] { return card.FormatPICC(); }},
    };
    CountAllocations(state, commands);
}
BENCHMARK(BM_AllocationsPerSecuredCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
