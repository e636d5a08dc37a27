#include <gcrypt.h>

#include <cstring>

#include "CipherBackend.h"
#include "GcryptLibrary.h"
#include "SecureRandom.h"

namespace ztcrypto {

namespace {

constexpr size_t kDesKeySize = 8;
constexpr size_t kTripleDesKeySize = 3 * kDesKeySize;
// Triple DES always runs with three keys; the two-key form repeats K1 as K3.
struct LibraryKey {
    unsigned char bytes[kTripleDesKeySize] = {};
    size_t length = 0;

    LibraryKey(Cipher cipher, const unsigned char *key) {
        if (cipher == Cipher::Aes128) {
            length = kAesBlockSize;
            std::memcpy(bytes, key, length);
            return;
        }
        length = kTripleDesKeySize;
        std::memcpy(bytes, key, 2 * kDesKeySize);
        std::memcpy(bytes + 2 * kDesKeySize,
                    cipher == Cipher::TwoKeyTripleDes ? key : key + 2 * kDesKeySize, kDesKeySize);
    }
    LibraryKey(const LibraryKey &) = delete;
    LibraryKey &operator=(const LibraryKey &) = delete;
    ~LibraryKey() { platform::SecureZero(bytes, sizeof bytes); }
};

// Keys an open cipher object. The card's factory keys are all zeros, weak DES keys, which the
// library is told to take.
bool SetLibraryKey(gcry_cipher_hd_t handle, Cipher cipher, const unsigned char *key) {
    const LibraryKey libraryKey(cipher, key);
    if (cipher != Cipher::Aes128 && gcry_cipher_ctl(handle, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr,
                                                    ztgcrypt::kAllowWeakKeys) != 0) {
        return false;
    }
    const gcry_error_t result = gcry_cipher_setkey(handle, libraryKey.bytes, libraryKey.length);
    return result == 0 || gcry_err_code(result) == GPG_ERR_WEAK_KEY;
}

// Opens a cipher object for `cipher` in `mode`; false, with `handle` null, where the library
// is not ready or refuses.
bool OpenCipher(Cipher cipher, int mode, gcry_cipher_hd_t *handle) {
    const int algorithm = cipher == Cipher::Aes128 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_3DES;
    if (!ztgcrypt::LibraryReady() || gcry_cipher_open(handle, algorithm, mode, 0) != 0) {
        *handle = nullptr;
        return false;
    }
    return true;
}

// A cipher object keyed for one call; closing it wipes the key schedule.
class Keyed {
  public:
    Keyed(Cipher cipher, const unsigned char *key, int mode) {
        m_ready = OpenCipher(cipher, mode, &m_handle) && SetLibraryKey(m_handle, cipher, key);
    }
    Keyed(const Keyed &) = delete;
    Keyed &operator=(const Keyed &) = delete;
    ~Keyed() {
        if (m_handle != nullptr) {
            gcry_cipher_close(m_handle);
        }
    }
    bool Ready() const { return m_ready; }
    gcry_cipher_hd_t Handle() const { return m_handle; }

  private:
    gcry_cipher_hd_t m_handle = nullptr;
    bool m_ready = false;
};

bool Block(bool encrypt, Cipher cipher, const unsigned char *key, const unsigned char *in,
           unsigned char *out) {
    const Keyed keyed(cipher, key, GCRY_CIPHER_MODE_ECB);
    if (!keyed.Ready()) {
        return false;
    }
    const size_t size = BlockSize(cipher);
    unsigned char result[kMaxBlockSize];
    const gcry_error_t done = encrypt ? gcry_cipher_encrypt(keyed.Handle(), result, size, in, size)
                                      : gcry_cipher_decrypt(keyed.Handle(), result, size, in, size);
    if (done == 0) {
        std::memcpy(out, result, size);
    }
    platform::SecureZero(result, sizeof result);
    return done == 0;
}

// A keyed context holds one cipher object in CBC mode: the library keeps the schedule of
// both directions in it (the decipher schedule built at the first decipherment), and a
// single block is CBC from a zero chain.
gcry_cipher_hd_t &Handle(unsigned char *storage) {
    return *reinterpret_cast<gcry_cipher_hd_t *>(storage);
}
gcry_cipher_hd_t Handle(const unsigned char *storage) {
    return *reinterpret_cast<const gcry_cipher_hd_t *>(storage);
}

// CBC under a keyed object. The next chaining value is the last ciphertext block: the
// output's when enciphering, the input's when deciphering, which has to be kept before an
// in-place run overwrites it.
bool KeyedCbc(bool encrypt, gcry_cipher_hd_t handle, size_t size, unsigned char *iv,
              const unsigned char *in, unsigned char *out, size_t length) {
    if (length % size != 0 || gcry_cipher_setiv(handle, iv, size) != 0) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    unsigned char next[kMaxBlockSize];
    if (!encrypt) {
        std::memcpy(next, in + length - size, size);
    }
    if (out != in) {
        std::memmove(out, in, length);
    }
    const gcry_error_t done = encrypt ? gcry_cipher_encrypt(handle, out, length, nullptr, 0)
                                      : gcry_cipher_decrypt(handle, out, length, nullptr, 0);
    if (done != 0) {
        return false;
    }
    std::memcpy(iv, encrypt ? out + length - size : next, size);
    return true;
}

bool Cbc(bool encrypt, Cipher cipher, const unsigned char *key, unsigned char *iv,
         const unsigned char *in, unsigned char *out, size_t length) {
    if (length % BlockSize(cipher) != 0) {
        return false;
    }
    const Keyed keyed(cipher, key, GCRY_CIPHER_MODE_CBC);
    return keyed.Ready() &&
           KeyedCbc(encrypt, keyed.Handle(), BlockSize(cipher), iv, in, out, length);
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

static_assert(sizeof(gcry_cipher_hd_t) <= 400, "KeyedCipher's storage must hold the handle");

bool KeyedCipher::Schedule(const unsigned char *key) {
    gcry_cipher_hd_t handle = nullptr;
    if (!OpenCipher(m_cipher, GCRY_CIPHER_MODE_CBC, &handle)) {
        return false;
    }
    Handle(m_state) = handle;
    const bool keyed = SetLibraryKey(handle, m_cipher, key);
    if (!keyed) {
        Unschedule();
    }
    return keyed;
}

void KeyedCipher::Unschedule() {
    // Closing wipes the key schedule.
    if (Handle(m_state) != nullptr) {
        gcry_cipher_close(Handle(m_state));
        Handle(m_state) = nullptr;
    }
}

bool KeyedCipher::EncryptBlock(const unsigned char *in, unsigned char *out) const {
    unsigned char zero[kMaxBlockSize] = {};
    return m_ready &&
           KeyedCbc(true, Handle(m_state), BlockSize(m_cipher), zero, in, out, BlockSize(m_cipher));
}

bool KeyedCipher::DecryptBlock(const unsigned char *in, unsigned char *out) const {
    unsigned char zero[kMaxBlockSize] = {};
    return m_ready && KeyedCbc(false, Handle(m_state), BlockSize(m_cipher), zero, in, out,
                               BlockSize(m_cipher));
}

bool KeyedCipher::CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    return m_ready && KeyedCbc(true, Handle(m_state), BlockSize(m_cipher), iv, in, out, length);
}

bool KeyedCipher::CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                             size_t length) const {
    return m_ready && KeyedCbc(false, Handle(m_state), BlockSize(m_cipher), iv, in, out, length);
}

}  // namespace ztcrypto
