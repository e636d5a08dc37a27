// Cost of the DES engine per 8-byte block against nettle called directly for the same
// primitive, and the throughput of CRC_A.
#include <benchmark/benchmark.h>
#include <nettle/des.h>

#include <cstring>

#include "BenchSupport.h"
#include "CombinedDesOperation.h"
#include "Crc.h"

namespace {

constexpr uint32_t kSingleDesReceive = 0x10000051;
constexpr uint32_t kTripleDesReceive = 0x10412211;
constexpr uint32_t kTripleDesSendStart = 0x30412211;
constexpr unsigned kBatch = 256;

const unsigned char kKey[16] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                                0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};

// The engine takes its key with every call, so the fair reference builds the key schedule for
// every block as well.
void NettleSingle(const unsigned char *key, const unsigned char *in, unsigned char *out) {
    des_ctx schedule;
    des_set_key(&schedule, key);
    des_decrypt(&schedule, DES_BLOCK_SIZE, out, in);
}

// D(K1) E(K2) D(K1) is nettle's three-key decipherment with K3 = K1.
void NettleTriple(const unsigned char *key, const unsigned char *in, unsigned char *out) {
    unsigned char keys[DES3_KEY_SIZE];
    std::memcpy(keys, key, 16);
    std::memcpy(keys + 16, key, 8);
    des3_ctx schedule;
    des3_set_key(&schedule, keys);
    des3_decrypt(&schedule, DES3_BLOCK_SIZE, out, in);
}

void EngineAgainstNettle(benchmark::State &state, uint32_t word, bool triple) {
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char chaining[8] = {};
    ztbench::SideBySide timing;
    for (auto _ : state) {
        timing.Batch(
            kBatch,
            [&] {
                CombinedDesOperation(block, nullptr,
                                     word == kTripleDesSendStart ? chaining : nullptr, kKey, 0,
                                     word);
                benchmark::DoNotOptimize(block);
            },
            [&] {
                if (triple) {
                    NettleTriple(kKey, block, block);
                } else {
                    NettleSingle(kKey, block, block);
                }
                benchmark::DoNotOptimize(block);
            });
    }
    timing.Report(state, "engine_ns", "nettle_ns");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DesBlock_SingleDes(benchmark::State &state) {
    EngineAgainstNettle(state, kSingleDesReceive, false);
}
void BM_DesBlock_TripleDes(benchmark::State &state) {
    EngineAgainstNettle(state, kTripleDesReceive, true);
}
// A send block XORs its chaining value in first: the chained path costs a little more.
void BM_DesBlock_TripleDesChained(benchmark::State &state) {
    EngineAgainstNettle(state, kTripleDesSendStart, true);
}
BENCHMARK(BM_DesBlock_SingleDes);
BENCHMARK(BM_DesBlock_TripleDes);
BENCHMARK(BM_DesBlock_TripleDesChained);

// For context: nettle with its key schedule built once, which no caller of the engine can do.
void BM_NettleTriple_ScheduleOnce(benchmark::State &state) {
    unsigned char keys[DES3_KEY_SIZE];
    std::memcpy(keys, kKey, 16);
    std::memcpy(keys + 16, kKey, 8);
    des3_ctx schedule;
    des3_set_key(&schedule, keys);
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        des3_decrypt(&schedule, DES3_BLOCK_SIZE, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NettleTriple_ScheduleOnce);

void BM_CrcA(benchmark::State &state) {
    const auto length = static_cast<unsigned long>(state.range(0));
    unsigned char data[4096];
    for (unsigned i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    unsigned char crc[2];
    for (auto _ : state) {
        ztcard::CalcIso14443ACrc(data, length, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
// 22 bytes: the longest plaintext a ChangeKey CRC covers; 4096: a whole file.
BENCHMARK(BM_CrcA)->Arg(22)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
