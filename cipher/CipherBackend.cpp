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

// The schedules of one key: the cipher's both ways for AES, one for triple DES, whose schedule
// serves both directions. des3_set_key reports weak keys but builds their schedule all the
// same, so its result is ignored.
union KeyedState {
    struct {
        aes128_ctx encrypt;
        aes128_ctx decrypt;
    } aes;
    des3_ctx des;
};

void ScheduleKey(Cipher cipher, const unsigned char *key, KeyedState *state) {
    if (cipher == Cipher::Aes128) {
        aes128_set_encrypt_key(&state->aes.encrypt, key);
        aes128_invert_key(&state->aes.decrypt, &state->aes.encrypt);
    } else {
        unsigned char key24[3 * kDesKeySize];
        ExpandTripleDesKey(cipher, key, key24);
        des3_set_key(&state->des, key24);
        platform::SecureZero(key24, sizeof key24);
    }
}

// One block each way under a schedule, for the one-shot calls and the keyed context alike.
void BlockUnder(bool encrypt, Cipher cipher, const KeyedState &state, const unsigned char *in,
                unsigned char *out) {
    if (cipher == Cipher::Aes128) {
        if (encrypt) {
            aes128_encrypt(&state.aes.encrypt, kAesBlockSize, out, in);
        } else {
            aes128_decrypt(&state.aes.decrypt, kAesBlockSize, out, in);
        }
    } else if (encrypt) {
        des3_encrypt(&state.des, kDesBlockSize, out, in);
    } else {
        des3_decrypt(&state.des, kDesBlockSize, out, in);
    }
}

// CBC over whole blocks under a schedule; the caller has checked the length.
void CbcUnder(bool encrypt, Cipher cipher, const KeyedState &state, unsigned char *iv,
              const unsigned char *in, unsigned char *out, size_t length) {
    const unsigned block = BlockSize(cipher);
    if (cipher == Cipher::Aes128) {
        if (encrypt) {
            cbc_encrypt(&state.aes.encrypt, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt),
                        block, iv, length, out, in);
        } else {
            cbc_decrypt(&state.aes.decrypt, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt),
                        block, iv, length, out, in);
        }
    } else if (encrypt) {
        cbc_encrypt(&state.des, reinterpret_cast<nettle_cipher_func *>(des3_encrypt), block, iv,
                    length, out, in);
    } else {
        cbc_decrypt(&state.des, reinterpret_cast<nettle_cipher_func *>(des3_decrypt), block, iv,
                    length, out, in);
    }
}

// Everything one call keys, wiped on the way out.
struct Schedules {
    KeyedState state;

    Schedules(Cipher cipher, const unsigned char *key) { ScheduleKey(cipher, key, &state); }
    Schedules(const Schedules &) = delete;
    Schedules &operator=(const Schedules &) = delete;
    ~Schedules() { platform::SecureZero(this, sizeof *this); }
};

bool Block(bool encrypt, Cipher cipher, const unsigned char *key, const unsigned char *in,
           unsigned char *out) {
    const Schedules schedules(cipher, key);
    BlockUnder(encrypt, cipher, schedules.state, in, out);
    return true;
}

bool Cbc(bool encrypt, Cipher cipher, const unsigned char *key, unsigned char *iv,
         const unsigned char *in, unsigned char *out, size_t length) {
    if (length % BlockSize(cipher) != 0) {
        return false;
    }
    const Schedules schedules(cipher, key);
    CbcUnder(encrypt, cipher, schedules.state, iv, in, out, length);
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

static_assert(sizeof(KeyedState) <= 400, "KeyedCipher's storage must hold nettle's schedules");
static_assert(alignof(KeyedState) <= 16, "KeyedCipher's storage must be aligned for nettle's");

const KeyedState &State(const unsigned char *storage) {
    return *std::launder(reinterpret_cast<const KeyedState *>(storage));
}

}  // namespace

bool KeyedCipher::Schedule(const unsigned char *key) {
    ScheduleKey(m_cipher, key, new (m_state) KeyedState);
    return true;
}

void KeyedCipher::Unschedule() {
    // The schedule is plain memory here, which Clear wipes.
}

bool KeyedCipher::EncryptBlock(const unsigned char *in, unsigned char *out) const {
    if (!m_ready) {
        return false;
    }
    BlockUnder(true, m_cipher, State(m_state), in, out);
    return true;
}

bool KeyedCipher::DecryptBlock(const unsigned char *in, unsigned char *out) const {
    if (!m_ready) {
        return false;
    }
    BlockUnder(false, m_cipher, State(m_state), in, out);
    return true;
}

bool KeyedCipher::CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    if (!m_ready || length % BlockSize(m_cipher) != 0) {
        return false;
    }
    CbcUnder(true, m_cipher, State(m_state), iv, in, out, length);
    return true;
}

bool KeyedCipher::CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    if (!m_ready || length % BlockSize(m_cipher) != 0) {
        return false;
    }
    CbcUnder(false, m_cipher, State(m_state), iv, in, out, length);
    return true;
}

}  // namespace ztcrypto
