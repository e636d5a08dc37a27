// The cryptography of the EV2 secure messaging, apart from any exchange: the two steps of the
// EV2 authentications, the session keys, the command counter and transaction identifier, the
// truncated MACs and the enciphered data with their IVs and padding.
//
// An EV2 authentication (0x71 first, 0x77 non-first) runs under the AES key with a zero IV
// for every message: the card sends E(RndB); the host answers E(RndA || RndB rotated left by
// one byte); the card proves E(TI || RndA rotated || PDcap2 || PCDcap2) after a first
// authentication, E(RndA rotated) after a non-first one. Both sides then derive
// SesAuthENC and SesAuthMAC by CMAC under the key over the session vectors SV1 and SV2
// (AN12196 rev 2.0 section 4.3; AN12343 rev 1.1 section 4.4).
//
// Every command of the session carries the counter CmdCtr (little endian) and the
// transaction identifier TI in its MAC and IV: the command's MAC is the CMAC under SesAuthMAC
// of cmd || CmdCtr || TI || header || data, the answer's of status || CmdCtr+1 || TI || data,
// each truncated to the bytes at the odd offsets 1, 3, ..., 15. Enciphered command data run
// AES-CBC under SesAuthENC from E(A5 5A || TI || CmdCtr || 0^8), an answer's from
// E(5A A5 || TI || CmdCtr+1 || 0^8), after the padding 0x80 00..00 that always adds at least
// one byte (whole blocks gain a whole block). The counter advances once per command and
// answer pair; a session whose counter would wrap ends instead. Here it advances as the command
// goes out (Advance), so that the answer is checked at the counter then current.
#ifndef ZT_CARD_EV2_CRYPTO_H
#define ZT_CARD_EV2_CRYPTO_H

#include <cstddef>
#include <cstdint>

#include "CipherBackend.h"

namespace ztcard {
namespace ev2 {

/// Bytes of an AES key, a session key, a random challenge and a cipher block.
constexpr unsigned kKeySize = 16;
constexpr unsigned kRandomSize = 16;
constexpr unsigned kBlockSize = 16;
/// Bytes of the transaction identifier, of a truncated MAC and of PDcap2 and PCDcap2.
constexpr unsigned kTiSize = 4;
constexpr unsigned kMacSize = 8;
constexpr unsigned kCapabilitySize = 6;
/// The host's answer to the card's challenge: E(RndA || RndB').
constexpr unsigned kChallengeAnswerSize = 2 * kRandomSize;
/// The card's proof after a first authentication, E(TI || RndA' || PDcap2 || PCDcap2), and
/// after a non-first one, E(RndA').
constexpr unsigned kFirstProofSize = 32;
constexpr unsigned kNonFirstProofSize = 16;
/// The last command counter a session may use; a command with it would wrap the counter.
constexpr uint16_t kLastCounter = 0xFFFF;

/// The host's half of the authentication's first step: deciphers the card's challenge
/// `encryptedRndB` (kRandomSize bytes) under `key` into `rndB` and writes
/// E(rndA || rndB rotated) to `answer` (kChallengeAnswerSize bytes). False when the crypto
/// library failed.
bool AnswerChallenge(const unsigned char *key, const unsigned char *encryptedRndB,
                     const unsigned char *rndA, unsigned char *rndB, unsigned char *answer);

/// What the card proved after a first authentication.
struct FirstProof {
    unsigned char ti[kTiSize];
    unsigned char pdCap2[kCapabilitySize];
    unsigned char pcdCap2[kCapabilitySize];
};

/// Deciphers the card's proof of a first authentication (kFirstProofSize bytes) and checks
/// that it returns `rndA` rotated and echoes `pcdCap2` (kCapabilitySize bytes); true with
/// `proof` filled only then.
bool CheckFirstProof(const unsigned char *key, const unsigned char *encrypted,
                     const unsigned char *rndA, const unsigned char *pcdCap2, FirstProof *proof);

/// Deciphers the card's proof of a non-first authentication (kNonFirstProofSize bytes) and
/// checks that it returns `rndA` rotated.
bool CheckNonFirstProof(const unsigned char *key, const unsigned char *encrypted,
                        const unsigned char *rndA);

/// SesAuthENC and SesAuthMAC (kKeySize bytes each) from the authentication key and both
/// challenges.
bool DeriveSessionKeys(const unsigned char *key, const unsigned char *rndA,
                       const unsigned char *rndB, unsigned char *encKey, unsigned char *macKey);

/// The MAC sent on the wire: the bytes of the whole CMAC (kBlockSize) at odd offsets.
void TruncateMac(const unsigned char *cmac, unsigned char *mac);

/// Bytes after padding `length` bytes: always at least one more, up to a whole block.
constexpr size_t PaddedLength(size_t length) {
    return (length / kBlockSize + 1) * kBlockSize;
}
/// Writes the padding behind `length` bytes at `data`, up to PaddedLength(length).
void Pad(unsigned char *data, size_t length);
/// The length before the padding of `length` deciphered bytes (a whole number of blocks),
/// or false when the last block holds no valid padding.
bool Unpadded(const unsigned char *data, size_t length, size_t *plainLength);

/// The agreed state of an EV2 session: both session keys, TI and CmdCtr. The object holds
/// key material: it wipes it when it ends and when it is destroyed.
class Ev2Keys {
  public:
    Ev2Keys() = default;
    Ev2Keys(const Ev2Keys &) = delete;
    Ev2Keys &operator=(const Ev2Keys &) = delete;
    ~Ev2Keys() { End(); }

