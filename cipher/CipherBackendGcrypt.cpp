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

// A cipher object keyed for one call; closing it wipes the key schedule.
class Keyed {
  public:
    Keyed(Cipher cipher, const unsigned char *key, int mode) {
        const int algorithm = cipher == Cipher::Aes128 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_3DES;
        if (!ztgcrypt::LibraryReady() || gcry_cipher_open(&m_handle, algorithm, mode, 0) != 0) {
            m_handle = nullptr;
            return;
        }
        const LibraryKey libraryKey(cipher, key);
        bool keyed = true;
        if (cipher != Cipher::Aes128) {
            // The card's factory keys are all zeros, weak DES keys.
            keyed = gcry_cipher_ctl(m_handle, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr,
                                    ztgcrypt::kAllowWeakKeys) == 0;
        }
        if (keyed) {
            const gcry_error_t result =
                gcry_cipher_setkey(m_handle, libraryKey.bytes, libraryKey.length);
            keyed = result == 0 || gcry_err_code(result) == GPG_ERR_WEAK_KEY;
        }
        m_ready = keyed;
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

bool Cbc(bool encrypt, Cipher cipher, const unsigned char *key, unsigned char *iv,
         const unsigned char *in, unsigned char *out, size_t length) {
    const size_t size = BlockSize(cipher);
    if (length % size != 0) {
        return false;
    }
    const Keyed keyed(cipher, key, GCRY_CIPHER_MODE_CBC);
    if (!keyed.Ready() || gcry_cipher_setiv(keyed.Handle(), iv, size) != 0) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    // The next chaining value is the last ciphertext block: the output's when enciphering, the
    // input's when deciphering, which has to be kept before an in-place run overwrites it.
    unsigned char next[kMaxBlockSize];
    if (!encrypt) {
        std::memcpy(next, in + length - size, size);
    }
    if (out != in) {
        std::memmove(out, in, length);
    }
    const gcry_error_t done = encrypt
                                  ? gcry_cipher_encrypt(keyed.Handle(), out, length, nullptr, 0)
                                  : gcry_cipher_decrypt(keyed.Handle(), out, length, nullptr, 0);
    if (done != 0) {
        return false;
    }
    std::memcpy(iv, encrypt ? out + length - size : next, size);
    return true;
}

gcry_mac_hd_t &Handle(unsigned char *storage) {
    return *reinterpret_cast<gcry_mac_hd_t *>(storage);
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
    if (!ztgcrypt::LibraryReady()) {
        return false;
    }
    const int algorithm = cipher == Cipher::Aes128 ? GCRY_MAC_CMAC_AES : GCRY_MAC_CMAC_3DES;
    gcry_mac_hd_t handle = nullptr;
    if (gcry_mac_open(&handle, algorithm, 0, nullptr) != 0) {
        return false;
    }
    Handle(m_state) = handle;
    m_active = true;
    const LibraryKey libraryKey(cipher, key);
    if (gcry_mac_setkey(handle, libraryKey.bytes, libraryKey.length) != 0) {
        Reset();
        return false;
    }
    if (start != nullptr) {
        // A leading block whose encipherment is `start` leaves the chain at `start`, so the
        // standard CMAC over it and the message is the CMAC whose chain starts there.
        unsigned char lead[kMaxBlockSize];
        const bool led = DecryptBlock(cipher, key, start, lead) && Update(lead, BlockSize(cipher));
        platform::SecureZero(lead, sizeof lead);
        if (!led) {
            Reset();
            return false;
        }
    }
    return true;
}

bool Cmac::Update(const unsigned char *data, size_t length) {
    // The library refuses an empty write (with no buffer behind it) that changes nothing.
    return m_active && (length == 0 || gcry_mac_write(Handle(m_state), data, length) == 0);
}

bool Cmac::Finish(unsigned char *mac) {
    if (!m_active) {
        return false;
    }
    size_t length = BlockSize(m_cipher);
    const bool done = gcry_mac_read(Handle(m_state), mac, &length) == 0;
    Reset();
    return done;
}

void Cmac::Reset() {
    if (m_active) {
        // Closing wipes the key schedule.
        gcry_mac_close(Handle(m_state));
    }
    platform::SecureZero(m_state, sizeof m_state);
    m_active = false;
}

}  // namespace ztcrypto
