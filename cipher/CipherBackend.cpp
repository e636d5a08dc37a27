#include "CipherBackend.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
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

// --- the keyed context ----------------------------------------------------------------------

namespace {

// The schedules one context keeps: the cipher's both ways for AES, one for triple DES, whose
// schedule serves both directions.
union KeyedState {
    struct {
        aes128_ctx encrypt;
        aes128_ctx decrypt;
    } aes;
    des3_ctx des;
};
static_assert(sizeof(KeyedState) <= 400, "KeyedCipher's storage must hold nettle's schedules");
static_assert(alignof(KeyedState) <= 16, "KeyedCipher's storage must be aligned for nettle's");

const KeyedState &State(const unsigned char *storage) {
    return *std::launder(reinterpret_cast<const KeyedState *>(storage));
}

}  // namespace

bool KeyedCipher::Schedule(const unsigned char *key) {
    KeyedState *state = new (m_state) KeyedState;
    if (m_cipher == Cipher::Aes128) {
        aes128_set_encrypt_key(&state->aes.encrypt, key);
        aes128_invert_key(&state->aes.decrypt, &state->aes.encrypt);
    } else {
        // des3_set_key reports weak keys but builds their schedule all the same.
        unsigned char key24[3 * kDesKeySize];
        ExpandTripleDesKey(m_cipher, key, key24);
        des3_set_key(&state->des, key24);
        platform::SecureZero(key24, sizeof key24);
    }
    return true;
}

void KeyedCipher::Unschedule() {
    // The schedule is plain memory here, which Clear wipes.
}

bool KeyedCipher::EncryptBlock(const unsigned char *in, unsigned char *out) const {
    if (!m_ready) {
        return false;
    }
    const KeyedState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        aes128_encrypt(&state.aes.encrypt, kAesBlockSize, out, in);
    } else {
        des3_encrypt(&state.des, kDesBlockSize, out, in);
    }
    return true;
}

bool KeyedCipher::DecryptBlock(const unsigned char *in, unsigned char *out) const {
    if (!m_ready) {
        return false;
    }
    const KeyedState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        aes128_decrypt(&state.aes.decrypt, kAesBlockSize, out, in);
    } else {
        des3_decrypt(&state.des, kDesBlockSize, out, in);
    }
    return true;
}

bool KeyedCipher::CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    const unsigned block = BlockSize(m_cipher);
    if (!m_ready || length % block != 0) {
        return false;
    }
    const KeyedState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        cbc_encrypt(&state.aes.encrypt, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt),
                    block, iv, length, out, in);
    } else {
        cbc_encrypt(&state.des, reinterpret_cast<nettle_cipher_func *>(des3_encrypt), block, iv,
                    length, out, in);
    }
    return true;
}

bool KeyedCipher::CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    const unsigned block = BlockSize(m_cipher);
    if (!m_ready || length % block != 0) {
        return false;
    }
    const KeyedState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        cbc_decrypt(&state.aes.decrypt, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt),
                    block, iv, length, out, in);
    } else {
        cbc_decrypt(&state.des, reinterpret_cast<nettle_cipher_func *>(des3_decrypt), block, iv,
                    length, out, in);
    }
    return true;
}

}  // namespace ztcrypto
