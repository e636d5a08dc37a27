#include "CipherBackend.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cmac.h>
#include <nettle/des.h>

#include <cstring>
#include <new>

#include "SecureRandom.h"

namespace ztcrypto {

namespace {

constexpr unsigned kDesKeySize = 8;

// Triple DES always runs with three keys; the two-key form repeats K1 as K3.
void ExpandTripleDesKey(Cipher cipher, const unsigned char *key, unsigned char *key24) {
    std::memcpy(key24, key, 2 * kDesKeySize);
    if (cipher == Cipher::TwoKeyTripleDes) {
        std::memcpy(key24 + 2 * kDesKeySize, key, kDesKeySize);
    } else {
        std::memcpy(key24 + 2 * kDesKeySize, key + 2 * kDesKeySize, kDesKeySize);
    }
}

// Everything one call keys, wiped on the way out. des3_set_key reports weak keys but builds
// their schedule all the same, so its result is ignored.
struct Schedules {
    des3_ctx des;
    aes128_ctx aesEncrypt;
    aes128_ctx aesDecrypt;

    Schedules(Cipher cipher, const unsigned char *key) {
        if (cipher == Cipher::Aes128) {
            aes128_set_encrypt_key(&aesEncrypt, key);
            aes128_invert_key(&aesDecrypt, &aesEncrypt);
        } else {
            unsigned char key24[3 * kDesKeySize];
            ExpandTripleDesKey(cipher, key, key24);
            des3_set_key(&des, key24);
            platform::SecureZero(key24, sizeof key24);
        }
    }
    Schedules(const Schedules &) = delete;
    Schedules &operator=(const Schedules &) = delete;
    ~Schedules() { platform::SecureZero(this, sizeof *this); }
};

bool Block(bool encrypt, Cipher cipher, const unsigned char *key, const unsigned char *in,
           unsigned char *out) {
    const Schedules schedules(cipher, key);
    if (cipher == Cipher::Aes128) {
        if (encrypt) {
            aes128_encrypt(&schedules.aesEncrypt, kAesBlockSize, out, in);
        } else {
            aes128_decrypt(&schedules.aesDecrypt, kAesBlockSize, out, in);
        }
    } else if (encrypt) {
        des3_encrypt(&schedules.des, kDesBlockSize, out, in);
    } else {
        des3_decrypt(&schedules.des, kDesBlockSize, out, in);
    }
    return true;
}

bool Cbc(bool encrypt, Cipher cipher, const unsigned char *key, unsigned char *iv,
         const unsigned char *in, unsigned char *out, size_t length) {
    const unsigned block = BlockSize(cipher);
    if (length % block != 0) {
        return false;
    }
    const Schedules schedules(cipher, key);
    if (cipher == Cipher::Aes128) {
        if (encrypt) {
            cbc_encrypt(&schedules.aesEncrypt,
                        reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), block, iv, length,
                        out, in);
        } else {
            cbc_decrypt(&schedules.aesDecrypt,
                        reinterpret_cast<nettle_cipher_func *>(aes128_decrypt), block, iv, length,
                        out, in);
        }
    } else if (encrypt) {
        cbc_encrypt(&schedules.des, reinterpret_cast<nettle_cipher_func *>(des3_encrypt), block, iv,
                    length, out, in);
    } else {
        cbc_decrypt(&schedules.des, reinterpret_cast<nettle_cipher_func *>(des3_decrypt), block, iv,
                    length, out, in);
    }
    return true;
}

// The two contexts of nettle's CMAC; one of them lives in Cmac's storage.
union CmacState {
    cmac_aes128_ctx aes;
    cmac_des3_ctx des;
};
static_assert(sizeof(CmacState) <= 640, "Cmac's storage must hold nettle's context");
static_assert(alignof(CmacState) <= 16, "Cmac's storage must be aligned for nettle's context");

CmacState &State(unsigned char *storage) {
    return *std::launder(reinterpret_cast<CmacState *>(storage));
}

}  // namespace

bool EncryptBlock(Cipher cipher, const unsigned char *key, const unsigned char *in,
                  unsigned char *out) {
    return Block(true, cipher, key, in, out);
}

bool DecryptBlock(Cipher cipher, const unsigned char *key, const unsigned char *in,
                  unsigned char *out) {
    return Block(false, cipher, key, in, out);
}

bool CbcEncrypt(Cipher cipher, const unsigned char *key, unsigned char *iv, const unsigned char *in,
                unsigned char *out, size_t length) {
    return Cbc(true, cipher, key, iv, in, out, length);
}

bool CbcDecrypt(Cipher cipher, const unsigned char *key, unsigned char *iv, const unsigned char *in,
                unsigned char *out, size_t length) {
    return Cbc(false, cipher, key, iv, in, out, length);
}

Cmac::~Cmac() {
    Reset();
}

bool Cmac::Begin(Cipher cipher, const unsigned char *key, const unsigned char *start) {
    Reset();
    m_cipher = cipher;
    CmacState &state = State(m_state);
    if (cipher == Cipher::Aes128) {
        cmac_aes128_set_key(&state.aes, key);
    } else {
        unsigned char key24[3 * kDesKeySize];
        ExpandTripleDesKey(cipher, key, key24);
        cmac_des3_set_key(&state.des, key24);
        platform::SecureZero(key24, sizeof key24);
    }
    m_active = true;
    if (start != nullptr) {
        // A leading block whose encipherment is `start` leaves the chain at `start`, so the
        // standard CMAC over it and the message is the CMAC whose chain starts there.
        unsigned char lead[kMaxBlockSize];
        if (!DecryptBlock(cipher, key, start, lead)) {
            Reset();
            return false;
        }
        Update(lead, BlockSize(cipher));
        platform::SecureZero(lead, sizeof lead);
    }
    return true;
}

bool Cmac::Update(const unsigned char *data, size_t length) {
    if (!m_active) {
        return false;
    }
    CmacState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        cmac_aes128_update(&state.aes, length, data);
    } else {
        cmac_des3_update(&state.des, length, data);
    }
    return true;
}

bool Cmac::Finish(unsigned char *mac) {
    if (!m_active) {
        return false;
    }
    CmacState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        cmac_aes128_digest(&state.aes, kAesBlockSize, mac);
    } else {
        cmac_des3_digest(&state.des, kDesBlockSize, mac);
    }
    Reset();
    return true;
}

void Cmac::Reset() {
    platform::SecureZero(m_state, sizeof m_state);
    m_active = false;
}

}  // namespace ztcrypto
