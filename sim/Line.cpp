#include "Line.h"

#include <cstring>

#include "Encoder.h"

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

void Line::Clear() {
    m_rxHead = m_rxTail = 0;
    m_pendingUsed = 0;
    m_answerHead = m_answerCount = 0;
}

void Line::Reset() {
    Clear();
    m_silent = false;
    m_readChunk = 0;
    m_corruptCount = 0;
    m_strayLength = 0;
}

void Line::Push(const unsigned char *bytes, unsigned length) {
    if (m_rxHead == m_rxTail) {
        m_rxHead = m_rxTail = 0;
    }
    if (kRxBytes - m_rxTail < length && m_rxHead > 0) {
        std::memmove(m_rx, m_rx + m_rxHead, m_rxTail - m_rxHead);
        m_rxTail -= m_rxHead;
        m_rxHead = 0;
    }
    // A real bridge's receive buffer overflows too; what does not fit is lost.
    const unsigned room = kRxBytes - m_rxTail;
    const unsigned taken = length < room ? length : room;
    if (taken > 0) {
        std::memcpy(m_rx + m_rxTail, bytes, taken);
    }
    m_rxTail += taken;
}

void Line::Release() {
    const Clock::time_point now = Clock::now();
    while (m_answerCount > 0) {
        const PendingAnswer &answer = m_answers[m_answerHead];
        if (answer.due > now || (answer.afterRead && m_rxTail > m_rxHead)) {
            break;
        }
        Push(m_pending + answer.start, answer.length);
        m_answerHead = (m_answerHead + 1) % kPendingAnswers;
        --m_answerCount;
    }
    if (m_answerCount == 0) {
        m_pendingUsed = 0;
    }
}

unsigned Line::Waiting() {
    Release();
    return m_rxTail - m_rxHead;
}

unsigned Line::Readable() {
    const unsigned waiting = Waiting();
    return m_readChunk > 0 && waiting > m_readChunk ? m_readChunk : waiting;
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
    // The next frame of a multi-frame answer follows once the line is empty.
    Release();
    return taken;
}

bool Line::QueueAnswer(const unsigned char *bytes, unsigned length, bool afterRead,
                       unsigned latencyMs) {
    if (m_silent) {
        return false;
    }
    const unsigned total = m_strayLength + length;
    if (m_answerCount == kPendingAnswers || kPendingBytes - m_pendingUsed < total) {
        return true;
    }
    PendingAnswer &answer = m_answers[(m_answerHead + m_answerCount) % kPendingAnswers];
    answer.start = m_pendingUsed;
    answer.length = total;
    answer.due = Clock::now() + std::chrono::milliseconds(latencyMs);
    answer.afterRead = afterRead;
    std::memcpy(m_pending + m_pendingUsed, m_stray, m_strayLength);
    std::memcpy(m_pending + m_pendingUsed + m_strayLength, bytes, length);
    m_pendingUsed += total;
    m_strayLength = 0;
    ++m_answerCount;
    Release();
    return true;
}

bool Line::TakeCorruption() {
    if (m_corruptCount == 0) {
        return false;
    }
    --m_corruptCount;
    return true;
}

bool Line::QueueFrame(const unsigned char *payload, unsigned length, bool afterRead,
                      unsigned latencyMs, const unsigned char *&wire, unsigned &wireLength) {
    if (length > kMaxFramePayload) {
        length = kMaxFramePayload;
    }
    const bool corrupt = !m_silent && TakeCorruption();
    wireLength = FrameDle(payload, length, corrupt, m_wire);
    wire = m_wire;
    return QueueAnswer(m_wire, wireLength, afterRead, latencyMs);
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
