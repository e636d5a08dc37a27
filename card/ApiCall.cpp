#include "ApiCall.h"

#include <cstdio>
#include <limits>

#include "Outcome.h"
#include "WireTrace.h"

namespace ztcard {

std::mutex &ApiLock() {
    // Constant-initialised, so that it exists before any host's static objects use the class.
    static std::mutex lock;
    return lock;
}

namespace {
thread_local int t_lastCode = ZT_OK;
thread_local unsigned long t_callerRoom = std::numeric_limits<unsigned long>::max();
}  // namespace

int LastCodeOnThisThread() {
    return t_lastCode;
}

void SetLastCodeOnThisThread(int code) {
    t_lastCode = code;
}

CallerRoom::CallerRoom(unsigned long bytes) : m_previous(t_callerRoom) {
    t_callerRoom = bytes;
}

CallerRoom::~CallerRoom() {
    t_callerRoom = m_previous;
}

unsigned long CallerRoom::Bytes() {
    return t_callerRoom;
}

ApiCall::ApiCall(const char *name) : m_lock(ApiLock()), m_name(name) {
    BeginOutcome();
}

ApiCall::~ApiCall() {
    t_lastCode = LastOutcome.code;
    if (!WireTrace::On()) {
        return;
    }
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
