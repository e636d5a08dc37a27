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

// A key scheduled once for both directions, with the CMAC subkeys of NIST SP 800-38B derived
// from it: what a session keys at its start and keeps to its end, so that its blocks, CBC runs
// and MACs key nothing again. Wipe (and the destructor) clear the schedule and the subkeys.
class KeySchedule {
  public:
    KeySchedule() = default;
    KeySchedule(const KeySchedule &) = delete;
    KeySchedule &operator=(const KeySchedule &) = delete;
    ~KeySchedule() { Wipe(); }

    // Schedules `key` (KeySize(cipher) bytes); false, with nothing scheduled, when the crypto
    // library failed.
    bool Set(Cipher cipher, const unsigned char *key);
    void Wipe();
    bool Ready() const { return m_ready; }
    Cipher Kind() const { return m_cipher; }

    // As the functions above, under the scheduled key (false when none is).
    bool EncryptBlock(const unsigned char *in, unsigned char *out) const;
    bool CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                    size_t length) const;
    bool CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                    size_t length) const;
    // The CMAC subkey for a last block that is whole (K1) or padded (K2).
    const unsigned char *Subkey(bool wholeLastBlock) const { return wholeLastBlock ? m_k1 : m_k2; }

    // The crypto library's schedule lives here (sized for the larger of the backends' needs).
    static constexpr unsigned kStateSize = 768;

  private:
    // The backend's part: scheduling and clearing the library's state.
    bool SetLibrary(Cipher cipher, const unsigned char *key);
    void WipeLibrary();

    alignas(16) unsigned char m_state[kStateSize] = {};
    unsigned char m_k1[kMaxBlockSize] = {};
    unsigned char m_k2[kMaxBlockSize] = {};
    Cipher m_cipher = Cipher::Aes128;
    bool m_ready = false;
};

// CMAC of NIST SP 800-38B over a message fed in pieces, whose CBC chain starts from `start`
// instead of zero (the card's MAC chain continues from the last MAC). The message must have at
// least one byte. It runs over a KeySchedule: a session's (which must outlive the MAC), or one
// of its own, keyed by the other Begin and wiped by Reset and the destructor.
class Cmac {
  public:
    Cmac() = default;
    Cmac(const Cmac &) = delete;
    Cmac &operator=(const Cmac &) = delete;
    ~Cmac() { Reset(); }

    // `start` is BlockSize(cipher) bytes; null starts from zero as the standard does.
    bool Begin(Cipher cipher, const unsigned char *key, const unsigned char *start);
    bool Begin(const KeySchedule &schedule, const unsigned char *start);
    bool Update(const unsigned char *data, size_t length);
    // The whole MAC, BlockSize bytes; the object is then idle until the next Begin.
    bool Finish(unsigned char *mac);
    // Drops a MAC in progress and wipes its state.
    void Reset();
    bool Active() const { return m_active; }

  private:
    KeySchedule m_own;
    const KeySchedule *m_schedule = nullptr;
    // The CBC chain so far, and the message's last bytes (up to a whole block), held back
    // because the last block is MACed with a subkey.
    unsigned char m_chain[kMaxBlockSize] = {};
    unsigned char m_pending[kMaxBlockSize] = {};
    unsigned m_pendingLength = 0;
    bool m_active = false;
};

}  // namespace ztcrypto

#endif
