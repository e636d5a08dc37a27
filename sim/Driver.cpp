// The drop-in USB bridge driver: the twelve functions that the card library binds, over a set of
// simulated encoders, and the controls of SimControl.h beside them.
//
// All state is module-wide and fixed in size: a host's writes and reads never allocate, so that
// the library's zero-allocation tests can count around card commands. One mutex guards it all;
// every driver call returns at once (reads do not wait for their timeout, the host polls).
#include <stdint.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "Card.h"
#include "Encoder.h"
#include "Ftd2xxApi.h"
#include "SimControl.h"

#if defined(_WIN32)
#define ZTSIM_FT_CALL __stdcall
#else
#define ZTSIM_FT_CALL
#endif

typedef uint32_t FT_STATUS;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef unsigned char UCHAR;
typedef void *FT_HANDLE;

extern "C" {
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Open(int deviceNumber, FT_HANDLE *handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_ListDevices(void *arg1, void *arg2, DWORD flags);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Close(FT_HANDLE handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Read(FT_HANDLE handle, void *buffer, DWORD toRead,
                                          DWORD *returned);
#if !defined(ZTSIM_WITHOUT_FT_WRITE)
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Write(FT_HANDLE handle, void *buffer, DWORD toWrite,
                                           DWORD *written);
#endif
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_ResetDevice(FT_HANDLE handle);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_Purge(FT_HANDLE handle, ULONG mask);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs);
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_GetQueueStatus(FT_HANDLE handle, DWORD *rxBytes);
#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
#endif
ZTSIM_API FT_STATUS ZTSIM_FT_CALL FT_SetUSBParameters(FT_HANDLE handle, ULONG inSize,
                                                      ULONG outSize);
}

// Each export against the prototype the port binds it by: a parameter type or calling
// convention that drifts apart fails the build here rather than corrupting calls at run time.
// Only the types are shared; the flag values below stay this driver's own, so that a wrong
// flag in the port still shows as a refused call.
#define ZTSIM_BOUND_AS(function) \
    static_assert(std::is_same<decltype(&function), function##_t *>::value, #function)
ZTSIM_BOUND_AS(FT_Open);
ZTSIM_BOUND_AS(FT_OpenEx);
ZTSIM_BOUND_AS(FT_ListDevices);
ZTSIM_BOUND_AS(FT_Close);
ZTSIM_BOUND_AS(FT_Read);
#if !defined(ZTSIM_WITHOUT_FT_WRITE)
ZTSIM_BOUND_AS(FT_Write);
#endif
ZTSIM_BOUND_AS(FT_ResetDevice);
ZTSIM_BOUND_AS(FT_Purge);
ZTSIM_BOUND_AS(FT_SetTimeouts);
ZTSIM_BOUND_AS(FT_GetQueueStatus);
#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
ZTSIM_BOUND_AS(FT_SetLatencyTimer);
#endif
ZTSIM_BOUND_AS(FT_SetUSBParameters);
#undef ZTSIM_BOUND_AS

namespace {

using ztsim::Encoder;
constexpr unsigned char kDle = Encoder::kDle;
constexpr unsigned char kStx = Encoder::kStx;
constexpr unsigned char kEtx = Encoder::kEtx;

// The vendor's listing and open flags.
constexpr DWORD kListNumberOnly = 0x80000000u;
constexpr DWORD kListByIndex = 0x40000000u;
constexpr DWORD kListAll = 0x20000000u;
constexpr DWORD kOpenBySerialNumber = 1;
constexpr DWORD kOpenByDescription = 2;
// The transmit side of a purge has nothing to drop here: requests are taken as written.
constexpr ULONG kPurgeRx = 1;

// The driver's listing buffers: 64 bytes a description, 16 a serial number, terminator included.
constexpr unsigned kDescriptionSize = 64;
constexpr unsigned kSerialSize = 16;

constexpr unsigned kMaxDevices = 32;
// Bytes waiting to be read, and answers not yet due (latency, or waiting for the host to read
// the frame before them).
constexpr unsigned kRxBytes = 128 * 1024;
constexpr unsigned kPendingBytes = 128 * 1024;
constexpr unsigned kPendingAnswers = 1024;
constexpr unsigned kScriptBytes = 256 * 1024;
constexpr unsigned kScriptAnswers = 2048;
constexpr unsigned kStrayBytes = 256;
constexpr unsigned kLogBytes = 512 * 1024;
constexpr unsigned kLogWrites = 16384;
constexpr unsigned kCallLogBytes = 1024 * 1024;
constexpr unsigned kLineBytes = 256;
// The longest answer payload the driver frames (longer ones are cut), and that payload framed:
// markers, and every payload byte and the check byte doubled at worst.
constexpr unsigned kMaxFramePayload = 1024;
constexpr unsigned kMaxWireAnswer = 4 + 2 * (kMaxFramePayload + 1);

using Clock = std::chrono::steady_clock;

enum Function {
    kFtOpen,
    kFtOpenEx,
    kFtListDevices,
    kFtClose,
    kFtRead,
    kFtWrite,
    kFtResetDevice,
    kFtPurge,
    kFtSetTimeouts,
    kFtGetQueueStatus,
    kFtSetLatencyTimer,
    kFtSetUSBParameters,
    kFunctionCount
};

const char *const kFunctionNames[kFunctionCount] = {
    "FT_Open",        "FT_OpenEx",         "FT_ListDevices",     "FT_Close",
    "FT_Read",        "FT_Write",          "FT_ResetDevice",     "FT_Purge",
    "FT_SetTimeouts", "FT_GetQueueStatus", "FT_SetLatencyTimer", "FT_SetUSBParameters",
};

struct PendingAnswer {
    unsigned start;
    unsigned length;
    Clock::time_point due;
    // Follows an earlier answer to the same request: the host reads answer frames one at a
    // time and drops what follows a frame in the same read, so the next frame goes out only
    // once the line is empty.
    bool afterRead;
};

struct ScriptEntry {
    unsigned start;
    unsigned length;
    // A payload that is framed when it is released (so that a check-byte fault set after
    // scripting still applies), or raw bytes as they stand.
    bool framed;
};

struct WriteRecord {
    unsigned start;
    unsigned length;
};

struct Device {
    bool attached = false;
    char description[kDescriptionSize] = {};
    char serial[kSerialSize] = {};
    bool open = false;
    bool away = false;
    uintptr_t handle = 0;
    unsigned openCount = 0;
    unsigned closeCount = 0;

    bool scripted = false;
    bool silent = false;
    unsigned readChunk = 0;
    unsigned shortWrite = 0;
    unsigned corruptCount = 0;
    unsigned char stray[kStrayBytes] = {};
    unsigned strayLength = 0;

    // The large buffers are left uninitialised: only what a test uses is ever touched.
    unsigned char rx[kRxBytes];
    unsigned rxHead = 0;
    unsigned rxTail = 0;

    unsigned char pending[kPendingBytes];
    unsigned pendingUsed = 0;
    PendingAnswer answers[kPendingAnswers];
    unsigned answerHead = 0;
    unsigned answerCount = 0;

    unsigned char script[kScriptBytes];
    unsigned scriptUsed = 0;
    ScriptEntry scripts[kScriptAnswers];
    unsigned scriptHead = 0;
    unsigned scriptCount = 0;

    unsigned char log[kLogBytes];
    unsigned logTotal = 0;
    WriteRecord writes[kLogWrites];
    unsigned writeCount = 0;
};

struct FailKnob {
    unsigned skip = 0;
    unsigned times = 0;
    uint32_t status = 0;
};

struct Simulator {
    std::mutex mutex;
    Device devices[kMaxDevices];
    unsigned deviceCount = 0;
    Encoder encoders[kMaxDevices];
    uintptr_t nextHandle = 0x5A1000;

    unsigned latencyMs = 0;
    bool trace = false;

    FailKnob knobs[kFunctionCount];
    unsigned callCounts[kFunctionCount] = {};

    char callLog[kCallLogBytes];
    unsigned callLogLength = 0;
    // The last line, without its repeat count, and where it starts in the log.
    char lastLine[kLineBytes] = {};
    unsigned lastLineStart = 0;
    unsigned lastLineRepeats = 0;

    unsigned char wire[kMaxWireAnswer] = {};

    Simulator();
};

Simulator &Sim() {
    // Made once when the library is loaded, never destroyed: a host may still call in while the
    // process exits.
    static Simulator *simulator = new Simulator();
    return *simulator;
}

// --- the call log ---------------------------------------------------------------------------

void AppendLog(Simulator &sim, const char *text, unsigned length) {
    const unsigned room = kCallLogBytes - 1 - sim.callLogLength;
    const unsigned taken = length < room ? length : room;
    std::memcpy(sim.callLog + sim.callLogLength, text, taken);
    sim.callLogLength += taken;
    sim.callLog[sim.callLogLength] = '\0';
}

void LogLine(Simulator &sim, const char *line) {
    const unsigned length = static_cast<unsigned>(std::strlen(line));
    if (sim.lastLineRepeats > 0 && std::strcmp(line, sim.lastLine) == 0) {
        ++sim.lastLineRepeats;
        char suffix[32];
        const int suffixLength =
            std::snprintf(suffix, sizeof suffix, " x%u\n", sim.lastLineRepeats);
        sim.callLogLength = sim.lastLineStart;
        AppendLog(sim, line, length);
        AppendLog(sim, suffix, static_cast<unsigned>(suffixLength));
        return;
    }
    sim.lastLineStart = sim.callLogLength;
    sim.lastLineRepeats = 1;
    std::snprintf(sim.lastLine, sizeof sim.lastLine, "%s", line);
    AppendLog(sim, line, length);
    AppendLog(sim, "\n", 1);
}

// Counts the call and tells whether a fault knob makes it fail, with which status.
bool Called(Simulator &sim, Function function, FT_STATUS &status) {
    ++sim.callCounts[function];
    FailKnob &knob = sim.knobs[function];
    if (knob.times == 0) {
        return false;
    }
    if (knob.skip > 0) {
        --knob.skip;
        return false;
    }
    --knob.times;
    status = knob.status;
    return true;
}

// --- devices and handles --------------------------------------------------------------------

int DeviceOfHandle(Simulator &sim, FT_HANDLE handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0) {
        return -1;
    }
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        if (sim.devices[i].open && sim.devices[i].handle == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ValidDevice(const Simulator &sim, int device) {
    return device >= 0 && static_cast<unsigned>(device) < sim.deviceCount;
}

// Devices a host can see: attached and not unplugged, in listing order.
int VisibleDevice(Simulator &sim, unsigned index) {
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        if (!sim.devices[i].away) {
            if (index == 0) {
                return static_cast<int>(i);
            }
            --index;
        }
    }
    return -1;
}

unsigned VisibleCount(Simulator &sim) {
    unsigned count = 0;
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        count += sim.devices[i].away ? 0 : 1;
    }
    return count;
}

void CopyText(char *to, unsigned size, const char *from) {
    std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

// --- the receive side -----------------------------------------------------------------------

void ClearRx(Device &device) {
    device.rxHead = device.rxTail = 0;
    device.pendingUsed = 0;
    device.answerHead = device.answerCount = 0;
}

unsigned RxWaiting(const Device &device) {
    return device.rxTail - device.rxHead;
}

void PushRx(Device &device, const unsigned char *bytes, unsigned length) {
    if (device.rxHead == device.rxTail) {
        device.rxHead = device.rxTail = 0;
    }
    if (kRxBytes - device.rxTail < length && device.rxHead > 0) {
        std::memmove(device.rx, device.rx + device.rxHead, RxWaiting(device));
        device.rxTail -= device.rxHead;
        device.rxHead = 0;
    }
    // A real bridge's receive buffer overflows too; what does not fit is lost.
    const unsigned room = kRxBytes - device.rxTail;
    const unsigned taken = length < room ? length : room;
    std::memcpy(device.rx + device.rxTail, bytes, taken);
    device.rxTail += taken;
}

// Moves answers that are due into the receive queue.
void Release(Device &device) {
    const Clock::time_point now = Clock::now();
    while (device.answerCount > 0) {
        const PendingAnswer &answer = device.answers[device.answerHead];
        if (answer.due > now || (answer.afterRead && RxWaiting(device) > 0)) {
            break;
        }
        PushRx(device, device.pending + answer.start, answer.length);
        device.answerHead = (device.answerHead + 1) % kPendingAnswers;
        --device.answerCount;
    }
    if (device.answerCount == 0) {
        device.pendingUsed = 0;
    }
}

// What one read may take now: the answers that are due, up to the read-chunk knob.
unsigned Readable(Device &device) {
    Release(device);
    const unsigned waiting = RxWaiting(device);
    return device.readChunk > 0 && waiting > device.readChunk ? device.readChunk : waiting;
}

void Trace(Simulator &sim, unsigned device, const char *direction, const unsigned char *bytes,
           unsigned length) {
    if (!sim.trace) {
        return;
    }
    std::fprintf(stderr, "ztsim[%u] %s", device, direction);
    for (unsigned i = 0; i < length; ++i) {
        std::fprintf(stderr, " %02X", bytes[i]);
    }
    std::fputc('\n', stderr);
}

// Queues one answer (whole wire bytes) of the request just written. Stray bytes go out in front
// of it; a silent encoder swallows it.
void QueueAnswer(Simulator &sim, unsigned index, const unsigned char *bytes, unsigned length,
                 bool afterRead) {
    Device &device = sim.devices[index];
    if (device.silent || device.away) {
        return;
    }
    Trace(sim, index, "<", bytes, length);
    const unsigned total = device.strayLength + length;
    if (device.answerCount == kPendingAnswers || kPendingBytes - device.pendingUsed < total) {
        return;
    }
    PendingAnswer &answer =
        device.answers[(device.answerHead + device.answerCount) % kPendingAnswers];
    answer.start = device.pendingUsed;
    answer.length = total;
    answer.due = Clock::now() + std::chrono::milliseconds(sim.latencyMs);
    answer.afterRead = afterRead;
    std::memcpy(device.pending + device.pendingUsed, device.stray, device.strayLength);
    std::memcpy(device.pending + device.pendingUsed + device.strayLength, bytes, length);
    device.pendingUsed += total;
    device.strayLength = 0;
    ++device.answerCount;
    Release(device);
}

// DLE STX, payload with DLE doubled, XOR check byte (doubled too), DLE ETX.
unsigned FrameDle(const unsigned char *payload, unsigned length, bool corrupt, unsigned char *out) {
    unsigned n = 0;
    unsigned char check = 0;
    out[n++] = kDle;
    out[n++] = kStx;
    for (unsigned i = 0; i < length; ++i) {
        check ^= payload[i];
        out[n++] = payload[i];
        if (payload[i] == kDle) {
            out[n++] = kDle;
        }
    }
    if (corrupt) {
        check = static_cast<unsigned char>(~check);
    }
    out[n++] = check;
    if (check == kDle) {
        out[n++] = kDle;
    }
    out[n++] = kDle;
    out[n++] = kEtx;
    return n;
}

bool TakeCorruption(Device &device) {
    if (device.corruptCount == 0) {
        return false;
    }
    --device.corruptCount;
    return true;
}

void QueueDleAnswer(Simulator &sim, unsigned index, const unsigned char *payload, unsigned length,
                    bool afterRead) {
    if (length > kMaxFramePayload) {
        length = kMaxFramePayload;
    }
    Device &device = sim.devices[index];
    const bool corrupt = !device.silent && TakeCorruption(device);
    const unsigned size = FrameDle(payload, length, corrupt, sim.wire);
    QueueAnswer(sim, index, sim.wire, size, afterRead);
}

// Inverts the check byte of the first DLE frame in raw bytes (a scripted answer framed by the
// test itself). The bytes are changed in place when the new check byte takes as many bytes on
// the wire as the old one; otherwise the frame is rebuilt in `out` (room for kMaxWireAnswer).
// Returns where the answer now is, or null when the bytes hold no whole frame.
unsigned char *CorruptRawFrame(unsigned char *bytes, unsigned &length, unsigned char *out) {
    bool escape = false;
    bool inFrame = false;
    int checkAt = -1;
    unsigned checkSize = 0;
    unsigned end = 0;
    for (unsigned i = 0; i < length && end == 0; ++i) {
        if (!escape) {
            if (bytes[i] == kDle) {
                escape = true;
            } else if (inFrame) {
                checkAt = static_cast<int>(i);
                checkSize = 1;
            }
            continue;
        }
        escape = false;
        if (bytes[i] == kStx) {
            inFrame = true;
            checkAt = -1;
        } else if (bytes[i] == kEtx && inFrame) {
            end = i - 1;
        } else if (inFrame) {
            checkAt = static_cast<int>(i) - 1;
            checkSize = 2;
        }
    }
    if (end == 0 || checkAt < 0) {
        return nullptr;
    }
    const unsigned at = static_cast<unsigned>(checkAt);
    const unsigned char check = static_cast<unsigned char>(~bytes[at + checkSize - 1]);
    const unsigned newSize = check == kDle ? 2 : 1;
    if (newSize == checkSize && checkSize == 1) {
        bytes[at] = check;
        return bytes;
    }
    const unsigned total = at + newSize + (length - end);
    if (total > kMaxWireAnswer) {
        return nullptr;
    }
    std::memcpy(out, bytes, at);
    out[at] = check;
    if (newSize == 2) {
        out[at + 1] = kDle;
    }
    std::memcpy(out + at + newSize, bytes + end, length - end);
    length = total;
    return out;
}

class DriverSink : public ztsim::AnswerSink {
  public:
    DriverSink(Simulator &sim, unsigned device) : m_sim(sim), m_device(device) {}
    void DleAnswer(const unsigned char *payload, unsigned length) override {
        QueueDleAnswer(m_sim, m_device, payload, length, m_answers++ > 0);
    }
    void MessageAnswer(const unsigned char *message, unsigned length) override {
        QueueAnswer(m_sim, m_device, message, length, m_answers++ > 0);
    }

  private:
    Simulator &m_sim;
    unsigned m_device;
    unsigned m_answers = 0;
};

// --- scripted answers -----------------------------------------------------------------------

void AddScript(Device &device, const unsigned char *bytes, unsigned length, bool framed) {
    if (bytes == nullptr && length > 0) {
        return;
    }
    if (device.scriptCount == 0) {
        device.scriptUsed = 0;
        device.scriptHead = 0;
    }
    if (device.scriptCount == kScriptAnswers || kScriptBytes - device.scriptUsed < length) {
        std::fprintf(stderr, "ztsim: the script is full; answer dropped\n");
        return;
    }
    ScriptEntry &entry = device.scripts[(device.scriptHead + device.scriptCount) % kScriptAnswers];
    entry.start = device.scriptUsed;
    entry.length = length;
    entry.framed = framed;
    if (length > 0) {
        std::memcpy(device.script + device.scriptUsed, bytes, length);
    }
    device.scriptUsed += length;
    ++device.scriptCount;
}

[[maybe_unused]] void ReleaseScript(Simulator &sim, unsigned index) {
    Device &device = sim.devices[index];
    if (device.scriptCount == 0) {
        return;
    }
    const ScriptEntry entry = device.scripts[device.scriptHead];
    device.scriptHead = (device.scriptHead + 1) % kScriptAnswers;
    --device.scriptCount;
    if (entry.framed) {
        QueueDleAnswer(sim, index, device.script + entry.start, entry.length, false);
        return;
    }
    unsigned length = entry.length;
    const unsigned char *bytes = device.script + entry.start;
    if (device.corruptCount > 0 && !device.silent) {
        if (const unsigned char *corrupted =
                CorruptRawFrame(device.script + entry.start, length, sim.wire)) {
            --device.corruptCount;
            bytes = corrupted;
        }
    }
    QueueAnswer(sim, index, bytes, length, false);
}

// --- resetting ------------------------------------------------------------------------------

void ResetDevice(Device &device) {
    device.open = false;
    device.away = false;
    device.handle = 0;
    device.openCount = device.closeCount = 0;
    device.scripted = false;
    device.silent = false;
    device.readChunk = 0;
    device.shortWrite = 0;
    device.corruptCount = 0;
    device.strayLength = 0;
    ClearRx(device);
    device.scriptCount = device.scriptHead = device.scriptUsed = 0;
    device.logTotal = 0;
    device.writeCount = 0;
}

void ClearLog(Simulator &sim) {
    sim.callLogLength = 0;
    sim.callLog[0] = '\0';
    sim.lastLineRepeats = 0;
    std::memset(sim.callCounts, 0, sizeof sim.callCounts);
    for (Device &device : sim.devices) {
        device.logTotal = 0;
        device.writeCount = 0;
    }
}

int AddDevice(Simulator &sim, const char *description, const char *serial) {
    if (sim.deviceCount == kMaxDevices) {
        return -1;
    }
    const unsigned index = sim.deviceCount++;
    Device &device = sim.devices[index];
    ResetDevice(device);
    device.attached = true;
    CopyText(device.description, kDescriptionSize, description);
    CopyText(device.serial, kSerialSize, serial);
    // A newly attached encoder brings a factory-fresh card.
    sim.encoders[index].Reset();
    return static_cast<int>(index);
}

void ClearDevices(Simulator &sim) {
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        ResetDevice(sim.devices[i]);
        sim.devices[i].attached = false;
    }
    sim.deviceCount = 0;
}

void ResetAll(Simulator &sim) {
    ClearDevices(sim);
    AddDevice(sim, "ZT Card Encoder", "ZT000001");
    sim.latencyMs = 0;
    for (FailKnob &knob : sim.knobs) {
        knob = FailKnob();
    }
    ClearLog(sim);
}

// --- settings from the environment ----------------------------------------------------------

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
    char entries[kMaxDevices][2][kDescriptionSize];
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
        if (colon == nullptr || count == kMaxDevices) {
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
    ClearDevices(sim);
    for (unsigned i = 0; i < count; ++i) {
        AddDevice(sim, entries[i][0], entries[i][1]);
    }
    return true;
}

void ApplyEnvironment(Simulator &sim) {
    const char *devices = std::getenv("ZTSIM_DEVICES");
    if (devices != nullptr && devices[0] != '\0' && !ParseDevices(sim, devices)) {
        std::fprintf(stderr,
                     "ztsim: ZTSIM_DEVICES=\"%s\" is not a list of description:serial pairs "
                     "(descriptions up to 63, serial numbers up to 15 characters, at most %u "
                     "devices); using one ZT Card Encoder, ZT000001\n",
                     devices, kMaxDevices);
    }
    const char *latency = std::getenv("ZTSIM_LATENCY_MS");
    if (latency != nullptr && latency[0] != '\0' && !ParseUnsigned(latency, 10000, sim.latencyMs)) {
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
        sim.encoders[i].ApplyEnvironment(static_cast<int>(i));
    }
}

Simulator::Simulator() {
    ResetAll(*this);
    ApplyEnvironment(*this);
}

// Loaded with the library, so that the environment is read once, at load.
[[maybe_unused]] const bool g_loaded = (Sim(), true);

// --- helpers of the driver functions --------------------------------------------------------

FT_STATUS Finish(Simulator &sim, FT_STATUS status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

FT_STATUS Finish(Simulator &sim, FT_STATUS status, const char *format, ...) {
    char line[kLineBytes] = {};
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line - 16, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        std::snprintf(line + std::strlen(line), 16, " = %u", static_cast<unsigned>(status));
    }
    LogLine(sim, line);
    return status;
}

// The device behind a handle, or the status that refuses the call.
FT_STATUS Lookup(Simulator &sim, FT_HANDLE handle, int &device) {
    device = DeviceOfHandle(sim, handle);
    if (device < 0) {
        return ZTSIM_FT_INVALID_HANDLE;
    }
    return sim.devices[device].away ? ZTSIM_FT_IO_ERROR : ZTSIM_FT_OK;
}

// What every call on a handle does first: count the call, let its fault knob fail it, find the
// device. `body` (taking the device number, returning the call's status) runs only when the
// handle names a device that is there.
template <typename Body>
FT_STATUS OnHandle(Simulator &sim, Function function, FT_HANDLE handle, Body body) {
    FT_STATUS status = ZTSIM_FT_OK;
    if (Called(sim, function, status)) {
        return status;
    }
    int device = -1;
    status = Lookup(sim, handle, device);
    return status == ZTSIM_FT_OK ? body(static_cast<unsigned>(device)) : status;
}

// A read or a write: as OnHandle, and besides it needs somewhere to report its count and,
// unless it moves nothing, a buffer.
template <typename Body>
FT_STATUS OnTransfer(Simulator &sim, Function function, FT_HANDLE handle, const void *buffer,
                     DWORD size, const DWORD *count, Body body) {
    return OnHandle(sim, function, handle, [&](unsigned index) -> FT_STATUS {
        if (count == nullptr || (buffer == nullptr && size > 0)) {
            return ZTSIM_FT_INVALID_PARAMETER;
        }
        return body(sim.devices[index], index);
    });
}

// The body of a call that needs nothing but a good handle.
FT_STATUS NothingMore(unsigned) {
    return ZTSIM_FT_OK;
}

FT_STATUS Open(Simulator &sim, int device, FT_HANDLE *handle) {
    if (handle == nullptr) {
        return ZTSIM_FT_INVALID_PARAMETER;
    }
    if (device < 0) {
        return ZTSIM_FT_DEVICE_NOT_FOUND;
    }
    Device &target = sim.devices[device];
    // The bridge serves one handle at a time, as the vendor's driver does.
    if (target.open) {
        return ZTSIM_FT_DEVICE_NOT_OPENED;
    }
    target.open = true;
    target.handle = sim.nextHandle;
    sim.nextHandle += 0x40;
    ++target.openCount;
    ClearRx(target);
    sim.encoders[device].DropPartialRequest();
    *handle = reinterpret_cast<FT_HANDLE>(target.handle);
    return ZTSIM_FT_OK;
}

int FindByText(Simulator &sim, const char *text, DWORD flags) {
    for (unsigned i = 0; i < sim.deviceCount; ++i) {
        const Device &device = sim.devices[i];
        if (device.away) {
            continue;
        }
        const char *name = flags == kOpenBySerialNumber ? device.serial : device.description;
        if (std::strcmp(name, text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// --- the driver functions -------------------------------------------------------------------

// Every entry point holds the simulator's one lock for the whole call.
#define ZTSIM_LOCKED        \
    Simulator &sim = Sim(); \
    std::lock_guard<std::mutex> lock(sim.mutex)

extern "C" {

FT_STATUS ZTSIM_FT_CALL FT_Open(int deviceNumber, FT_HANDLE *handle) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!Called(sim, kFtOpen, status)) {
        status = Open(
            sim, deviceNumber >= 0 ? VisibleDevice(sim, static_cast<unsigned>(deviceNumber)) : -1,
            handle);
    }
    return Finish(sim, status, "FT_Open(%d)", deviceNumber);
}

FT_STATUS ZTSIM_FT_CALL FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle) {
    ZTSIM_LOCKED;
    const bool byText = flags == kOpenBySerialNumber || flags == kOpenByDescription;
    const char *text = byText ? static_cast<const char *>(arg) : nullptr;
    char shown[kDescriptionSize + 2];
    if (text != nullptr) {
        std::snprintf(shown, sizeof shown, "\"%s\"", text);
    } else {
        std::snprintf(shown, sizeof shown, "%s", byText ? "null" : "?");
    }
    FT_STATUS status = ZTSIM_FT_OK;
    if (!Called(sim, kFtOpenEx, status)) {
        if (!byText) {
            // Opening by location is not offered: no simulated device has one.
            status = ZTSIM_FT_DEVICE_NOT_FOUND;
        } else if (text == nullptr) {
            status = ZTSIM_FT_INVALID_PARAMETER;
        } else {
            status = Open(sim, FindByText(sim, text, flags), handle);
        }
    }
    return Finish(sim, status, "FT_OpenEx(%s, %u)", shown, static_cast<unsigned>(flags));
}

FT_STATUS ZTSIM_FT_CALL FT_ListDevices(void *arg1, void *arg2, DWORD flags) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!Called(sim, kFtListDevices, status)) {
        const unsigned count = VisibleCount(sim);
        const DWORD what = flags & (kOpenBySerialNumber | kOpenByDescription);
        const unsigned size = what == kOpenBySerialNumber ? kSerialSize : kDescriptionSize;
        if (flags & kListNumberOnly) {
            if (arg1 == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else {
                *static_cast<DWORD *>(arg1) = count;
            }
        } else if (what != kOpenBySerialNumber && what != kOpenByDescription) {
            status = ZTSIM_FT_INVALID_PARAMETER;
        } else if (flags & kListAll) {
            // arg1: a table of buffers, one a device; arg2: the count, stored again.
            char **table = static_cast<char **>(arg1);
            if (table == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else {
                for (unsigned i = 0; i < count; ++i) {
                    const Device &device = sim.devices[VisibleDevice(sim, i)];
                    if (table[i] != nullptr) {
                        CopyText(table[i], size,
                                 what == kOpenBySerialNumber ? device.serial : device.description);
                    }
                }
                if (arg2 != nullptr) {
                    *static_cast<DWORD *>(arg2) = count;
                }
            }
        } else if (flags & kListByIndex) {
            // arg1: the device index itself; arg2: one buffer.
            const uintptr_t index = reinterpret_cast<uintptr_t>(arg1);
            if (arg2 == nullptr) {
                status = ZTSIM_FT_INVALID_PARAMETER;
            } else if (index >= count) {
                status = ZTSIM_FT_DEVICE_NOT_FOUND;
            } else {
                const Device &device =
                    sim.devices[VisibleDevice(sim, static_cast<unsigned>(index))];
                CopyText(static_cast<char *>(arg2), size,
                         what == kOpenBySerialNumber ? device.serial : device.description);
            }
        } else {
            status = ZTSIM_FT_INVALID_PARAMETER;
        }
    }
    return Finish(sim, status, "FT_ListDevices(0x%08X)", static_cast<unsigned>(flags));
}

FT_STATUS ZTSIM_FT_CALL FT_Close(FT_HANDLE handle) {
    ZTSIM_LOCKED;
    FT_STATUS status = ZTSIM_FT_OK;
    if (!Called(sim, kFtClose, status)) {
        int device = -1;
        status = Lookup(sim, handle, device);
        if (device >= 0) {
            // An unplugged device's handle is released all the same, so that the encoder can
            // be opened again once it is back.
            Device &target = sim.devices[device];
            target.open = false;
            target.handle = 0;
            ++target.closeCount;
            ClearRx(target);
        }
    }
    return Finish(sim, status, "FT_Close()");
}

FT_STATUS ZTSIM_FT_CALL FT_Read(FT_HANDLE handle, void *buffer, DWORD toRead, DWORD *returned) {
    ZTSIM_LOCKED;
    unsigned taken = 0;
    const FT_STATUS status = OnTransfer(
        sim, kFtRead, handle, buffer, toRead, returned, [&](Device &target, unsigned) -> FT_STATUS {
            taken = Readable(target);
            if (taken > toRead) {
                taken = toRead;
            }
            // A read of nothing may come without a buffer.
            if (taken > 0) {
                std::memcpy(buffer, target.rx + target.rxHead, taken);
            }
            target.rxHead += taken;
            *returned = taken;
            // The next frame of a multi-frame answer follows once the line is empty.
            Release(target);
            return ZTSIM_FT_OK;
        });
    return Finish(sim, status, "FT_Read(%u -> %u)", static_cast<unsigned>(toRead), taken);
}

#if !defined(ZTSIM_WITHOUT_FT_WRITE)
FT_STATUS ZTSIM_FT_CALL FT_Write(FT_HANDLE handle, void *buffer, DWORD toWrite, DWORD *written) {
    ZTSIM_LOCKED;
    unsigned taken = 0;
    const FT_STATUS status = OnTransfer(
        sim, kFtWrite, handle, buffer, toWrite, written,
        [&](Device &target, unsigned index) -> FT_STATUS {
            const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
            taken = toWrite;
            if (target.shortWrite > 0 && taken > target.shortWrite) {
                taken = target.shortWrite;
            }
            *written = taken;
            if (target.writeCount < kLogWrites) {
                WriteRecord &record = target.writes[target.writeCount];
                record.start = target.logTotal;
                record.length = taken;
            }
            ++target.writeCount;
            if (taken == 0) {
                // Nothing went over the line: no bytes for the log, and nothing for the encoder
                // (or a script) to answer.
                return ZTSIM_FT_OK;
            }
            if (target.logTotal < kLogBytes) {
                const unsigned room = kLogBytes - target.logTotal;
                std::memcpy(target.log + target.logTotal, bytes, taken < room ? taken : room);
            }
            // The total saturates rather than wrap, so that the log is never written again
            // from its start once a host has sent more than the count holds.
            target.logTotal =
                taken > UINT32_MAX - target.logTotal ? UINT32_MAX : target.logTotal + taken;
            Trace(sim, index, ">", bytes, taken);
            if (target.scripted) {
                ReleaseScript(sim, index);
            } else {
                DriverSink sink(sim, index);
                sim.encoders[index].HostBytes(bytes, taken, sink);
            }
            return ZTSIM_FT_OK;
        });
    if (taken != toWrite && status == ZTSIM_FT_OK) {
        return Finish(sim, status, "FT_Write(%u -> %u)", static_cast<unsigned>(toWrite), taken);
    }
    return Finish(sim, status, "FT_Write(%u)", static_cast<unsigned>(toWrite));
}
#endif

FT_STATUS ZTSIM_FT_CALL FT_ResetDevice(FT_HANDLE handle) {
    ZTSIM_LOCKED;
    const FT_STATUS status = OnHandle(sim, kFtResetDevice, handle, [&](unsigned index) {
        ClearRx(sim.devices[index]);
        sim.encoders[index].DropPartialRequest();
        return FT_STATUS{ZTSIM_FT_OK};
    });
    return Finish(sim, status, "FT_ResetDevice()");
}

FT_STATUS ZTSIM_FT_CALL FT_Purge(FT_HANDLE handle, ULONG mask) {
    ZTSIM_LOCKED;
    const FT_STATUS status = OnHandle(sim, kFtPurge, handle, [&](unsigned index) {
        if (mask & kPurgeRx) {
            ClearRx(sim.devices[index]);
        }
        // Whatever mask: a request cut short by the purge can never complete.
        sim.encoders[index].DropPartialRequest();
        return FT_STATUS{ZTSIM_FT_OK};
    });
    return Finish(sim, status, "FT_Purge(%u)", static_cast<unsigned>(mask));
}

FT_STATUS ZTSIM_FT_CALL FT_SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) {
    ZTSIM_LOCKED;
    const FT_STATUS status = OnHandle(sim, kFtSetTimeouts, handle, NothingMore);
    return Finish(sim, status, "FT_SetTimeouts(%u, %u)", static_cast<unsigned>(readMs),
                  static_cast<unsigned>(writeMs));
}

FT_STATUS ZTSIM_FT_CALL FT_GetQueueStatus(FT_HANDLE handle, DWORD *rxBytes) {
    ZTSIM_LOCKED;
    unsigned waiting = 0;
    const FT_STATUS status =
        OnHandle(sim, kFtGetQueueStatus, handle, [&](unsigned index) -> FT_STATUS {
            if (rxBytes == nullptr) {
                return ZTSIM_FT_INVALID_PARAMETER;
            }
            waiting = Readable(sim.devices[index]);
            *rxBytes = waiting;
            return ZTSIM_FT_OK;
        });
    return Finish(sim, status, "FT_GetQueueStatus(-> %u)", waiting);
}

#if !defined(ZTSIM_WITHOUT_FT_SETLATENCYTIMER)
FT_STATUS ZTSIM_FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
    ZTSIM_LOCKED;
    const FT_STATUS status = OnHandle(sim, kFtSetLatencyTimer, handle, NothingMore);
    return Finish(sim, status, "FT_SetLatencyTimer(%u)", static_cast<unsigned>(milliseconds));
}
#endif

FT_STATUS ZTSIM_FT_CALL FT_SetUSBParameters(FT_HANDLE handle, ULONG inSize, ULONG outSize) {
    ZTSIM_LOCKED;
    const FT_STATUS status = OnHandle(sim, kFtSetUSBParameters, handle, NothingMore);
    return Finish(sim, status, "FT_SetUSBParameters(%u, %u)", static_cast<unsigned>(inSize),
                  static_cast<unsigned>(outSize));
}

// --- the controls ---------------------------------------------------------------------------

void sim_reset(void) {
    ZTSIM_LOCKED;
    ResetAll(sim);
}

void sim_reload_environment(void) {
    ZTSIM_LOCKED;
    ResetAll(sim);
    sim.trace = false;
    ApplyEnvironment(sim);
}

void sim_clear_devices(void) {
    ZTSIM_LOCKED;
    ClearDevices(sim);
}

int sim_add_device(const char *description, const char *serial) {
    ZTSIM_LOCKED;
    return AddDevice(sim, description, serial);
}

int sim_device_count(void) {
    ZTSIM_LOCKED;
    return static_cast<int>(sim.deviceCount);
}

int sim_device_is_open(int device) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) && sim.devices[device].open ? 1 : 0;
}

