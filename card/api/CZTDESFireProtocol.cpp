// The card object, its shared link to the encoder, and the commands that need nothing more
// than the common exchange: formatting the card and forwarding to the encoder.
#include <mutex>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "LinkReport.h"
#include "Outcome.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {
constexpr unsigned char kFormatPicc = 0xFC;
constexpr unsigned char kActivationValue = 50;
}  // namespace

ztcard::CardObject &ztcard::StateOf(const CZTDESFireProtocol &card) {
    return *card.m_pObject;
}

// Beside StateOf, in the room of the class it reads: the exchange room below knows the class
// only by name.
ztcard::BoundObject::BoundObject(const CZTDESFireProtocol &card) : BoundObject(StateOf(card)) {}

// Each object has its own state; copies share the link, whose owner count their link's turn
// guards (another copy's call on another thread may be running on it).
CZTDESFireProtocol::CZTDESFireProtocol() : m_pObject(nullptr) {
    m_pObject = new ztcard::CardObject(new CTCLprotocol());
}

CZTDESFireProtocol::CZTDESFireProtocol(const CZTDESFireProtocol &source) : m_pObject(nullptr) {
    CTCLprotocol *link = source.m_pObject->m_pProtocol;
    {
        const std::lock_guard<platform::FairLock> turn(link->Turn());
        link->AddOwner();
    }
    m_pObject = new ztcard::CardObject(link);
}

namespace {

// Gives up one share of a link, destroying it with its last sharer.
void ReleaseLink(CTCLprotocol *link) {
    unsigned left = 0;
    {
        const std::lock_guard<platform::FairLock> turn(link->Turn());
        left = link->ReleaseOwner();
    }
    if (left == 0) {
        delete link;
    }
}

}  // namespace

// The object's session, keys and buffers are wiped as its state goes (CardState.h).
CZTDESFireProtocol::~CZTDESFireProtocol() {
    CTCLprotocol *link = m_pObject->m_pProtocol;
    {
        const std::lock_guard<platform::FairLock> turn(link->Turn());
        delete m_pObject;
    }
    ReleaseLink(link);
}

CZTDESFireProtocol &CZTDESFireProtocol::operator=(const CZTDESFireProtocol &source) {
    CTCLprotocol *link = source.m_pObject->m_pProtocol;
    // Taking the source's link first keeps self-assignment from destroying it.
    {
        const std::lock_guard<platform::FairLock> turn(link->Turn());
        link->AddOwner();
    }
    CTCLprotocol *previous = m_pObject->m_pProtocol;
    {
        // The session belonged to the card behind the link given up.
        const std::lock_guard<platform::FairLock> turn(previous->Turn());
        m_pObject->WipeSession();
        m_pObject->CardLevelSelected = true;
        m_pObject->m_pProtocol = link;
    }
    ReleaseLink(previous);
    return *this;
}

int CZTDESFireProtocol::FormatPICC() {
    const ztcard::ApiCall call(*this, "FormatPICC");
    ztcard::BeginCardCommand(kFormatPicc, ztcard::kCommandOnly);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly,
                            ztcard::kCardOk)
               ? 1
               : 0;
}

int CZTDESFireProtocol::ActivateIdle(unsigned char *atqa, unsigned char *uid,
                                     unsigned char *uidLength, unsigned char *sak) {
    const ztcard::ApiCall call(*this, "ActivateIdle");
    if (!ztcard::Link().BeginActivation(kActivationValue) ||
        !ztcard::Link().GetActivationData(atqa, sak, uid, uidLength)) {
        return ztcard::FailFromLink();
    }
    // A card that enters the field starts at its card level, with no session.
    ztcard::Object().CardLevelSelected = true;
    ztcard::Object().CardSession.End();
    return 1;
}

int CZTDESFireProtocol::GetAts(unsigned char *ats, unsigned char *atsLength) {
    const ztcard::ApiCall call(*this, "GetAts");
    return ztcard::Link().ReadAts(ats, atsLength) ? 1 : ztcard::FailFromLink();
}

int CZTDESFireProtocol::ListDevices(CStringList &list) {
    ztcard::ApiCall call(*this, "ListDevices");
    if (!ztcard::Link().ListDevices(list)) {
        ztcard::FailFromLink();
        return call.Result(0);
    }
    return call.Result(1);
}

int CZTDESFireProtocol::ConnectDevice(CString device, unsigned long flags) {
    ztcard::ApiCall call(*this, "ConnectDevice");
    const int status = ztcard::Link().ConnectDevice(device, flags);
    if (status != 0) {
        if (!CTCLprotocol::IdentifierRepresentable(device) ||
            !CTCLprotocol::FlagsRepresentable(flags)) {
            // Refused before the driver was called.
            ztcard::Fail(ZT_E_ARGUMENT);
        } else if (!ztcard::Link().DriverBound()) {
            ztcard::Fail(ZT_E_NO_DRIVER);
        } else {
            ztcard::Fail(ZT_E_DRIVER);
            ztcard::Object().LastOutcome.driverStatus = status;
        }
    }
    return call.Result(status);
}

int CZTDESFireProtocol::EndSession() {
    const ztcard::ApiCall call(*this, "EndSession");
    ztcard::Object().WipeSession();
    return 1;
}
