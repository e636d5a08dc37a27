// Enciphered parameters: what a command's secret parameters (a new key, key settings, file
// settings) become on the way to the card, in the form of the session that is open. The
// command names its code, the bytes that travel in clear and the plaintext; the form is the
// session's:
//
//                 legacy session (0x0A)       EV1 session (0x1A, 0xAA)     EV2 session
//   CRC           CRC16 (CRC_A) over the      CRC32 over the code, the     none: the MAC behind
//                 plaintext                   clear bytes, the plaintext   the command covers it
//   another key   the new key XORed with the current one, then the new key's own CRC
//                 CRC16 of the new key        CRC32 of the new key         CRC32 of the new key
//   padding       zeros to 8 bytes            zeros to the cipher block    0x80, zeros to 16
//   encipherment  the DES engine's send       CBC under the session key    CBC under the session
//                 chain under the legacy      from the IV, which it        encryption key from
//                 session key                 advances                     the command's IV
//   exchange      as any command              the answer's CMAC checked    the command's MAC
//                                             (AnswerOnly)                 behind it (Full)
// Changing the key the session was opened with ends an EV1 or EV2 session, and the card's
// answer then carries no MAC (EndsSession).
//
// Who counts as "another key": in a legacy session one whose number (low nibble) is not 0 and
// whose current value the caller gives; in an EV1 or EV2 session any whose current value the
// caller gives (the card compares with the authenticated key itself).
//
// The forms are SecureSender's (FileDataSealing.h), the one sealer of enciphered bytes: the
// parameters are its data and the command code with the clear bytes its header. Nothing here
// allocates; the plaintext is wiped whichever way the command ends. Key material stays with the
// session (Session.h).
#ifndef ZT_CARD_PARAMETER_SEALING_H
#define ZT_CARD_PARAMETER_SEALING_H

#include "CTCLprotocol.h"

namespace ztcard {

class SealedParameters {
  public:
    // The most plaintext: a three-key key, two CRC32s, padded to AES blocks; and the most
    // bytes ahead of it (code and key number or file number).
    static constexpr unsigned kLongestPlaintext = 48;
    static constexpr unsigned kLongestHeader = 2;
    static constexpr unsigned kLongestKey = 24;

    SealedParameters() = default;
    SealedParameters(const SealedParameters &) = delete;
    SealedParameters &operator=(const SealedParameters &) = delete;
    ~SealedParameters();

    // The command code and the bytes that go in clear before the cryptogram (clearLength at
    // most kLongestHeader - 1). false, with ZT_E_NO_SESSION recorded, when no session is open:
    // nothing goes out enciphered under a wiped or stale key.
    bool Begin(unsigned char command, const unsigned char *clear, unsigned clearLength);
    // Plaintext bytes, in order.
    void Add(const unsigned char *bytes, unsigned count);
    void Add(unsigned char byte) { Add(&byte, 1); }
    // A new key of `length` bytes (at most kLongestKey) for the key keyNumberByte names;
    // oldKey, when given, is the key's current value, which makes it "another key" as the
    // session's form has it (above).
    void AddKey(unsigned char keyNumberByte, const unsigned char *newKey, unsigned length,
                const unsigned char *oldKey);
    // Seals, sends and judges the answer: the status 0x00 alone, or also with two bytes behind
    // it when alsoLongAnswer (which some encoders and cards add to ChangeFileSettings). 1, or 0
    // with the outcome recorded.
    int Send(CTCLprotocol &protocol, bool alsoLongAnswer = false);

  private:
    unsigned char m_message[kLongestHeader + kLongestPlaintext] = {};
    unsigned m_header = 0;
    unsigned m_length = 0;
    // The new key of another key, for its own CRC; and whether the session's key changes.
    const unsigned char *m_newKey = nullptr;
    unsigned m_newKeyLength = 0;
    bool m_endsSession = false;
};

}  // namespace ztcard

#endif
