// The EV2 session kind of Session: every command of the session carries the command counter
// and the transaction identifier in its MAC, and so does every answer (Ev2Crypto.h has the
// forms). The exchange puts the command's MAC behind its card bytes, unless the caller put it
// in the data already (AnswerOnly: a file transfer), moves the counter on as the command goes
// out, and checks and strips the MAC behind the answer, MACed as one string over all its
// frames. A file command whose file travels plain (Chain::Plain) carries no MAC either way;
// the counter still moves. A counter that would wrap keeps the command back and ends the
// session; so does any error status (which carries no MAC) and any answer whose MAC is wrong
// or missing, so that a replayed or reordered answer, whose MAC was made at another counter,
// never passes.
#include <cstring>

#include "CardExchange.h"
#include "CardState.h"
#include "SecureRandom.h"
#include "Session.h"

namespace ztcard {

void Session::BeginEv2(const unsigned char *encKey, const unsigned char *macKey,
                       const unsigned char *ti, const unsigned char *pdCap2, uint16_t counter) {
    End();
    m_kind = SessionKind::Ev2Aes;
    m_cipher = ztcrypto::Cipher::Aes128;
    m_ev2.Begin(encKey, macKey, ti, counter);
    std::memcpy(m_pdCap2, pdCap2, sizeof m_pdCap2);
}

void Session::RekeyEv2(const unsigned char *encKey, const unsigned char *macKey) {
    if (IsEv2()) {
        m_ev2.Rekey(encKey, macKey);
    }
}

bool Session::BeforeSendInEv2(const unsigned char *cardBytes, unsigned count, Chain chain) {
    if (cardBytes[0] == kContinuation) {
        // More of a command (its MAC is in the data), or the request for the next frame of an
        // answer: the exchange that opened the command said what to expect.
        return true;
    }
    m_answerMac.Reset();
    m_tailLength = 0;
    m_macInEarlierFrames = 0;
    m_ev2Exchange = Ev2Exchange::None;
    if (chain == Chain::Unsecured) {
        return true;
    }
    if (!m_ev2.CanSend()) {
        End();
        return false;
    }
    const bool macBehind =
        chain == Chain::Full || chain == Chain::CommandOnly || chain == Chain::EndsSession;
    if (macBehind) {
        if (count + ev2::kMacSize > kMaxCardBytes) {
            End();
            return false;
        }
        ztcrypto::Cmac cmac;
        // cardBytes is CommandBuffer's card part: the MAC goes right behind it.
        unsigned char *mac = Object().CommandBuffer + (cardBytes + count - Object().CommandBuffer);
        if (!m_ev2.StartCommandMac(cmac, cardBytes[0]) || !cmac.Update(cardBytes + 1, count - 1) ||
            !ev2::Ev2Keys::FinishMac(cmac, mac)) {
            End();
            return false;
        }
        Object().CommandBuffer[1] = static_cast<unsigned char>(count + ev2::kMacSize);
    }
    m_ev2.Advance();
    switch (chain) {
        case Chain::Plain:
        case Chain::CommandOnly:
            m_ev2Exchange = Ev2Exchange::Unchecked;
            break;
        case Chain::EndsSession:
            m_ev2Exchange = Ev2Exchange::Ends;
            break;
        default:
            m_ev2Exchange = Ev2Exchange::Checked;
            if (!m_ev2.StartAnswerMac(m_answerMac, kCardOk)) {
                m_answerMac.Reset();  // the answer cannot verify, and ends the session
            }
            break;
    }
    return true;
}

int16_t Session::AfterReceiveInEv2(int16_t result) {
    if (!Delivered(result) || AnswerLength() < kStatusOnly) {
        End();
        return result;
    }
    const unsigned char status = CardStatus();
    const unsigned data = AnswerLength() - kStatusOnly;
    if (status != kCardOk && status != kCardMoreFrames) {
        // The card ends the session on every error and sends no MAC with it.
        End();
        return result;
    }
    if (m_ev2Exchange == Ev2Exchange::Ends) {
        End();
        return result;
    }
    // The card takes the next frame of the command; the answer begins after the whole of it.
    if (m_ev2Exchange != Ev2Exchange::Checked ||
        (status == kCardMoreFrames && data == 0 && m_tailLength == 0)) {
        return result;
    }
    if (!m_answerMac.Active() || !FeedAnswer(Object().ResponseBuffer + kCardDataAt, data)) {
        return Broken();
    }
    if (status == kCardMoreFrames) {
        return result;
    }
    if (m_tailLength < ev2::kMacSize) {
        return Broken();
    }
    unsigned char mac[ev2::kMacSize];
    const bool matches =
        ev2::Ev2Keys::FinishMac(m_answerMac, mac) && std::memcmp(mac, m_tail, ev2::kMacSize) == 0;
    platform::SecureZero(mac, sizeof mac);
    if (!matches) {
        return Broken();
    }
    m_tailLength = 0;
    m_ev2Exchange = Ev2Exchange::None;
    const unsigned strip = data < ev2::kMacSize ? data : ev2::kMacSize;
    m_macInEarlierFrames = ev2::kMacSize - strip;
    Object().ResponseBuffer[kAnswerLengthAt] = static_cast<unsigned char>(AnswerLength() - strip);
    return static_cast<int16_t>(result - static_cast<int16_t>(strip));
}

}  // namespace ztcard
