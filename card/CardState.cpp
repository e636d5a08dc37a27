#include "CardState.h"

namespace ztcard {

unsigned char CommandBuffer[kCommandBufferSize];
unsigned char ResponseBuffer[kResponseBufferSize];
unsigned char SendLength;
int16_t LastExchangeResult;

unsigned char SessionKey[kSessionKeySize];
uint32_t SendCipherWord;
uint32_t ReceiveCipherWord;

}  // namespace ztcard
