#include "Line.h"

#include <cstring>

#include "Encoder.h"
#include "SimClock.h"

namespace ztsim {

namespace {

constexpr unsigned char kDle = Encoder::kDle;
constexpr unsigned char kStx = Encoder::kStx;
constexpr unsigned char kEtx = Encoder::kEtx;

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
    if (total > Line::kMaxWireAnswer) {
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

}  // namespace

namespace {

Line::Clock::duration Milliseconds(unsigned milliseconds) {
    return std::chrono::milliseconds(milliseconds);
}

// Removes the first `count` entries of a small sorted array.
void DropFront(unsigned *entries, unsigned &entryCount, unsigned count) {
    std::memmove(entries, entries + count, (entryCount - count) * sizeof *entries);
    entryCount -= count;
}

}  // namespace

void Line::Clear() {
    m_rxHead = m_rxTail = 0;
    m_rxStopCount = 0;
    m_pendingHead = m_transferEnd = m_fifoEnd = m_pendingUsed = 0;
    m_answerHead = m_answerCount = 0;
    m_stopCount = 0;
    m_requestBytes = 0;
    m_transferPackets = 0;
    m_timerStart = SimClock::Now();
}

void Line::DropReceived() {
    Advance(SimClock::Now());
    m_rxHead = m_rxTail = 0;
    m_rxStopCount = 0;
    unsigned dropped = 0;
    while (dropped < m_stopCount && m_stops[dropped] <= m_fifoEnd) {
        ++dropped;
    }
    DropFront(m_stops, m_stopCount, dropped);
    m_pendingHead = m_transferEnd = m_fifoEnd;
    m_transferPackets = 0;
}

void Line::Reset() {
    Clear();
    m_silent = false;
    m_holdFrames = false;
    m_readChunk = 0;
    m_corruptCount = 0;
    m_strayLength = 0;
    m_splitCount = 0;
    m_latencyTimerMs = kDefaultLatencyTimerMs;
    m_transferSize = kDefaultTransferSize;
    m_eventCharacter = 0;
    m_eventEnabled = false;
}

void Line::SetLatencyTimer(unsigned milliseconds) {
    Advance(SimClock::Now());
    // The timer cannot run out in no time; the bridge's shortest is 1 ms.
    m_latencyTimerMs = milliseconds > 0 ? milliseconds : 1;
}

void Line::SetTransferSize(unsigned bytes) {
    Advance(SimClock::Now());
    // The driver asks for whole packets, at least one.
    m_transferSize = bytes >= kPacketBytes ? bytes : kPacketBytes;
    // The driver drops what it held when the transfer size changes.
    m_rxHead = m_rxTail = 0;
    m_rxStopCount = 0;
}

void Line::SetEventCharacter(unsigned char character, bool enabled) {
    Advance(SimClock::Now());
    m_eventCharacter = character;
    m_eventEnabled = enabled;
}

void Line::SetSplits(const unsigned *offsets, unsigned count) {
    m_splitCount = 0;
    for (unsigned i = 0; i < count && m_splitCount < kMaxSplits; ++i) {
        if (offsets[i] > 0 && (m_splitCount == 0 || offsets[i] > m_splits[m_splitCount - 1])) {
            m_splits[m_splitCount++] = offsets[i];
        }
    }
}

bool Line::HeldBack(const PendingAnswer &answer) const {
    return m_holdFrames && answer.followsAnswer &&
           (m_rxTail > m_rxHead || m_fifoEnd > m_pendingHead);
}

bool Line::NextEvent(Clock::time_point now, Clock::time_point &when, bool &isAnswer) {
    bool any = false;
    if (m_answerCount > 0) {
        const PendingAnswer &answer = m_answers[m_answerHead];
        if (!HeldBack(answer)) {
            // A frame that was held back goes out when the line is found empty.
            when = m_holdFrames && answer.followsAnswer && answer.due < now ? now : answer.due;
            isAnswer = true;
            any = true;
        }
    }
    if (m_fifoEnd > m_transferEnd || m_transferPackets > 0) {
        const Clock::time_point runsOut = m_timerStart + Milliseconds(m_latencyTimerMs);
        if (!any || runsOut < when) {
            when = runsOut;
            isAnswer = false;
            any = true;
        }
    }
    return any;
}

void Line::Advance(Clock::time_point now) {
    Clock::time_point when;
    bool isAnswer = false;
    while (NextEvent(now, when, isAnswer) && when <= now) {
        if (isAnswer) {
            Emit(when);
        } else {
            // The timer ran out: what the FIFO holds goes in a short packet (a status-only one
            // when it holds nothing), which also ends the transfer in progress.
            SendPacket(m_fifoEnd - m_transferEnd, when);
        }
    }
    if (m_pendingHead == m_pendingUsed) {
        m_pendingHead = m_transferEnd = m_fifoEnd = m_pendingUsed = 0;
    }
}

void Line::Emit(Clock::time_point when) {
    const PendingAnswer &answer = m_answers[m_answerHead];
    if (m_fifoEnd == m_transferEnd && m_transferPackets == 0 && when > m_timerStart) {
        // An idle bridge sent a status-only packet each time the timer ran out, and the timer
        // started again with each.
        const Clock::duration period = Milliseconds(m_latencyTimerMs);
        m_timerStart += period * ((when - m_timerStart) / period);
    }
    const unsigned from = m_fifoEnd;
    m_fifoEnd = answer.end;
    m_answerHead = (m_answerHead + 1) % kPendingAnswers;
    --m_answerCount;
    if (m_eventEnabled) {
        // The bytes enter the FIFO one after another. From FTDI's application note AN232B-04
        // ("Data Throughput, Latency and Handshaking", sections "Event Characters" and "Small
        // Amounts of Data and End of Buffer Conditions"): when an enabled event character is
        // detected, the contents of the buffer are sent at once, the character included (it is
        // not stripped); it does not trigger as the first character in the buffer; and every
        // packet sent restarts the latency timer. A full packet still goes when it fills.
        for (unsigned at = from; at < m_fifoEnd; ++at) {
            const unsigned held = at + 1 - m_transferEnd;
            if (held == kPacketData || (held >= 2 && m_pending[at] == m_eventCharacter)) {
                SendPacket(held, when);
            }
        }
        return;
    }
    while (m_fifoEnd - m_transferEnd >= kPacketData) {
        SendPacket(kPacketData, when);
    }
}

void Line::SendPacket(unsigned bytes, Clock::time_point when) {
    m_transferEnd += bytes;
    ++m_transferPackets;
    m_timerStart = when;
    if (bytes < kPacketData || m_transferPackets * kPacketBytes >= m_transferSize) {
        CompleteTransfer();
    }
}

void Line::CompleteTransfer() {
    const unsigned placed = Store(m_pending + m_pendingHead, m_transferEnd - m_pendingHead);
    unsigned moved = 0;
    while (moved < m_stopCount && m_stops[moved] <= m_transferEnd) {
        if (m_stops[moved] > m_pendingHead && m_rxStopCount < kMaxStops) {
            m_rxStops[m_rxStopCount++] = placed + (m_stops[moved] - m_pendingHead);
        }
        ++moved;
    }
    DropFront(m_stops, m_stopCount, moved);
    m_pendingHead = m_transferEnd;
    m_transferPackets = 0;
}

void Line::Push(const unsigned char *bytes, unsigned length) {
    Store(bytes, length);
}

unsigned Line::Store(const unsigned char *bytes, unsigned length) {
    if (m_rxHead == m_rxTail) {
        m_rxHead = m_rxTail = 0;
        m_rxStopCount = 0;
    }
    if (kRxBytes - m_rxTail < length && m_rxHead > 0) {
        std::memmove(m_rx, m_rx + m_rxHead, m_rxTail - m_rxHead);
        for (unsigned i = 0; i < m_rxStopCount; ++i) {
            m_rxStops[i] -= m_rxHead;
        }
        m_rxTail -= m_rxHead;
        m_rxHead = 0;
    }
    // The driver's read buffer overflows too; what does not fit is lost.
    const unsigned room = kRxBytes - m_rxTail;
    const unsigned taken = length < room ? length : room;
    if (taken > 0) {
        std::memcpy(m_rx + m_rxTail, bytes, taken);
    }
    const unsigned start = m_rxTail;
    m_rxTail += taken;
    return start;
}

unsigned Line::NextStop() {
    unsigned passed = 0;
    while (passed < m_rxStopCount && m_rxStops[passed] <= m_rxHead) {
        ++passed;
    }
    DropFront(m_rxStops, m_rxStopCount, passed);
    return m_rxStopCount > 0 && m_rxStops[0] < m_rxTail ? m_rxStops[0] : m_rxTail;
}

unsigned Line::Readable() {
    Advance(SimClock::Now());
    const unsigned available = NextStop() - m_rxHead;
    return m_readChunk > 0 && available > m_readChunk ? m_readChunk : available;
}

bool Line::ReadCutShort() {
    return Readable() < m_rxTail - m_rxHead;
}

unsigned Line::Waiting() {
    Advance(SimClock::Now());
    return (m_rxTail - m_rxHead) + (m_fifoEnd - m_pendingHead);
}

bool Line::MoreToCome() {
    Advance(SimClock::Now());
    return m_answerCount > 0 || m_fifoEnd > m_pendingHead;
}

Line::Clock::time_point Line::NextArrival() {
    const Clock::time_point now = SimClock::Now();
    Clock::time_point when;
    bool isAnswer = false;
    return NextEvent(now, when, isAnswer) && when > now ? when : now;
}

unsigned Line::Take(unsigned char *out, unsigned capacity) {
    unsigned taken = Readable();
    if (taken > capacity) {
        taken = capacity;
    }
    if (taken > 0) {
        std::memcpy(out, m_rx + m_rxHead, taken);
    }
    m_rxHead += taken;
    // A frame held back for an empty line may go now.
    Advance(SimClock::Now());
    return taken;
}

bool Line::QueueAnswer(const unsigned char *bytes, unsigned length, bool followsAnswer,
                       unsigned latencyMs) {
    if (m_silent) {
        return false;
    }
    const Clock::time_point now = SimClock::Now();
    Advance(now);
    if (!followsAnswer) {
        m_requestBytes = 0;
    }
    const unsigned total = m_strayLength + length;
    if (m_answerCount == kPendingAnswers || kPendingBytes - m_pendingUsed < total) {
        return true;
    }
    std::memcpy(m_pending + m_pendingUsed, m_stray, m_strayLength);
    std::memcpy(m_pending + m_pendingUsed + m_strayLength, bytes, length);
    for (unsigned i = 0; i < m_splitCount && m_stopCount < kMaxStops; ++i) {
        if (m_splits[i] > m_requestBytes && m_splits[i] <= m_requestBytes + total) {
            m_stops[m_stopCount++] = m_pendingUsed + (m_splits[i] - m_requestBytes);
        }
    }
    m_requestBytes += total;
    m_pendingUsed += total;
    PendingAnswer &answer = m_answers[(m_answerHead + m_answerCount) % kPendingAnswers];
    answer.end = m_pendingUsed;
    answer.due = now + Milliseconds(latencyMs);
    answer.followsAnswer = followsAnswer;
    m_strayLength = 0;
    ++m_answerCount;
    Advance(now);
    return true;
}

bool Line::TakeCorruption() {
    if (m_corruptCount == 0) {
        return false;
    }
    --m_corruptCount;
    return true;
}

bool Line::QueueFrame(const unsigned char *payload, unsigned length, bool followsAnswer,
                      unsigned latencyMs, const unsigned char *&wire, unsigned &wireLength) {
    if (length > kMaxFramePayload) {
        length = kMaxFramePayload;
    }
    const bool corrupt = !m_silent && TakeCorruption();
    wireLength = FrameDle(payload, length, corrupt, m_wire);
    wire = m_wire;
    return QueueAnswer(m_wire, wireLength, followsAnswer, latencyMs);
}

bool Line::QueueRaw(unsigned char *bytes, unsigned length, unsigned latencyMs,
                    const unsigned char *&wire, unsigned &wireLength) {
    wire = bytes;
    wireLength = length;
    if (m_corruptCount > 0 && !m_silent) {
        if (const unsigned char *corrupted = CorruptRawFrame(bytes, wireLength, m_wire)) {
            --m_corruptCount;
            wire = corrupted;
        }
    }
    return QueueAnswer(wire, wireLength, false, latencyMs);
}

void Line::AddStray(const unsigned char *bytes, unsigned length) {
    const unsigned room = kStrayBytes - m_strayLength;
    const unsigned taken = length < room ? length : room;
    if (taken > 0) {
        std::memcpy(m_stray + m_strayLength, bytes, taken);
    }
    m_strayLength += taken;
}

}  // namespace ztsim
