#include "DesBackend.h"

#include <nettle/des.h>

#include "SecureRandom.h"

namespace ztdes {

// des_set_key reports weak keys but builds their schedule all the same, so its result is
// ignored: the card's factory key is all zeros and has to work. Nothing here can fail.
bool DesEncryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    des_ctx schedule;
    des_set_key(&schedule, key8);
    des_encrypt(&schedule, DES_BLOCK_SIZE, out8, in8);
    platform::SecureZero(&schedule, sizeof schedule);
    return true;
}

bool DesDecryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    des_ctx schedule;
    des_set_key(&schedule, key8);
    des_decrypt(&schedule, DES_BLOCK_SIZE, out8, in8);
    platform::SecureZero(&schedule, sizeof schedule);
    return true;
}

}  // namespace ztdes