unsigned sim_open_count(int device) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) ? sim.devices[device].openCount : 0;
}

unsigned sim_close_count(int device) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) ? sim.devices[device].closeCount : 0;
}

void sim_unplug(int device, int away) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return;
    }
    Device &target = sim.devices[device];
    target.away = away != 0;
    if (target.away) {
        ClearRx(target);
        sim.encoders[device].DropPartialRequest();
    }
}

void sim_set_scripted(int device, int scripted) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.devices[device].scripted = scripted != 0;
    }
}

void sim_script_answer(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        AddScript(sim.devices[device], bytes, length, false);
    }
}

void sim_script_frame(int device, const unsigned char *payload, unsigned length) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device) && length <= kMaxFramePayload) {
        AddScript(sim.devices[device], payload, length, true);
    }
}

void sim_push_rx(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device) && (bytes != nullptr || length == 0)) {
        PushRx(sim.devices[device], bytes, length);
    }
}

unsigned sim_rx_pending(int device) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return 0;
    }
    Release(sim.devices[device]);
    return RxWaiting(sim.devices[device]);
}

unsigned sim_written(int device, unsigned char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return 0;
    }
    const Device &target = sim.devices[device];
    unsigned stored = target.logTotal < kLogBytes ? target.logTotal : kLogBytes;
    if (out != nullptr) {
        std::memcpy(out, target.log, capacity < stored ? capacity : stored);
    }
    return target.logTotal;
}

