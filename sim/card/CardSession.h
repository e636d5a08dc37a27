// The card's side of a session: the native and EV1 authentications, the session keys and the
// IV, the EV1 MAC chain around every command and answer, and every sealing and unsealing of
// secured data (the legacy MAC, CRC_A and DES chains; the EV1 CMAC, CRC32 and CBC). The other
// parts of the card never touch a key or an IV: they hand their data here to be sealed or
// checked. The EV2 secure messaging (CardSessionEv2.cpp) is the third kind beside them.
#ifndef ZT_SIM_CARD_SESSION_H
#define ZT_SIM_CARD_SESSION_H

#include <cstdint>

#include "CardCodes.h"
#include "CardContents.h"
#include "CardCrypto.h"

namespace ztsim {

class CardDirectory;
class CardTransfer;

class CardSession {
  public:
    CardSession(CardDirectory &directory, CardTransfer &transfer)
        : m_directory(directory), m_transfer(transfer) {}
    CardSession(const CardSession &) = delete;
    CardSession &operator=(const CardSession &) = delete;

    // The commands: the native authentication (0x0A), the EV1 ones (0x1A, 0xAA), the second
    // frame of whichever is in progress, and GetCardUID (0x51).
    unsigned Authenticate(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned AuthenticateEv1(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned FinishAuthentication(const unsigned char *command, unsigned length,
                                  unsigned char *answer);
    unsigned GetCardUid(const unsigned char *command, unsigned length, unsigned char *answer);
    // The EV2 authentications, 0x71 (first: key number, LenCap, PCDcap2) and 0x77 (non-first:
    // key number, within an EV2 session), with AES keys; the card routes them only on its EV2
    // and EV3 generations.
    unsigned AuthenticateEv2(const unsigned char *command, unsigned length, unsigned char *answer);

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

    // An EV2 session (after 0x71) is running.
    bool Ev2() const { return m_ev2; }
    // The EV2 secure messaging around every command: OpenEv2Command checks and strips the MAC
    // that a command in MAC or full mode carries at its end (shortening *length); it returns 0
    // to go on, or the length of the refusal it wrote. A file command's own protection is the
    // file's, checked by its part through the calls below. SealEv2Answer MACs the answer as
    // its mode has it and moves the command counter on once the answer is complete.
    unsigned OpenEv2Command(const unsigned char *command, unsigned *length, unsigned char *answer);
    unsigned SealEv2Answer(unsigned char *answer, unsigned length);
    // A read command (ReadData, ReadRecords, GetValue) of `headerLength` bytes: in an EV2
    // session it carries its MAC behind them unless the file travels plain. kOk, kLengthError
    // or kIntegrityError.
    unsigned char CheckReadCommand(const unsigned char *command, unsigned length,
                                   unsigned headerLength, Protection protection);
    // Enciphered parameters of an EV2 session, deciphered in place under the command's IV; the
    // length before their padding, or -1 when the padding is not sound. Keeps the plaintext of
    // 0x54, 0xC4 and 0x5F for the outside view.
    int DecipherEv2(unsigned char command, unsigned char *data, unsigned length);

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
        return protection == Protection::Plain ||
               (m_ev1 && !m_ev2 && protection == Protection::Maced);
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
    unsigned FinishEv2Authentication(const unsigned char *command, unsigned length,
                                     unsigned char *answer);
    unsigned SealEv2Stream(unsigned char *stream, uint32_t count, Protection protection);
    unsigned BeginEv2Write(uint32_t length, Protection protection);
    bool Ev2WriteIntact(const unsigned char *header, unsigned headerLength, unsigned char *stream,
                        uint32_t length, unsigned streamLength, Protection protection);
    bool RecoverEv2Amount(const unsigned char *command, Protection protection,
                          unsigned char *amount4);
    unsigned Ev2CardUid(unsigned char *answer);
    // The EV2 MAC of `code` || counter || TI || data, truncated; whether `mac` is it.
    void StartEv2Mac(Ev1Mac &mac, unsigned char code, uint16_t counter) const;
    void FinishEv2Mac(Ev1Mac &mac, unsigned char *mac8) const;
    bool Ev2MacMatches(unsigned char code, const unsigned char *data, unsigned length,
                       const unsigned char *mac8) const;
    // The IV of a command's enciphered data (A5 5A) or of an answer's (5A A5).
    void Ev2Iv(bool ofAnswer, unsigned char *iv) const;
    // Keeps the plaintext of 0x54, 0xC4 or 0x5F (as far as it fits) for the outside view.
    void KeepPlaintext(unsigned char command, const unsigned char *plain, unsigned length);

    CardDirectory &m_directory;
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

    // An EV2 session (after 0x71, rekeyed by 0x77): its session keys, transaction identifier
    // and command counter; whether the command in progress runs under its secure messaging,
    // and whether it is a file command whose file travels plain (nothing MACed).
    bool m_ev2 = false;
    unsigned char m_ev2EncKey[kKeyLength] = {};
    unsigned char m_ev2MacKey[kKeyLength] = {};
    unsigned char m_ti[4] = {};
    uint16_t m_counter = 0;
    bool m_ev2Command = false;
    bool m_ev2Plain = false;
    // An EV2 authentication in progress: the PCDcap2 to echo, and the TI and counter that a
    // non-first one keeps.
    unsigned char m_pcdCap2[6] = {};
    unsigned char m_pendingTi[4] = {};
    uint16_t m_pendingCounter = 0;

    // Last plaintexts of 0x54, 0xC4 and 0x5F.
    unsigned char m_plaintext[3][32] = {};
    unsigned m_plaintextLength[3] = {};

    uint64_t m_random = 0;
};

}  // namespace ztsim

#endif
