// What a keyed context does the same over either crypto library: its life and the CMAC
// subkeys. The schedule itself is the backend's (CipherBackend.cpp, CipherBackendGcrypt.cpp).
#include <cstring>

#include "CipherBackend.h"
#include "SecureRandom.h"

namespace ztcrypto {

namespace {

// NIST SP 800-38B, 5.3: the constant R_b folded into a subkey whose doubling carried out of
// the block, for the 128-bit and the 64-bit block.
constexpr unsigned char kReduction128 = 0x87;
constexpr unsigned char kReduction64 = 0x1B;

// Doubling in GF(2^(8 size)): a left shift by one bit, the reduction folded in on a carry.
void Double(const unsigned char *in, unsigned char *out, unsigned size) {
    const bool carry = (in[0] & 0x80) != 0;
    for (unsigned i = 0; i + 1 < size; ++i) {
        out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[size - 1] = static_cast<unsigned char>(in[size - 1] << 1);
    if (carry) {
        out[size - 1] ^= size == kAesBlockSize ? kReduction128 : kReduction64;
    }
}

}  // namespace

bool KeyedCipher::SetKey(Cipher cipher, const unsigned char *key) {
    Clear();
    m_cipher = cipher;
    if (!Schedule(key)) {
        Clear();
        return false;
    }
    m_ready = true;
    // K1 = double(E(0)), K2 = double(K1).
    const unsigned size = BlockSize(cipher);
    unsigned char zero[kMaxBlockSize] = {};
    unsigned char l[kMaxBlockSize];
    if (!EncryptBlock(zero, l)) {
        Clear();
        return false;
    }
    Double(l, m_subkeys, size);
    Double(m_subkeys, m_subkeys + kMaxBlockSize, size);
    platform::SecureZero(l, sizeof l);
    return true;
}

void KeyedCipher::Clear() {
    if (m_ready) {
        Unschedule();
    }
    platform::SecureZero(m_state, sizeof m_state);
    platform::SecureZero(m_subkeys, sizeof m_subkeys);
    m_ready = false;
}

}  // namespace ztcrypto