unsigned sim_write_at(int device, unsigned index, unsigned char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return 0;
    }
    const Device &target = sim.devices[device];
    if (index >= target.writeCount || index >= kLogWrites) {
        return 0;
    }
    const WriteRecord &record = target.writes[index];
    if (out != nullptr && record.start < kLogBytes) {
        unsigned stored = kLogBytes - record.start;
        stored = record.length < stored ? record.length : stored;
        std::memcpy(out, target.log + record.start, capacity < stored ? capacity : stored);
    }
    return record.length;
}

unsigned sim_write_count(int device) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) ? sim.devices[device].writeCount : 0;
}

void sim_clear_log(void) {
    ZTSIM_LOCKED;
    ClearLog(sim);
}

unsigned sim_call_log(char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    if (out != nullptr && capacity > 0) {
        const unsigned copied = sim.callLogLength < capacity - 1 ? sim.callLogLength : capacity - 1;
        std::memcpy(out, sim.callLog, copied);
        out[copied] = '\0';
    }
    return sim.callLogLength;
}

unsigned sim_call_count(const char *function) {
    ZTSIM_LOCKED;
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        if (function != nullptr && std::strcmp(function, kFunctionNames[i]) == 0) {
            return sim.callCounts[i];
        }
    }
    return 0;
}

