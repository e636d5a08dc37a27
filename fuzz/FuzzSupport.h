// What the libFuzzer targets share: the simulated driver's controls (loaded through the same
// loader and file name the port uses, so the library under test binds that very instance),
// a test-controlled tick counter so that the waits of silent or broken answers cost no real
// time, and a small reader of the fuzz input that takes bytes from the front, so that seed
// files can be written by hand.
#ifndef ZT_FUZZ_SUPPORT_H
#define ZT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "SimDriver.h"

namespace ztfuzz {

using Bytes = std::vector<unsigned char>;

// The controls; aborts when the drop-in driver is not on the loader's search path.
zttest::SimControls &Sim();

// Replaces the tick counter for the rest of the process: every reading advances it by `step`
// milliseconds, so the longest wait (150 units) ends after a few dozen polls.
void UseFakeClock(uint32_t step = 250);

// A hard stop that the fuzzer reports as a crash, with a reason on stderr.
[[noreturn]] void Fail(const char *what);
inline void Check(bool condition, const char *what) {
    if (!condition) {
        Fail(what);
    }
}

class Input {
  public:
    Input(const uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_position >= m_size; }
    std::size_t Left() const { return m_size - m_position; }
    uint8_t Byte() { return Empty() ? 0 : m_data[m_position++]; }
    uint16_t Word() {
        const uint16_t high = Byte();
        return static_cast<uint16_t>(high << 8 | Byte());
    }
    Bytes Take(std::size_t count) {
        const std::size_t n = count < Left() ? count : Left();
        Bytes out(m_data + m_position, m_data + m_position + n);
        m_position += n;
        return out;
    }
    Bytes Rest() { return Take(Left()); }

  private:
    const uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// Scripts the encoder's answers that follow in the input, one per request the library will
// write, until the input ends or `maxAnswers` are scripted. Each piece is
//   mode, length, `length` bytes
// and mode & 3 says what the bytes are:
//   0  a payload, sent DLE-framed with its right check byte
//   1  raw line bytes, as they stand
//   2  the data of a successful answer: framed as reader status 0, count `length`, the bytes
//   3  the same answer header-framed: 10-byte header, status 0, count, the bytes
// With mode & 4 the next piece joins the same answer (several frames for one request).
void ScriptAnswers(Input &input, unsigned maxAnswers);

// Frames a payload the way the encoder does.
using zttest::DleFrame;

// Back to a fresh simulator in scripted mode with device 0 open through `connect`, which runs
// the library's own open sequence (its option-byte request is answered).
template <typename Connect>
void OpenScripted(Connect &&connect) {
    Sim().sim_reset();
    Sim().sim_set_scripted(0, 1);
    const Bytes optionAnswer = DleFrame({0x00, 0x00});
    Sim().sim_script_answer(0, optionAnswer.data(), static_cast<unsigned>(optionAnswer.size()));
    Check(connect() == 0, "the simulated encoder did not open");
    Sim().sim_clear_log();
}

// A caller buffer of exactly `size` bytes on the heap (so a write past it is caught), filled
// with a pattern that shows whether it was written.
class Output {
  public:
    static constexpr unsigned char kFill = 0xE7;
    // new[] of zero bytes still gives a distinct pointer, and any access through it is caught.
    explicit Output(std::size_t size) : m_bytes(new unsigned char[size]), m_size(size) {
        std::memset(m_bytes.get(), kFill, size);
    }
    unsigned char *data() { return m_bytes.get(); }
    const unsigned char *data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    bool Untouched() const {
        for (std::size_t i = 0; i < m_size; ++i) {
            if (m_bytes[i] != kFill) {
                return false;
            }
        }
        return true;
    }

  private:
    std::unique_ptr<unsigned char[]> m_bytes;
    std::size_t m_size;
};

}  // namespace ztfuzz

#endif
