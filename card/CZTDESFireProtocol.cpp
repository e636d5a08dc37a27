// The card object, its shared link to the encoder, and the commands that need nothing more
// than the common exchange: formatting the card and forwarding to the encoder.
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "ZTDESFireProtocol.h"

namespace {
constexpr unsigned char kFormatPicc = 0xFC;
constexpr unsigned char kActivationValue = 50;
}  // namespace

CZTDESFireProtocol::CZTDESFireProtocol() : m_pProtocol(new CTCLprotocol()) {
    ztcard::CardObjectCreated();
}

CZTDESFireProtocol::CZTDESFireProtocol(const CZTDESFireProtocol &source)
    : m_pProtocol(source.m_pProtocol) {
    m_pProtocol->AddOwner();
    ztcard::CardObjectCreated();
}

CZTDESFireProtocol::~CZTDESFireProtocol() {
    if (m_pProtocol->ReleaseOwner() == 0) {
        delete m_pProtocol;
    }
    // The session key must not outlive every object that could use it.
    ztcard::CardObjectDestroyed();
}

CZTDESFireProtocol &CZTDESFireProtocol::operator=(const CZTDESFireProtocol &source) {
    // Taking the source's link first keeps self-assignment from destroying it.
    source.m_pProtocol->AddOwner();
    if (m_pProtocol->ReleaseOwner() == 0) {
        delete m_pProtocol;
    }
    m_pProtocol = source.m_pProtocol;
    return *this;
}

int CZTDESFireProtocol::FormatPICC() {
    ztcard::BeginCardCommand(kFormatPicc, ztcard::kCommandOnly);
    ztcard::LastExchangeResult = ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ActivateIdle(unsigned char *atqa, unsigned char *uid,
                                     unsigned char *uidLength, unsigned char *sak) {
    if (!m_pProtocol->BeginActivation(kActivationValue)) {
        return 0;
    }
    return m_pProtocol->GetActivationData(atqa, sak, uid, uidLength);
}

int CZTDESFireProtocol::GetAts(unsigned char *ats, unsigned char *atsLength) {
    return m_pProtocol->ReadAts(ats, atsLength);
}

int CZTDESFireProtocol::ListDevices(CStringList &list) {
    return m_pProtocol->ListDevices(list);
}

int CZTDESFireProtocol::ConnectDevice(CString device, unsigned long flags) {
    return m_pProtocol->ConnectDevice(device, flags);
}

int CZTDESFireProtocol::EndSession() {
    ztcard::WipeSession();
    return 1;
}
