// The card's ISO/IEC 7816-4 layer: the commands of class 0x00 that a host behind an ISO
// reader sends (SELECT by DF name and by file identifier, READ BINARY, UPDATE BINARY, READ
// RECORD), answered as ISO answers are, data and then the two status bytes. The native
// commands wrapped in class 0x90 are the card's own (Card::Exchange unwraps them).
//
// What is modelled, and where it comes from: NXP's DESFire EV1 data sheet (MF3ICDx1, "ISO/IEC
// 7816-4 commands") and application note AN11004 list these commands and the DF name of the
// card level, D2760000850100; libfreefare's ISO test (test_mifare_desfire_ev1_iso.c) creates
// the identifiers on real cards. The status words are ISO/IEC 7816-4's: 9000 done, 6282 end of
// file before Le bytes, 6700 wrong length, 6982 security status not satisfied, 6981 command
// incompatible with the file, 6A82 file not found, 6A83 record not found, 6A86 wrong P1-P2,
// 6B00 offset outside the file, 6D00 instruction not supported.
//
// Only free access is modelled: the ISO authentication and secure messaging of ISO commands
// are not, so a file whose rights need a key answers 6982. A read longer than one of the
// encoder's card frames holds (59 bytes) answers 6700: a limit of this card model, which
// the encoder's card exchange bounds, not a fact of real cards.
#ifndef ZT_SIM_CARD_ISO_H
#define ZT_SIM_CARD_ISO_H

#include "CardCodes.h"
#include "CardContents.h"

namespace ztsim {

class CardDirectory;
class CardSession;
class CardTransactions;

class CardIso {
  public:
    CardIso(CardDirectory &directory, CardSession &session, CardTransactions &transactions)
        : m_directory(directory), m_session(session), m_transactions(transactions) {}
    CardIso(const CardIso &) = delete;
    CardIso &operator=(const CardIso &) = delete;

    // One command of class 0x00 (CLA INS P1 P2 [Lc data] [Le]); the answer (data, SW1, SW2)
    // to `answer`, room for kMaxCardAnswer + 1 bytes; returns its length.
    unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer);

  private:
    unsigned Select(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ReadBinary(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned UpdateBinary(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ReadRecord(const unsigned char *command, unsigned length, unsigned char *answer);
    // The selected elementary file, or null (with the status word for its absence).
    FileRecord *CurrentFile();
    // Selecting an application or the card level, as the native SelectApplication does.
    void SelectLevel(unsigned index);

    CardDirectory &m_directory;
    CardSession &m_session;
    CardTransactions &m_transactions;
};

}  // namespace ztsim

#endif
