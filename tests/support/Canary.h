// A caller buffer fenced by guard bytes on both sides. An output that the library writes past
// the size its header documents damages a guard; an output that must stay untouched on failure
// is compared with the fill it was given.
//
//   zttest::Canary uid(10);
//   card.ActivateIdle(atqa.data(), uid.data(), ...);
//   EXPECT_TRUE(uid.Intact());      // nothing written before or after the 10 bytes
//   EXPECT_TRUE(uid.Untouched());   // and nothing written at all (for a failed call)
//
// The guards are a pattern that changes from byte to byte, so a stray write of any one value
// cannot pass for them.
#ifndef ZT_TEST_CANARY_H
#define ZT_TEST_CANARY_H

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace zttest {

class Canary {
  public:
    static constexpr std::size_t kGuardSize = 64;
    static constexpr unsigned char kDefaultFill = 0xCC;

    explicit Canary(std::size_t size, unsigned char fill = kDefaultFill)
        : m_size(size), m_store(size + 2 * kGuardSize) {
        Refill(fill);
    }

    unsigned char *data() { return m_store.data() + kGuardSize; }
    const unsigned char *data() const { return m_store.data() + kGuardSize; }
    std::size_t size() const { return m_size; }
    unsigned char &operator[](std::size_t index) { return data()[index]; }
    unsigned char operator[](std::size_t index) const { return data()[index]; }

    // The buffer seen as one value of T (a count output such as unsigned long); the guards sit
    // at 64-byte distance, so the value is aligned.
    template <typename T>
    T *As() {
        return reinterpret_cast<T *>(data());
    }
    template <typename T>
    T Value() const {
        return *reinterpret_cast<const T *>(data());
    }

    // New fill for the body, fresh guards: a buffer reused between cases starts clean.
    void Refill(unsigned char fill) {
        m_fill = fill;
        for (std::size_t i = 0; i < kGuardSize; ++i) {
            m_store[i] = GuardByte(i);
            m_store[kGuardSize + m_size + i] = GuardByte(kGuardSize + i);
        }
        for (std::size_t i = 0; i < m_size; ++i) {
            data()[i] = fill;
        }
    }

    // The first `count` bytes of the body.
    std::vector<unsigned char> Bytes(std::size_t count) const {
        return std::vector<unsigned char>(data(), data() + (count < m_size ? count : m_size));
    }
    std::vector<unsigned char> Bytes() const { return Bytes(m_size); }

    // Both guards as they were put down.
    ::testing::AssertionResult Intact() const {
        for (std::size_t i = 0; i < kGuardSize; ++i) {
            if (m_store[kGuardSize - 1 - i] != GuardByte(kGuardSize - 1 - i)) {
                return ::testing::AssertionFailure()
                       << "written " << (i + 1) << " byte(s) before a " << m_size << "-byte buffer";
            }
        }
        for (std::size_t i = kGuardSize; i-- > 0;) {
            if (m_store[kGuardSize + m_size + i] != GuardByte(kGuardSize + i)) {
                return ::testing::AssertionFailure()
                       << "written " << (i + 1) << " byte(s) past the end of a " << m_size
                       << "-byte buffer";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Guards intact and every body byte still the fill.
    ::testing::AssertionResult Untouched() const {
        ::testing::AssertionResult guards = Intact();
        if (!guards) {
            return guards;
        }
        for (std::size_t i = 0; i < m_size; ++i) {
            if (data()[i] != m_fill) {
                return ::testing::AssertionFailure()
                       << "byte " << i << " of a " << m_size << "-byte buffer was written";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Guards intact and nothing past the first `count` body bytes written.
    ::testing::AssertionResult WrittenAtMost(std::size_t count) const {
        ::testing::AssertionResult guards = Intact();
        if (!guards) {
            return guards;
        }
        for (std::size_t i = count; i < m_size; ++i) {
            if (data()[i] != m_fill) {
                return ::testing::AssertionFailure()
                       << "byte " << i << " written where at most " << count << " were due";
            }
        }
        return ::testing::AssertionSuccess();
    }

  private:
    static unsigned char GuardByte(std::size_t index) {
        return static_cast<unsigned char>(0xA5 ^ (index * 0x3B + 0x11));
    }

    std::size_t m_size;
    unsigned char m_fill = kDefaultFill;
    std::vector<unsigned char> m_store;
};

}  // namespace zttest

#endif
