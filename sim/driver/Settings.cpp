#include "Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Simulator.h"

namespace ztsim {

namespace {

constexpr unsigned kMaxLatencyMs = 10000;
// Counts of frames or requests before a fault, and a late answer's delay.
constexpr unsigned kMaxCount = 1000000;
constexpr unsigned kMaxLateMs = 60000;
constexpr unsigned kMaxReadChunk = 65536;
constexpr unsigned kMaxSplitOffset = 65536;

bool ParseUnsigned(const char *text, unsigned limit, unsigned &value) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char *end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (*end != '\0' || parsed > limit) {
        return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
}

// "description:serial,description:serial"; the serial is what follows the last colon of each
// entry, so descriptions may hold colons.
bool ParseDevices(Simulator &sim, const char *text) {
    constexpr unsigned kDescriptionSize = Device::kDescriptionSize;
    constexpr unsigned kSerialSize = Device::kSerialSize;
    char entries[Simulator::kMaxDevices][2][kDescriptionSize];
    unsigned count = 0;
    const char *entry = text;
    while (true) {
        const char *end = std::strchr(entry, ',');
        const size_t length =
            end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
        const char *colon = nullptr;
        for (size_t i = 0; i < length; ++i) {
            if (entry[i] == ':') {
                colon = entry + i;
            }
        }
        if (colon == nullptr || count == Simulator::kMaxDevices) {
            return false;
        }
        const size_t descriptionLength = static_cast<size_t>(colon - entry);
        const size_t serialLength = length - descriptionLength - 1;
        if (descriptionLength == 0 || descriptionLength >= kDescriptionSize || serialLength == 0 ||
            serialLength >= kSerialSize) {
            return false;
        }
        std::memcpy(entries[count][0], entry, descriptionLength);
        entries[count][0][descriptionLength] = '\0';
        std::memcpy(entries[count][1], colon + 1, serialLength);
        entries[count][1][serialLength] = '\0';
        ++count;
        if (end == nullptr) {
            break;
        }
        entry = end + 1;
    }
    sim.ClearDevices();
    for (unsigned i = 0; i < count; ++i) {
        sim.AddDevice(entries[i][0], entries[i][1]);
    }
    return true;
}

// A setting's value, or null when it is unset or empty.
const char *Setting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void Refuse(const char *name, const char *value, const char *wanted, const char *fallback) {
    std::fprintf(stderr, "ztsim: %s=\"%s\" is not %s; using %s\n", name, value, wanted, fallback);
}

// A count setting: false when it is unset or refused (named on stderr).
bool CountSetting(const char *name, unsigned limit, unsigned &value) {
    const char *text = Setting(name);
    if (text == nullptr) {
        return false;
    }
    if (!ParseUnsigned(text, limit, value)) {
        char wanted[64];
        std::snprintf(wanted, sizeof wanted, "a number from 0 to %u", limit);
        Refuse(name, text, wanted, "none");
        return false;
    }
    return true;
}

// "N:MS": after N answered requests, the next answer MS milliseconds late.
bool ParseLate(const char *text, unsigned &after, unsigned &lateMs) {
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text || static_cast<size_t>(colon - text) > 10) {
        return false;
    }
    char count[16];
    std::memcpy(count, text, static_cast<size_t>(colon - text));
    count[colon - text] = '\0';
    return ParseUnsigned(count, kMaxCount, after) && ParseUnsigned(colon + 1, kMaxLateMs, lateMs) &&
           lateMs > 0;
}

// "A,B,...": ascending offsets, at least 1.
bool ParseSplits(const char *text, unsigned *offsets, unsigned &count) {
    count = 0;
    const char *entry = text;
    while (true) {
        const char *end = std::strchr(entry, ',');
        const size_t length =
            end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
        char number[16];
        if (length == 0 || length >= sizeof number || count == Line::kMaxSplits) {
            return false;
        }
        std::memcpy(number, entry, length);
        number[length] = '\0';
        unsigned offset = 0;
        if (!ParseUnsigned(number, kMaxSplitOffset, offset) || offset == 0 ||
            (count > 0 && offset <= offsets[count - 1])) {
            return false;
        }
        offsets[count++] = offset;
        if (end == nullptr) {
            return true;
        }
        entry = end + 1;
    }
}

// The line's and the encoder's faults, the same for every device.
void ApplyFaults(Simulator &sim) {
    bool hold = false;
    if (const char *text = Setting("ZTSIM_HOLD_FRAMES")) {
        if (std::strcmp(text, "1") == 0) {
            hold = true;
        } else if (std::strcmp(text, "0") != 0) {
            Refuse("ZTSIM_HOLD_FRAMES", text, "0 or 1", "0");
        }
    }
    unsigned readChunk = 0;
    CountSetting("ZTSIM_READ_CHUNK", kMaxReadChunk, readChunk);
    unsigned splits[Line::kMaxSplits] = {};
    unsigned splitCount = 0;
    if (const char *text = Setting("ZTSIM_SPLIT_AT")) {
        if (!ParseSplits(text, splits, splitCount)) {
            char wanted[96];
            std::snprintf(wanted, sizeof wanted,
                          "up to %u ascending offsets from 1 to %u, separated by commas",
                          Line::kMaxSplits, kMaxSplitOffset);
            Refuse("ZTSIM_SPLIT_AT", text, wanted, "none");
            splitCount = 0;
        }
    }
    unsigned lateAfter = 0, lateMs = 0;
    bool late = false;
    if (const char *text = Setting("ZTSIM_LATE_ANSWER")) {
        late = ParseLate(text, lateAfter, lateMs);
        if (!late) {
            char wanted[96];
            std::snprintf(wanted, sizeof wanted,
                          "requests:milliseconds (0 to %u requests, 1 to %u ms)", kMaxCount,
                          kMaxLateMs);
            Refuse("ZTSIM_LATE_ANSWER", text, wanted, "none");
        }
    }
    unsigned removeAfter = 0, muteAfter = 0, resetAfter = 0;
    const bool remove = CountSetting("ZTSIM_REMOVE_CARD_AFTER", kMaxCount, removeAfter);
    const bool mute = CountSetting("ZTSIM_MUTE_CARD_AFTER", kMaxCount, muteAfter);
    const bool reset = CountSetting("ZTSIM_RESET_ENCODER_AFTER", kMaxCount, resetAfter);

    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        Device &device = sim.devices[i];
        device.line.SetHoldFrames(hold);
        device.line.SetReadChunk(readChunk);
        device.line.SetSplits(splits, splitCount);
        if (late) {
            device.lateAfter = static_cast<int>(lateAfter);
            device.lateMs = lateMs;
        }
        if (remove) {
            device.encoder.RemoveCardAfter(static_cast<int>(removeAfter));
        }
        if (mute) {
            device.encoder.MuteCardAfter(static_cast<int>(muteAfter));
        }
        if (reset) {
            device.encoder.ResetAfter(static_cast<int>(resetAfter));
        }
    }
}

}  // namespace

