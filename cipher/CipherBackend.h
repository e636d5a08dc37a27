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
#include <cstring>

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

// A cipher keyed once: the key schedule for both directions and the CMAC subkeys are built by
// SetKey and used by every call until Clear or the destructor, which wipe them. For a session,
// whose key serves hundreds of blocks, where the one-call functions above build a schedule
// every time. The const operations keep the schedule as it is, so one context serves several
// chains at once (a command's MAC and an answer's).
class KeyedCipher {
  public:
    KeyedCipher() = default;
    KeyedCipher(const KeyedCipher &) = delete;
    KeyedCipher &operator=(const KeyedCipher &) = delete;
    ~KeyedCipher() { Clear(); }

    // false when the crypto library failed; the context is then cleared.
    bool SetKey(Cipher cipher, const unsigned char *key);
    void Clear();
    bool Ready() const { return m_ready; }
    Cipher Kind() const { return m_cipher; }

    // One block each way (in and out may be the same block).
    bool EncryptBlock(const unsigned char *in, unsigned char *out) const;
    bool DecryptBlock(const unsigned char *in, unsigned char *out) const;
    // CBC over whole blocks in one call, as CbcEncrypt and CbcDecrypt above: `iv` then holds
    // the last ciphertext block; in and out may be the same buffer.
    bool CbcEncrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                    size_t length) const;
    bool CbcDecrypt(unsigned char *iv, const unsigned char *in, unsigned char *out,
                    size_t length) const;

    // The CMAC subkeys K1 and K2 of NIST SP 800-38B, BlockSize bytes each.
    const unsigned char *Subkey1() const { return m_subkeys; }
    const unsigned char *Subkey2() const { return m_subkeys + kMaxBlockSize; }

  private:
    // The crypto library's side, one definition per backend.
    bool Schedule(const unsigned char *key);
    void Unschedule();

    // The crypto library's schedule (nettle) or cipher object (libgcrypt), so that keying
    // costs no allocation where the library allows; sized for nettle's triple-DES schedule,
    // the larger of the two.
    alignas(16) unsigned char m_state[400] = {};
    unsigned char m_subkeys[2 * kMaxBlockSize] = {};
    Cipher m_cipher = Cipher::Aes128;
    bool m_ready = false;
};

// CMAC of NIST SP 800-38B over a message fed in pieces, whose CBC chain starts from `start`
// instead of zero (the card's MAC chain continues from the last MAC). The message must have at
// least one byte. The chain and the bytes held back are wiped by Finish, Reset and the
// destructor.
class Cmac {
  public:
    Cmac() = default;
    Cmac(const Cmac &) = delete;
    Cmac &operator=(const Cmac &) = delete;
    ~Cmac();

    // Starts under a keyed context, which must stay keyed until Finish: no schedule is built.
    // `start` is BlockSize bytes; null starts from zero as the standard does.
    // Inline for an idle MAC under another context, as every exchange of a session begins
    // its two MACs: nothing to wipe, only the start to take.
    bool Begin(const KeyedCipher &keyed, const unsigned char *start) {
        if (m_active || m_own.Ready() || !keyed.Ready()) {
            return BeginAnew(keyed, start);
        }
        m_keyed = &keyed;
        m_block = BlockSize(keyed.Kind());
        if (start != nullptr && m_block == kAesBlockSize) {
            std::memcpy(m_run.chain, start, kAesBlockSize);
        } else if (start != nullptr) {
            std::memcpy(m_run.chain, start, kDesBlockSize);
        }
        m_active = true;
        return true;
    }
    // The same under `key`, keyed into a context of the MAC's own.
    bool Begin(Cipher cipher, const unsigned char *key, const unsigned char *start);
    // Inline while the bytes fit in the held block, as a command's or an answer's few bytes
    // do: they are only moved there; the chain runs out of line.
    bool Update(const unsigned char *data, size_t length) {
        if (m_active && length <= m_block - m_heldLength) {
            if (length != 0) {
                std::memcpy(m_run.held + m_heldLength, data, length);
                m_heldLength += static_cast<unsigned>(length);
            }
            return true;
        }
        return UpdateChain(data, length);
    }
    // The whole MAC, BlockSize bytes; the object is then idle until the next Begin.
    bool Finish(unsigned char *mac);
    // Drops a MAC in progress and wipes its state. Inline, as every card exchange of a session
    // resets its MACs: an idle MAC has nothing to wipe (Finish wiped it), so that costs a test.
    void Reset() {
        if (m_active) {
            WipeChain();
        }
        if (m_own.Ready()) {
            m_own.Clear();
        }
    }
    bool Active() const { return m_active; }

  private:
    bool BeginAnew(const KeyedCipher &keyed, const unsigned char *start);
    bool UpdateChain(const unsigned char *data, size_t length);
    bool Chain(const unsigned char *blocks, size_t length);
    void WipeChain();

    const KeyedCipher *m_keyed = nullptr;
    KeyedCipher m_own;
    // The CBC chain, and the message's last bytes so far (up to a whole block), held back
    // because the last block is treated apart: side by side, so that one wipe clears both.
    // Nothing is written to them while the MAC is idle, and while it runs the held block's
    // bytes after the held ones are zero.
    struct Chaining {
        unsigned char chain[kMaxBlockSize];
        unsigned char held[kMaxBlockSize];
    } m_run = {};
    unsigned m_heldLength = 0;
    unsigned m_block = kAesBlockSize;
    bool m_active = false;
};

}  // namespace ztcrypto

#endif
