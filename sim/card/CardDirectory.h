// The card's directory: the card level and its applications with their keys and files, the
// file space, which application is selected, and the rights checks (who may list, create,
// delete and change; what a file's access rights grant the authenticated key, and how its
// data then travel). The commands on keys, applications and files live here. The contents are
// kept in the card file, when one is in use, after every change.
#ifndef ZT_SIM_CARD_DIRECTORY_H
#define ZT_SIM_CARD_DIRECTORY_H

#include <cstdint>

#include "CardCodes.h"
#include "CardContents.h"
#include "CardFile.h"

namespace ztsim {

class CardSession;
class CardTransactions;
class CardTransfer;

class CardDirectory {
  public:
    CardDirectory(CardSession &session, CardTransactions &transactions, CardTransfer &transfer)
        : m_session(session), m_transactions(transactions), m_transfer(transfer) {}
    CardDirectory(const CardDirectory &) = delete;
    CardDirectory &operator=(const CardDirectory &) = delete;

    // The commands on keys.
    unsigned GetKeySettings(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ChangeKeySettings(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned ChangeKey(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned GetKeyVersion(const unsigned char *command, unsigned length, unsigned char *answer);
    // On the card level and its applications.
    unsigned CreateApplication(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned DeleteApplication(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned SelectApplication(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned GetApplicationIds(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned FormatPicc(const unsigned char *command, unsigned length, unsigned char *answer);
    // The applications with ISO identifiers, one a frame (0x6D), and the next frame of them.
    unsigned GetDfNames(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned SendDfName(unsigned char *answer);
    unsigned GetFreeMemory(const unsigned char *command, unsigned length, unsigned char *answer);
    // On the files of the selected application.
    unsigned GetFileIds(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned GetIsoFileIds(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned GetFileSettings(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned ChangeFileSettings(const unsigned char *command, unsigned length,
                                unsigned char *answer);
    unsigned CreateStdDataFile(const unsigned char *command, unsigned length,
                               unsigned char *answer);
    unsigned CreateBackupDataFile(const unsigned char *command, unsigned length,
                                  unsigned char *answer);
    unsigned CreateValueFile(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned CreateLinearRecordFile(const unsigned char *command, unsigned length,
                                    unsigned char *answer);
    unsigned CreateCyclicRecordFile(const unsigned char *command, unsigned length,
                                    unsigned char *answer);
    unsigned DeleteFile(const unsigned char *command, unsigned length, unsigned char *answer);

    CardContents &Contents() { return m_contents; }
    const CardContents &Contents() const { return m_contents; }
    bool AtCardLevel() const { return m_selected == kPiccLevel; }
    void SelectCardLevel() { SelectLevel(kPiccLevel); }
    // Selects the level of that index (the ISO layer's SELECT); no file is selected then.
    void SelectLevel(unsigned index) {
        m_selected = index;
        m_isoFile = -1;
    }
    // The file number that an ISO SELECT chose in the selected application, or -1.
    int IsoFile() const { return m_isoFile; }
    void SetIsoFile(int fileNo) { m_isoFile = fileNo; }
    Level &Selected() { return m_contents.levels[m_selected]; }
    const Level &Selected() const { return m_contents.levels[m_selected]; }
    // Aid 0 is the card level; the level's index, or -1.
    int FindLevel(uint32_t aid) const;
    // The level of the application (0: the card level) when it has that key number, or -1.
    int FindKeyLevel(uint32_t aid, unsigned keyNo) const;
    // The selected application's file of that number, or null when there is none.
    FileRecord *SelectedFile(unsigned fileNo);
    const FileRecord *FindFile(uint32_t aid, unsigned fileNo) const;

    // Whether the authenticated key grants access through one of two access-right nibbles,
    // given by their bit positions in the access rights.
    Access DataAccess(const FileRecord &file, unsigned firstShift, unsigned secondShift) const;
    static Protection ProtectionOf(const FileRecord &file, Access access);
    // Finds file command[1] of the selected application, checks its type and the access
    // through any of up to three rights nibbles (bit positions). 0, or the refusal.
    unsigned char FileForCommand(const unsigned char *command, bool (*typeFits)(const FileRecord &),
                                 const unsigned *shifts, unsigned shiftCount, FileRecord **found,
                                 Protection *protection);

    // The contents changed: written to the card file when one is in use.
    void Changed();
    // The card file: kept in `path` from now on (shorter than kMaxPathLength), or in none.
    void KeepIn(const char *path, unsigned length);
    void KeepNowhere() { m_path[0] = '\0'; }
    const char *KeptIn() const { return m_path; }

  private:
    using DirectoryCommand = unsigned (CardDirectory::*)(const unsigned char *, unsigned,
                                                         unsigned char *);
    // A file creation in the form with an ISO file identifier after the file number, in an
    // application whose files take them: `create` runs on the native form, and the file then
    // keeps the identifier.
    bool IsoCreateForm(unsigned length, unsigned nativeLength) const;
    unsigned CreateFileWithIsoFileId(const unsigned char *command, unsigned char *answer,
                                     unsigned nativeLength, DirectoryCommand create);
    unsigned Ev1ChangeKey(const unsigned char *command, unsigned length, unsigned char *answer);
    // What a ChangeKey changes, the same in a legacy and an EV1 session: the key, the type it
    // has after the change, the lengths of its value and version byte in the cryptogram, and
    // whether it is the authenticated key, which travels whole.
    struct KeyChange {
        unsigned keyNo = 0;
        unsigned char newType = 0;
        unsigned keyLength = 0;
        unsigned versionLength = 0;
        bool own = false;
    };
    // The key that a ChangeKey's key number byte names in the selected level, and whether the
    // session may change it: 0, or the refusal.
    unsigned char KeyChangeTarget(unsigned char keyByte, KeyChange *change) const;
    // The new key from the deciphered cryptogram: whole for the authenticated key, otherwise
    // XORed with the old one.
    void RecoverNewKey(const KeyChange &change, const unsigned char *plain,
                       unsigned char *newKey) const;
    // Keeps a verified new key and its version, and answers.
    unsigned StoreNewKey(const KeyChange &change, const unsigned char *newKey,
                         const unsigned char *plain, unsigned char *answer);
    // Who may change key keyNo of the level now: 0, or the refusal.
    unsigned char KeyChangeRight(const Level &level, unsigned keyNo) const;
    unsigned CreateRecordFile(const unsigned char *command, unsigned length, unsigned char *answer,
                              unsigned char type);
    // The checks every file creation makes (an application selected and open to creating,
    // the file number free, settings known, the memory there), then the file in place with
    // its memory cleared. 0, or the card's refusal.
    // `settingsValid` tells whether the type's own settings (limits, record sizes) make sense.
    unsigned char PlaceFile(const unsigned char *command, unsigned length, unsigned expected,
                            unsigned char type, uint64_t cost, bool settingsValid,
                            FileRecord **placed);
    // What a command on the selected application's directory needs: its exact length, an
    // application selected and, without its master key, the key settings bit that frees it.
    // 0, or the refusal.
    unsigned char DirectoryRight(unsigned length, unsigned expected, unsigned char freeBit) const;
    // Whether the level's key settings bit frees the action, or the master key is
    // authenticated and needs no such freedom.
    bool Allows(const Level &level, unsigned char freeBit) const;

    CardSession &m_session;
    CardTransactions &m_transactions;
    CardTransfer &m_transfer;

    CardContents m_contents;
    unsigned m_selected = kPiccLevel;
    int m_isoFile = -1;
    // GetDFNames in progress: the next level to look at.
    unsigned m_dfCursor = 0;
    char m_path[CardFile::kMaxPathLength] = {};
    bool m_saveFailed = false;
};

}  // namespace ztsim

#endif
