#include "CardState.h"

#include "SecureRandom.h"
#include "ZTDESFireProtocol.h"

namespace ztcard {

void CardObject::WipeSession() {
    platform::SecureZero(CommandBuffer, sizeof CommandBuffer);
    platform::SecureZero(ResponseBuffer, sizeof ResponseBuffer);
    // The session's end wipes its keys, the legacy key and words among them, and its IV.
    CardSession.End();
}

}  // namespace ztcard