    /// A first authentication's session: its keys and TI, the counter at zero.
    void Begin(const unsigned char *encKey, const unsigned char *macKey, const unsigned char *ti,
               uint16_t counter = 0);
    /// A non-first authentication: new keys, the same TI and counter.
    void Rekey(const unsigned char *encKey, const unsigned char *macKey);
    /// Wipes the keys; no session.
    void End();

    /// An EV2 session is open.
    bool Active() const { return m_active; }
    /// The counter the next command carries; once the command is out (Advance), the counter
    /// its answer carries.
    uint16_t Counter() const { return m_counter; }
    /// The transaction identifier (kTiSize bytes).
    const unsigned char *Ti() const { return m_ti; }
    /// Another command may be sent without wrapping the counter.
    bool CanSend() const { return m_active && m_counter != kLastCounter; }
    /// The command is sealed and goes out: the counter moves on to its answer's.
    void Advance() { ++m_counter; }

    /// Starts the CMAC of a command (`code` first) before Advance, or of its answer (`code`
    /// the status) after it, at the current counter, into `cmac`; the caller feeds the header
    /// and data and ends it with FinishMac.
    bool StartCommandMac(ztcrypto::Cmac &cmac, unsigned char code) const;
    bool StartAnswerMac(ztcrypto::Cmac &cmac, unsigned char status) const;
    /// Ends `cmac` into the truncated MAC (kMacSize bytes).
    static bool FinishMac(ztcrypto::Cmac &cmac, unsigned char *mac);

    /// The IV of a command's enciphered data (before Advance) and of its answer's (after it),
    /// at the current counter (kBlockSize bytes).
    bool CommandIv(unsigned char *iv) const;
    bool AnswerIv(unsigned char *iv) const;
    /// CBC under SesAuthENC over whole blocks in place, continuing from `iv`, which then holds
    /// the last ciphertext block.
    bool Encipher(unsigned char *iv, unsigned char *data, size_t length) const;
    bool Decipher(unsigned char *iv, unsigned char *data, size_t length) const;
    /// Enciphers command data (a whole number of blocks, padded) in place from the command's
    /// IV, and deciphers answer data from the answer's IV.
    bool EncipherCommandData(unsigned char *data, size_t length) const;
    bool DecipherAnswerData(unsigned char *data, size_t length) const;

  private:
    bool Iv(unsigned char label0, unsigned char label1, unsigned char *iv) const;

    bool m_active = false;
    uint16_t m_counter = 0;
    unsigned char m_ti[kTiSize] = {};
    unsigned char m_encKey[kKeySize] = {};
    unsigned char m_macKey[kKeySize] = {};
};

}  // namespace ev2
}  // namespace ztcard

#endif
