// A MIFARE DESFire EV1 card in its native command set, as a host finds it in the encoder's
// field: the card level and up to 28 applications with DES, two-key or three-key triple-DES or
// AES keys, legacy and EV1 sessions (ISO and AES authentication, the CMAC on every answer,
// CRC32 in the enciphered commands), and standard, backup, value and record files, native
// authentication, the enciphered commands, transactions, and data transfers and the application
// list over continuation frames. All storage is fixed; nothing allocates per command.
//
// The card can keep its contents in a file: loaded when the file is chosen and written
// again after every change, so that a card outlives the process.
#ifndef ZT_SIM_CARD_H
#define ZT_SIM_CARD_H

#include <cstdint>

#include "CardContents.h"
#include "CardCrypto.h"
#include "CardFile.h"

namespace ztsim {

class Card {
  public:
    // The longest answer of the card: status byte and 59 data bytes.
    static constexpr unsigned kMaxAnswer = 60;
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
    // to `answer` (room for kMaxAnswer bytes) and returns its length (at least 1).
    unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer);

    // The card generations whose version answers (0x60) the card gives, each as real cards of
    // that generation with 8 KB of memory answer it. The generation is the card's make, not
    // its contents: Factory and the card file leave it as it is.
    enum class Generation { Ev1, Ev2, Ev3 };
    void SetGeneration(Generation generation) { m_generation = generation; }
    Generation GetGeneration() const { return m_generation; }
    // "EV1", "EV2" or "EV3", in any case; false for anything else.
    static bool ParseGeneration(const char *name, Generation *generation);

    const unsigned char *Uid() const { return m_contents.uid; }
    unsigned UidLength() const { return m_contents.uidLength; }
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
    int AuthenticatedKey() const { return m_authenticatedKey; }
    // The last plaintext deciphered for 0x54, 0xC4 or 0x5F; its length, or 0.
    unsigned LastPlaintext(unsigned char command, unsigned char *out, unsigned capacity) const;

  private:
    enum class Transfer { None, Authentication, Read, Write, Version };
    enum class Protection { Plain, Maced, Enciphered };
    enum class Access { Plain, Secured, Never, NotAuthenticated };

    // Every command's handler: the command (code first) and its length, room for the answer;
    // returns the answer's length. Declared through one type so that the dispatch table holds
    // them all alike.
    using Command = unsigned(const unsigned char *command, unsigned length, unsigned char *answer);

    Command Dispatch, Continue, ExchangeInSession;
    // Who may change key keyNo of the level now: 0, or the refusal.
    unsigned char KeyChangeRight(const Level &level, unsigned keyNo) const;
    Command Authenticate, FinishAuthentication, ChangeKeySettings, ChangeKey, GetKeySettings;
    Command CreateApplication, DeleteApplication, SelectApplication, GetApplicationIds, FormatPicc;
    Command GetFileIds, GetFileSettingsCommand, ChangeFileSettings, CreateStdDataFile, DeleteFile;
    Command ReadData, WriteData;
    // Backup, value and record files, and the transaction that holds their changes until it
    // is committed (CardTransactions.cpp).
    Command CreateBackupDataFile, CreateValueFile, CreateLinearRecordFile, CreateCyclicRecordFile;
    Command GetValue, Credit, Debit, LimitedCredit, WriteRecord, ReadRecords, ClearRecordFile;
    Command CommitTransaction, AbortTransaction;
    Command GetVersion, GetFreeMemory, GetKeyVersion;
    // The EV1 authentications and the EV1 form of ChangeKey (CardEv1.cpp; ChangeKeySettings
    // and ChangeFileSettings serve both sessions).
    Command AuthenticateEv1, FinishEv1Authentication;
    Command Ev1ChangeKey;

