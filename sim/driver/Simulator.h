// The simulated driver's state: the attached encoders with their lines, scripts and write logs,
// the handles the host holds, the call log, and the settings that concern every device. One
// instance per process, made when the library is loaded. Each device has a lock of its own,
// which the driver calls on its handle hold while they work on it (FT_Read lets it go while it
// waits for bytes), so that hosts on several threads with several encoders are served at the
// same time. The simulator's own lock guards what the devices share (the call log and counts,
// the injected call faults, the table of handles) and is held only for moments; the clock
// keeps its own. Whatever changes the table or many devices at once (opening, closing,
// listing, and every control) takes the whole simulator: its lock, then every device's.
#ifndef ZT_SIM_SIMULATOR_H
#define ZT_SIM_SIMULATOR_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "CallLog.h"
#include "DriverCalls.h"
#include "Encoder.h"
#include "Line.h"
#include "Script.h"
#include "WriteLog.h"

namespace ztsim {

struct Device {
    // The driver's listing buffers: 64 bytes a description, 16 a serial number, terminator
    // included.
    static constexpr unsigned kDescriptionSize = 64;
    static constexpr unsigned kSerialSize = 16;

    bool attached = false;
    char description[kDescriptionSize] = {};
    char serial[kSerialSize] = {};
    bool open = false;
    bool away = false;
    // FT_ListDevices calls still to be answered before an unplugged device comes back (0: none).
    unsigned replugAfterListings = 0;
    uintptr_t handle = 0;
    unsigned openCount = 0;
    unsigned closeCount = 0;

    bool scripted = false;
    // FT_Write takes at most this many bytes (0: no limit).
    unsigned shortWrite = 0;
    // FT_SetTimeouts' read timeout; 0, as after opening: a read waits until it has its bytes.
    unsigned readTimeoutMs = 0;
    // A late answer: after this many more answered requests (negative: none), the answers to
    // the next one come this much later than the latency.
    int lateAfter = -1;
    unsigned lateMs = 0;

    Encoder encoder;
    Line line;
    Script script;
    WriteLog writes;

    // Held by the driver call working on this device, and by whoever takes the whole simulator.
    std::mutex mutex;

    // Not open, present, no faults, nothing queued or logged; the encoder is left as it is.
    void Reset();
};

class Simulator {
  public:
    static constexpr unsigned kMaxDevices = 32;

    Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    std::mutex mutex;
    Device devices[kMaxDevices];
    unsigned deviceCount = 0;

    // Every answer becomes readable this many milliseconds after its request was written.
    // Read by every device's calls at once; set by the controls.
    std::atomic<unsigned> latencyMs{0};
    std::atomic<bool> trace{false};

    DriverCalls calls;
    CallLog log;
    // FT_Read calls that would have waited for ever on the vendor's driver (no read timeout,
    // and not enough bytes to come); cleared with the logs.
    std::atomic<unsigned> endlessReads{0};

    // One encoder, "ZT Card Encoder" with serial "ZT000001", no latency, no faults, empty logs.
    void Reset();
    void ClearDevices();
    // The number of the new device, or -1 when the table is full. It brings a factory-fresh
    // card in its encoder's field.
    int AddDevice(const char *description, const char *serial);
    // Empties the call log, the call counts, the count of endless reads and every device's
    // write log.
    void ClearLogs();

    bool Valid(int device) const {
        return device >= 0 && static_cast<unsigned>(device) < deviceCount;
    }
    // The open device behind a handle, or -1.
    int DeviceOfHandle(const void *handle) const;
    // Devices a host can see (attached and not unplugged), by listing index; -1 past the end.
    int Visible(unsigned index) const;
    unsigned VisibleCount() const;
    // The visible device with this serial number (or description), or -1.
    int FindByText(const char *text, bool bySerial) const;

    // Opens a device for the host; the driver's status.
    uint32_t Open(int device, void **handle);
    // The host wrote these bytes to the device: they go to its encoder, or release the next
    // scripted answer, and the answers are queued on its line.
    void HostWrote(unsigned device, const unsigned char *bytes, unsigned length);
    // Frames both ways on stderr when tracing.
    void Trace(unsigned device, const char *direction, const unsigned char *bytes,
               unsigned length) const;
    // The latency of the answers to the request just written (a late answer's delay added
    // when its turn has come).
    unsigned LatencyOfNextAnswer(unsigned device);

  private:
    void ReleaseScript(unsigned device);

    uintptr_t m_nextHandle = 0x5A1000;
};

// The process's simulator. Made once, never destroyed: a host may still call in while the
// process exits.
Simulator &Sim();

}  // namespace ztsim

namespace ztsim {

// The whole simulator held: its lock, then every device's in order (the one order every
// caller takes them in).
class WholeSimulator {
  public:
    explicit WholeSimulator(Simulator &sim) : m_sim(sim) {
        m_sim.mutex.lock();
        for (Device &device : m_sim.devices) {
            device.mutex.lock();
        }
    }
    ~WholeSimulator() {
        for (unsigned i = Simulator::kMaxDevices; i-- > 0;) {
            m_sim.devices[i].mutex.unlock();
        }
        m_sim.mutex.unlock();
    }
    WholeSimulator(const WholeSimulator &) = delete;
    WholeSimulator &operator=(const WholeSimulator &) = delete;

  private:
    Simulator &m_sim;
};

}  // namespace ztsim

// The controls and the calls that change the table of devices hold the whole simulator.
#define ZTSIM_LOCKED                      \
    ztsim::Simulator &sim = ztsim::Sim(); \
    const ztsim::WholeSimulator whole(sim)

#endif
