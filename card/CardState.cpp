#include "CardState.h"

#include "SecureRandom.h"
#include "ZTDESFireProtocol.h"

namespace ztcard {

void CardObject::WipeSession() {
    platform::SecureZero(SessionKey, sizeof SessionKey);
    platform::SecureZero(&SendCipherWord, sizeof SendCipherWord);
    platform::SecureZero(&ReceiveCipherWord, sizeof ReceiveCipherWord);
    platform::SecureZero(CommandBuffer, sizeof CommandBuffer);
    platform::SecureZero(ResponseBuffer, sizeof ResponseBuffer);
    CardSession.End();
}

BoundObject::BoundObject(const CZTDESFireProtocol &card) : BoundObject(StateOf(card)) {}

}  // namespace ztcard
