// CMAC (NIST SP 800-38B) over a keyed context: the subkeys come with the context, and the
// chain starts at the value given, so that no call builds a schedule or deciphers anything.
#include <cstring>

#include "CipherBackend.h"
#include "SecureRandom.h"

namespace ztcrypto {

namespace {

// The chain's values of a run are written here and wiped; a run longer than this goes through
// in pieces of it.
constexpr size_t kRun = 256;

void Xor(unsigned char *into, const unsigned char *with, unsigned length) {
    for (unsigned i = 0; i < length; ++i) {
        into[i] ^= with[i];
    }
}

}  // namespace

Cmac::~Cmac() {
    Reset();
}

bool Cmac::Begin(const KeyedCipher &keyed, const unsigned char *start) {
    if (&keyed == &m_own) {
        WipeChain();
    } else {
        Reset();
    }
    if (!keyed.Ready()) {
        return false;
    }
    m_keyed = &keyed;
    m_block = BlockSize(keyed.Kind());
    if (start != nullptr) {
        std::memcpy(m_chain, start, m_block);
    }
    m_active = true;
    return true;
}

bool Cmac::Begin(Cipher cipher, const unsigned char *key, const unsigned char *start) {
    Reset();
    return m_own.SetKey(cipher, key) && Begin(m_own, start);
}

// CBC-MAC of whole blocks from the chain: only the last cryptogram is kept.
bool Cmac::Chain(const unsigned char *blocks, size_t length) {
    unsigned char run[kRun];
    size_t used = 0;
    bool done = true;
    while (done && length > 0) {
        const size_t n = length < kRun ? length : kRun;
        done = m_keyed->CbcEncrypt(m_chain, blocks, run, n);
        used = n > used ? n : used;
        blocks += n;
        length -= n;
    }
    platform::SecureZero(run, used);
    return done;
}

bool Cmac::Update(const unsigned char *data, size_t length) {
    if (!m_active) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    // Fill the held block; it goes into the chain only once more bytes follow it, as the last
    // block is treated apart.
    const unsigned room = m_block - m_heldLength;
    if (length <= room) {
        std::memcpy(m_held + m_heldLength, data, length);
        m_heldLength += static_cast<unsigned>(length);
        return true;
    }
    std::memcpy(m_held + m_heldLength, data, room);
    data += room;
    length -= room;
    if (!Chain(m_held, m_block)) {
        return false;
    }
    // Whole blocks but the last straight from the caller's data; at least one byte stays held.
    const size_t whole = (length - 1) / m_block * m_block;
    if (whole > 0 && !Chain(data, whole)) {
        return false;
    }
    m_heldLength = static_cast<unsigned>(length - whole);
    std::memcpy(m_held, data + whole, m_heldLength);
    return true;
}

bool Cmac::Finish(unsigned char *mac) {
    if (!m_active) {
        return false;
    }
    // A whole last block takes K1; a short one is padded with 0x80 and zeros and takes K2.
    const unsigned char *subkey = m_keyed->Subkey1();
    if (m_heldLength < m_block) {
        m_held[m_heldLength] = 0x80;
        std::memset(m_held + m_heldLength + 1, 0, m_block - m_heldLength - 1);
        subkey = m_keyed->Subkey2();
    }
    Xor(m_held, subkey, m_block);
    Xor(m_held, m_chain, m_block);
    const bool done = m_keyed->EncryptBlock(m_held, mac);
    Reset();
    return done;
}

void Cmac::WipeChain() {
    platform::SecureZero(m_chain, sizeof m_chain);
    platform::SecureZero(m_held, sizeof m_held);
    m_heldLength = 0;
    m_keyed = nullptr;
    m_active = false;
}

void Cmac::Reset() {
    WipeChain();
    if (m_own.Ready()) {
        m_own.Clear();
    }
}

}  // namespace ztcrypto
