// Caller storage of `size` bytes with guard bytes behind it, all preset to one fill, for the
// outputs whose documented size a command must keep to. (Canary.h fences both sides with a
// varying pattern, for the tests that hunt stray writes.)
#ifndef ZT_TEST_GUARDED_H
#define ZT_TEST_GUARDED_H

#include <cstddef>
#include <vector>

namespace zttest {

using Bytes = std::vector<unsigned char>;

struct Guarded {
    static constexpr unsigned char kFill = 0xCC;
    static constexpr std::size_t kGuard = 16;

    explicit Guarded(std::size_t size);

    unsigned char *data() { return bytes.data(); }
    // The same storage for the outputs that are texts.
    char *text() { return reinterpret_cast<char *>(bytes.data()); }
    // The first `count` bytes, the guard included where `count` passes the size.
    Bytes Content(std::size_t count) const;
    Bytes Content() const { return Content(size); }
    bool Untouched() const { return UntouchedFrom(0); }
    // Nothing written at or past `from`.
    bool UntouchedFrom(std::size_t from) const;

    std::size_t size;
    Bytes bytes;
};

}  // namespace zttest

#endif
