#include "Script.h"

#include <cstdio>
#include <cstring>

namespace ztsim {

void Script::Clear() {
    m_count = m_head = m_used = 0;
}

void Script::Add(const unsigned char *bytes, unsigned length, bool framed) {
    if (bytes == nullptr && length > 0) {
        return;
    }
    if (m_count == 0) {
        m_used = 0;
        m_head = 0;
    }
    if (m_count == kScriptAnswers || kScriptBytes - m_used < length) {
        std::fprintf(stderr, "ztsim: the script is full; answer dropped\n");
        return;
    }
    Stored &entry = m_entries[(m_head + m_count) % kScriptAnswers];
    entry.start = m_used;
    entry.length = length;
    entry.framed = framed;
    if (length > 0) {
        std::memcpy(m_bytes + m_used, bytes, length);
    }
    m_used += length;
    ++m_count;
}

bool Script::Next(Entry &entry) {
    if (m_count == 0) {
        return false;
    }
    const Stored stored = m_entries[m_head];
    m_head = (m_head + 1) % kScriptAnswers;
    --m_count;
    entry.bytes = m_bytes + stored.start;
    entry.length = stored.length;
    entry.framed = stored.framed;
    return true;
}

}  // namespace ztsim