    // An EV1 session's MAC chain around every command: the command's CMAC as it arrives, and
    // the answer's appended to it (CardEv1.cpp). SealAnswer returns the answer's new length.
    void BeginCommandMac(const unsigned char *command, unsigned length);
    void FinishCommandMac();
    unsigned SealAnswer(unsigned char *answer, unsigned length);
    // The EV1 session's protection of a read's answer stream (CMAC, or CRC32 and encipherment).
    void SealEv1Stream(uint32_t count);
    // Recovers EV1 parameters in place under the session key and IV; keeps the plaintext of
    // 0x54, 0xC4 and 0x5F for the outside view.
    void DecipherEv1(unsigned char command, unsigned char *data, unsigned length);
    // Whether the CRC32 over `clear` and then `length` bytes of `plain` follows them, and zeros
    // fill the rest up to `total`.
    static bool Ev1SealIntact(const unsigned char *clear, unsigned clearLength,
                              const unsigned char *plain, unsigned length, unsigned total);
    Ev1Cipher CipherOfLevel(const Level &level) const;

    // The checks both data transfers make before they start (an application selected, the
    // file there, access through one of two rights nibbles, the range inside the file) and the
    // transfer's record. 0 when it may start, else the card's refusal.
    unsigned char BeginTransfer(const unsigned char *command, unsigned rightShift,
                                bool wholeFileWhenZero);
    unsigned SendReadFrame(unsigned char *answer);
    unsigned TakeWriteData(const unsigned char *data, unsigned count, unsigned char *answer);
    unsigned CommitWrite(unsigned char *answer);
    // Adds the file's protection (MAC, or CRC, padding and encipherment) to the first `count`
    // bytes of m_stream, which then holds the whole answer stream of a read.
    void SealReadStream(uint32_t count);

    // The checks every file creation makes (an application selected and open to creating,
    // the file number free, settings known, the memory there), then the file in place with
    // its memory cleared. 0, or the card's refusal.
    // `settingsValid` tells whether the type's own settings (limits, record sizes) make sense.
    unsigned char PlaceFile(const unsigned char *command, unsigned length, unsigned expected,
                            unsigned char type, uint64_t cost, bool settingsValid,
                            FileRecord **placed);
    // A write (WriteData, WriteRecord) after its checks: the stream it expects as the
    // protection has it, and the data of the first frame taken.
    // `command` is the whole first frame, `headerLength` bytes of it before the data: an EV1
    // session's MAC and CRC of a secured write cover them too.
    unsigned StartWrite(const unsigned char *command, unsigned headerLength, unsigned length,
                        unsigned char *answer);
    // The checks of a secured write in an EV1 session: the CMAC, or the CRC32 and padding of
    // the deciphered stream, over the command's header and the data. false: an integrity fault.
    bool Ev1WriteIntact();
    // GetCardUID (0x51): the card's own UID, enciphered as the session does (CardEv1.cpp).
    Command GetCardUid;
    // Finds file command[1] of the selected application, checks its type and the access
    // through any of up to three rights nibbles (bit positions). 0, or the refusal.
    unsigned char FileForCommand(const unsigned char *command, bool (*typeFits)(const FileRecord &),
                                 const unsigned *shifts, unsigned shiftCount, FileRecord **found,
                                 Protection *protection);
    // Credit, Debit and LimitedCredit: the amount (plain, MACed or enciphered as the access
    // demands) applied to the transaction's value within the file's limits.
    enum class ValueChange { Credit, Debit, LimitedCredit };
    unsigned ChangeValue(const unsigned char *command, unsigned length, unsigned char *answer,
                         ValueChange change);
    unsigned CreateRecordFile(const unsigned char *command, unsigned length, unsigned char *answer,
                              unsigned char type);
    // Every change a transaction holds is dropped: on selection, authentication, reset.
    void EndTransaction();
    // The next of the three frames of the version answer.
    unsigned SendVersionPart(unsigned char *answer);

