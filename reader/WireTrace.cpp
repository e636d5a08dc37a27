#include "WireTrace.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TraceFile.h"

std::FILE *WireTrace::s_sink = nullptr;

namespace {

constexpr const char kVariable[] = "ZTDESFIRE_TRACE";
// Settings that name a stream rather than a file, in any case; "1" is the stderr of a plain
// "on", and "0" is off as an empty setting is: neither may become a file of that name, which
// would hold the traffic (UIDs, file data) where no one looks for it.
constexpr const char kToStderr[] = "stderr";
constexpr const char kToStdout[] = "stdout";
constexpr const char kOn[] = "1";
constexpr const char kOff[] = "0";
// Every frame the link handles has at most 1024 bytes, each written as three characters.
constexpr unsigned kMaxTracedBytes = 1024;
constexpr unsigned kLineSize = 64 + 3 * kMaxTracedBytes + 64;

std::once_flag g_started;
std::chrono::steady_clock::time_point g_epoch;

// The setting names this stream, in any case ("STDERR", "Stdout").
bool NamesStream(const char *setting, const char *stream) {
    for (; *setting != '\0' && *stream != '\0'; ++setting, ++stream) {
        if (std::tolower(static_cast<unsigned char>(*setting)) != *stream) return false;
    }
    return *setting == '\0' && *stream == '\0';
}

double Milliseconds() {
    const auto elapsed = std::chrono::steady_clock::now() - g_epoch;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

void WireTrace::Start() {
    std::call_once(g_started, [] {
        const char *setting = std::getenv(kVariable);
        if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, kOff) == 0) {
            return;
        }
        g_epoch = std::chrono::steady_clock::now();
        if (NamesStream(setting, kToStderr) || std::strcmp(setting, kOn) == 0) {
            s_sink = stderr;
            return;
        }
        if (NamesStream(setting, kToStdout)) {
            s_sink = stdout;
            return;
        }
        int error = 0;
        std::FILE *file = platform::OpenTraceFile(setting, &error);
        if (file == nullptr) {
            // The reason and the path, once: this runs in the trace's one start alone.
            std::fprintf(stderr, "ztdesfire: %s: cannot open the trace file %s: %s; no trace\n",
                         kVariable, setting, std::strerror(error));
            return;
        }
        // Line-buffered, so that a trace read while the host runs, or after it crashed, ends on
        // a whole line.
        std::setvbuf(file, nullptr, _IOLBF, 0);
        s_sink = file;
    });
}

void WireTrace::Sent(const unsigned char *payload, unsigned length, bool written) {
    Frame("send", payload, length, written ? nullptr : "write failed");
}

void WireTrace::Received(const unsigned char *payload, unsigned length, const char *outcome) {
    Frame("recv", payload, length, outcome);
}

void WireTrace::Note(const char *text) {
    if (s_sink == nullptr) {
        return;
    }
    std::fprintf(s_sink, "ztdesfire %10.3f %s\n", Milliseconds(), text);
}

void WireTrace::Frame(const char *direction, const unsigned char *payload, unsigned length,
                      const char *outcome) {
    if (s_sink == nullptr) {
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char line[kLineSize];
    int used = std::snprintf(line, sizeof line, "ztdesfire %10.3f %s", Milliseconds(), direction);
    if (used < 0) {
        return;
    }
    unsigned at = static_cast<unsigned>(used);
    const unsigned shown = length < kMaxTracedBytes ? length : kMaxTracedBytes;
    for (unsigned i = 0; i < shown; ++i) {
        line[at++] = ' ';
        line[at++] = kHex[payload[i] >> 4];
        line[at++] = kHex[payload[i] & 0x0F];
    }
    if (outcome != nullptr) {
        std::snprintf(line + at, sizeof line - at, " %s", outcome);
    } else {
        line[at] = '\0';
    }
    std::fprintf(s_sink, "%s\n", line);
}
