// What KeySchedule and Cmac do alike over either crypto library: the CMAC subkeys and the
// CMAC itself (NIST SP 800-38B), built on the schedule's block and CBC operations, so that a
// MAC whose chain starts at a given value needs no leading block and keys nothing again.
#include <cstring>

#include "CipherBackend.h"
#include "SecureRandom.h"

namespace ztcrypto {

namespace {

// The constants of SP 800-38B for the subkeys' doubling: 128-bit and 64-bit blocks.
constexpr unsigned char kRb128 = 0x87;
constexpr unsigned char kRb64 = 0x1B;
// CBC runs of whole blocks go through a buffer of this many bytes at a time.
constexpr size_t kRunBytes = 256;

// out = in shifted left by one bit, with the block's constant added when the top bit fell off.
void Double(const unsigned char *in, unsigned char *out, unsigned size) {
    const unsigned char carry = static_cast<unsigned char>(in[0] >> 7);
    for (unsigned i = 0; i + 1 < size; ++i) {
        out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[size - 1] = static_cast<unsigned char>(in[size - 1] << 1);
    if (carry != 0) {
        out[size - 1] ^= size == kAesBlockSize ? kRb128 : kRb64;
    }
}

void Xor(unsigned char *into, const unsigned char *with, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        into[i] ^= with[i];
    }
}

}  // namespace

bool KeySchedule::Set(Cipher cipher, const unsigned char *key) {
    Wipe();
    m_cipher = cipher;
    if (!SetLibrary(cipher, key)) {
        Wipe();
        return false;
    }
    m_ready = true;
    const unsigned size = BlockSize(cipher);
    unsigned char zero[kMaxBlockSize] = {};
    unsigned char l[kMaxBlockSize];
    if (!EncryptBlock(zero, l)) {
        Wipe();
        return false;
    }
    Double(l, m_k1, size);
    Double(m_k1, m_k2, size);
    platform::SecureZero(l, sizeof l);
    return true;
}

void KeySchedule::Wipe() {
    WipeLibrary();
    platform::SecureZero(m_state, sizeof m_state);
    platform::SecureZero(m_k1, sizeof m_k1);
    platform::SecureZero(m_k2, sizeof m_k2);
    m_ready = false;
}

bool Cmac::Begin(Cipher cipher, const unsigned char *key, const unsigned char *start) {
    Reset();
    return m_own.Set(cipher, key) && Begin(m_own, start);
}

bool Cmac::Begin(const KeySchedule &schedule, const unsigned char *start) {
    if (&schedule != &m_own) {
        Reset();
    }
    if (!schedule.Ready()) {
        return false;
    }
    m_schedule = &schedule;
    const unsigned size = BlockSize(schedule.Kind());
    if (start != nullptr) {
        std::memcpy(m_chain, start, size);
    } else {
        std::memset(m_chain, 0, size);
    }
    m_pendingLength = 0;
    m_active = true;
    return true;
}

bool Cmac::Update(const unsigned char *data, size_t length) {
    if (!m_active) {
        return false;
    }
    const unsigned size = BlockSize(m_schedule->Kind());
    while (length > 0) {
        if (m_pendingLength == size) {
            // More follows, so the held block is not the last: it joins the chain.
            Xor(m_chain, m_pending, size);
            if (!m_schedule->EncryptBlock(m_chain, m_chain)) {
                Reset();
                return false;
            }
            m_pendingLength = 0;
        }
        if (m_pendingLength == 0 && length > size) {
            // Whole blocks with more after them run through CBC, whose last block is the
            // chain; the last block of the message stays behind.
            unsigned char run[kRunBytes];
            size_t bytes = (length - 1) / size * size;
            if (bytes > sizeof run) {
                bytes = sizeof run;
            }
            const bool done = m_schedule->CbcEncrypt(m_chain, data, run, bytes);
            platform::SecureZero(run, bytes);
            if (!done) {
                Reset();
                return false;
            }
            data += bytes;
            length -= bytes;
            continue;
        }
        size_t take = size - m_pendingLength;
        if (take > length) {
            take = length;
        }
        std::memcpy(m_pending + m_pendingLength, data, take);
        m_pendingLength += static_cast<unsigned>(take);
        data += take;
        length -= take;
    }
    return true;
}

bool Cmac::Finish(unsigned char *mac) {
    if (!m_active) {
        return false;
    }
    const unsigned size = BlockSize(m_schedule->Kind());
    const bool whole = m_pendingLength == size;
    if (!whole) {
        m_pending[m_pendingLength] = 0x80;
        std::memset(m_pending + m_pendingLength + 1, 0, size - m_pendingLength - 1);
    }
    Xor(m_pending, m_schedule->Subkey(whole), size);
    Xor(m_chain, m_pending, size);
    const bool done = m_schedule->EncryptBlock(m_chain, mac);
    Reset();
    return done;
}

void Cmac::Reset() {
    m_own.Wipe();
    m_schedule = nullptr;
    platform::SecureZero(m_chain, sizeof m_chain);
    platform::SecureZero(m_pending, sizeof m_pending);
    m_pendingLength = 0;
    m_active = false;
}

}  // namespace ztcrypto
