// Why the last operation failed: the process-wide outcome read back. Reading holds the lock
// (another thread's operation may be writing the record) but does not start a new outcome.
#include <mutex>

#include "ApiCall.h"
#include "Outcome.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

int CZTDESFireProtocol::GetLastErrorCode() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::LastOutcome.code;
}

unsigned char CZTDESFireProtocol::GetLastCardStatus() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::LastOutcome.cardStatus;
}

unsigned char CZTDESFireProtocol::GetLastReaderStatus() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::LastOutcome.readerStatus;
}

unsigned long CZTDESFireProtocol::GetLastTransferred() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::LastOutcome.transferred;
}

const char *CZTDESFireProtocol::GetLastErrorText() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::OutcomeText();
}

int CZTDESFireProtocol::GetLastDriverStatus() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    return ztcard::LastOutcome.driverStatus;
}

int CZTDESFireProtocol::GetSessionKind() const {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    if (ztcard::CardSession.IsEv1()) {
        return ZT_SESSION_EV1;
    }
    if (ztcard::CardSession.IsEv2()) {
        return ZT_SESSION_EV2;
    }
    return ztcard::CardSession.IsLegacy() ? ZT_SESSION_LEGACY : ZT_SESSION_NONE;
}

const char *CZTDESFireProtocol::ZTErrorText(int code) {
    return ztcard::CodeText(code);
}
