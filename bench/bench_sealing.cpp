// The library's sealing of a 4096-byte enciphered AES transfer, frame by frame as the card
// exchanges carry it (52 data bytes behind the write's header, then 59 a frame; 59 a frame of
// the read), against the least that work can cost: AES-128 CBC of the same crypto library
// keyed once, plus a CRC32, over the same bytes. No card and no line: only the sealing and
// unsealing themselves are timed, and each iteration runs ours and the reference side by side.
#include <benchmark/benchmark.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <zlib.h>

#include <cstring>

#include "BenchSupport.h"
#include "CardState.h"
#include "FileDataFrames.h"
#include "FileDataSealing.h"
#include "Session.h"

namespace {

constexpr unsigned kBytes = 4096;
constexpr unsigned kFirstFrame = 52;
constexpr unsigned kFrame = 59;
constexpr unsigned kBatch = 16;
const unsigned char kKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

unsigned char g_data[kBytes];
unsigned char g_frames[kBytes + 64];
// What the card sends for a read of kBytes: data, CRC32 over data and status, zero padding,
// enciphered from a zero IV.
unsigned char g_answer[kBytes + 16];
unsigned char g_readBack[kBytes];

// The state a card object keeps: the sealing works on the session of the object bound to the
// thread, as it does inside a call. No link: nothing here goes to an encoder.
ztcard::CardObject g_object(nullptr);

void Prepare() {
    for (unsigned i = 0; i < kBytes; ++i) {
        g_data[i] = static_cast<unsigned char>(i * 11 + 5);
    }
    std::memcpy(g_answer, g_data, kBytes);
    const unsigned char status = 0x00;
    const uint32_t crc = ztcard::Session::Crc32(&status, 1, ztcard::Session::Crc32(g_data, kBytes));
    for (unsigned i = 0; i < 4; ++i) {
        g_answer[kBytes + i] = static_cast<unsigned char>(crc >> (8 * i));
    }
    std::memset(g_answer + kBytes + 4, 0, 12);
    aes128_ctx schedule;
    aes128_set_encrypt_key(&schedule, kKey);
    unsigned char iv[16] = {};
    cbc_encrypt(&schedule, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), 16, iv,
                sizeof g_answer, g_answer, g_answer);
}

bool SealWrite() {
    const ztcard::BoundObject bound(g_object);
    ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kKey);
    unsigned char header[ztcard::kTransferHeaderBytes];
    ztcard::TransferHeader(0x3D, 1, 0, kBytes, header);
    ztcard::SecureSender sender;
    if (!sender.Begin(ztcard::CommMode::Enciphered, header, sizeof header, g_data, kBytes)) {
        return false;
    }
    unsigned long sent = 0;
    while (sent < sender.Length()) {
        const unsigned long left = sender.Length() - sent;
        const unsigned long frame = sent == 0 ? kFirstFrame : kFrame;
        const unsigned long n = left < frame ? left : frame;
        if (!sender.Take(g_frames + sent, n)) {
            return false;
        }
        sent += n;
    }
    return true;
}

bool UnsealRead() {
    const ztcard::BoundObject bound(g_object);
    ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kKey);
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(ztcard::CommMode::Enciphered, kBytes, false, g_readBack)) {
        return false;
    }
    for (unsigned long at = 0; at < receiver.Length(); at += kFrame) {
        const unsigned long left = receiver.Length() - at;
        if (!receiver.Take(g_answer + at, left < kFrame ? left : kFrame)) {
            return false;
        }
    }
    return receiver.Finish(0x00);
}

// The reference: one key schedule, CBC over the whole, a CRC32 over the plaintext.
void ReferenceEncipher() {
    aes128_ctx schedule;
    aes128_set_encrypt_key(&schedule, kKey);
    unsigned char iv[16] = {};
    const uLong crc = crc32(0, g_data, kBytes);
    benchmark::DoNotOptimize(crc);
    cbc_encrypt(&schedule, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), 16, iv, kBytes,
                g_frames, g_data);
    benchmark::ClobberMemory();
}

void ReferenceDecipher() {
    aes128_ctx encrypt;
    aes128_ctx decrypt;
    aes128_set_encrypt_key(&encrypt, kKey);
    aes128_invert_key(&decrypt, &encrypt);
    unsigned char iv[16] = {};
    cbc_decrypt(&decrypt, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt), 16, iv, kBytes,
                g_readBack, g_answer);
    const uLong crc = crc32(0, g_readBack, kBytes);
    benchmark::DoNotOptimize(crc);
    benchmark::ClobberMemory();
}

void EndSession() {
    const ztcard::BoundObject bound(g_object);
    ztcard::Object().CardSession.End();
}

void Sealing(benchmark::State &state, bool (*ours)(), void (*reference)(), bool readsBack) {
    Prepare();
    ztbench::SideBySide timing;
    int failures = 0;
    for (auto _ : state) {
        timing.Batch(
            kBatch, [&] { failures += ours() ? 0 : 1; }, reference);
    }
    // Outside a call nothing is bound to the thread: the session is ended on its own object.
    EndSession();
    if (failures != 0 || (readsBack && std::memcmp(g_readBack, g_data, kBytes) != 0)) {
        state.SkipWithError("sealing failed or the data read back differ");
    }
    timing.Report(state, "ours_ns", "reference_ns");
    state.SetBytesProcessed(state.iterations() * kBatch * kBytes);
}

void BM_SealAes4096_Write(benchmark::State &state) {
    Sealing(state, SealWrite, ReferenceEncipher, false);
}
void BM_SealAes4096_Read(benchmark::State &state) {
    // The reference's plaintext lands in the same buffer after ours each batch, and both are
    // the data written: the check at the end holds for both.
    Sealing(state, UnsealRead, ReferenceDecipher, true);
}
BENCHMARK(BM_SealAes4096_Write)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealAes4096_Read)->Unit(benchmark::kMicrosecond);

// For callgrind: one of each, each in a function of its own, so that
// --toggle-collect='SealOnce*' and 'ReferenceOnce*' count their instructions.
__attribute__((noinline)) void SealOnce() {
    benchmark::DoNotOptimize(SealWrite());
    benchmark::DoNotOptimize(UnsealRead());
}
__attribute__((noinline)) void ReferenceOnce() {
    ReferenceEncipher();
    ReferenceDecipher();
}
void BM_SealAes4096_Counted(benchmark::State &state) {
    Prepare();
    for (auto _ : state) {
        SealOnce();
        ReferenceOnce();
    }
    // Outside a call nothing is bound to the thread: the session is ended on its own object.
    EndSession();
}
BENCHMARK(BM_SealAes4096_Counted)->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
