#include "WriteLog.h"

#include <stdint.h>

#include <cstring>

namespace ztsim {

void WriteLog::Clear() {
    m_total = 0;
    m_writeCount = 0;
}

void WriteLog::Add(const unsigned char *bytes, unsigned length) {
    if (m_writeCount < kLogWrites) {
        m_writes[m_writeCount].start = m_total;
        m_writes[m_writeCount].length = length;
    }
    ++m_writeCount;
    if (length == 0) {
        return;
    }
    if (m_total < kLogBytes) {
        const unsigned room = kLogBytes - m_total;
        std::memcpy(m_bytes + m_total, bytes, length < room ? length : room);
    }
    // The total saturates rather than wrap, so that the log is never written again from its
    // start once a host has sent more than the count holds.
    m_total = length > UINT32_MAX - m_total ? UINT32_MAX : m_total + length;
}

unsigned WriteLog::Bytes(unsigned char *out, unsigned capacity) const {
    const unsigned stored = m_total < kLogBytes ? m_total : kLogBytes;
    if (out != nullptr) {
        std::memcpy(out, m_bytes, capacity < stored ? capacity : stored);
    }
    return m_total;
}

unsigned WriteLog::Write(unsigned index, unsigned char *out, unsigned capacity) const {
    if (index >= m_writeCount || index >= kLogWrites) {
        return 0;
    }
    const Record &record = m_writes[index];
    if (out != nullptr && record.start < kLogBytes) {
        unsigned stored = kLogBytes - record.start;
        stored = record.length < stored ? record.length : stored;
        std::memcpy(out, m_bytes + record.start, capacity < stored ? capacity : stored);
    }
    return record.length;
}

}  // namespace ztsim