void ApplyEnvironment(Simulator &sim) {
    const char *devices = std::getenv("ZTSIM_DEVICES");
    if (devices != nullptr && devices[0] != '\0' && !ParseDevices(sim, devices)) {
        std::fprintf(stderr,
                     "ztsim: ZTSIM_DEVICES=\"%s\" is not a list of description:serial pairs "
                     "(descriptions up to 63, serial numbers up to 15 characters, at most %u "
                     "devices); using one ZT Card Encoder, ZT000001\n",
                     devices, Simulator::kMaxDevices);
    }
    const char *latency = std::getenv("ZTSIM_LATENCY_MS");
    unsigned latencyMs = sim.latencyMs;
    if (latency != nullptr && latency[0] != '\0' &&
        !ParseUnsigned(latency, kMaxLatencyMs, latencyMs)) {
        std::fprintf(stderr,
                     "ztsim: ZTSIM_LATENCY_MS=\"%s\" is not a number of milliseconds from 0 to "
                     "10000; using 0\n",
                     latency);
        latencyMs = 0;
    }
    sim.latencyMs = latencyMs;
    const char *trace = std::getenv("ZTSIM_TRACE");
    if (trace != nullptr && trace[0] != '\0') {
        if (std::strcmp(trace, "1") == 0) {
            sim.trace = true;
        } else if (std::strcmp(trace, "0") != 0) {
            std::fprintf(stderr, "ztsim: ZTSIM_TRACE=\"%s\" is not 0 or 1; using 0\n", trace);
        }
    }
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        sim.devices[i].encoder.ApplyEnvironment(static_cast<int>(i));
    }
    ApplyFaults(sim);
}

}  // namespace ztsim
