#include <gcrypt.h>

#include <cstring>

#include "DesBackend.h"
#include "SecureRandom.h"

namespace ztdes {

namespace {

constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = 8;
// The first release with the switch that lets a cipher object keep a weak key.
constexpr const char kMinimumGcryptVersion[] = "1.9.0";
constexpr size_t kAllowWeakKeys = 1;

// The crypto library has to be started once before its first use. A host that uses it too
// has done that already and keeps its own settings; otherwise this library starts it, without
// secure memory, which it never asks for and which would only bring warnings.
bool CryptoLibraryReady() {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            return true;
        }
        if (gcry_check_version(kMinimumGcryptVersion) == nullptr) {
            return false;
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

enum class Direction { Encrypt, Decrypt };

bool Run(Direction direction, const unsigned char *key8, const unsigned char *in8,
         unsigned char *result) {
    gcry_cipher_hd_t cipher = nullptr;
    if (!CryptoLibraryReady() ||
        gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) {
        return false;
    }
    bool done = gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, kAllowWeakKeys) == 0;
    if (done) {
        // The card's factory key is all zeros, a weak key: once weak keys are allowed the key
        // is set all the same, and setkey still says it was weak.
        const gcry_error_t keyed = gcry_cipher_setkey(cipher, key8, kKeySize);
        done = keyed == 0 || gcry_err_code(keyed) == GPG_ERR_WEAK_KEY;
    }
    if (done) {
        const gcry_error_t processed =
            direction == Direction::Encrypt
                ? gcry_cipher_encrypt(cipher, result, kBlockSize, in8, kBlockSize)
                : gcry_cipher_decrypt(cipher, result, kBlockSize, in8, kBlockSize);
        done = processed == 0;
    }
    // Closing wipes the key schedule.
    gcry_cipher_close(cipher);
    return done;
}

// Input and output may be the same block, so the result goes through a buffer of its own and
// reaches the output only when the crypto library did its work; it fails only in a broken
// installation, and the engine then reports the failure rather than pass on a block it never
// computed.
bool Process(Direction direction, const unsigned char *key8, const unsigned char *in8,
             unsigned char *out8) {
    unsigned char result[kBlockSize] = {};
    const bool done = Run(direction, key8, in8, result);
    if (done) {
        std::memcpy(out8, result, sizeof result);
    }
    platform::SecureZero(result, sizeof result);
    return done;
}

}  // namespace

bool DesEncryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    return Process(Direction::Encrypt, key8, in8, out8);
}

bool DesDecryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8) {
    return Process(Direction::Decrypt, key8, in8, out8);
}

}  // namespace ztdes
