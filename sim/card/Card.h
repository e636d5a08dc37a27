// A MIFARE DESFire EV1 card in its native command set, as a host finds it in the encoder's
// field: the card level and up to 28 applications with DES, two-key or three-key triple-DES or
// AES keys, legacy and EV1 sessions (ISO and AES authentication, the CMAC on every answer,
// CRC32 in the enciphered commands), EV2 sessions on its EV2 and EV3 generations, and standard,
// backup, value and record files, native authentication, the enciphered commands, transactions,
// and data transfers and the application list over continuation frames. All storage is fixed;
// nothing allocates per command.
//
// The card is the dispatch over its parts: CardSession (authentication, the session keys, the
// MAC chain and all sealing), CardDirectory (contents, selection, the rights checks, and the
// commands on keys, applications and files), CardTransfer (the exchanges over continuation
// frames, ReadData and WriteData), CardTransactions (what a transaction holds; value and
// record files). The card itself answers what it tells of itself (GetVersion) and routes.
//
// The card can keep its contents in a file: loaded when the file is chosen and written
// again after every change, so that a card outlives the process.
#ifndef ZT_SIM_CARD_H
#define ZT_SIM_CARD_H

#include <cstdint>

#include "CardCodes.h"
#include "CardContents.h"
#include "CardDirectory.h"
#include "CardFile.h"
#include "CardIso.h"
#include "CardSession.h"
#include "CardTransactions.h"
#include "CardTransfer.h"

namespace ztsim {

class Card {
  public:
    // The longest answer of the card: a native one is the status byte and 59 data bytes; the
    // same wrapped in ISO/IEC 7816-4 form is the 59 data bytes, 0x91 and the status.
    static constexpr unsigned kMaxAnswer = kMaxCardAnswer + 1;
    // What the card file can take: a longer name is refused when chosen, not at the first save.
    static constexpr unsigned kMaxPathLength = CardFile::kMaxPathLength;

    Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // Factory contents: no applications, card master key 16 zero bytes, key settings 0x0F,
    // the factory UID. Written to the card file when one is in use.
    void Factory();
    // The card was (re)activated or left the field: the card level is selected, there is no
    // authentication and no transfer in progress.
    void Activate();

    // One native command (command code, parameters); writes the answer (card status, data)
    // to `answer` (room for kMaxAnswer bytes) and returns its length (at least 1). The card
    // also takes every native command wrapped in ISO/IEC 7816-4 form, 90 INS 00 00 [Lc data]
    // 00, and answers it data || 91 || status, and the ISO commands of class 0x00 (CardIso).
    unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer);

    // The card generations whose version answers (0x60) the card gives, each as real cards of
    // that generation with 8 KB of memory answer it. The generation is the card's make, not
    // its contents: Factory and the card file leave it as it is.
    enum class Generation { Ev1, Ev2, Ev3 };
    void SetGeneration(Generation generation) {
        m_generation = generation;
        m_transactions.KeepDebitsWithoutLimitedCredit(generation == Generation::Ev1);
    }
    Generation GetGeneration() const { return m_generation; }
    // "EV1", "EV2" or "EV3", in any case; false for anything else.
    static bool ParseGeneration(const char *name, Generation *generation);

    const unsigned char *Uid() const { return m_directory.Contents().uid; }
    unsigned UidLength() const { return m_directory.Contents().uidLength; }
    // A card set to show a random identifier answers the anticollision with 4 bytes, 0x08 (0x80
    // on an EV1) and three drawn afresh at each activation, and gives its own UID only to an
    // authenticated host (GetCardUID). Like the generation, this is the card's make, not its
    // contents.
    void SetRandomUid(bool on);
    bool RandomUid() const { return m_randomUid; }
    // What the card answers the anticollision with: its UID, or the random identifier.
    const unsigned char *ActivationUid() const { return m_randomUid ? m_randomId : Uid(); }
    unsigned ActivationUidLength() const { return m_randomUid ? kRandomIdLength : UidLength(); }
    // 4, 7 or 10 bytes; false (and no change) for any other length.
    bool SetUid(const unsigned char *uid, unsigned length);

    // Keeps the contents in this file from now on: loaded when it exists, saved after every
    // change. Null or empty: no file. A file that exists but cannot be used (damaged,
    // unreadable, or a name too long) is left as it is and named in one line on stderr, after
    // `setting` when one is given (the environment setting the name came from); it returns
    // false, and the card is Unusable: its encoder answers nothing rather than run on a card
    // that is not the one the file holds.
    bool UseFile(const char *path, const char *setting = nullptr);
    // Stops keeping the contents in a file, without writing it; the card is usable again.
    void ForgetFile();
    // Its card file could not be used.
    bool Unusable() const { return m_unusable; }

