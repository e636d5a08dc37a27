// The receive side of one simulated device: what the encoder has sent and the host has not read
// yet, and the answers that are not due yet. The line's faults (a silent encoder, short reads,
// a wrong check byte, stray bytes before an answer) are applied here, as the bytes are queued
// and taken.
//
// Fixed in size: queueing and reading never allocate, so that the library's zero-allocation
// tests can count around card commands.
#ifndef ZT_SIM_LINE_H
#define ZT_SIM_LINE_H

#include <chrono>

namespace ztsim {

class Line {
  public:
    using Clock = std::chrono::steady_clock;

    // The longest answer payload the line frames (longer ones are cut), and that payload framed:
    // markers, and every payload byte and the check byte doubled at worst.
    static constexpr unsigned kMaxFramePayload = 1024;
    static constexpr unsigned kMaxWireAnswer = 4 + 2 * (kMaxFramePayload + 1);
    static constexpr unsigned kStrayBytes = 256;

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Nothing queued, nothing due; the faults stay as set.
    void Clear();
    // The faults back to none as well.
    void Reset();

    // Bytes the host can read now, before the read-chunk fault.
    unsigned Waiting();
    // What one read may take now: the bytes that are due, up to the read-chunk fault.
    unsigned Readable();
    // Takes up to `capacity` readable bytes into `out` (which may be null when capacity is 0).
    unsigned Take(unsigned char *out, unsigned capacity);
    // Puts bytes straight into the receive queue.
    void Push(const unsigned char *bytes, unsigned length);

    // Queues one answer of the request just written, whole wire bytes, due `latencyMs` from now.
    // `afterRead`: it follows an earlier answer to the same request. Stray bytes go out in
    // front of it; a silent line swallows it. Returns false when it was swallowed.
    bool QueueAnswer(const unsigned char *bytes, unsigned length, bool afterRead,
                     unsigned latencyMs);
    // Frames a payload (DLE STX ... check byte DLE ETX, a pending check-byte fault applied) and
    // queues it as above; `wire` receives the framed bytes and their length, for the trace.
    bool QueueFrame(const unsigned char *payload, unsigned length, bool afterRead,
                    unsigned latencyMs, const unsigned char *&wire, unsigned &wireLength);
    // Queues raw bytes that a test framed itself, inverting the check byte of their first
    // frame when a check-byte fault is pending.
    bool QueueRaw(unsigned char *bytes, unsigned length, unsigned latencyMs,
                  const unsigned char *&wire, unsigned &wireLength);

    // Faults.
    void SetSilent(bool silent) { m_silent = silent; }
    bool Silent() const { return m_silent; }
    void SetReadChunk(unsigned bytes) { m_readChunk = bytes; }
    void CorruptChecksums(unsigned count) { m_corruptCount = count; }
    void AddStray(const unsigned char *bytes, unsigned length);

  private:
    static constexpr unsigned kRxBytes = 128 * 1024;
    static constexpr unsigned kPendingBytes = 128 * 1024;
    static constexpr unsigned kPendingAnswers = 1024;

    struct PendingAnswer {
        unsigned start;
        unsigned length;
        Clock::time_point due;
        // Follows an earlier answer to the same request: the host reads answer frames one at a
        // time and drops what follows a frame in the same read, so the next frame goes out only
        // once the line is empty.
        bool afterRead;
    };

    // Moves answers that are due into the receive queue.
    void Release();
    bool TakeCorruption();

    bool m_silent = false;
    unsigned m_readChunk = 0;
    unsigned m_corruptCount = 0;
    unsigned char m_stray[kStrayBytes] = {};
    unsigned m_strayLength = 0;

    // The large buffers are left uninitialised: only what a test uses is ever touched.
    unsigned char m_rx[kRxBytes];
    unsigned m_rxHead = 0;
    unsigned m_rxTail = 0;

    unsigned char m_pending[kPendingBytes];
    unsigned m_pendingUsed = 0;
    PendingAnswer m_answers[kPendingAnswers];
    unsigned m_answerHead = 0;
    unsigned m_answerCount = 0;

    unsigned char m_wire[kMaxWireAnswer] = {};
};

}  // namespace ztsim

#endif