    // Card-level and directory rules.
    bool IsMasterKeyAuthenticated() const { return m_authenticatedKey == 0; }
    bool AtCardLevel() const { return m_selected == kPiccLevel; }
    Level &Selected() { return m_contents.levels[m_selected]; }
    const Level &Selected() const { return m_contents.levels[m_selected]; }
    // What a command on the selected application's directory needs: its exact length, an
    // application selected and, without its master key, the key settings bit that frees it.
    // 0, or the refusal.
    unsigned char DirectoryRight(unsigned length, unsigned expected, unsigned char freeBit) const;
    // Whether the level's key settings bit frees the action, or the master key is
    // authenticated and needs no such freedom.
    bool Allows(const Level &level, unsigned char freeBit) const;
    // Whether the authenticated key grants access through one of two access-right nibbles,
    // given by their bit positions in the access rights.
    Access DataAccess(const FileRecord &file, unsigned firstShift, unsigned secondShift) const;
    static Protection ProtectionOf(const FileRecord &file, Access access);
    int FindLevel(uint32_t aid) const;
    // The selected application's file of that number, or null when there is none.
    FileRecord *SelectedFile(unsigned fileNo);
    const FileRecord *FindFile(uint32_t aid, unsigned fileNo) const;
    // The level of the application (0: the card level) when it has that key number, or -1.
    int FindKeyLevel(uint32_t aid, unsigned keyNo) const;

    // Selecting, a failed authentication, a broken secure message and a change of the
    // authenticated key all end the authentication.
    void EndAuthentication();
    // A secured message that fails its check: the authentication ends and the card answers
    // with an integrity error.
    unsigned IntegrityFault(unsigned char *answer);
    // Recovers enciphered parameters under the session key and keeps the plaintext of 0x54,
    // 0xC4 and 0x5F for the outside view.
    void DecipherParameters(unsigned char command, const unsigned char *cryptogram, unsigned blocks,
                            unsigned char *plain);
    // Keeps the plaintext of 0x54, 0xC4 or 0x5F (as far as it fits) for the outside view.
    void KeepPlaintext(unsigned char command, const unsigned char *plain, unsigned length);
    void DrawChallenge(unsigned char *out8);
    void DrawRandomId();
    void ContentsChanged();
    bool LoadFile(const char *setting);
    // The file named by `setting` (or none) cannot be used: one line on stderr, and a
    // factory-fresh card without a file.
    bool RefuseFile(const char *setting, const char *path, const char *problem);

    CardContents m_contents;

    unsigned m_selected = kPiccLevel;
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

    Generation m_generation = Generation::Ev1;
    static constexpr unsigned kRandomIdLength = 4;
    bool m_randomUid = false;
    unsigned char m_randomId[kRandomIdLength] = {};
    Transfer m_transfer = Transfer::None;
    // Version answer in progress: the frames sent so far.
    unsigned m_versionPart = 0;
    // Authentication in progress.
    unsigned m_challengeKey = 0;
    unsigned char m_challenge[16] = {};
    // Which authentication is in progress (0x0A, 0x1A or 0xAA), and its CBC chain.
    unsigned char m_authentication = 0;
    unsigned char m_authenticationIv[16] = {};
    // Data transfer in progress: the whole stream as it travels (data, and MAC or CRC and
    // padding for secured files), its length and how much of it has gone or arrived.
    Protection m_protection = Protection::Plain;
    unsigned m_file = 0;
    uint32_t m_offset = 0;
    uint32_t m_length = 0;
    unsigned m_streamLength = 0;
    unsigned m_streamPosition = 0;
    // Data bytes in each frame of the answer stream.
    unsigned m_frameData = kMaxAnswer - 1;
    unsigned char m_stream[kMemoryBytes + 2 * 8];
    // A read of length 0 (the rest of the file): enciphered data end in 0x80 and zeros.
    bool m_markEnd = false;
    // The header of the write in progress (command code, file number, offset, length).
    unsigned char m_writeHeader[8] = {};

    // Where the data of a write lands: a standard file's contents, a backup file's mirror, or
    // the record the transaction is writing.
    enum class WriteTarget { Contents, BackupMirror, NewRecord };
    WriteTarget m_writeTarget = WriteTarget::Contents;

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

    // Last plaintexts of 0x54, 0xC4 and 0x5F.
    unsigned char m_plaintext[3][24] = {};
    unsigned m_plaintextLength[3] = {};

    uint64_t m_random = 0;
    char m_path[kMaxPathLength] = {};
    bool m_saveFailed = false;
    bool m_unusable = false;
};

}  // namespace ztsim

#endif
