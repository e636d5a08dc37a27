#include "DesBackend.h"

#include <nettle/des.h>

#include "SecureRandom.h"

namespace ztdes {

namespace {

using BlockOperation = decltype(&des_encrypt);

// des_set_key reports weak keys but builds their schedule all the same, so its result is
// ignored: the card's factory key is all zeros and has to work. Nothing here can fail.
bool Process(BlockOperation operation, const unsigned char *key8, const unsigned char *in8,
             unsigned char *out8) {
    des_ctx schedule;
    des_set_key(&schedule, key8);
    operation(&schedule, DES_BLOCK_SIZE, out8, in8);
    platform::SecureZero(&schedule, sizeof schedule);
    return true;
}

}  // namespace

bool DesEncryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    return Process(&des_encrypt, key8, in8, out8);
}

bool DesDecryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    return Process(&des_decrypt, key8, in8, out8);
}

}  // namespace ztdes
