#include "PollIdle.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

unsigned PollIdle::s_microseconds = 0;

namespace {

constexpr const char kVariable[] = "ZTDESFIRE_POLL_IDLE_US";

std::once_flag g_started;

// Decimal digits only, no sign or blanks, at most `most`.
bool ParseMicroseconds(const char *text, unsigned most, unsigned &value) {
    unsigned long parsed = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        parsed = parsed * 10 + static_cast<unsigned long>(*c - '0');
        if (parsed > most) {
            return false;
        }
    }
    value = static_cast<unsigned>(parsed);
    return true;
}

}  // namespace

void PollIdle::Start() {
    std::call_once(g_started, [] {
        const char *setting = std::getenv(kVariable);
        if (setting == nullptr || setting[0] == '\0') {
            return;
        }
        unsigned microseconds = 0;
        if (!ParseMicroseconds(setting, kMaxMicroseconds, microseconds)) {
            std::fprintf(stderr,
                         "ztdesfire: %s is not a number of microseconds from 0 to %u; the "
                         "receive polls without pause\n",
                         kVariable, kMaxMicroseconds);
            return;
        }
        s_microseconds = microseconds;
    });
}