    // Looking in from outside (tests and controls); aid 0 is the card level.
    bool HasApplication(uint32_t aid) const;
    bool GetKey(uint32_t aid, unsigned keyNo, unsigned char *key16) const;
    bool SetKey(uint32_t aid, unsigned keyNo, const unsigned char *key16);
    int KeySettings(uint32_t aid) const;
    bool GetFileSettings(uint32_t aid, unsigned fileNo, unsigned *communication,
                         unsigned *accessRights, uint32_t *size) const;
    // The file's size, or -1; copies up to capacity bytes of its contents.
    long FileData(uint32_t aid, unsigned fileNo, unsigned char *out, unsigned capacity) const;
    // The file's type (kStandardDataFile ...), or -1.
    int FileType(uint32_t aid, unsigned fileNo) const;
    // A value file's committed value; false when there is no value file of that number.
    bool FileValue(uint32_t aid, unsigned fileNo, int32_t *value) const;
    // The authenticated key number, or -1.
    int AuthenticatedKey() const { return m_session.AuthenticatedKey(); }
    // The last plaintext deciphered for 0x54, 0xC4 or 0x5F; its length, or 0.
    unsigned LastPlaintext(unsigned char command, unsigned char *out, unsigned capacity) const;

  private:
    // Every command's handler: the command (code first) and its length, room for the answer;
    // returns the answer's length. Declared through one type so that the command table holds
    // them all alike; each part's commands are reached through the part's own router.
    using Command = unsigned(const unsigned char *command, unsigned length, unsigned char *answer);
    using SessionCommand = unsigned (CardSession::*)(const unsigned char *, unsigned,
                                                     unsigned char *);
    using DirectoryCommand = unsigned (CardDirectory::*)(const unsigned char *, unsigned,
                                                         unsigned char *);
    using TransferCommand = unsigned (CardTransfer::*)(const unsigned char *, unsigned,
                                                       unsigned char *);
    using TransactionCommand = unsigned (CardTransactions::*)(const unsigned char *, unsigned,
                                                              unsigned char *);
    template <SessionCommand kHandler>
    unsigned BySession(const unsigned char *command, unsigned length, unsigned char *answer);
    template <DirectoryCommand kHandler>
    unsigned ByDirectory(const unsigned char *command, unsigned length, unsigned char *answer);
    template <TransferCommand kHandler>
    unsigned ByTransfer(const unsigned char *command, unsigned length, unsigned char *answer);
    template <TransactionCommand kHandler>
    unsigned ByTransactions(const unsigned char *command, unsigned length, unsigned char *answer);

    Command Dispatch, Continue, ExchangeInSession, ExchangeNative, ExchangeWrapped;
    // The EV2 authentications, on the EV2 and EV3 generations only.
    Command AuthenticateEv2;
    // What the card tells of itself: GetVersion, and the next of the three frames of its
    // answer.
    Command GetVersion;
    unsigned SendVersionPart(unsigned char *answer);

    void DrawRandomId();
    bool LoadFile(const char *setting);
    // The file named by `setting` (or none) cannot be used: one line on stderr, and a
    // factory-fresh card without a file.
    bool RefuseFile(const char *setting, const char *path, const char *problem);

    // The card's parts, each with its own state: the session and its sealing, the directory
    // of applications and files with the rights checks, the transfers over continuation
    // frames, and the transaction. Each knows the others it works with; none is used before
    // all are made.
    CardSession m_session{m_directory, m_transfer};
    CardDirectory m_directory{m_session, m_transactions, m_transfer};
    CardTransfer m_transfer{m_directory, m_session, m_transactions};
    CardTransactions m_transactions{m_directory, m_session, m_transfer};
    CardIso m_iso{m_directory, m_session, m_transactions};

    // The card's make, which Factory and the card file leave as they are.
    Generation m_generation = Generation::Ev1;
    static constexpr unsigned kRandomIdLength = 4;
    bool m_randomUid = false;
    unsigned char m_randomId[kRandomIdLength] = {};
    // Version answer in progress: the frames sent so far.
    unsigned m_versionPart = 0;
    bool m_unusable = false;
};

}  // namespace ztsim

#endif
