// The card's transaction: what it holds for each file of the selected application until it is
// committed (a backup file's written mirror, a value's changes, a new record, a clearing), and
// the commands of value and record files that work through it.
#ifndef ZT_SIM_CARD_TRANSACTIONS_H
#define ZT_SIM_CARD_TRANSACTIONS_H

#include <cstdint>

#include "CardContents.h"

namespace ztsim {

class CardDirectory;
class CardSession;
class CardTransfer;

class CardTransactions {
  public:
    CardTransactions(CardDirectory &directory, CardSession &session, CardTransfer &transfer)
        : m_directory(directory), m_session(session), m_transfer(transfer) {}
    CardTransactions(const CardTransactions &) = delete;
    CardTransactions &operator=(const CardTransactions &) = delete;

    // The commands.
    unsigned GetValue(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned Credit(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned Debit(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned LimitedCredit(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned WriteRecord(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ReadRecords(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ClearRecordFile(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned CommitTransaction(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned AbortTransaction(const unsigned char *command, unsigned length, unsigned char *answer);

    // Every change the transaction holds is dropped: on selection, authentication, reset.
    void End();
    // A file was created or deleted: nothing is held for its number.
    void Forget(unsigned fileNo);
    // The data of a finished write that the transaction holds: into a backup file's mirror,
    // or into the record it is writing.
    void WriteBackup(unsigned fileNo, uint32_t offset, const unsigned char *data, uint32_t length);
    void WriteNewRecord(unsigned fileNo, uint32_t offset, const unsigned char *data,
                        uint32_t length);

    // Whether a commit keeps the debits as the limited-credit value while LimitedCredit is off.
    // The generations differ: an EV1 does, and its file settings then show them (libfreefare's
    // suite expects 97 after credit 100 and debit 97 on real EV1 cards, test_mifare_desfire.c,
    // file 4), while an EV2 shows 0 there (libfreefare issue 120, "MIFARE DESFire EV2 fails
    // some unit tests": "Wrong limited_credit value, expected 97, actual 0"). No source tells
    // of an EV3; it is taken to keep the EV2's behaviour.
    void KeepDebitsWithoutLimitedCredit(bool keep) { m_debitsKeptWithoutLimitedCredit = keep; }

  private:
    // Credit, Debit and LimitedCredit: the amount (plain, MACed or enciphered as the access
    // demands) applied to the transaction's value within the file's limits.
    enum class ValueChange { Credit, Debit, LimitedCredit };
    unsigned ChangeValue(const unsigned char *command, unsigned length, unsigned char *answer,
                         ValueChange change);

    CardDirectory &m_directory;
    CardSession &m_session;
    CardTransfer &m_transfer;

    // What the transaction in progress holds for each file of the selected application; none
    // of it is in the card's memory until it is committed.
    struct Pending {
        bool backupWritten;
        bool valueChanged;
        int64_t value;
        int64_t debits;
        bool limitedCreditUsed;
        // A new record has been started (its slot holds its data so far).
        bool recordWritten;
        bool cleared;
    };
    Pending m_pending[kMaxFiles] = {};
    bool m_debitsKeptWithoutLimitedCredit = true;
};

}  // namespace ztsim

#endif
