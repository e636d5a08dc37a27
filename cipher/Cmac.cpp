// CMAC (NIST SP 800-38B) over a keyed context: the subkeys come with the context, and the
// chain starts at the value given, so that no call builds a schedule or deciphers anything.
#include <cstdint>
#include <cstring>

#include "CipherBackend.h"
#include "SecureRandom.h"

namespace ztcrypto {

namespace {

// The chain's values of a run are written here and wiped; a run longer than this goes through
// in pieces of it.
constexpr size_t kRun = 256;

// One block of either size, moved or XORed in eight-byte words of fixed count, which the
// compiler keeps in registers: a MAC of a short command is mostly these few operations.
void CopyBlock(unsigned char *to, const unsigned char *from, unsigned block) {
    if (block == kAesBlockSize) {
        std::memcpy(to, from, kAesBlockSize);
    } else {
        std::memcpy(to, from, kDesBlockSize);
    }
}

void XorWord(unsigned char *into, const unsigned char *with) {
    uint64_t a, b;
    std::memcpy(&a, into, sizeof a);
    std::memcpy(&b, with, sizeof b);
    a ^= b;
    std::memcpy(into, &a, sizeof a);
}

void Xor(unsigned char *into, const unsigned char *with, unsigned block) {
    static_assert(kDesBlockSize == sizeof(uint64_t) && kAesBlockSize == 2 * sizeof(uint64_t),
                  "a block is one or two words");
    XorWord(into, with);
    if (block == kAesBlockSize) {
        XorWord(into + kDesBlockSize, with + kDesBlockSize);
    }
}

}  // namespace

Cmac::~Cmac() {
    Reset();
}

// Begin's case of a MAC that ran, or of the MAC's own context (the header has the rest).
bool Cmac::BeginAnew(const KeyedCipher &keyed, const unsigned char *start) {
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
        CopyBlock(m_run.chain, start, m_block);
    }
    m_active = true;
    return true;
}

bool Cmac::Begin(Cipher cipher, const unsigned char *key, const unsigned char *start) {
    Reset();
    return m_own.SetKey(cipher, key) && Begin(m_own, start);
}

// CBC-MAC of whole blocks from the chain: only the last cryptogram is kept. One block, the
// usual case of a short command or answer, is enciphered into the chain in place; a longer run
// goes through the library's CBC, whose output is written aside and wiped.
bool Cmac::Chain(const unsigned char *blocks, size_t length) {
    if (length == m_block) {
        Xor(m_run.chain, blocks, m_block);
        return m_keyed->EncryptBlock(m_run.chain, m_run.chain);
    }
    unsigned char run[kRun];
    size_t used = 0;
    bool done = true;
    while (done && length > 0) {
        const size_t n = length < kRun ? length : kRun;
        done = m_keyed->CbcEncrypt(m_run.chain, blocks, run, n);
        used = n > used ? n : used;
        blocks += n;
        length -= n;
    }
    platform::SecureZero(run, used);
    return done;
}

// The part of Update that moves the chain on (the header has the rest).
bool Cmac::UpdateChain(const unsigned char *data, size_t length) {
    if (!m_active) {
        return false;
    }
    // Fill the held block; it goes into the chain only once more bytes follow it, as the last
    // block is treated apart. Update took the case of bytes that fit in it.
    const unsigned room = m_block - m_heldLength;
    std::memcpy(m_run.held + m_heldLength, data, room);
    data += room;
    length -= room;
    if (!Chain(m_run.held, m_block)) {
        return false;
    }
    // Whole blocks but the last straight from the caller's data; at least one byte stays held.
    const size_t whole = (length - 1) / m_block * m_block;
    if (whole > 0 && !Chain(data, whole)) {
        return false;
    }
    m_heldLength = static_cast<unsigned>(length - whole);
    // The held block's bytes after the held ones stay zero, as they are from Begin on, so
    // that Finish pads a short block by its marker alone (a clear of fixed size, a few stores).
    std::memset(m_run.held, 0, sizeof m_run.held);
    std::memcpy(m_run.held, data + whole, m_heldLength);
    return true;
}

bool Cmac::Finish(unsigned char *mac) {
    if (!m_active) {
        return false;
    }
    // A whole last block takes K1; a short one is padded with 0x80 and zeros and takes K2.
    const unsigned char *subkey = m_keyed->Subkey1();
    if (m_heldLength < m_block) {
        m_run.held[m_heldLength] = 0x80;
        subkey = m_keyed->Subkey2();
    }
    Xor(m_run.held, subkey, m_block);
    Xor(m_run.held, m_run.chain, m_block);
    const bool done = m_keyed->EncryptBlock(m_run.held, mac);
    Reset();
    return done;
}

void Cmac::WipeChain() {
    platform::SecureZero(&m_run, sizeof m_run);
    m_heldLength = 0;
    m_keyed = nullptr;
    m_active = false;
}

}  // namespace ztcrypto
