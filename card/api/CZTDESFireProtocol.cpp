// The card object, its shared link to the encoder, and the commands that need nothing more
// than the common exchange: formatting the card and forwarding to the encoder.
#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Session.h"
#include "LinkReport.h"
#include "Outcome.h"
#include "ZTDESFireProtocol.h"

namespace {
constexpr unsigned char kFormatPicc = 0xFC;
constexpr unsigned char kActivationValue = 50;
}  // namespace

// Making, copying and destroying objects change the links' owner counts, which another
// thread's call may be reading: they hold the lock too, but are not operations with an outcome.
CZTDESFireProtocol::CZTDESFireProtocol() : m_pProtocol(nullptr) {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    m_pProtocol = new CTCLprotocol();
    ztcard::CardObjectCreated();
}

CZTDESFireProtocol::CZTDESFireProtocol(const CZTDESFireProtocol &source)
    : m_pProtocol(source.m_pProtocol) {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    m_pProtocol->AddOwner();
    ztcard::CardObjectCreated();
}

CZTDESFireProtocol::~CZTDESFireProtocol() {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    if (m_pProtocol->ReleaseOwner() == 0) {
        delete m_pProtocol;
    }
    // The session key must not outlive every object that could use it.
    ztcard::CardObjectDestroyed();
}

CZTDESFireProtocol &CZTDESFireProtocol::operator=(const CZTDESFireProtocol &source) {
    const std::lock_guard<std::mutex> lock(ztcard::ApiLock());
    // Taking the source's link first keeps self-assignment from destroying it.
    source.m_pProtocol->AddOwner();
    if (m_pProtocol->ReleaseOwner() == 0) {
        delete m_pProtocol;
    }
    m_pProtocol = source.m_pProtocol;
    return *this;
}

int CZTDESFireProtocol::FormatPICC() {
    const ztcard::ApiCall call("FormatPICC");
    ztcard::BeginCardCommand(kFormatPicc, ztcard::kCommandOnly);
    ztcard::LastExchangeResult = ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ActivateIdle(unsigned char *atqa, unsigned char *uid,
                                     unsigned char *uidLength, unsigned char *sak) {
    const ztcard::ApiCall call("ActivateIdle");
    if (!m_pProtocol->BeginActivation(kActivationValue) ||
        !m_pProtocol->GetActivationData(atqa, sak, uid, uidLength)) {
        return ztcard::FailFromLink();
    }
    // A card that enters the field starts at its card level, with no session.
    ztcard::CardLevelSelected = true;
    ztcard::CardSession.End();
    return 1;
}

int CZTDESFireProtocol::GetAts(unsigned char *ats, unsigned char *atsLength) {
    const ztcard::ApiCall call("GetAts");
    return m_pProtocol->ReadAts(ats, atsLength) ? 1 : ztcard::FailFromLink();
}

int CZTDESFireProtocol::ListDevices(CStringList &list) {
    ztcard::ApiCall call("ListDevices");
    if (!m_pProtocol->ListDevices(list)) {
        ztcard::FailFromLink();
        return call.Result(0);
    }
    return call.Result(1);
}

int CZTDESFireProtocol::ConnectDevice(CString device, unsigned long flags) {
    ztcard::ApiCall call("ConnectDevice");
    const int status = m_pProtocol->ConnectDevice(device, flags);
    if (status != 0) {
        if (!CTCLprotocol::IdentifierRepresentable(device) ||
            !CTCLprotocol::FlagsRepresentable(flags)) {
            // Refused before the driver was called.
            ztcard::Fail(ZT_E_ARGUMENT);
        } else if (!m_pProtocol->DriverBound()) {
            ztcard::Fail(ZT_E_NO_DRIVER);
        } else {
            ztcard::Fail(ZT_E_DRIVER);
            ztcard::LastOutcome.driverStatus = status;
        }
    }
    return call.Result(status);
}

int CZTDESFireProtocol::EndSession() {
    const ztcard::ApiCall call("EndSession");
    ztcard::WipeSession();
    return 1;
}
