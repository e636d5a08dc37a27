// The receive side of one simulated device, as the bridge and its driver carry an encoder's
// answers to the host:
//
//   encoder --(answer due after the encoder's and card's latency)--> the bridge's FIFO
//   FIFO --(a USB packet: 62 data bytes when full, less when the latency timer runs out)-->
//   the driver's current IN transfer --(complete on a short packet, or when it holds the
//   transfer size)--> the driver's read buffer, where FT_GetQueueStatus and FT_Read find it.
//
// An enabled event character (FT_SetChars) sends what the FIFO holds at once when it arrives,
// unless it is the first byte there; see Line.cpp for the vendor's note this follows.
//
// So the encoder sends each answer as soon as it has it, the frames of a multi-frame answer
// back to back, and a read takes whatever the driver holds, however many frames that is. The
// latency timer counts from the last packet the bridge sent; with nothing to send it still
// sends a status-only packet each time it runs out, which also ends a transfer in progress.
//
// The line's faults are applied here as bytes are queued and taken: a silent encoder, reads cut
// to a few bytes (trickling), reads that stop at chosen points of an answer, later frames of a
// multi-frame answer held back until the line is empty, a wrong check byte, stray bytes before
// an answer.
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
    // A full-speed bridge sends 64-byte packets, two of them modem and line status, and its
    // latency timer starts at 16 ms (FTDI's AN232B-04, "Data Throughput, Latency and
    // Handshaking": the status bytes of every packet, and the default latency).
    static constexpr unsigned kPacketBytes = 64;
    static constexpr unsigned kPacketData = kPacketBytes - 2;
    // The bridge's latency timer and the driver's IN transfer size until the host sets them.
    static constexpr unsigned kDefaultLatencyTimerMs = 16;
    static constexpr unsigned kDefaultTransferSize = 4096;
    // Split points of one request's answers that the line keeps.
    static constexpr unsigned kMaxSplits = 16;

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Nothing queued, in flight or due; the faults and the bridge's settings stay as set.
    void Clear();
    // What the bridge and the driver hold is dropped (a purge, a reset of the bridge); answers
    // the encoder has not sent yet still come.
    void DropReceived();
    // As Clear, and the faults and the bridge's settings back to their defaults.
    void Reset();

    // The bridge's latency timer (FT_SetLatencyTimer) and the driver's IN transfer size
    // (FT_SetUSBParameters; the driver drops what it holds when the size changes).
    void SetLatencyTimer(unsigned milliseconds);
    void SetTransferSize(unsigned bytes);
    // The bridge's event character (FT_SetChars); disabled until the host enables it.
    void SetEventCharacter(unsigned char character, bool enabled);

    // What one read may take now: the bytes the driver holds, up to a split point or the
    // read-chunk fault.
    unsigned Readable();
    // Whether Readable is cut short by a fault rather than by what has arrived.
    bool ReadCutShort();
    // Bytes sent and not read: the driver's, and those still in the bridge or in a transfer.
    unsigned Waiting();
    // Whether more bytes can still arrive: an answer not sent yet, or bytes on their way.
    bool MoreToCome();
    // When the next byte may arrive, for a read that waits (only when MoreToCome).
    Clock::time_point NextArrival();
    // Takes up to `capacity` readable bytes into `out` (which may be null when capacity is 0).
    unsigned Take(unsigned char *out, unsigned capacity);
    // Puts bytes straight into the driver's read buffer.
    void Push(const unsigned char *bytes, unsigned length);

    // Queues one answer of the request just written, whole wire bytes, due `latencyMs` from now.
    // `followsAnswer`: it follows an earlier answer to the same request. Stray bytes go out in
    // front of it; a silent line swallows it. Returns false when it was swallowed.
    bool QueueAnswer(const unsigned char *bytes, unsigned length, bool followsAnswer,
                     unsigned latencyMs);
    // Frames a payload (DLE STX ... check byte DLE ETX, a pending check-byte fault applied) and
    // queues it as above; `wire` receives the framed bytes and their length, for the trace.
    bool QueueFrame(const unsigned char *payload, unsigned length, bool followsAnswer,
                    unsigned latencyMs, const unsigned char *&wire, unsigned &wireLength);
    // Queues raw bytes that a test framed itself, inverting the check byte of their first
    // frame when a check-byte fault is pending.
    bool QueueRaw(unsigned char *bytes, unsigned length, unsigned latencyMs,
                  const unsigned char *&wire, unsigned &wireLength);

    // Faults.
    void SetSilent(bool silent) { m_silent = silent; }
    bool Silent() const { return m_silent; }
    // Reads take at most this many bytes (0: no limit; 1 trickles the answers).
    void SetReadChunk(unsigned bytes) { m_readChunk = bytes; }
    // A read never takes bytes across these offsets of each request's answers (counted from
    // the first byte of its first answer, stray bytes included), so that the host meets the
    // answers cut there. Offsets in ascending order; at most kMaxSplits are kept.
    void SetSplits(const unsigned *offsets, unsigned count);
    // Each later frame of a multi-frame answer is sent only once the line is empty.
    void SetHoldFrames(bool hold) { m_holdFrames = hold; }
    void CorruptChecksums(unsigned count) { m_corruptCount = count; }
    void AddStray(const unsigned char *bytes, unsigned length);

  private:
    static constexpr unsigned kRxBytes = 128 * 1024;
    static constexpr unsigned kPendingBytes = 128 * 1024;
    static constexpr unsigned kPendingAnswers = 1024;
    static constexpr unsigned kMaxStops = 256;

    struct PendingAnswer {
        // Where it ends in the pending store.
        unsigned end;
        Clock::time_point due;
        bool followsAnswer;
    };

    // Runs the bridge up to `now`: answers that fell due enter the FIFO, packets go out as
    // they fill or as the latency timer runs out, transfers complete.
    void Advance(Clock::time_point now);
    // The next thing the bridge does by itself: an answer falls due or the timer runs out.
    // false when nothing is left to do without the host.
    bool NextEvent(Clock::time_point now, Clock::time_point &when, bool &isAnswer);
    bool HeldBack(const PendingAnswer &answer) const;
    void Emit(Clock::time_point when);
    void SendPacket(unsigned bytes, Clock::time_point when);
    void CompleteTransfer();
    // Appends to the driver's read buffer; where the bytes begin in it.
    unsigned Store(const unsigned char *bytes, unsigned length);
    // The stop a read must not cross, or m_rxTail when there is none.
    unsigned NextStop();
    bool TakeCorruption();

    bool m_silent = false;
    bool m_holdFrames = false;
    unsigned m_readChunk = 0;
    unsigned m_corruptCount = 0;
    unsigned char m_stray[kStrayBytes] = {};
    unsigned m_strayLength = 0;
    unsigned m_splits[kMaxSplits] = {};
    unsigned m_splitCount = 0;

    unsigned m_latencyTimerMs = kDefaultLatencyTimerMs;
    unsigned m_transferSize = kDefaultTransferSize;
    unsigned char m_eventCharacter = 0;
    bool m_eventEnabled = false;
    // When the latency timer last started counting: the last packet the bridge sent.
    Clock::time_point m_timerStart{};
    // Packets in the transfer in progress.
    unsigned m_transferPackets = 0;

    // The driver's read buffer, and the points a read must not cross (positions in it).
    // The large buffers are left uninitialised: only what a test uses is ever touched.
    unsigned char m_rx[kRxBytes];
    unsigned m_rxHead = 0;
    unsigned m_rxTail = 0;
    unsigned m_rxStops[kMaxStops] = {};
    unsigned m_rxStopCount = 0;

    // Answers on their way, in order: [head, transferEnd) in the transfer in progress,
    // [transferEnd, fifoEnd) in the bridge's FIFO, [fifoEnd, used) not sent by the encoder yet.
    unsigned char m_pending[kPendingBytes];
    unsigned m_pendingHead = 0;
    unsigned m_transferEnd = 0;
    unsigned m_fifoEnd = 0;
    unsigned m_pendingUsed = 0;
    PendingAnswer m_answers[kPendingAnswers];
    unsigned m_answerHead = 0;
    unsigned m_answerCount = 0;
    // Split points of the answers on their way (positions in the pending store), and how many
    // bytes the current request's answers have brought so far.
    unsigned m_stops[kMaxStops] = {};
    unsigned m_stopCount = 0;
    unsigned m_requestBytes = 0;

    unsigned char m_wire[kMaxWireAnswer] = {};
};

}  // namespace ztsim

#endif
