// The block ciphers and the CMAC of the card's EV1 secure messaging, from the crypto library
// beneath (nettle on the build host, libgcrypt in the Windows build), like DesBackend.h.
//
// Keys: two-key triple DES 16 bytes (K1 K2, used as K1 K2 K1), three-key triple DES 24 bytes,
// AES-128 16 bytes. Weak DES keys are accepted (the card's factory keys are all zeros) and
// parity bits are ignored. Every function returns false when the crypto library failed (only a
// broken installation does); its outputs must then not be used.
#ifndef ZT_DES_CIPHER_BACKEND_H
#define ZT_DES_CIPHER_BACKEND_H

#include <cstddef>

namespace ztcrypto {

enum class Cipher : unsigned char { TwoKeyTripleDes, ThreeKeyTripleDes, Aes128 };

constexpr unsigned kDesBlockSize = 8;
constexpr unsigned kAesBlockSize = 16;
constexpr unsigned kMaxBlockSize = kAesBlockSize;
constexpr unsigned kMaxKeySize = 24;

constexpr unsigned BlockSize(Cipher cipher) {
    return cipher == Cipher::Aes128 ? kAesBlockSize : kDesBlockSize;
}
constexpr unsigned KeySize(Cipher cipher) {
    return cipher == Cipher::ThreeKeyTripleDes ? 24u : 16u;
}

// One block each way (in and out may be the same block).
bool EncryptBlock(Cipher cipher, const unsigned char *key, const unsigned char *in,
                  unsigned char *out);
bool DecryptBlock(Cipher cipher, const unsigned char *key, const unsigned char *in,
                  unsigned char *out);

// CBC over `length` bytes (whole blocks) starting from the chaining value `iv`, which then
// holds the last ciphertext block, as the next command's encipherment continues from it.
// in and out may be the same buffer.
bool CbcEncrypt(Cipher cipher, const unsigned char *key, unsigned char *iv, const unsigned char *in,
                unsigned char *out, size_t length);
bool CbcDecrypt(Cipher cipher, const unsigned char *key, unsigned char *iv, const unsigned char *in,
                unsigned char *out, size_t length);

// CMAC of NIST SP 800-38B over a message fed in pieces, whose CBC chain starts from `start`
// instead of zero (the card's MAC chain continues from the last MAC). The message must have at
// least one byte. A Cmac holds the key schedule: its destructor wipes it.
class Cmac {
  public:
    Cmac() = default;
    Cmac(const Cmac &) = delete;
    Cmac &operator=(const Cmac &) = delete;
    ~Cmac();

    // `start` is BlockSize(cipher) bytes; null starts from zero as the standard does.
    bool Begin(Cipher cipher, const unsigned char *key, const unsigned char *start);
    bool Update(const unsigned char *data, size_t length);
    // The whole MAC, BlockSize bytes; the object is then idle until the next Begin.
    bool Finish(unsigned char *mac);
    // Drops a MAC in progress and wipes its state.
    void Reset();
    bool Active() const { return m_active; }

  private:
    // The crypto library's state lives here, so that a MAC costs no allocation where the
    // library allows (nettle); sized for the larger of its two contexts.
    alignas(16) unsigned char m_state[640] = {};
    Cipher m_cipher = Cipher::Aes128;
    bool m_active = false;
};

}  // namespace ztcrypto

#endif
