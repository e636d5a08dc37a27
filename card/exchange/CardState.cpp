#include "CardState.h"

#include <atomic>

#include "SecureRandom.h"
#include "Session.h"

namespace ztcard {

unsigned char CommandBuffer[kCommandBufferSize];
unsigned char ResponseBuffer[kResponseBufferSize];
unsigned char SendLength;
int16_t LastExchangeResult;

unsigned char SessionKey[kSessionKeySize];
uint32_t SendCipherWord;
uint32_t ReceiveCipherWord;
bool CardLevelSelected = true;

namespace {
std::atomic<unsigned> CardObjects{0};
}  // namespace

void WipeSession() {
    platform::SecureZero(SessionKey, sizeof SessionKey);
    platform::SecureZero(&SendCipherWord, sizeof SendCipherWord);
    platform::SecureZero(&ReceiveCipherWord, sizeof ReceiveCipherWord);
    platform::SecureZero(CommandBuffer, sizeof CommandBuffer);
    platform::SecureZero(ResponseBuffer, sizeof ResponseBuffer);
    CardSession.End();
}

void CardObjectCreated() {
    ++CardObjects;
}

void CardObjectDestroyed() {
    if (--CardObjects == 0) {
        WipeSession();
    }
}

}  // namespace ztcard
