#include <gcrypt.h>

#include <cstring>

#include "DesBackend.h"
#include "GcryptLibrary.h"
#include "SecureRandom.h"

namespace ztdes {

namespace {

constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = 8;
enum class Direction { Encrypt, Decrypt };

bool Run(Direction direction, const unsigned char *key8, const unsigned char *in8,
         unsigned char *result) {
    gcry_cipher_hd_t cipher = nullptr;
    if (!ztgcrypt::LibraryReady() ||
        gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) {
        return false;
    }
    bool done =
        gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, ztgcrypt::kAllowWeakKeys) == 0;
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
