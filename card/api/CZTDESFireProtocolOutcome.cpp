// Why the object's last operation failed: its outcome read back. Reading waits for the object's
// turn (another thread's call on it may be writing the record) but does not start a new
// outcome.
#include <mutex>

#include "ApiCall.h"
#include "CardState.h"
#include "Outcome.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

int CZTDESFireProtocol::GetLastErrorCode() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::Object().LastOutcome.code;
}

unsigned char CZTDESFireProtocol::GetLastCardStatus() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::Object().LastOutcome.cardStatus;
}

unsigned char CZTDESFireProtocol::GetLastReaderStatus() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::Object().LastOutcome.readerStatus;
}

unsigned long CZTDESFireProtocol::GetLastTransferred() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::Object().LastOutcome.transferred;
}

const char *CZTDESFireProtocol::GetLastErrorText() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::OutcomeText();
}

int CZTDESFireProtocol::GetLastDriverStatus() const {
    const ztcard::ReadingCall reading(*this);
    return ztcard::Object().LastOutcome.driverStatus;
}

int CZTDESFireProtocol::GetSessionKind() const {
    const ztcard::ReadingCall reading(*this);
    if (ztcard::Object().CardSession.IsEv1()) {
        return ZT_SESSION_EV1;
    }
    if (ztcard::Object().CardSession.IsEv2()) {
        return ZT_SESSION_EV2;
    }
    return ztcard::Object().CardSession.IsLegacy() ? ZT_SESSION_LEGACY : ZT_SESSION_NONE;
}

int CZTDESFireProtocol::SetAnswerTimeout(unsigned long milliseconds) {
    // Ten minutes: longer than any card's work, and well inside the tick counter's wrap.
    constexpr unsigned long kLongestAnswerTimeoutMs = 600000;
    const ztcard::ApiCall call(*this, "SetAnswerTimeout");
    if (milliseconds > kLongestAnswerTimeoutMs) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::Object().AnswerTimeoutMs = static_cast<uint32_t>(milliseconds);
    return 1;
}

int CZTDESFireProtocol::SetProgressCallback(ZTProgressCallback callback, void *context) {
    const ztcard::ApiCall call(*this, "SetProgressCallback");
    ztcard::Object().Progress = callback;
    ztcard::Object().ProgressContext = context;
    return 1;
}

const char *CZTDESFireProtocol::ZTErrorText(int code) {
    return ztcard::CodeText(code);
}
