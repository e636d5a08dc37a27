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

// A schedule's library state: the triple-DES schedule, or AES's both ways.
union ScheduleState {
    des3_ctx des;
    struct {
        aes128_ctx encrypt;
        aes128_ctx decrypt;
    } aes;
};
static_assert(sizeof(ScheduleState) <= KeySchedule::kStateSize,
              "KeySchedule's storage must hold nettle's schedules");
static_assert(alignof(ScheduleState) <= 16, "KeySchedule's storage must be aligned for them");

ScheduleState &State(unsigned char *storage) {
    return *std::launder(reinterpret_cast<ScheduleState *>(storage));
}
const ScheduleState &State(const unsigned char *storage) {
    return *std::launder(reinterpret_cast<const ScheduleState *>(storage));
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

bool KeySchedule::SetLibrary(Cipher cipher, const unsigned char *key) {
    ScheduleState &state = State(m_state);
    if (cipher == Cipher::Aes128) {
        aes128_set_encrypt_key(&state.aes.encrypt, key);
        aes128_invert_key(&state.aes.decrypt, &state.aes.encrypt);
    } else {
        unsigned char key24[3 * kDesKeySize];
        ExpandTripleDesKey(cipher, key, key24);
        des3_set_key(&state.des, key24);
        platform::SecureZero(key24, sizeof key24);
    }
    return true;
}

void KeySchedule::WipeLibrary() {
    // Nothing of nettle's lives outside the storage, which Wipe clears.
}

bool KeySchedule::EncryptBlock(const unsigned char *in, unsigned char *out) const {
    if (!m_ready) {
        return false;
    }
    const ScheduleState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        aes128_encrypt(&state.aes.encrypt, kAesBlockSize, out, in);
    } else {
        des3_encrypt(&state.des, kDesBlockSize, out, in);
    }
    return true;
}

bool KeySchedule::CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    const unsigned block = BlockSize(m_cipher);
    if (!m_ready || length % block != 0) {
        return false;
    }
    const ScheduleState &state = State(m_state);
    if (m_cipher == Cipher::Aes128) {
        cbc_encrypt(&state.aes.encrypt, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt),
                    block, iv, length, out, in);
    } else {
        cbc_encrypt(&state.des, reinterpret_cast<nettle_cipher_func *>(des3_encrypt), block, iv,
                    length, out, in);
    }
    return true;
}

bool KeySchedule::CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    const unsigned block = BlockSize(m_cipher);
    if (!m_ready || length % block != 0) {
        return false;
    }
    const ScheduleState &state = State(m_state);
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
