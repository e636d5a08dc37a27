// A card object's session: what its last authentication agreed with the card.
//
// A legacy session (native authentication 0x0A) keeps its session key and DES operation words
// beside it in the object's state (CardState.h); this object only records that one is open. An EV1
// session (ISO authentication 0x1A with two- or three-key triple DES, AES authentication 0xAA)
// keeps its session key and the IV of the card's MAC and cipher chain here. Every card exchange
// passes through the session (CardExchange.h): once an EV1 session is open, the CMAC of each
// command advances the IV, and the 8-byte CMAC that ends each answer is checked and stripped,
// so that commands judge their answers exactly as outside a session. A multi-frame answer is
// MACed as one string; a wrong or missing MAC ends the session and fails the exchange. The
// card ends the session on every error status, on selecting an application and on any
// authentication, and the session follows it.
//
// What secure data transfers build on (one per card object, Object().CardSession):
//   Kind(), IsEv1(), Cipher(), BlockSize()  which session is open
//   ChecksAnswerMac(chain), EnciphersAnswers(), Rekeyable()
//                                           what it does, in the terms a command needs
//   Encipher(data, n), Decipher(data, n)    CBC under the session key from the IV; the IV
//                                           then holds the last ciphertext block
//   Mac(data, n, mac)                       CMAC of data from the IV; the IV becomes the whole
//                                           CMAC (`mac` gets BlockSize bytes; the card sends
//                                           the first kMacSize of them)
//   Crc32(data, n)                          the card's CRC32 (no final XOR), sent low byte
//                                           first
// An exchange whose data the caller secures itself names its Chain (CardExchange.h):
// AnswerOnly after enciphering parameters or computing the MAC it sends; CommandOnly when the
// answer comes enciphered and the caller deciphers it under the IV. Nothing here allocates.
#ifndef ZT_CARD_SESSION_H
#define ZT_CARD_SESSION_H

#include <cstddef>
#include <cstdint>

#include "CipherBackend.h"
#include "Ev2Crypto.h"

namespace ztcard {

enum class SessionKind : unsigned char {
    None,
    LegacyDes,
    LegacyTripleDes,
    Ev1TwoKey,    // ISO authentication with a DES or two-key triple-DES key
    Ev1ThreeKey,  // ISO authentication with a three-key triple-DES key
    Ev1Aes,       // AES authentication
    Ev2Aes,       // AuthenticateEV2First, rekeyed by AuthenticateEV2NonFirst
};

// How one card exchange passes the MAC chain of an EV1 session (ignored outside one), and
// the secure messaging of an EV2 session (SessionEv2.cpp):
//                EV1                                    EV2
//   Full         the command's CMAC advances the IV;    the command's MAC goes behind it;
//                the answer's CMAC is checked           the answer's is checked and stripped
//   AnswerOnly   the caller advanced the IV             the caller put the MAC in (file
//                (enciphered parameters, a MAC it sends) data); the answer's is checked
//   CommandOnly  the answer comes enciphered: the       the command's MAC goes behind it;
//                caller deciphers it under the IV       the caller checks the answer's
//   EndsSession  the card ends the session with this    the command's MAC goes behind it;
//                command: nothing is MACed              the answer has none; the session ends
//   Plain        as Full                                a file command whose file travels
//                                                       plain: no MAC either way
//   Unsecured    (not used)                             outside the secure messaging (the
//                                                       steps of AuthenticateEV2NonFirst)
// In an EV2 session each command except Unsecured ones moves the command counter on.
enum class Chain : unsigned char {
    Full,
    AnswerOnly,
    CommandOnly,
    EndsSession,
    Plain,
    Unsecured,
};

// What the card appends to an answer: the first 8 bytes of its CMAC.
constexpr unsigned kMacSize = 8;
constexpr unsigned kCrc32Size = 4;
// A legacy session key: 16 bytes, two equal halves for single DES.
constexpr unsigned kLegacyKeySize = 16;

class Session {
  public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { End(); }

    // The legacy session's key and DES operation words, zero without one.
    unsigned char (&LegacyKey())[kLegacyKeySize] { return m_legacyKey; }
    // The legacy session key scheduled for the card's DES MAC (the cipher itself, a single-DES
    // key as its first half twice), built at its first use and kept to the session's end;
    // null outside a legacy session or when the crypto library failed.
    const ztcrypto::KeyedCipher *LegacyMacCipher();
    uint32_t &LegacySendWord() { return m_legacySendWord; }
    uint32_t &LegacyReceiveWord() { return m_legacyReceiveWord; }

