#include "FileDataSealing.h"

#include <cstring>

#include "CardState.h"
#include "CombinedDesOperation.h"
#include "Crc.h"
#include "Outcome.h"
#include "SameBytes.h"
#include "SecureRandom.h"
#include "ZTDESFireProtocol.h"

namespace ztcard {

namespace {

constexpr unsigned kLegacyBlock = 8;
// The most the legacy MAC enciphers under one key schedule (32 blocks).
constexpr unsigned kLegacyMacRun = 256;
constexpr unsigned kCrc16Size = kCrcSize;
// ISO/IEC 9797-1 padding method 2: the byte that marks the end of the data. Real cards put it
// after the CRC of an enciphered read that asked for everything (ReadData or ReadRecords of
// length 0), and zeros alone after one that named its length: an EV1 card's AES and three-key
// answers recorded by skjolber/desfire-tools-for-android (libfreefare tests,
// AESEncryptionTest.testAES2/3, TripleKeyTripleDESEncryptionTest.test3K3DES2), and SpringCard's
// DesfireAPI (springcard/springcard.pcsc.sdk, sprox_desfire_read.c), which requires the marker
// on such reads in legacy and EV1 sessions alike and whose reference test reads data and
// records so from real cards in each session kind.
constexpr unsigned char kPaddingMarker = 0x80;
constexpr unsigned char kCrcAStart[kCrc16Size] = {0x63, 0x63};
constexpr unsigned char kCrcAPolynomial[kCrc16Size] = {0x08, 0x84};
constexpr unsigned char kModeBits = 0x03;

bool LegacySession() {
    return CardSession.IsLegacy();
}

unsigned long RoundUp(unsigned long value, unsigned block) {
    return (value + block - 1) / block * block;
}

void PutLe32(uint32_t value, unsigned char *out) {
    for (unsigned i = 0; i < kCrc32Size; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

bool CommModeOf(unsigned char commSettings, CommMode *mode) {
    if ((commSettings & ~kModeBits) != 0) {
        return false;
    }
    switch (commSettings) {
        case 0x01:
            *mode = CommMode::Maced;
            break;
        case 0x03:
            *mode = CommMode::Enciphered;
            break;
        default:
            *mode = CommMode::Plain;
            break;
    }
    return true;
}

// --- the legacy MAC ------------------------------------------------------------------------

LegacyMac::~LegacyMac() {
    platform::SecureZero(m_key, sizeof m_key);
    platform::SecureZero(m_block, sizeof m_block);
}

void LegacyMac::Begin() {
    std::memcpy(m_key, SessionKey, kSessionKeySize);
    // A single-DES session uses the first half alone; two equal halves make the triple-DES
    // cipher collapse into it.
    if (CardSession.Kind() == SessionKind::LegacyDes) {
        std::memcpy(m_key + kCipherBlockSize, m_key, kCipherBlockSize);
    }
    std::memset(m_block, 0, sizeof m_block);
    m_held = 0;
    m_any = false;
}

bool LegacyMac::Update(const unsigned char *data, unsigned long length) {
    unsigned long i = 0;
    while (i < length) {
        // Whole blocks at a block boundary go through the cipher's CBC a run at a time, which
        // keys it once per run instead of once per block: the key schedule costs several times
        // the block itself, and a MACed file of a few KB has hundreds of blocks.
        if (m_held == 0 && length - i >= kLegacyBlock) {
            unsigned char run[kLegacyMacRun];
            const unsigned long whole = (length - i) / kLegacyBlock * kLegacyBlock;
            const unsigned long n = whole < sizeof run ? whole : sizeof run;
            const bool done = ztcrypto::CbcEncrypt(ztcrypto::Cipher::TwoKeyTripleDes, m_key,
                                                   m_block, data + i, run, n);
            platform::SecureZero(run, sizeof run);
            if (!done) {
                return false;
            }
            m_any = true;
            i += n;
            continue;
        }
        m_block[m_held++] ^= data[i++];
        if (m_held == kLegacyBlock && !Flush()) {
            return false;
        }
    }
    return true;
}

bool LegacyMac::Finish(unsigned char *mac4) {
    if ((m_held > 0 || !m_any) && !Flush()) {
        return false;
    }
    std::memcpy(mac4, m_block, kSize);
    return true;
}

bool LegacyMac::Flush() {
    m_held = 0;
    m_any = true;
    return ztcrypto::EncryptBlock(ztcrypto::Cipher::TwoKeyTripleDes, m_key, m_block, m_block);
}

// --- outgoing ------------------------------------------------------------------------------

SecureSender::~SecureSender() {
    platform::SecureZero(m_seal, sizeof m_seal);
    platform::SecureZero(m_cipher, sizeof m_cipher);
    platform::SecureZero(m_chain, sizeof m_chain);
}

bool SecureSender::Begin(CommMode mode, const unsigned char *header, unsigned headerLength,
                         const unsigned char *data, unsigned long length) {
    m_mode = mode;
    m_ev1 = CardSession.IsEv1();
    m_data = data;
    m_length = length;
    m_taken = 0;
    m_plainAt = 0;
    m_sealLength = 0;
    m_cipherTaken = 0;
    m_streamLength = length;
    if (mode == CommMode::Plain) {
        return true;
    }
    if (!m_ev1 && !LegacySession()) {
        return Fail(ZT_E_NO_SESSION) != 0;
    }
    if (mode == CommMode::Maced) {
        if (m_ev1) {
            ztcrypto::Cmac cmac;
            unsigned char mac[ztcrypto::kMaxBlockSize];
            if (!CardSession.StartMac(cmac) || !cmac.Update(header, headerLength) ||
                (length > 0 && !cmac.Update(data, length)) || !CardSession.FinishMac(cmac, mac)) {
                return Fail(ZT_E_INTEGRITY) != 0;
            }
            std::memcpy(m_seal, mac, kMacSize);
            // The whole CMAC is the session's IV now; only its first half goes to the card.
            platform::SecureZero(mac, sizeof mac);
            m_sealLength = kMacSize;
        } else {
            LegacyMac mac;
            mac.Begin();
            if (!mac.Update(data, length) || !mac.Finish(m_seal)) {
                return Fail(ZT_E_INTEGRITY) != 0;
            }
            m_sealLength = LegacyMac::kSize;
        }
        m_streamLength = length + m_sealLength;
        return true;
    }
    // Enciphered: the CRC goes behind the data, padding fills the last block.
    if (m_ev1) {
        PutLe32(Session::Crc32(data, length, Session::Crc32(header, headerLength)), m_seal);
        m_sealLength = kCrc32Size;
        m_block = CardSession.BlockSize();
    } else {
        CalcIso14443ACrc(data, length, m_seal);
        m_sealLength = kCrc16Size;
        m_block = kLegacyBlock;
        std::memset(m_chain, 0, sizeof m_chain);
        m_word = SendCipherWord;
    }
    m_cipherTaken = m_block;  // no block made yet
    m_streamLength = RoundUp(length + m_sealLength, m_block);
    return true;
}

unsigned char SecureSender::PlainByte(unsigned long at) const {
    if (at < m_length) {
        return m_data[at];
    }
    return at - m_length < m_sealLength ? m_seal[at - m_length] : 0x00;
}

bool SecureSender::NextCipherBlock() {
    for (unsigned i = 0; i < m_block; ++i) {
        m_cipher[i] = PlainByte(m_plainAt++);
    }
    m_cipherTaken = 0;
    if (m_ev1) {
        return CardSession.Encipher(m_cipher, m_block);
    }
    // The host's side of the card's native chain: each block deciphered after the previous
    // cryptogram is XORed in, which the engine's send words do.
    const int done = CombinedDesOperation(m_cipher, nullptr, m_chain, SessionKey, 0, m_word);
    m_word = SendCipherWord & ~kChainStartBit;
    return done == 0;
}

bool SecureSender::Take(unsigned char *out, unsigned long count) {
    if (count > m_streamLength - m_taken) {
        return Fail(ZT_E_ARGUMENT) != 0;
    }
    if (m_mode != CommMode::Enciphered) {
        for (unsigned long i = 0; i < count; ++i) {
            out[i] = PlainByte(m_taken + i);
        }
        m_taken += count;
        return true;
    }
    for (unsigned long i = 0; i < count; ++i) {
        if (m_cipherTaken == m_block && !NextCipherBlock()) {
            return Fail(ZT_E_INTEGRITY) != 0;
        }
        out[i] = m_cipher[m_cipherTaken++];
    }
    m_taken += count;
    return true;
}

Chain SecureSender::ExchangeChain() const {
    return m_mode == CommMode::Plain ? Chain::Full : Chain::AnswerOnly;
}

// --- incoming ------------------------------------------------------------------------------

SecureReceiver::~SecureReceiver() {
    platform::SecureZero(m_seal, sizeof m_seal);
    platform::SecureZero(m_cipher, sizeof m_cipher);
    platform::SecureZero(m_chain, sizeof m_chain);
}

bool SecureReceiver::Begin(CommMode mode, unsigned long length, bool markerPadding,
                           unsigned char *out) {
    m_ev1 = CardSession.IsEv1();
    m_marker = markerPadding;
    m_out = out;
    m_length = length;
    m_received = 0;
    m_plainAt = 0;
    m_sealLength = 0;
    m_cipherHeld = 0;
    m_crc32 = Session::kCrc32Start;
    std::memcpy(m_crc16, kCrcAStart, sizeof m_crc16);
    std::memset(m_chain, 0, sizeof m_chain);
    m_cmac.Reset();
    m_legacyMac.Begin();
    // In an EV1 session the card MACs every answer that it does not encipher.
    m_mode = m_ev1 && mode == CommMode::Plain ? CommMode::Maced : mode;
    if (m_mode != CommMode::Plain && !m_ev1 && !LegacySession()) {
        return Fail(ZT_E_NO_SESSION) != 0;
    }
    switch (m_mode) {
        case CommMode::Plain:
            m_streamLength = length;
            break;
        case CommMode::Maced:
            m_streamLength = length + (m_ev1 ? kMacSize : LegacyMac::kSize);
            break;
        case CommMode::Enciphered:
        default:
            m_block = m_ev1 ? CardSession.BlockSize() : kLegacyBlock;
            m_streamLength = RoundUp(length + (m_ev1 ? kCrc32Size : kCrc16Size) +
                                         (markerPadding ? 1 : 0),
                                     m_block);
            break;
    }
    return true;
}

Chain SecureReceiver::ExchangeChain() const {
    return Chain::CommandOnly;
}

bool SecureReceiver::Fails(int code) {
    Abandon();
    if (code == ZT_E_INTEGRITY || m_ev1) {
        // The card's chain went on where the host's broke off: no later MAC could match. An
        // answer of the wrong shape in an EV1 session leaves it just as out of step.
        CardSession.End();
    }
    return Fail(code) != 0;
}

void SecureReceiver::Abandon() {
    const unsigned long written = m_plainAt < m_length ? m_plainAt : m_length;
    if (m_out != nullptr && written > 0) {
        platform::SecureZero(m_out, written);
    }
    m_cmac.Reset();
}

// Plaintext in stream order: the data to the caller, the rest (MAC, CRC, padding) kept.
bool SecureReceiver::TakePlainByte(unsigned char byte) {
    if (m_plainAt < m_length) {
        m_out[m_plainAt++] = byte;
        return true;
    }
    if (m_sealLength >= sizeof m_seal) {
        return false;
    }
    m_seal[m_sealLength++] = byte;
    ++m_plainAt;
    return true;
}

bool SecureReceiver::Take(const unsigned char *bytes, unsigned long count) {
    if (count > m_streamLength - m_received) {
        return Fails(ZT_E_ANSWER);
    }
    // The answer's MAC continues from the IV that the command's MAC left, which the exchange
    // has formed by the time the first frame is here.
    if (m_ev1 && m_mode == CommMode::Maced && !m_cmac.Active() && !CardSession.StartMac(m_cmac)) {
        return Fails(ZT_E_INTEGRITY);
    }
    m_received += count;
    if (m_mode != CommMode::Enciphered) {
        const unsigned long before = m_plainAt;
        for (unsigned long i = 0; i < count; ++i) {
            if (!TakePlainByte(bytes[i])) {
                return Fails(ZT_E_ANSWER);
            }
        }
        const unsigned long dataEnd = m_plainAt < m_length ? m_plainAt : m_length;
        if (m_mode == CommMode::Maced && dataEnd > before) {
            const unsigned char *data = m_out + before;
            const unsigned long n = dataEnd - before;
            const bool done = m_ev1 ? m_cmac.Update(data, n) : m_legacyMac.Update(data, n);
            if (!done) {
                return Fails(ZT_E_INTEGRITY);
            }
        }
        return true;
    }
    for (unsigned long i = 0; i < count; ++i) {
        m_cipher[m_cipherHeld++] = bytes[i];
        if (m_cipherHeld < m_block) {
            continue;
        }
        m_cipherHeld = 0;
        unsigned char plain[ztcrypto::kMaxBlockSize];
        bool done = false;
        if (m_ev1) {
            std::memcpy(plain, m_cipher, m_block);
            done = CardSession.Decipher(plain, m_block);
        } else {
            // The card enciphered in CBC; each block is deciphered and the previous cryptogram
            // XORed out.
            done = CombinedDesOperation(plain, m_cipher, nullptr, SessionKey, 0,
                                        ReceiveCipherWord) == 0;
            for (unsigned j = 0; j < kLegacyBlock; ++j) {
                plain[j] ^= m_chain[j];
            }
            std::memcpy(m_chain, m_cipher, kLegacyBlock);
        }
        const unsigned long before = m_plainAt;
        for (unsigned j = 0; done && j < m_block; ++j) {
            done = TakePlainByte(plain[j]);
        }
        const unsigned long dataEnd = m_plainAt < m_length ? m_plainAt : m_length;
        if (done && dataEnd > before) {
            if (m_ev1) {
                m_crc32 = Session::Crc32(m_out + before, dataEnd - before, m_crc32);
            } else {
                CalcCrc16(m_out + before, dataEnd - before, m_crc16, kCrcAPolynomial, m_crc16);
            }
        }
        platform::SecureZero(plain, sizeof plain);
        if (!done) {
            return Fails(ZT_E_INTEGRITY);
        }
    }
    return true;
}

bool SecureReceiver::SealHolds(unsigned char status) {
    switch (m_mode) {
        case CommMode::Plain:
            return true;
        case CommMode::Maced: {
            unsigned char mac[ztcrypto::kMaxBlockSize] = {};
            // The card's EV1 MAC covers its data and then its status byte; the whole CMAC is
            // the session's IV from here on, so no copy of it stays on the stack.
            const bool holds =
                m_ev1 ? m_cmac.Update(&status, 1) && CardSession.FinishMac(m_cmac, mac) &&
                            SameBytes(mac, m_seal, kMacSize)
                      : m_legacyMac.Finish(mac) && SameBytes(mac, m_seal, LegacyMac::kSize);
            platform::SecureZero(mac, sizeof mac);
            return holds;
        }
        case CommMode::Enciphered:
        default: {
            unsigned char crc[kCrc32Size];
            unsigned crcLength = kCrc16Size;
            if (m_ev1) {
                // The card's CRC covers its data and then its status byte.
                PutLe32(Session::Crc32(&status, 1, m_crc32), crc);
                crcLength = kCrc32Size;
            } else {
                std::memcpy(crc, m_crc16, kCrc16Size);
            }
            if (m_sealLength < crcLength || !SameBytes(crc, m_seal, crcLength)) {
                return false;
            }
            unsigned at = crcLength;
            if (m_marker && (at >= m_sealLength || m_seal[at++] != kPaddingMarker)) {
                return false;
            }
            for (; at < m_sealLength; ++at) {
                if (m_seal[at] != 0x00) {
                    return false;
                }
            }
            return true;
        }
    }
}

bool SecureReceiver::Finish(unsigned char status) {
    if (m_received != m_streamLength || m_cipherHeld != 0) {
        return Fails(m_mode == CommMode::Plain ? ZT_E_ANSWER : ZT_E_INTEGRITY);
    }
    if (!SealHolds(status)) {
        return Fails(ZT_E_INTEGRITY);
    }
    m_cmac.Reset();
    return true;
}

}  // namespace ztcard
