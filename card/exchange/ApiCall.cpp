#include "ApiCall.h"

#include <cstdio>

#include "Outcome.h"
#include "WireTrace.h"

namespace ztcard {

void ApiCall::TraceLine() const {
    const int result = m_hasResult ? m_result : (Object().LastOutcome.code == ZT_OK ? 1 : 0);
    char line[256];
    if (Object().LastOutcome.code == ZT_OK) {
        std::snprintf(line, sizeof line, "call %s -> %d ZT_OK", m_name, result);
    } else {
        std::snprintf(line, sizeof line, "call %s -> %d %s: %s", m_name, result,
                      CodeName(Object().LastOutcome.code), OutcomeText());
    }
    WireTrace::Note(line);
}

OutcomeSnapshot SnapshotOutcome(const CZTDESFireProtocol &card) {
    const ReadingCall reading(card);
    OutcomeSnapshot snapshot;
    snapshot.record = Object().LastOutcome;
    std::snprintf(snapshot.text, sizeof snapshot.text, "%s", OutcomeText());
    return snapshot;
}

}  // namespace ztcard
