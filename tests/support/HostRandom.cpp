#include "HostRandom.h"

#include <algorithm>
#include <cstring>

#include "SecureRandom.h"

namespace zttest {

namespace {

std::vector<Bytes> g_randoms;
std::size_t g_next = 0;

bool FixedRandom(unsigned char *out, std::size_t length) {
    if (g_randoms.empty()) {
        return false;
    }
    const Bytes &random = g_randoms[std::min(g_next, g_randoms.size() - 1)];
    if (length > random.size()) {
        return false;
    }
    std::memcpy(out, random.data(), length);
    ++g_next;
    return true;
}

}  // namespace

void UseHostRandoms(const std::vector<Bytes> &randoms) {
    g_randoms = randoms;
    g_next = 0;
    platform::SetRandomSourceForTesting(FixedRandom);
}

void UseHostRandom(const Bytes &random) {
    UseHostRandoms({random});
}

void UseSystemRandom() {
    platform::SetRandomSourceForTesting(nullptr);
}

}  // namespace zttest