    SessionKind Kind() const { return m_kind; }
    bool IsLegacy() const {
        return m_kind == SessionKind::LegacyDes || m_kind == SessionKind::LegacyTripleDes;
    }
    bool IsEv1() const {
        return m_kind == SessionKind::Ev1TwoKey || m_kind == SessionKind::Ev1ThreeKey ||
               m_kind == SessionKind::Ev1Aes;
    }
    /// An EV2 session (AuthenticateEV2First) is open.
    bool IsEv2() const { return m_kind == SessionKind::Ev2Aes; }
    /// An EV1 or an EV2 session: the enciphered commands take their EV1 form, with the EV2
    /// session's CRC, padding and IV where it differs.
    bool IsEv1OrEv2() const { return IsEv1() || IsEv2(); }
    /// Whether the card's answer to an exchange of `chain` ends with a MAC that this session
    /// checks and strips. The card MACs data and MAC as one string, so its start may end a
    /// frame before the last: a command that gathers frames (AnswerFrames.h) then knows its
    /// frames may hold that start, and a read must name how much data come before it.
    bool ChecksAnswerMac(Chain chain) const {
        if (IsEv1()) {
            return chain != Chain::CommandOnly && chain != Chain::EndsSession;
        }
        return IsEv2() && (chain == Chain::Full || chain == Chain::AnswerOnly);
    }
    /// Whether the card enciphers under this session's key and IV the answers of commands
    /// outside file data that carry secrets (GetCardUID): EV1 and EV2 sessions do; a legacy
    /// session enciphers file data alone.
    bool EnciphersAnswers() const { return IsEv1OrEv2(); }
    /// Whether AuthenticateEV2NonFirst can rekey the open session: an EV2 one.
    bool Rekeyable() const { return IsEv2(); }
    ztcrypto::Cipher Cipher() const { return m_cipher; }
    unsigned BlockSize() const { return ztcrypto::BlockSize(m_cipher); }

    // An EV1 session under `key` (KeySize of its cipher), with a zero IV.
    void BeginEv1(SessionKind kind, const unsigned char *key);
    // A legacy authentication succeeded: its session key (kLegacyKeySize bytes) and DES
    // operation words are kept here, where the legacy commands read them (as the object's
    // SessionKey, SendCipherWord and ReceiveCipherWord, CardState.h). Nothing else sets them,
    // so that no legacy command can run under a key no authentication agreed.
    void BeginLegacy(SessionKind kind, const unsigned char *key, uint32_t sendWord,
                     uint32_t receiveWord);
    // No session: the key, the IV and any MAC in progress are wiped, and the legacy session's
    // key and words with them, whatever ended the session.
    void End();
    // Whether an EV1 exchange is part-way: a command whose answer has not been verified, or an
    // answer whose last frame has not come. An operation that ends so has lost the card's chain.
    bool MidExchange() const {
        return m_commandMac.Active() || m_answerMac.Active() || m_tailLength != 0;
    }

    bool Encipher(unsigned char *data, size_t length);
    bool Decipher(unsigned char *data, size_t length);
    // The same from `in` into `out` (which must not overlap), sparing the copy in place.
    bool Decipher(const unsigned char *in, unsigned char *out, size_t length);
    bool Mac(const unsigned char *data, size_t length, unsigned char *mac);
    // The same MAC fed in pieces, for data that do not lie in one buffer (a data transfer's
    // header and data, an answer's data and its status): StartMac begins `cmac` from the IV
    // under the session key; FinishMac ends it into `mac` (BlockSize bytes), which becomes the
    // IV.
    bool StartMac(ztcrypto::Cmac &cmac) const;
    bool FinishMac(ztcrypto::Cmac &cmac, unsigned char *mac);
    // The CRC32 register starts at kCrc32Start; a CRC over data in pieces passes each piece's
    // result on as the next piece's start.
    static constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
    static uint32_t Crc32(const unsigned char *data, size_t length, uint32_t start = kCrc32Start);
    // Little-endian CRC32 of `length` bytes at `data`, written at `out`.
    static void PutCrc32(const unsigned char *data, size_t length, unsigned char *out);