void sim_fail_call(const char *function, unsigned skip, unsigned times, uint32_t status) {
    ZTSIM_LOCKED;
    for (unsigned i = 0; i < kFunctionCount; ++i) {
        if (function != nullptr && std::strcmp(function, kFunctionNames[i]) == 0) {
            sim.knobs[i].skip = times > 0 ? skip : 0;
            sim.knobs[i].times = times;
            sim.knobs[i].status = status;
        }
    }
}

void sim_set_silent(int device, int silent) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.devices[device].silent = silent != 0;
    }
}

void sim_set_read_chunk(int device, unsigned bytes) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.devices[device].readChunk = bytes;
    }
}

void sim_set_short_write(int device, unsigned bytes) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.devices[device].shortWrite = bytes;
    }
}

void sim_corrupt_checksum(int device, unsigned count) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.devices[device].corruptCount = count;
    }
}

void sim_stray_bytes(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device) || (bytes == nullptr && length > 0)) {
        return;
    }
    Device &target = sim.devices[device];
    const unsigned room = kStrayBytes - target.strayLength;
    const unsigned taken = length < room ? length : room;
    std::memcpy(target.stray + target.strayLength, bytes, taken);
    target.strayLength += taken;
}

void sim_set_latency_ms(unsigned milliseconds) {
    ZTSIM_LOCKED;
    sim.latencyMs = milliseconds;
}

