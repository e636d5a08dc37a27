// The card's side of a session: the native and EV1 authentications, the session keys and the
// IV, the EV1 MAC chain around every command and answer, and every sealing and unsealing of
// secured data (the legacy MAC, CRC_A and DES chains; the EV1 CMAC, CRC32 and CBC). The other
// parts of the card never touch a key or an IV: they hand their data here to be sealed or
// checked. Further secure messaging (the EV2 one) belongs beside these.
#ifndef ZT_SIM_CARD_SESSION_H
#define ZT_SIM_CARD_SESSION_H

#include <cstdint>

#include "CardCodes.h"
#include "CardContents.h"
#include "CardCrypto.h"

namespace ztsim {

class CardDirectory;
class CardTransactions;
class CardTransfer;

class CardSession {
  public:
    CardSession(CardDirectory &directory, CardTransactions &transactions, CardTransfer &transfer)
        : m_directory(directory), m_transactions(transactions), m_transfer(transfer) {}
    CardSession(const CardSession &) = delete;
    CardSession &operator=(const CardSession &) = delete;

    // The commands: the native authentication (0x0A), the EV1 ones (0x1A, 0xAA), the second
    // frame of whichever is in progress, and GetCardUID (0x51).
    unsigned Authenticate(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned AuthenticateEv1(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned FinishAuthentication(const unsigned char *command, unsigned length,
                                  unsigned char *answer);
    unsigned GetCardUid(const unsigned char *command, unsigned length, unsigned char *answer);

    // Selecting, a failed authentication, a broken secure message and a change of the
    // authenticated key all end the authentication.
    void End();
    // The authenticated key number, or -1.
    int AuthenticatedKey() const { return m_authenticatedKey; }
    bool IsMasterKeyAuthenticated() const { return m_authenticatedKey == 0; }
    // An EV1 session (after 0x1A or 0xAA) is running, and the block of its cipher.
    bool Ev1() const { return m_ev1; }
    unsigned Ev1Block() const { return Ev1BlockLength(m_ev1Cipher); }

    // An EV1 session's MAC chain around every command: the command's CMAC as it arrives, and
    // the answer's appended to it. SealAnswer returns the answer's new length.
    void BeginCommandMac(const unsigned char *command, unsigned length);
    unsigned SealAnswer(unsigned char *answer, unsigned length);

    // Adds the protection (MAC, or CRC, padding and encipherment; in an EV1 session the CMAC,
    // or CRC32 and encipherment) to the first `count` bytes of `stream`, which then holds the
    // whole answer stream of a read; returns its length. `markEnd`: the host asked for the
    // rest of the file, and enciphered data end in 0x80 and zeros.
    unsigned SealStream(unsigned char *stream, uint32_t count, Protection protection, bool markEnd);
    // A secured write begins: the length of the stream it expects for `length` data bytes. In
    // an EV1 session a secured write carries its own MAC or cryptogram, which the commit
    // checks; it is not MACed as it arrives.
    unsigned BeginSecuredWrite(uint32_t length, Protection protection);
    // The checks of a write's whole stream (`length` data bytes of `streamLength`) as its
    // protection has it; `header` is what an EV1 session's MAC and CRC cover before the data.
    // The stream is deciphered in place. false: an integrity fault.
    bool WriteIntact(const unsigned char *header, unsigned headerLength, unsigned char *stream,
                     uint32_t length, unsigned streamLength, Protection protection);

    // A value command (Credit, Debit, LimitedCredit): its whole length as the protection has
    // it, and the amount recovered from it (false: an integrity fault).
    unsigned ValueCommandLength(Protection protection) const;
    bool RecoverAmount(const unsigned char *command, unsigned length, Protection protection,
                       unsigned char *amount4);
    // Whether a value read under this protection goes as it is (behind the session's own MAC).
    bool ValueTravelsPlain(Protection protection) const {
        return protection == Protection::Plain || (m_ev1 && protection == Protection::Maced);
    }

    // Recovers enciphered parameters under the session key and keeps the plaintext of 0x54,
    // 0xC4 and 0x5F for the outside view.
    void DecipherParameters(unsigned char command, const unsigned char *cryptogram, unsigned blocks,
                            unsigned char *plain);
    // Recovers EV1 parameters in place under the session key and IV; keeps the plaintext of
    // 0x54, 0xC4 and 0x5F for the outside view.
    void DecipherEv1(unsigned char command, unsigned char *data, unsigned length);
    // Whether the CRC32 over `clear` and then `length` bytes of `plain` follows them, and zeros
    // fill the rest up to `total`.
    static bool Ev1SealIntact(const unsigned char *clear, unsigned clearLength,
                              const unsigned char *plain, unsigned length, unsigned total);
    // A secured message that fails its check: the authentication ends and the card answers
    // with an integrity error.
    unsigned IntegrityFault(unsigned char *answer);

    // The last plaintext deciphered for 0x54, 0xC4 or 0x5F; its length, or 0.
    unsigned LastPlaintext(unsigned char command, unsigned char *out, unsigned capacity) const;
    void ForgetPlaintexts();

    // Challenges and random identifiers: need only differ between runs and cards.
    void Seed(uint64_t seed) { m_random = seed; }
    void DrawChallenge(unsigned char *out8);

  private:
    unsigned FinishNativeAuthentication(const unsigned char *command, unsigned length,
                                        unsigned char *answer);
    unsigned FinishEv1Authentication(const unsigned char *command, unsigned length,
                                     unsigned char *answer);
    void FinishCommandMac();
    void SealEv1Stream(unsigned char *stream, uint32_t count, Protection protection, bool markEnd,
                       unsigned *streamLength);
    bool Ev1WriteIntact(const unsigned char *header, unsigned headerLength, unsigned char *stream,
                        uint32_t length, unsigned streamLength, Protection protection);
    // Keeps the plaintext of 0x54, 0xC4 or 0x5F (as far as it fits) for the outside view.
    void KeepPlaintext(unsigned char command, const unsigned char *plain, unsigned length);

    CardDirectory &m_directory;
    CardTransactions &m_transactions;
    CardTransfer &m_transfer;

    int m_authenticatedKey = -1;
    unsigned char m_sessionKey[kKeyLength] = {};
    // An EV1 session (after 0x1A or 0xAA): its cipher, key and IV, and the MACs in progress.
    bool m_ev1 = false;
    Ev1Cipher m_ev1Cipher = Ev1Cipher::Aes128;
    unsigned char m_ev1Key[kMaxKeyLength] = {};
    unsigned char m_iv[16] = {};
    Ev1Mac m_commandMac;
    Ev1Mac m_answerMac;
    // The answer stream of a read carries its MAC (or is enciphered) already.
    bool m_answerSealed = false;

    // Authentication in progress: which one (0x0A, 0x1A or 0xAA), its key, the card's
    // challenge and the CBC chain.
    unsigned char m_authentication = 0;
    unsigned m_challengeKey = 0;
    unsigned char m_challenge[16] = {};
    unsigned char m_authenticationIv[16] = {};

    // Last plaintexts of 0x54, 0xC4 and 0x5F.
    unsigned char m_plaintext[3][24] = {};
    unsigned m_plaintextLength[3] = {};

    uint64_t m_random = 0;
};

}  // namespace ztsim

#endif
