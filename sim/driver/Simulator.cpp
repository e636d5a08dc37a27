#include "Simulator.h"

#include <cstdio>
#include <cstring>

#include "Settings.h"

namespace ztsim {

namespace {

void CopyText(char *to, unsigned size, const char *from) {
    std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

// The driver's statuses that opening hands out (the vendor's published values).
constexpr uint32_t kFtOk = 0;
constexpr uint32_t kFtDeviceNotFound = 2;
constexpr uint32_t kFtDeviceNotOpened = 3;
constexpr uint32_t kFtInvalidParameter = 6;

// Hands one request's answers to the line, numbered so that the frames after the first of a
// multi-frame answer are marked as following it.
class LineSink : public AnswerSink {
  public:
    LineSink(Simulator &sim, unsigned device) : m_sim(sim), m_device(device) {}
    void DleAnswer(const unsigned char *payload, unsigned length) override {
        const bool follows = Follows();
        const unsigned char *wire = nullptr;
        unsigned wireLength = 0;
        if (Line().QueueFrame(payload, length, follows, m_latencyMs, wire, wireLength)) {
            m_sim.Trace(m_device, "<", wire, wireLength);
        }
    }
    void MessageAnswer(const unsigned char *message, unsigned length) override {
        if (Line().QueueAnswer(message, length, Follows(), m_latencyMs)) {
            m_sim.Trace(m_device, "<", message, length);
        }
    }

  private:
    ztsim::Line &Line() { return m_sim.devices[m_device].line; }
    // Whether this answer follows an earlier one to the same request; the first one decides
    // the latency of them all.
    bool Follows() {
        if (m_answers++ > 0) {
            return true;
        }
        m_latencyMs = m_sim.LatencyOfNextAnswer(m_device);
        return false;
    }

    Simulator &m_sim;
    unsigned m_device;
    unsigned m_answers = 0;
    unsigned m_latencyMs = 0;
};

}  // namespace

void Device::Reset() {
    open = false;
    away = false;
    replugAfterListings = 0;
    handle = 0;
    openCount = closeCount = 0;
    scripted = false;
    shortWrite = 0;
    readTimeoutMs = 0;
    lateAfter = -1;
    lateMs = 0;
    line.Reset();
    script.Clear();
    writes.Clear();
}

Simulator::Simulator() {
    Reset();
    ApplyEnvironment(*this);
}

Simulator &Sim() {
    static Simulator *simulator = new Simulator();
    return *simulator;
}

// Loaded with the library, so that the environment is read once, at load.
[[maybe_unused]] const bool g_loaded = (Sim(), true);

void Simulator::ClearLogs() {
    log.Clear();
    calls.ClearCounts();
    endlessReads = 0;
    for (Device &device : devices) {
        device.writes.Clear();
    }
}

int Simulator::AddDevice(const char *description, const char *serial) {
    if (deviceCount == kMaxDevices) {
        return -1;
    }
    const unsigned index = deviceCount++;
    Device &device = devices[index];
    device.Reset();
    device.attached = true;
    CopyText(device.description, Device::kDescriptionSize, description);
    CopyText(device.serial, Device::kSerialSize, serial);
    // A newly attached encoder brings a factory-fresh card.
    device.encoder.Reset();
    return static_cast<int>(index);
}

void Simulator::ClearDevices() {
    for (unsigned i = 0; i < deviceCount; ++i) {
        devices[i].Reset();
        devices[i].attached = false;
    }
    deviceCount = 0;
}

void Simulator::Reset() {
    ClearDevices();
    AddDevice("ZT Card Encoder", "ZT000001");
    latencyMs = 0;
    calls.ClearFaults();
    ClearLogs();
}

int Simulator::DeviceOfHandle(const void *handle) const {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0) {
        return -1;
    }
    for (unsigned i = 0; i < deviceCount; ++i) {
        if (devices[i].open && devices[i].handle == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Simulator::Visible(unsigned index) const {
    for (unsigned i = 0; i < deviceCount; ++i) {
        if (!devices[i].away) {
            if (index == 0) {
                return static_cast<int>(i);
            }
            --index;
        }
    }
    return -1;
}

unsigned Simulator::VisibleCount() const {
    unsigned count = 0;
    for (unsigned i = 0; i < deviceCount; ++i) {
        count += devices[i].away ? 0 : 1;
    }
    return count;
}

int Simulator::FindByText(const char *text, bool bySerial) const {
    for (unsigned i = 0; i < deviceCount; ++i) {
        const Device &device = devices[i];
        if (device.away) {
            continue;
        }
        if (std::strcmp(bySerial ? device.serial : device.description, text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t Simulator::Open(int device, void **handle) {
    if (handle == nullptr) {
        return kFtInvalidParameter;
    }
    if (device < 0) {
        return kFtDeviceNotFound;
    }
    Device &target = devices[device];
    // The bridge serves one handle at a time. The vendor's D2XX guide gives FT_DEVICE_NOT_OPENED
    // (3) for a device that cannot be opened, and public reports show it for a device that
    // something else holds (pmaupin/playtag issue 2: "FT_Open: FT_DEVICE_NOT_OPENED (3)" with
    // the kernel's driver on the port). None shows a second open of a handle the same process
    // holds byte by byte; the same answer is taken for it.
    if (target.open) {
        return kFtDeviceNotOpened;
    }
    target.open = true;
    target.handle = m_nextHandle;
    m_nextHandle += 0x40;
    ++target.openCount;
    target.readTimeoutMs = 0;
    target.line.Clear();
    target.encoder.DropPartialRequest();
    *handle = reinterpret_cast<void *>(target.handle);
    return kFtOk;
}

void Simulator::Trace(unsigned device, const char *direction, const unsigned char *bytes,
                      unsigned length) const {
    if (!trace) {
        return;
    }
    // One write a line, so that the lines of devices that run at once do not mix.
    constexpr unsigned kShownBytes = 1024;
    char line[32 + 3 * kShownBytes + 2];
    int at = std::snprintf(line, sizeof line, "ztsim[%u] %s", device, direction);
    for (unsigned i = 0; i < length && i < kShownBytes && at > 0; ++i) {
        at += std::snprintf(line + at, sizeof line - static_cast<unsigned>(at), " %02X", bytes[i]);
    }
    std::fprintf(stderr, "%s\n", line);
}

unsigned Simulator::LatencyOfNextAnswer(unsigned device) {
    Device &target = devices[device];
    if (target.lateAfter < 0) {
        return latencyMs;
    }
    if (target.lateAfter-- > 0) {
        return latencyMs;
    }
    const unsigned late = target.lateMs;
    target.lateMs = 0;
    return latencyMs + late;
}

void Simulator::ReleaseScript(unsigned device) {
    Device &target = devices[device];
    Script::Entry entry;
    if (!target.script.Next(entry)) {
        return;
    }
    const unsigned latency = LatencyOfNextAnswer(device);
    const unsigned char *wire = nullptr;
    unsigned wireLength = 0;
    const bool queued =
        entry.framed
            ? target.line.QueueFrame(entry.bytes, entry.length, false, latency, wire, wireLength)
            : target.line.QueueRaw(entry.bytes, entry.length, latency, wire, wireLength);
    if (queued) {
        Trace(device, "<", wire, wireLength);
    }
}

void Simulator::HostWrote(unsigned device, const unsigned char *bytes, unsigned length) {
    Trace(device, ">", bytes, length);
    Device &target = devices[device];
    if (target.scripted) {
        ReleaseScript(device);
    } else {
        LineSink sink(*this, device);
        target.encoder.HostBytes(bytes, length, sink);
    }
}

}  // namespace ztsim
