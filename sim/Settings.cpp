#include "Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Simulator.h"

namespace ztsim {

namespace {

constexpr unsigned kMaxLatencyMs = 10000;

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
    if (latency != nullptr && latency[0] != '\0' &&
        !ParseUnsigned(latency, kMaxLatencyMs, sim.latencyMs)) {
        std::fprintf(stderr,
                     "ztsim: ZTSIM_LATENCY_MS=\"%s\" is not a number of milliseconds from 0 to "
                     "10000; using 0\n",
                     latency);
        sim.latencyMs = 0;
    }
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
}

}  // namespace ztsim
