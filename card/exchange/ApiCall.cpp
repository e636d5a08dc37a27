#include "ApiCall.h"

#include <cstdio>
#include <limits>

#include "Outcome.h"
#include "WireTrace.h"

namespace ztcard {

namespace {
thread_local unsigned long t_callerRoom = std::numeric_limits<unsigned long>::max();
}  // namespace

CallerRoom::CallerRoom(unsigned long bytes) : m_previous(t_callerRoom) {
    t_callerRoom = bytes;
}

CallerRoom::~CallerRoom() {
    t_callerRoom = m_previous;
}

unsigned long CallerRoom::Bytes() {
    return t_callerRoom;
}

void ApiCall::TraceLine() const {
    const int result = m_hasResult ? m_result : (LastOutcome.code == ZT_OK ? 1 : 0);
    char line[256];
    if (LastOutcome.code == ZT_OK) {
        std::snprintf(line, sizeof line, "call %s -> %d ZT_OK", m_name, result);
    } else {
        std::snprintf(line, sizeof line, "call %s -> %d %s: %s", m_name, result,
                      CodeName(LastOutcome.code), OutcomeText());
    }
    WireTrace::Note(line);
}

}  // namespace ztcard
