#include "FileDataSealing.h"

#include <cstring>

#include "CardExchange.h"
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
// The most the legacy MAC enciphers in one CBC call (32 blocks), whose output is wiped.
constexpr unsigned kLegacyMacRun = 256;
// The most a receive deciphers in one run: a whole frame's blocks with the block that the
// frame before left split (59 bytes and the split block's part hold 4 AES blocks or 8 DES ones).
constexpr unsigned kDecipherRun = kReceiveCipherRun;
// An EV1 or EV2 receive deciphers the ciphertext it has gathered once this much has: a few calls
// for a long read, each over a run that the crypto library takes blocks of at a time.
constexpr unsigned long kPlacedDecipherRun = kReceivePlacedRun;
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
    return Object().CardSession.IsLegacy();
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
    platform::SecureZero(m_block, sizeof m_block);
}

void LegacyMac::Begin() {
    m_keyed = nullptr;
    std::memset(m_block, 0, sizeof m_block);
    m_held = 0;
    m_any = false;
}

bool LegacyMac::Update(const unsigned char *data, unsigned long length) {
    unsigned long i = 0;
    while (i < length) {
        // Whole blocks at a block boundary go through the cipher's CBC a run at a time, under
        // the schedule built once for the MAC: the key schedule costs several times the block
        // itself, and a MACed file of a few KB has hundreds of blocks.
        if (m_held == 0 && length - i >= kLegacyBlock) {
            unsigned char run[kLegacyMacRun];
            const unsigned long whole = (length - i) / kLegacyBlock * kLegacyBlock;
            const unsigned long n = whole < sizeof run ? whole : sizeof run;
            const bool done = Keyed() && m_keyed->CbcEncrypt(m_block, data + i, run, n);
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

bool LegacyMac::Keyed() {
    if (m_keyed == nullptr) {
        m_keyed = Object().CardSession.LegacyMacCipher();
    }
    return m_keyed != nullptr;
}

bool LegacyMac::Flush() {
    m_held = 0;
    m_any = true;
    return Keyed() && m_keyed->EncryptBlock(m_block, m_block);
}

// --- outgoing ------------------------------------------------------------------------------

SecureSender::~SecureSender() {
    platform::SecureZero(m_seal, sizeof m_seal);
    platform::SecureZero(m_cipher, sizeof m_cipher);
    platform::SecureZero(m_chain, sizeof m_chain);
}

bool SecureSender::Begin(CommMode mode, const unsigned char *header, unsigned headerLength,
                         const unsigned char *data, unsigned long length) {
    m_newKey = nullptr;
    m_newKeyLength = 0;
    m_exchangeMacs = false;
    return BeginStream(mode, header, headerLength, data, length);
}

bool SecureSender::BeginParameters(const unsigned char *header, unsigned headerLength,
                                   const unsigned char *data, unsigned long length,
                                   const unsigned char *newKey, unsigned newKeyLength) {
    m_newKey = newKey;
    m_newKeyLength = newKey != nullptr ? newKeyLength : 0;
    m_exchangeMacs = Object().CardSession.IsEv2();
    return BeginStream(CommMode::Enciphered, header, headerLength, data, length);
}

unsigned SecureSender::PutNewKeyCrc(unsigned at) {
    if (m_newKey == nullptr) {
        return 0;
    }
    if (!m_ev1 && !m_ev2) {
        CalcIso14443ACrc(m_newKey, m_newKeyLength, m_seal + at);
        return kCrc16Size;
    }
    PutLe32(Session::Crc32(m_newKey, m_newKeyLength), m_seal + at);
    return kCrc32Size;
}

bool SecureSender::BeginStream(CommMode mode, const unsigned char *header, unsigned headerLength,
                               const unsigned char *data, unsigned long length) {
    m_mode = mode;
    m_ev1 = Object().CardSession.IsEv1();
    m_ev2 = Object().CardSession.IsEv2();
    m_data = data;
    m_length = length;
    m_taken = 0;
    m_plainAt = 0;
    m_sealLength = 0;
    m_cipherTaken = 0;
    m_cipherMade = 0;
    m_streamLength = length;
    if (mode == CommMode::Plain) {
        return true;
    }
    if (m_ev2) {
        return BeginEv2(header, headerLength);
    }
    if (!m_ev1 && !LegacySession()) {
        return Fail(ZT_E_NO_SESSION) != 0;
    }
    if (mode == CommMode::Maced) {
        if (m_ev1) {
            ztcrypto::Cmac cmac;
            unsigned char mac[ztcrypto::kMaxBlockSize];
            if (!Object().CardSession.StartMac(cmac) || !cmac.Update(header, headerLength) ||
                (length > 0 && !cmac.Update(data, length)) ||
                !Object().CardSession.FinishMac(cmac, mac)) {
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
        m_sealLength = kCrc32Size + PutNewKeyCrc(kCrc32Size);
        m_block = Object().CardSession.BlockSize();
    } else {
        CalcIso14443ACrc(data, length, m_seal);
        m_sealLength = kCrc16Size + PutNewKeyCrc(kCrc16Size);
        m_block = kLegacyBlock;
        std::memset(m_chain, 0, sizeof m_chain);
        m_word = Object().SendCipherWord;
    }
    m_cipherTaken = 0;  // nothing made yet
    m_cipherMade = 0;
    m_streamLength = RoundUp(length + m_sealLength, m_block);
    return true;
}

// An EV2 session's MAC starts with the command code, its counter and TI, then the rest of the
// header; MACed data follow it here, enciphered ones as Take makes them.
bool SecureSender::BeginEv2(const unsigned char *header, unsigned headerLength) {
    const ev2::Ev2Keys &keys = Object().CardSession.Ev2();
    m_ev2Cmac.Reset();
    if (!keys.StartCommandMac(m_ev2Cmac, header[0]) ||
        !m_ev2Cmac.Update(header + 1, headerLength - 1)) {
        return Fail(ZT_E_INTEGRITY) != 0;
    }
    if (m_mode == CommMode::Maced) {
        if ((m_length > 0 && !m_ev2Cmac.Update(m_data, m_length)) ||
            !ev2::Ev2Keys::FinishMac(m_ev2Cmac, m_seal)) {
            return Fail(ZT_E_INTEGRITY) != 0;
        }
        m_sealLength = kMacSize;
        m_streamLength = m_length + kMacSize;
        return true;
    }
    // The padding's first byte is the seal; zeros fill the last block, which a whole block of
    // data leaves to the padding alone.
    // A new key's CRC comes first: the command's MAC covers the rest.
    const unsigned crc = PutNewKeyCrc(0);
    m_seal[crc] = kPaddingMarker;
    m_sealLength = crc + 1;
    m_block = ev2::kBlockSize;
    m_cipherTaken = 0;
    m_cipherMade = 0;
    m_cipherEnd = ev2::PaddedLength(m_length + crc);
    m_streamLength = m_cipherEnd + (m_exchangeMacs ? 0 : kMacSize);
    if (!keys.CommandIv(m_ev2Iv)) {
        return Fail(ZT_E_INTEGRITY) != 0;
    }
    return true;
}

// The plaintext stream from `at`: the data, what seals them, then zero padding.
void SecureSender::CopyPlain(unsigned long at, unsigned char *out, unsigned long count) const {
    if (at < m_length) {
        const unsigned long n = count < m_length - at ? count : m_length - at;
        std::memcpy(out, m_data + at, n);
        out += n;
        at += n;
        count -= n;
    }
    const unsigned long sealAt = at - m_length;
    if (count > 0 && sealAt < m_sealLength) {
        const unsigned long n = count < m_sealLength - sealAt ? count : m_sealLength - sealAt;
        std::memcpy(out, m_seal + sealAt, n);
        out += n;
        count -= n;
    }
    // Only the last block pads: most runs end inside the data.
    if (count > 0) {
        std::memset(out, 0, count);
    }
}

// Whole blocks of plaintext enciphered in place: in an EV1 session one CBC run under the
// session's schedule; in a legacy one the host's side of the card's native chain, each block
// deciphered after the previous cryptogram is XORed in, which the engine's send words do.
bool SecureSender::EncipherRun(unsigned char *blocks, unsigned long length) {
    if (m_ev2) {
        // The MAC goes over the ciphertext; the last block completes it.
        if (!Object().CardSession.Ev2().Encipher(m_ev2Iv, blocks, length) ||
            !m_ev2Cmac.Update(blocks, length)) {
            return false;
        }
        return m_plainAt < m_cipherEnd || ev2::Ev2Keys::FinishMac(m_ev2Cmac, m_ev2Mac);
    }
    if (m_ev1) {
        return Object().CardSession.Encipher(blocks, length);
    }
    for (unsigned long at = 0; at < length; at += kLegacyBlock) {
        if (CombinedDesOperation(blocks + at, nullptr, m_chain, Object().SessionKey, 0, m_word) !=
            0) {
            return false;
        }
        m_word = Object().SendCipherWord & ~kChainStartBit;
    }
    return true;
}

bool SecureSender::MakeCipherRun() {
    // Never past the ciphertext's end: EV2's MAC is completed by the run that reaches it.
    const unsigned long end = m_ev2 ? m_cipherEnd : m_streamLength;
    const unsigned long left = end - m_plainAt;
    const unsigned run = static_cast<unsigned>(left < kSendCipherRun ? left : kSendCipherRun);
    if (run == 0) {
        return false;
    }
    CopyPlain(m_plainAt, m_cipher, run);
    m_plainAt += run;
    m_cipherTaken = 0;
    m_cipherMade = run;
    if (!EncipherRun(m_cipher, run)) {
        // No plaintext stays behind.
        platform::SecureZero(m_cipher, run);
        m_cipherMade = 0;
        return false;
    }
    return true;
}

bool SecureSender::Take(unsigned char *out, unsigned long count) {
    if (count > m_streamLength - m_taken) {
        return Fail(ZT_E_ARGUMENT) != 0;
    }
    if (m_mode != CommMode::Enciphered) {
        CopyPlain(m_taken, out, count);
        m_taken += count;
        return true;
    }
    if (!m_ev2) {
        return TakeCipher(out, count);
    }
    // EV2: the ciphertext, then its MAC.
    const unsigned long cipherLeft = m_taken < m_cipherEnd ? m_cipherEnd - m_taken : 0;
    const unsigned long inCipher = count < cipherLeft ? count : cipherLeft;
    if (inCipher > 0 && !TakeCipher(out, inCipher)) {
        return false;
    }
    // Past the ciphertext: its MAC, formed once the last cipher block was made.
    if (count > inCipher) {
        std::memcpy(out + inCipher, m_ev2Mac + (m_taken - m_cipherEnd), count - inCipher);
        m_taken += count - inCipher;
    }
    return true;
}

bool SecureSender::TakeCipher(unsigned char *out, unsigned long count) {
    m_taken += count;
    // The frame takes the ciphertext made ahead; a run is made whenever it is used up.
    while (count > 0) {
        if (m_cipherTaken == m_cipherMade && !MakeCipherRun()) {
            return Fail(ZT_E_INTEGRITY) != 0;
        }
        const unsigned long ready = m_cipherMade - m_cipherTaken;
        const unsigned long n = count < ready ? count : ready;
        std::memcpy(out, m_cipher + m_cipherTaken, n);
        m_cipherTaken += static_cast<unsigned>(n);
        out += n;
        count -= n;
    }
    return true;
}

Chain SecureSender::ExchangeChain() const {
    // Plain: the exchange MACs the command (EV1), or nothing is MACed at all (EV2). EV2
    // parameters: the exchange puts the command's MAC behind the ciphertext.
    if (m_mode == CommMode::Plain) {
        return Chain::Plain;
    }
    return m_exchangeMacs ? Chain::Full : Chain::AnswerOnly;
}

// --- incoming ------------------------------------------------------------------------------

SecureReceiver::~SecureReceiver() {
    platform::SecureZero(m_seal, sizeof m_seal);
    platform::SecureZero(m_cipher, sizeof m_cipher);
    platform::SecureZero(m_chain, sizeof m_chain);
}

bool SecureReceiver::Sealed(CommMode mode) {
    return mode != CommMode::Plain || Object().CardSession.IsEv1();
}

bool SecureReceiver::Ready(CommMode mode) {
    const Session &session = Object().CardSession;
    if (Sealed(mode) && !session.IsLegacy() && !session.IsEv1OrEv2()) {
        return Fail(ZT_E_NO_SESSION) != 0;
    }
    return true;
}

bool SecureReceiver::Begin(CommMode mode, unsigned long length, bool markerPadding,
                           unsigned char *out) {
    m_ev1 = Object().CardSession.IsEv1();
    m_ev2 = Object().CardSession.IsEv2();
    m_ev2MacLength = 0;
    m_marker = markerPadding;
    m_out = out;
    m_length = length;
    m_received = 0;
    m_plainAt = 0;
    m_sealLength = 0;
    m_cipherHeld = 0;
    m_placed = 0;
    m_placeEnd = 0;
    m_crc32 = Session::kCrc32Start;
    std::memcpy(m_crc16, kCrcAStart, sizeof m_crc16);
    std::memset(m_chain, 0, sizeof m_chain);
    m_cmac.Reset();
    m_legacyMac.Begin();
    // In an EV1 session the card MACs every answer that it does not encipher.
    m_mode = m_ev1 && mode == CommMode::Plain ? CommMode::Maced : mode;
    if (!Ready(mode)) {
        return false;
    }
    if (m_ev2) {
        // The data as they are, behind their MAC, or padded, enciphered and then MACed.
        m_block = ev2::kBlockSize;
        m_cipherEnd = m_mode == CommMode::Enciphered ? ev2::PaddedLength(length) : length;
        m_placeEnd = m_mode == CommMode::Enciphered ? length / m_block * m_block : 0;
        m_streamLength = m_mode == CommMode::Plain ? length : m_cipherEnd + kMacSize;
        return true;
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
            m_block = m_ev1 ? Object().CardSession.BlockSize() : kLegacyBlock;
            m_streamLength = RoundUp(
                length + (m_ev1 ? kCrc32Size : kCrc16Size) + (markerPadding ? 1 : 0), m_block);
            m_placeEnd = m_ev1 ? length / m_block * m_block : 0;
            break;
    }
    return true;
}

Chain SecureReceiver::ExchangeChain() const {
    // EV2: a file that travels plain carries no MAC either way.
    return m_ev2 && m_mode == CommMode::Plain ? Chain::Plain : Chain::CommandOnly;
}

bool SecureReceiver::Fails(int code) {
    Abandon();
    if (code == ZT_E_INTEGRITY || m_ev1 || m_ev2) {
        // The card's chain went on where the host's broke off: no later MAC could match. An
        // answer of the wrong shape in an EV1 session leaves it just as out of step.
        Object().CardSession.End();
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
bool SecureReceiver::TakePlain(const unsigned char *bytes, unsigned long count) {
    if (m_plainAt < m_length) {
        const unsigned long n = count < m_length - m_plainAt ? count : m_length - m_plainAt;
        std::memcpy(m_out + m_plainAt, bytes, n);
        m_plainAt += n;
        bytes += n;
        count -= n;
    }
    if (count > sizeof m_seal - m_sealLength) {
        return false;
    }
    std::memcpy(m_seal + m_sealLength, bytes, count);
    m_sealLength += static_cast<unsigned>(count);
    m_plainAt += count;
    return true;
}

// Whole cipher blocks deciphered and taken: at most kDecipherRun bytes, or a longer run that
// lies wholly inside the data (DecipherPlaced's). EV1: one CBC run under the session's
// schedule. Legacy: the card enciphered in CBC; each block is deciphered by the engine and the
// previous cryptogram XORed out.
bool SecureReceiver::DecipherAndTake(const unsigned char *blocks, unsigned long length) {
    // Blocks of data alone are deciphered where they belong, in the caller's buffer; a run
    // that reaches the CRC and padding goes through a buffer of its own.
    unsigned char own[kDecipherRun];
    const bool direct = m_length - m_plainAt >= length && m_plainAt < m_length;
    if (!direct && length > sizeof own) {
        // Only a run of data alone is longer than the own buffer (DecipherPlaced's).
        return false;
    }
    unsigned char *plain = direct ? m_out + m_plainAt : own;
    bool done = true;
    if (m_ev2) {
        std::memcpy(plain, blocks, length);
        done = Object().CardSession.Ev2().Decipher(m_ev2Iv, plain, length);
    } else if (m_ev1) {
        done = Object().CardSession.Decipher(blocks, plain, length);
    } else {
        for (unsigned long at = 0; done && at < length; at += kLegacyBlock) {
            done = CombinedDesOperation(plain + at, blocks + at, nullptr, Object().SessionKey, 0,
                                        Object().ReceiveCipherWord) == 0;
            for (unsigned j = 0; j < kLegacyBlock; ++j) {
                plain[at + j] ^= m_chain[j];
            }
            std::memcpy(m_chain, blocks + at, kLegacyBlock);
        }
    }
    if (direct) {
        m_plainAt += length;
    } else {
        done = done && TakePlain(plain, length);
        platform::SecureZero(own, length);
    }
    // The CRC over the data is taken once, over the whole of them, when the seal is checked.
    return done;
}

bool SecureReceiver::Take(const unsigned char *bytes, unsigned long count) {
    if (count > m_streamLength - m_received) {
        return Fails(ZT_E_ANSWER);
    }
    // The answer's MAC continues from the IV that the command's MAC left, which the exchange
    // has formed by the time the first frame is here.
    if (m_ev1 && m_mode == CommMode::Maced && !m_cmac.Active() &&
        !Object().CardSession.StartMac(m_cmac)) {
        return Fails(ZT_E_INTEGRITY);
    }
    // EV2: the answer's MAC starts at the counter of the answer, which the exchange has moved
    // on by now; in full mode the IV too.
    if (m_ev2 && m_mode != CommMode::Plain && !m_cmac.Active()) {
        if (!Object().CardSession.Ev2().StartAnswerMac(m_cmac, kCardOk) ||
            (m_mode == CommMode::Enciphered && !Object().CardSession.Ev2().AnswerIv(m_ev2Iv))) {
            return Fails(ZT_E_INTEGRITY);
        }
    }
    if (m_ev2 && m_mode == CommMode::Enciphered) {
        // The ciphertext, MACed as it is and then deciphered, then the MAC.
        const unsigned long inCipher =
            m_received >= m_cipherEnd
                ? 0
                : (count < m_cipherEnd - m_received ? count : m_cipherEnd - m_received);
        m_received += count;
        if (inCipher > 0 && !m_cmac.Update(bytes, inCipher)) {
            return Fails(ZT_E_INTEGRITY);
        }
        if (inCipher > 0 && !TakeCipher(bytes, inCipher)) {
            return false;
        }
        std::memcpy(m_ev2Mac + m_ev2MacLength, bytes + inCipher, count - inCipher);
        m_ev2MacLength += static_cast<unsigned>(count - inCipher);
        return true;
    }
    m_received += count;
    if (m_mode != CommMode::Enciphered) {
        const unsigned long before = m_plainAt;
        if (!TakePlain(bytes, count)) {
            return Fails(ZT_E_ANSWER);
        }
        const unsigned long dataEnd = m_plainAt < m_length ? m_plainAt : m_length;
        if (m_mode == CommMode::Maced && dataEnd > before) {
            const unsigned char *data = m_out + before;
            const unsigned long n = dataEnd - before;
            const bool done = m_ev1 || m_ev2 ? m_cmac.Update(data, n) : m_legacyMac.Update(data, n);
            if (!done) {
                return Fails(ZT_E_INTEGRITY);
            }
        }
        return true;
    }
    return TakeCipher(bytes, count);
}

// The whole blocks of the ciphertext gathered in the run, which lie wholly inside the data,
// deciphered into the caller's buffer in one CBC call that continues the chain; less than a
// block moves down for the next frame. Out of the run, not in place: deciphering in place would
// have the crypto library put what it deciphers through a stack buffer of its own, which
// nobody wipes.
bool SecureReceiver::DecipherPlaced() {
    const unsigned long run = m_placed / m_block * m_block;
    if (run == 0) {
        return true;
    }
    const bool done = DecipherAndTake(m_run, run);
    m_placed -= run;
    if (m_placed > 0) {
        std::memmove(m_run, m_run + run, m_placed);
    }
    return done;
}

// Cipher blocks, whole or split over frames, deciphered and taken; false (outcome recorded)
// when that fails.
bool SecureReceiver::TakeCipher(const unsigned char *bytes, unsigned long count) {
    // EV1 and EV2: the ciphertext of the blocks that lie wholly inside the data is gathered in
    // a long run and deciphered straight to where its plaintext belongs, a block split over
    // frames included. The run is deciphered at the latest when the next block reaches the
    // CRC or padding, before that block is.
    while (count > 0 && m_cipherHeld == 0 && m_plainAt + m_placed < m_placeEnd) {
        const unsigned long at = m_plainAt + m_placed;
        unsigned long n = m_placeEnd - at;
        n = n < count ? n : count;
        // Never full here: a run is deciphered once it reaches kPlacedDecipherRun, and what
        // is left is less than a block.
        const unsigned long room = sizeof m_run - m_placed;
        n = n < room ? n : room;
        std::memcpy(m_run + m_placed, bytes, n);
        m_placed += n;
        bytes += n;
        count -= n;
        if ((m_placed >= kPlacedDecipherRun || at + n == m_placeEnd) && !DecipherPlaced()) {
            return Fails(ZT_E_INTEGRITY);
        }
    }
    // The rest (a legacy session's, and the blocks that reach past the data) through the
    // receiver's own buffer.
    while (count > 0) {
        // Whole blocks are deciphered straight from the frame, a run at a time.
        if (m_cipherHeld == 0 && count >= m_block) {
            const unsigned long whole = count / m_block * m_block;
            const unsigned long n = whole < kDecipherRun ? whole : kDecipherRun;
            if (!DecipherAndTake(bytes, n)) {
                return Fails(ZT_E_INTEGRITY);
            }
            bytes += n;
            count -= n;
            continue;
        }
        // A block split over two frames is gathered with the rest of the frame behind it, and
        // all the whole blocks there are deciphered together.
        const unsigned room = kDecipherRun - m_cipherHeld;
        const unsigned n = count < room ? static_cast<unsigned>(count) : room;
        std::memcpy(m_cipher + m_cipherHeld, bytes, n);
        m_cipherHeld += n;
        bytes += n;
        count -= n;
        const unsigned whole = m_cipherHeld / m_block * m_block;
        if (whole == 0) {
            break;
        }
        if (!DecipherAndTake(m_cipher, whole)) {
            return Fails(ZT_E_INTEGRITY);
        }
        // Less than a block is left: it moves down as one block of fixed size, with whatever
        // lies behind it, which is never read.
        m_cipherHeld -= whole;
        unsigned char rest[ztcrypto::kMaxBlockSize];
        std::memcpy(rest, m_cipher + whole, sizeof rest);
        std::memcpy(m_cipher, rest, sizeof rest);
    }
    return true;
}

bool SecureReceiver::SealHolds(unsigned char status) {
    if (m_ev2) {
        return m_mode == CommMode::Plain || Ev2SealHolds();
    }
    switch (m_mode) {
        case CommMode::Plain:
            return true;
        case CommMode::Maced: {
            unsigned char mac[ztcrypto::kMaxBlockSize] = {};
            // The card's EV1 MAC covers its data and then its status byte; the whole CMAC is
            // the session's IV from here on, so no copy of it stays on the stack.
            const bool holds =
                m_ev1 ? m_cmac.Update(&status, 1) && Object().CardSession.FinishMac(m_cmac, mac) &&
                            SameBytes(mac, m_seal, kMacSize)
                      : m_legacyMac.Finish(mac) && SameBytes(mac, m_seal, LegacyMac::kSize);
            platform::SecureZero(mac, sizeof mac);
            return holds;
        }
        case CommMode::Enciphered:
        default: {
            unsigned char crc[kCrc32Size];
            unsigned crcLength = kCrc16Size;
            // The data deciphered so far lie in the caller's buffer; one pass over them all
            // costs less than one a run.
            const unsigned long dataEnd = m_plainAt < m_length ? m_plainAt : m_length;
            if (m_ev1) {
                // The card's CRC covers its data and then its status byte.
                m_crc32 = Session::Crc32(m_out, dataEnd, m_crc32);
                PutLe32(Session::Crc32(&status, 1, m_crc32), crc);
                crcLength = kCrc32Size;
            } else {
                CalcCrc16(m_out, dataEnd, m_crc16, kCrcAPolynomial, m_crc16);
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

// The EV2 answer's MAC over what came (the data, or the ciphertext), and in full mode the
// padding behind the data: 0x80, then zeros to the block's end.
bool SecureReceiver::Ev2SealHolds() {
    unsigned char mac[kMacSize];
    const unsigned char *received = m_mode == CommMode::Enciphered ? m_ev2Mac : m_seal;
    const unsigned receivedLength = m_mode == CommMode::Enciphered ? m_ev2MacLength : m_sealLength;
    const bool macHolds = receivedLength == kMacSize && ev2::Ev2Keys::FinishMac(m_cmac, mac) &&
                          SameBytes(mac, received, kMacSize);
    platform::SecureZero(mac, sizeof mac);
    if (!macHolds || m_mode != CommMode::Enciphered) {
        return macHolds;
    }
    if (m_sealLength != m_cipherEnd - m_length || m_seal[0] != kPaddingMarker) {
        return false;
    }
    for (unsigned at = 1; at < m_sealLength; ++at) {
        if (m_seal[at] != 0x00) {
            return false;
        }
    }
    return true;
}

bool SecureReceiver::Finish(unsigned char status) {
    if (m_received != m_streamLength || m_cipherHeld != 0 || m_placed != 0) {
        return Fails(m_mode == CommMode::Plain ? ZT_E_ANSWER : ZT_E_INTEGRITY);
    }
    if (!SealHolds(status)) {
        return Fails(ZT_E_INTEGRITY);
    }
    m_cmac.Reset();
    return true;
}

}  // namespace ztcard