void sim_set_trace(int on) {
    ZTSIM_LOCKED;
    sim.trace = on != 0;
}

void sim_card_present(int device, int present) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.encoders[device].SetCardPresent(present != 0);
    }
}

void sim_card_factory(int device) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device)) {
        sim.encoders[device].GetCard().Factory();
    }
}

void sim_card_set_uid(int device, const unsigned char *uid, unsigned length) {
    ZTSIM_LOCKED;
    if (ValidDevice(sim, device) && uid != nullptr) {
        sim.encoders[device].GetCard().SetUid(uid, length);
    }
}

int sim_card_file(int device, const char *path) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return 0;
    }
    ztsim::Card &card = sim.encoders[device].GetCard();
    if (path == nullptr || path[0] == '\0') {
        card.ForgetFile();
        return 1;
    }
    return card.UseFile(path) ? 1 : 0;
}

int sim_card_has_application(int device, uint32_t aid) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) && sim.encoders[device].GetCard().HasApplication(aid) ? 1 : 0;
}

int sim_card_get_key(int device, uint32_t aid, unsigned keyNo, unsigned char *key16) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) && key16 != nullptr &&
                   sim.encoders[device].GetCard().GetKey(aid, keyNo, key16)
               ? 1
               : 0;
}

int sim_card_set_key(int device, uint32_t aid, unsigned keyNo, const unsigned char *key16) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) && key16 != nullptr &&
                   sim.encoders[device].GetCard().SetKey(aid, keyNo, key16)
               ? 1
               : 0;
}

