#include "Guarded.h"

#include <algorithm>

namespace zttest {

Guarded::Guarded(std::size_t size) : size(size), bytes(size + kGuard, kFill) {}

Bytes Guarded::Content(std::size_t count) const {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

bool Guarded::UntouchedFrom(std::size_t from) const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [](unsigned char b) { return b == kFill; });
}

}  // namespace zttest
