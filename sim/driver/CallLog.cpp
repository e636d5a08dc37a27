#include "CallLog.h"

#include <cstdio>
#include <cstring>

namespace ztsim {

void CallLog::Clear() {
    m_length = 0;
    m_text[0] = '\0';
    m_lastLineRepeats = 0;
}

void CallLog::Append(const char *text, unsigned length) {
    const unsigned room = kLogBytes - 1 - m_length;
    const unsigned taken = length < room ? length : room;
    std::memcpy(m_text + m_length, text, taken);
    m_length += taken;
    m_text[m_length] = '\0';
}

void CallLog::Add(const char *line) {
    const unsigned length = static_cast<unsigned>(std::strlen(line));
    if (m_lastLineRepeats > 0 && std::strcmp(line, m_lastLine) == 0) {
        ++m_lastLineRepeats;
        char suffix[32];
        const int suffixLength = std::snprintf(suffix, sizeof suffix, " x%u\n", m_lastLineRepeats);
        m_length = m_lastLineStart;
        Append(line, length);
        Append(suffix, static_cast<unsigned>(suffixLength));
        return;
    }
    m_lastLineStart = m_length;
    m_lastLineRepeats = 1;
    std::snprintf(m_lastLine, sizeof m_lastLine, "%s", line);
    Append(line, length);
    Append("\n", 1);
}

unsigned CallLog::Copy(char *out, unsigned capacity) const {
    if (out != nullptr && capacity > 0) {
        const unsigned copied = m_length < capacity - 1 ? m_length : capacity - 1;
        std::memcpy(out, m_text, copied);
        out[copied] = '\0';
    }
    return m_length;
}

}  // namespace ztsim