int sim_card_key_settings(int device, uint32_t aid) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) ? sim.encoders[device].GetCard().KeySettings(aid) : -1;
}

int sim_card_file_settings(int device, uint32_t aid, unsigned fileNo, unsigned *commSettings,
                           unsigned *accessRights, uint32_t *size) {
    ZTSIM_LOCKED;
    unsigned communication = 0, access = 0;
    uint32_t fileSize = 0;
    if (!ValidDevice(sim, device) || !sim.encoders[device].GetCard().GetFileSettings(
                                         aid, fileNo, &communication, &access, &fileSize)) {
        return 0;
    }
    if (commSettings != nullptr) *commSettings = communication;
    if (accessRights != nullptr) *accessRights = access;
    if (size != nullptr) *size = fileSize;
    return 1;
}

long sim_card_file_data(int device, uint32_t aid, unsigned fileNo, unsigned char *out,
                        unsigned capacity) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return -1;
    }
    return sim.encoders[device].GetCard().FileData(aid, fileNo, out, out != nullptr ? capacity : 0);
}

int sim_card_auth_key(int device) {
    ZTSIM_LOCKED;
    return ValidDevice(sim, device) ? sim.encoders[device].GetCard().AuthenticatedKey() : -1;
}

unsigned sim_last_plaintext(int device, unsigned char command, unsigned char *out,
                            unsigned capacity) {
    ZTSIM_LOCKED;
    if (!ValidDevice(sim, device)) {
        return 0;
    }
    return sim.encoders[device].GetCard().LastPlaintext(command, out,
                                                        out != nullptr ? capacity : 0);
}

}  // extern "C"