    // The shared exchange's two halves: the card bytes about to go out (command code first),
    // and the receive result of the answer in ResponseBuffer, which comes back unchanged, with
    // the MAC stripped (answer length and result 8 smaller), or as kIntegrityFailure.
    // Both are inline tests of the session kind, with the work out of line: every exchange
    // runs them, and outside a session they cost a load and a branch each.
    // In an EV2 session the command's MAC goes behind the card bytes in CommandBuffer (the
    // card byte count grows by it); BeforeSend is false when the command must not go out at
    // all: the session's counter is spent, or its MAC finds no room. The session has then
    // ended, and the exchange answers kNotSent.
    bool BeforeSend(const unsigned char *cardBytes, unsigned count, Chain chain) {
        return m_kind == SessionKind::None || BeforeSendInSession(cardBytes, count, chain);
    }
    int16_t AfterReceive(int16_t result) {
        return IsEv1()                              ? AfterReceiveInEv1(result)
               : m_ev2Exchange != Ev2Exchange::None ? AfterReceiveInEv2(result)
                                                    : result;
    }

    // The card frames an answer's data and MAC as one string, so the MAC may begin in a frame
    // before the last: after the last frame of a checked answer, how many of its bytes came
    // at the end of earlier frames (0 to 7; 0 outside an EV1 session). A command that gathers
    // the frames drops that many bytes from the end of what it gathered.
    unsigned MacInEarlierFrames() const { return m_macInEarlierFrames; }

    // The result of an exchange whose answer's MAC was wrong or missing.
    static constexpr int16_t kIntegrityFailure = -16;
    /// The result of an exchange that the session kept from going out (BeforeSend).
    static constexpr int16_t kNotSent = -17;

    /// An EV2 session after AuthenticateEV2First: its session keys (kKeySize bytes each), the
    /// transaction identifier (ev2::kTiSize) and the card's PDcap2 (ev2::kCapabilitySize); the
    /// counter at zero, as the authentication leaves it (another start replays a session
    /// part-way through).
    void BeginEv2(const unsigned char *encKey, const unsigned char *macKey, const unsigned char *ti,
                  const unsigned char *pdCap2, uint16_t counter = 0);
    /// AuthenticateEV2NonFirst in the EV2 session: new session keys, the same TI and counter.
    void RekeyEv2(const unsigned char *encKey, const unsigned char *macKey);
    /// The EV2 session's agreed state, for the sealing of file data and parameters: its
    /// counter is the next command's before that command's exchange, and its answer's after.
    const ev2::Ev2Keys &Ev2() const { return m_ev2; }
    /// PDcap2 as the card sent it in the AuthenticateEV2First of the open EV2 session; null
    /// without one.
    const unsigned char *Ev2PdCap2() const { return IsEv2() ? m_pdCap2 : nullptr; }

  private:
    bool BeforeSendInSession(const unsigned char *cardBytes, unsigned count, Chain chain);
    int16_t AfterReceiveInEv1(int16_t result);
    bool BeforeSendInEv2(const unsigned char *cardBytes, unsigned count, Chain chain);
    int16_t AfterReceiveInEv2(int16_t result);
    bool FinishCommandMac();
    bool FeedAnswer(const unsigned char *data, unsigned length);
    int16_t Broken();

    SessionKind m_kind = SessionKind::None;
    ztcrypto::Cipher m_cipher = ztcrypto::Cipher::Aes128;
    unsigned char m_iv[ztcrypto::kMaxBlockSize] = {};
    // The session key scheduled once (both directions and the CMAC subkeys), for every MAC
    // and every CBC run of the session; End wipes it.
    ztcrypto::KeyedCipher m_keyed;

    // The exchange in progress: the command's MAC (open while the card asks for more of the
    // command), the answer's MAC, and the answer's last bytes, held back from the MAC until
    // the answer ends because they may be the card's MAC itself.
    unsigned char m_legacyKey[kLegacyKeySize] = {};
    ztcrypto::KeyedCipher m_legacyMac;
    uint32_t m_legacySendWord = 0;
    uint32_t m_legacyReceiveWord = 0;

    ztcrypto::Cmac m_commandMac;
    ztcrypto::Cmac m_answerMac;
    // The EV2 session: its keys, TI and counter; the card's PDcap2; what the exchange in
    // progress expects of the answer.
    enum class Ev2Exchange : unsigned char { None, Checked, Unchecked, Ends };
    ev2::Ev2Keys m_ev2;
    unsigned char m_pdCap2[ev2::kCapabilitySize] = {};
    Ev2Exchange m_ev2Exchange = Ev2Exchange::None;
    bool m_checkAnswer = false;
    unsigned char m_tail[kMacSize] = {};
    unsigned m_tailLength = 0;
    unsigned m_macInEarlierFrames = 0;
};

}  // namespace ztcard

#endif
