/// @file
/// ZT DESFire card library: programs MIFARE DESFire cards through a USB card encoder.
///
/// Every method runs one complete operation on the calling thread and returns 1 for success
/// or 0 for failure (ConnectDevice alone returns the driver's status, 0 for success). Nothing
/// is retried. Why an object's last operation failed is kept in that object: GetLastErrorCode
/// names the outcome (a ZTErrorCode), GetLastErrorText says it in one line, and the card's and
/// the encoder's status bytes are kept beside it.
/// Outputs are written only when an operation succeeds, so on failure every output keeps what
/// it held before the call; ReadData is the one exception and says so. A card command that
/// fails part-way is not undone on the card.
/// Output pointers must point to storage of the sizes given; only those said to be optional
/// may be null. A required pointer (key, identifier, output, or data of a length above 0) that
/// is null is refused before anything is sent (ZT_E_ARGUMENT), with the session as it was.
/// Multi-byte card values (identifiers, offsets, sizes, access rights) are least significant byte
/// first. A silent encoder costs the full wait: 8.25 s for most card commands, 2.2 s for
/// GetFileSettings and for each frame of ReadData and WriteData, 2.75 s for each step of
/// activation; ConnectDevice does not need the encoder's answer, so it succeeds after 0.55 s and
/// the next command meets the silence. Without an encoder open (ZT_E_NOT_CONNECTED), or when the
/// driver fails a write, a read or a poll of its queue (ZT_E_DRIVER; an encoder unplugged
/// mid-wait), a command fails at once instead. After a wait that ran out, the next request first
/// brings the link back into step (the encoder's late answer is dropped, never taken for that
/// request's), or fails unsent with ZT_E_TIMEOUT while the encoder stays silent for 2.75 s. Each
/// card object keeps its own state: its command and response buffers, its session (the legacy
/// session key and cipher words, or the EV1 session), the outcome of its last operation (every
/// GetLast*, GetLastErrorText's line included), its settings (SetAnswerTimeout) and its own lock. A
/// station drives several encoders from one process with one object (and, if it likes, one thread)
/// per encoder: calls on objects of different encoders run at the same time, and an authentication
/// on one object gives no other object a session. Calls on one object run one after another, each
/// from start to end, in the order they came (a fair lock: a thread that calls without pause cannot
/// keep another waiting), so one object may be shared by threads, but one thread's authentication
/// and the enciphered commands after it are then not kept together: a host that shares an object
/// keeps its sequences together itself. A copy of an object (the copy constructor, operator=)
/// shares its encoder link and that link's lock, but has its own session and outcome, starting with
/// none. What the process shares is guarded on its own: the driver library's load and binding, the
/// wire trace (one whole line at a time) and the random source. Card commands act on the card that
/// ActivateIdle activated, and on the application that the card has selected (the card level after
/// activation and after FormatPICC).
///
/// ZTDESFIRE_TRACE=stderr (or 1), stdout or ZTDESFIRE_TRACE=/path/file (read once per process,
/// when the first object is made) writes one line per frame on the wire and one per operation;
/// it shows only the bytes on the wire, so keys never appear in it in the clear. A file that
/// cannot be opened is named on stderr with the system's reason, and the trace stays off.
/// The stream names are taken in any case (STDERR, Stdout); 0, or an empty value, is off.
///
/// Which key a command needs is the card's decision, made from the key settings and access
/// rights; each command below says what a card demands ("Key:").
#ifndef ZT_DESFIRE_PROTOCOL_H
#define ZT_DESFIRE_PROTOCOL_H

#include "ZTHostStrings.h"
#include "ztdesfire.h"

class CTCLprotocol;
class CZTDESFireProtocol;

namespace ztcard {
class CardObject;
/// The library's own access to what a card object keeps (its session, buffers and outcome);
/// not for hosts: the type is not declared to them.
CardObject &StateOf(const CZTDESFireProtocol &card);
}  // namespace ztcard

/// The outcome codes (enum ZTErrorCode, what GetLastErrorCode reads), the key types (enum
/// ZTKeyType: CreateApplicationEx, ChangeKeyEx) and the communication modes (enum ZTCommMode:
/// ReadDataEx, WriteDataEx) are declared by the C interface, ztdesfire.h, so that both
/// interfaces of the library share one set of values.

/// Constants a host passes to the card commands, with the card's own values.
namespace ztdesfire {

/// ConnectDevice flags: what the device text names.
constexpr unsigned long kOpenBySerialNumber = 1;  ///< the device text is a serial number
constexpr unsigned long kOpenByDescription = 2;   ///< the device text is a description

/// Communication settings of a file.
constexpr unsigned char kCommPlain = 0x00;       ///< data travel as they are
constexpr unsigned char kCommMac = 0x01;         ///< data travel with a MAC
constexpr unsigned char kCommEnciphered = 0x03;  ///< data travel enciphered

/// Access rights: four 4-bit key numbers, 0 to 13 a key of the application, or one of these.
constexpr unsigned char kAccessFree = 0x0E;   ///< anyone, without authentication
constexpr unsigned char kAccessNever = 0x0F;  ///< nobody
/// The 16 bits of a file's access rights, from high nibble to low: read, write, read-and-write,
/// change (the card sends them least significant byte first, so the change and read-and-write
/// keys come first on the wire).
constexpr unsigned short AccessRights(unsigned char read, unsigned char write,
                                      unsigned char readWrite, unsigned char change) {
    return static_cast<unsigned short>((read & 0x0F) << 12 | (write & 0x0F) << 8 |
                                       (readWrite & 0x0F) << 4 | (change & 0x0F));
}

/// Key settings bits (card or application level); the high nibble of an application's settings
/// names the key that may change its other keys (0x0E: the key itself, 0x0F: none may).
constexpr unsigned char kSettingMasterKeyChangeable = 0x01;  ///< the master key may be changed
constexpr unsigned char kSettingFreeListing = 0x02;  ///< listings need no master key authentication
constexpr unsigned char kSettingFreeCreateDelete = 0x04;  ///< creating/deleting needs no master key
constexpr unsigned char kSettingConfigurationChangeable = 0x08;  ///< the settings may be changed
constexpr unsigned char kSettingsFactory = 0x0F;       ///< a new card's settings: every bit set
constexpr unsigned char kChangeKeyWithSameKey = 0xE0;  ///< high nibble: each key changes itself
constexpr unsigned char kChangeKeyFrozen = 0xF0;       ///< high nibble: no key can be changed

/// A new card's master key and a new application's keys: 16 zero bytes (single DES).
constexpr unsigned char kFactoryKey[16] = {};

}  // namespace ztdesfire

/// A transfer's progress (SetProgressCallback): data bytes done and in all, and the context
/// given with the callback. Nonzero stops the transfer before its next frame.
typedef int (*ZTProgressCallback)(unsigned long done, unsigned long total, void *context);

/// A card object: one encoder link (shared by copies) and the card commands, each one complete
/// operation that returns 1 for success or 0 for failure; see the file's description for what
/// every method shares.
class ZTDESFIRE_API CZTDESFireProtocol {
  public:
    /// Creates the link to the encoder and binds the USB driver library (libftd2xx.so,
    /// Ftd2xx.dll) found on the loader's search path; opens no device and sends nothing.
    /// Without the driver the object can still be made: ListDevices then fails and
    /// ConnectDevice returns 1.
    CZTDESFireProtocol();
    /// Shares the source's encoder link (and its lock: calls on the two take turns); the link
    /// closes when the last sharer is destroyed. The copy has its own state, with no session.
    CZTDESFireProtocol(const CZTDESFireProtocol &source);
    /// Wipes the object's session, keys and buffers, and closes the encoder when this is the
    /// link's last sharer.
    virtual ~CZTDESFireProtocol();

    /// Authenticates with key keyNo of the selected application (0 up to its number of keys
    /// less one; at the card level key 0, the card master key) using key, 16 bytes, which is
    /// only read: equal halves make a single-DES key, others a two-key triple-DES key. On
    /// success keeps the session key for this object's enciphered commands. Returns 0
    /// when the card refuses, does not answer, or its answer does not prove that it holds the
    /// key. After a failure the card has ended any earlier session, and so has the library: the
    /// session key and cipher words are set only when the card has proved the key, and wiped
    /// whenever the session ends (GetSessionKind says which one is open).
    int Authenticate(unsigned char keyNo, const unsigned char *key);

    /// Sets the key settings (1 byte) of the selected application, or of the card at the card
    /// level, enciphered under the session key; needs a prior Authenticate with that level's
    /// master key. Without an open session of this object's own (none yet, or it ended) it
    /// fails without sending anything (ZT_E_NO_SESSION).
    int ChangeKeySettings(unsigned char keySettings);

    /// Reads the key settings and number of keys of the selected application (or of the card
    /// at the card level) into keySettings and keyCount, 1 byte each; both are left untouched
    /// on failure. keyCount is the card's byte: the number of keys in its low bits, and for
    /// keys of AES or three-key triple DES their type in the top two (ZT_KEY_AES,
    /// ZT_KEY_3K3DES; 0x81 for one AES key), as in CreateApplicationEx.
    /// Key: none when the level's settings have kSettingFreeListing, else that level's master
    /// key authenticated.
    int GetKeySettings(unsigned char *keySettings, unsigned char *keyCount);

    /// Changes key keyNo of the selected application (at the card level: the card master key)
    /// to newKey (16 bytes), enciphered under the session key; both key pointers are only read.
    /// oldKey (16 bytes) is the key's current value: pass it when changing a key other than the
    /// one authenticated (say key 2 after authenticating with key 0), and null when changing
    /// the authenticated key itself. For keyNo 0 it is ignored. Without an open legacy session
    /// of this object's own (none yet, or it ended) it fails without sending anything
    /// (ZT_E_NO_SESSION). Changing the authenticated key ends the card's session: authenticate
    /// again with the new key before the next command that needs it.
    /// Key: at the card level the card master key (and kSettingMasterKeyChangeable set). In an
    /// application, for key 0 the application master key (kSettingMasterKeyChangeable set);
    /// for another key, the key the high nibble of the settings names (0x0 to 0xD), or that key
    /// itself (0xE); with 0xF only key 0 can be changed.
    int ChangeKey(unsigned char keyNo, const unsigned char *newKey, const unsigned char *oldKey);

    /// Deletes the application whose identifier is the low 24 bits of aid (the upper bits are
    /// ignored; unlike the other methods it takes the identifier as a number, not as 3 bytes);
    /// needs the card master key or the application's master key authenticated, as the card's
    /// key settings demand. The card gets the application's memory back only with FormatPICC.
    int DeleteApplication(unsigned long aid);

    /// Lists the file numbers of the selected application: ids (room for capacity bytes)
    /// receives them in the card's order, count (1 byte) their number, 0 for none. Fails when
    /// the card lists more files than capacity; ids and count are then left untouched, as on
    /// any failure.
    /// Key: none with kSettingFreeListing, else the application master key.
    int GetFileIDs(unsigned char capacity, unsigned char *ids, unsigned char *count);

    /// Deletes file fileNo (1 byte) of the selected application. The name is what a Unicode
    /// Windows build makes of DeleteFile (its headers define DeleteFile as DeleteFileW), so
    /// hosts written for it keep compiling; elsewhere call DeleteFileW.
    /// Key: none with kSettingFreeCreateDelete, else the application master key.
    int DeleteFileW(unsigned char fileNo);

    /// Formats the card: every application and file is deleted; the card master key and its
    /// settings stay. Needs the card level selected and the card master key authenticated.
    int FormatPICC();

    /// Activates a card in the encoder's field and delivers its identification: atqa 2 bytes,
    /// uid up to 10 bytes (4, 7 or 10 as the card has), uidLength 1 byte, sak 1 byte. Any
    /// pointer may be null; that field is then not delivered. Returns 0, with every output
    /// untouched, when no card is in the field or the encoder reports more than 10 UID bytes.
    int ActivateIdle(unsigned char *atqa, unsigned char *uid, unsigned char *uidLength,
                     unsigned char *sak);

    /// Delivers the answer to select of the card that ActivateIdle activated: ats up to 255
    /// bytes (as many as atsLength says), atsLength 1 byte. Either pointer may be null; that
    /// field is then not delivered. Both are left untouched on failure.
    int GetAts(unsigned char *ats, unsigned char *atsLength);

    /// Creates application aid (3 bytes, least significant first; read only) on the card with
    /// the key settings (1 byte) and key count byte given, which goes to the card as it is: the
    /// number of keys (0 to 14) in its low bits and the keys' type in its top two, as the card
    /// reads it (0x00 DES and two-key triple DES, ZT_KEY_3K3DES 0x40, ZT_KEY_AES 0x80; so 0x8E
    /// makes an AES application of 14 keys); CreateApplicationEx names the type apart. Its
    /// keys start as zero bytes of their type's length (16 for DES). An application of 0 keys
    /// holds only files of free access. Needs the card level selected, and the card master key
    /// authenticated when the card's key settings demand it. The application is not selected by
    /// this. Key: none when the card's settings have kSettingFreeCreateDelete, else the card master
    /// key.
    int CreateApplication(unsigned char *aid, unsigned char keySettings, unsigned char keyCount);

    /// Selects application aid (3 bytes, least significant first, read only; 00 00 00 is the
    /// card level). Fails when the card has no such application. Selecting ends any
    /// authentication.
    int SelectApplication(unsigned char *aid);

    /// Reads the settings of file fileNo of the selected application: fileType 1 byte,
    /// commSettings 1 byte, accessRights 2 bytes and fileSize 3 bytes, the last two least
    /// significant first as the card sends them. All four are left untouched on failure.
    /// Key: none with kSettingFreeListing, else the application master key.
    int GetFileSettings(unsigned char fileNo, unsigned char *fileType, unsigned char *commSettings,
                        unsigned char *accessRights, unsigned char *fileSize);

    /// Changes the communication settings (1 byte) and access rights (four 4-bit key numbers)
    /// of file fileNo of the selected application, enciphered under the session key. Without an
    /// open session of this object's own (none yet, or it ended) it fails without sending
    /// anything (ZT_E_NO_SESSION).
    /// Key: the key of the file's change right (its low nibble) authenticated.
    int ChangeFileSettings(unsigned char fileNo, unsigned char commSettings,
                           unsigned short accessRights);

    /// Creates standard data file fileNo of fileSize bytes (at most 0xFFFFFF; larger fails
    /// without traffic) in the selected application, with the communication settings (1 byte)
    /// and access rights (four 4-bit key numbers: read, write, read-and-write, change) given.
    /// Key: none with kSettingFreeCreateDelete, else the application master key.
    int CreateStdDataFile(unsigned char fileNo, unsigned char commSettings,
                          unsigned short accessRights, unsigned long fileSize);

    /// Reads length bytes (at most 0xFFFFFF; 0: the card's first frame, up to 254 bytes) from
    /// offset (at most 0xFFFFFF) of file fileNo into buffer, which must hold length bytes (254
    /// for length 0); count (one unsigned long) receives the number of bytes delivered. Plain
    /// files only (commSettings 0 or 2); for other settings the bytes are read and delivered but
    /// the result is 0 (ZT_E_NOT_PLAIN). A MACed or enciphered file's card sends its MAC or padding
    /// beyond length, which fails the read as below (ZT_E_CAPACITY): ReadDataEx reads such
    /// files. Out-of-range offset or length fails without traffic, leaving both untouched, and
    /// so does length 0 in an EV1 session, whose MAC covers the whole answer. A failure part-way
    /// leaves the bytes of the frames received before it in buffer and their number in count (both
    /// untouched when the first frame fails), except for an EV1 session's MAC that does not hold
    /// (ZT_E_INTEGRITY), which clears those bytes and sets count to 0; a card that sends more bytes
    /// than asked for fails the read, and nothing lands past length. Key: none when the file's read
    /// or read-and-write right is kAccessFree, else the key of one of them authenticated.
    int ReadData(unsigned char fileNo, unsigned char commSettings, unsigned long offset,
                 unsigned long length, unsigned char *buffer, unsigned long *count);

    /// Writes length bytes (at most 0xFFFFFF) of data at offset (at most 0xFFFFFF) of file
    /// fileNo. Plain files only (commSettings 0 or 2; anything else, like an out-of-range
    /// offset or length, is refused without traffic). data is only read. A failure part-way
    /// leaves the frames sent before it with the card, which keeps them only as its own
    /// transaction rules allow; GetLastTransferred then says how many data bytes it took.
    /// Key: none when the file's write or read-and-write right is kAccessFree, else the key of
    /// one of them authenticated.
    int WriteData(unsigned char fileNo, unsigned char commSettings, unsigned long offset,
                  unsigned long length, const unsigned char *data);

    /// Appends one entry "description (SN:serial)" per attached encoder to list, which is not
    /// emptied first; no encoder attached appends nothing and returns 1. Returns 0, with list
    /// untouched, when the driver is missing or fails. Sends nothing to any encoder.
    int ListDevices(CStringList &list);

    /// Opens the encoder named by device (a serial number with flags 1, a description with
    /// flags 2: the two parts of a ListDevices entry "description (SN:serial)") and prepares
    /// the link; an encoder this object's link had open is closed first. Returns 0 on success,
    /// else the driver's status: 1 also when the driver library is missing, 2 when no such
    /// encoder is attached, 3 when the driver cannot open it (held by another program, or no
    /// access to the USB device), 6 when device holds a character that the narrow text of the
    /// code page cannot represent, or flags do not fit the driver's 32 bits (both refused before
    /// the driver is called, with ZT_E_ARGUMENT; an open encoder stays open). The encoder stays
    /// open until the link's last sharer is destroyed.
    int ConnectDevice(CString device, unsigned long flags);

    /// Makes this object share the source's encoder link, giving up its own; its session,
    /// which belonged to the card behind the link given up, is wiped as by EndSession.
    CZTDESFireProtocol &operator=(const CZTDESFireProtocol &source);

    /// Ends the session of the last Authenticate: the session key, the cipher words and the
    /// buffers of the last command and answer are wiped from memory, so that enciphered
    /// commands fail without traffic until the next Authenticate. The card is not told. The
    /// same happens to an object's state when the object is destroyed. Always returns 1.
    int EndSession();

    /// @name Why the last operation failed
    /// @{

    /// The outcome of this object's last operation (the object's own record, like its command
    /// buffers; another object's operations never change it): ZT_OK after a success, else a
    /// ZTErrorCode. Reading it does not change it.
    int GetLastErrorCode() const;
    /// The card's status byte when the code is ZT_E_CARD (0xAE, 0x9D, ...), else 0.
    unsigned char GetLastCardStatus() const;
    /// The encoder's status byte when the code is ZT_E_READER (0x01: no card), else 0.
    unsigned char GetLastReaderStatus() const;
    /// For WriteData and ReadData: the data bytes the card took or delivered before the failure
    /// (all of them after a success); 0 for the other operations.
    unsigned long GetLastTransferred() const;
    /// One English line naming the outcome, with the status byte and its name where there is
    /// one, e.g. "card refused: permission denied (0x9D)". The line is the object's own (no
    /// other object's call changes it), valid until this object's next operation.
    const char *GetLastErrorText() const;
    /// The status of the driver call that failed when the code is ZT_E_DRIVER, else 0.
    int GetLastDriverStatus() const;
    /// A line for a code alone ("no encoder open"); for an unknown code, "unknown outcome".
    static const char *ZTErrorText(int code);
    /// Reads the card's version (card command 0x60 and its two continuations) into version,
    /// 28 bytes in the card's order: hardware vendor, type, subtype, major and minor version,
    /// storage size and protocol; the same seven for the software; then the UID (7 bytes), the
    /// batch number (5 bytes), the production week and the production year (one byte each,
    /// binary-coded decimal). Fails, with version untouched, when any of the three answers is
    /// refused or not of its length. ZTDescribeVersion turns the 28 bytes into a line of text.
    int GetVersion(unsigned char *version);

    /// Lists the applications on the card (card command 0x6A; needs the card level selected,
    /// and the card master key authenticated unless the card's key settings free listing):
    /// aids receives count identifiers of 3 bytes each, least significant byte first, in the
    /// card's order, with room for capacity identifiers (3 * capacity bytes); count (1 byte)
    /// their number, 0 for none. A card with many applications answers over continuation
    /// frames, which are gathered first. More identifiers than capacity fail, with aids and
    /// count untouched, as on any failure.
    int GetApplicationIDs(unsigned char *aids, unsigned char capacity, unsigned char *count);

    /// Reads how many bytes of the card's memory are still free (card command 0x6E). Files
    /// take memory in whole blocks of 32 bytes and applications a share besides; deleting
    /// gives nothing back, only FormatPICC does. bytes is left untouched on failure.
    int GetFreeMemory(unsigned long *bytes);

    /// Reads the version (1 byte) of key keyNo of the selected application, or of the card
    /// master key at the card level (card command 0x64); needs no authentication. A DES or
    /// two-key triple-DES key carries its version in the lowest bits of its first 8 bytes, so
    /// ChangeKey sets it with the key. version is left untouched on failure.
    int GetKeyVersion(unsigned char keyNo, unsigned char *version);

    /// @}

    /// @name EV1 sessions: three-key triple DES and AES
    /// An EV1 session (opened by AuthenticateISO or AuthenticateAES) is the object's own, like
    /// the legacy one. Within it every command and answer runs through the card's CMAC chain: each
    /// answer's MAC is checked, and a wrong one fails the call with ZT_E_INTEGRITY and ends the
    /// session. The other methods keep working inside it (ChangeKeySettings, ChangeFileSettings
    /// and ChangeKey in their EV1 forms). Selecting an application, a failed authentication,
    /// an error status from the card and EndSession end it; authenticate again after them.
    /// Opening one wipes the legacy session's key and cipher words, as EndSession does.
    /// @{

    /// Authenticates with key keyNo (card command 0x1A) using key, keyLength bytes: 16 for a
    /// two-key triple-DES key (equal halves make a single-DES key) or 24 for a three-key one.
    /// Any other length is refused without traffic (ZT_E_ARGUMENT).
    int AuthenticateISO(unsigned char keyNo, const unsigned char *key, unsigned char keyLength);

    /// Authenticates with AES key keyNo (card command 0xAA) using key, 16 bytes.
    int AuthenticateAES(unsigned char keyNo, const unsigned char *key);

    /// CreateApplication for an application whose keys are of keyType (ZT_KEY_DES,
    /// ZT_KEY_3K3DES or ZT_KEY_AES; anything else is refused without traffic). Its keys start
    /// as zero bytes of their type's length, with key version 0.
    int CreateApplicationEx(unsigned char *aid, unsigned char keySettings, unsigned char keyCount,
                            unsigned char keyType);

    /// Changes key keyNo of the selected application (at the card level: the card master key,
    /// keyNo 0) to newKey, of keyType: ZT_KEY_DES 16 bytes (DES or two-key triple DES),
    /// ZT_KEY_3K3DES 24 bytes, ZT_KEY_AES 16 bytes. keyVersion is kept with the key: a byte of
    /// its own for AES; for the DES kinds the low bit of each of the first 8 key bytes, highest
    /// version bit first (and of the second 8 too for a single-DES key, which so stays single
    /// DES). oldKey (as long as newKey) is the key's current value when changing a key other
    /// than the authenticated one, as the card holds it (a DES kind with its version in the
    /// parity bits, as ChangeKeyEx set them; otherwise the card refuses with 0x1E), null when
    /// changing the authenticated key, which ends the session. At the card level the key type
    /// also changes the card master key's type.
    /// Any type in either session. In a legacy session (Authenticate) the key goes in the
    /// legacy form: for AES with its version byte after the key, and at the card level with
    /// the type bits in the key number, so that a factory card's DES master key becomes an AES
    /// or three-key one without an EV1 session.
    int ChangeKeyEx(unsigned char keyNo, unsigned char keyType, const unsigned char *newKey,
                    unsigned char keyVersion, const unsigned char *oldKey);

    /// @}

    /// @name Backup, value and record files, and transactions
    /// Changes to these files take effect only when CommitTransaction succeeds: until then the
    /// card keeps showing the committed contents (GetValue, ReadRecords, ReadData of a backup
    /// file), and it drops the changes on AbortTransaction, on SelectApplication and when the
    /// card leaves the field; an authentication keeps them, as real cards do. The card decides
    /// the limits and rights and refuses with its status (GetLastCardStatus): 0xBE a value or
    /// record beyond its limits, 0x9E a file of another type, 0x9D or 0xAE a missing right, 0x0C a
    /// commit or abort with nothing to do. commMode is how the file was created: ZT_COMM_PLAIN
    /// (0x02 too), ZT_COMM_MAC or ZT_COMM_ENCIPHERED, with a file of free access plain (anything
    /// else fails without traffic, ZT_E_ARGUMENT). Amounts, values and records travel as ReadDataEx
    /// and WriteDataEx carry data: MAC and encipherment need a session (ZT_E_NO_SESSION without
    /// traffic), and a value or records reach the caller only once their MAC or CRC holds
    /// (ZT_E_INTEGRITY otherwise, which ends the session).
    /// @{

    /// Creates backup data file fileNo of fileSize bytes (at most 0xFFFFFF) in the selected
    /// application, with the communication settings and access rights of CreateStdDataFile.
    /// It takes twice the card memory of a standard file; ReadData and WriteData serve it.
    int CreateBackupDataFile(unsigned char fileNo, unsigned char commSettings,
                             unsigned short accessRights, unsigned long fileSize);
    /// Creates value file fileNo holding value between lowerLimit and upperLimit (signed 32-bit
    /// each; others fail without traffic). limitedCreditEnabled: bit 0 allows LimitedCredit,
    /// bit 1 lets anyone GetValue.
    int CreateValueFile(unsigned char fileNo, unsigned char commSettings,
                        unsigned short accessRights, long lowerLimit, long upperLimit, long value,
                        unsigned char limitedCreditEnabled);
    /// Creates a record file of maxRecords records of recordSize bytes (each at most
    /// 0xFFFFFF). A linear file refuses records once full; a cyclic one replaces its oldest
    /// record and keeps maxRecords - 1 of them (maxRecords at least 2).
    int CreateLinearRecordFile(unsigned char fileNo, unsigned char commSettings,
                               unsigned short accessRights, unsigned long recordSize,
                               unsigned long maxRecords);
    /// The cyclic form of CreateLinearRecordFile: it replaces its oldest record once full.
    int CreateCyclicRecordFile(unsigned char fileNo, unsigned char commSettings,
                               unsigned short accessRights, unsigned long recordSize,
                               unsigned long maxRecords);

    /// Reads the committed value of value file fileNo into value (one long).
    int GetValue(unsigned char fileNo, unsigned char commMode, long *value);
    /// Add amount to, or take it from, the value of file fileNo within the transaction; amount
    /// is 0 to 0x7FFFFFFF (a negative or larger one fails without traffic). Credit needs the
    /// read-and-write key; Debit any key that may read or write; LimitedCredit gives back at
    /// most what the debits of the last committed transaction with debits took, once.
    int Credit(unsigned char fileNo, unsigned char commMode, long amount);
    /// Takes amount from the value of file fileNo within the transaction; see Credit.
    int Debit(unsigned char fileNo, unsigned char commMode, long amount);
    /// Gives amount back to the value of file fileNo within the transaction; see Credit.
    int LimitedCredit(unsigned char fileNo, unsigned char commMode, long amount);

    /// Writes length bytes of data at offset (each at most 0xFFFFFF) of the record the
    /// transaction writes in record file fileNo, over continuation frames like WriteData:
    /// the first write of a transaction starts a new record, cleared; later ones before the
    /// commit go on filling it. data is only read. GetLastTransferred counts the bytes taken.
    int WriteRecord(unsigned char fileNo, unsigned char commMode, unsigned long offset,
                    unsigned long length, const unsigned char *data);
    /// Reads recordCount committed records (0: all) of record file fileNo, from the one
    /// firstRecord places before the newest (0: the newest) back towards the oldest; they
    /// arrive oldest first, each of the file's record size, into buffer (room for capacity
    /// bytes), and bytesRead (one unsigned long) receives their length. An answer longer than
    /// capacity fails with ZT_E_CAPACITY, and nothing is delivered on any failure. In an EV1
    /// session, and for MACed or enciphered records, the file's settings are read first (a MAC
    /// or CRC follows the records, so their length must be known), and what would not fit
    /// fails before the records are read. At most 8192 bytes in one call.
    int ReadRecords(unsigned char fileNo, unsigned char commMode, unsigned long firstRecord,
                    unsigned long recordCount, unsigned char *buffer, unsigned long capacity,
                    unsigned long *bytesRead);
    /// Empties record file fileNo when the transaction is committed (needs the read-and-write
    /// key); no record may be written in the same transaction.
    int ClearRecordFile(unsigned char fileNo);

    /// Makes every change of the transaction to the selected application's files take effect,
    /// or drops them all.
    int CommitTransaction();
    /// Drops every change of the transaction to the selected application's files.
    int AbortTransaction();

    /// Delivers the card's whole answer to GetFileSettings of file fileNo into settings (room
    /// for capacity bytes) and its length into length: type, communication settings, access
    /// rights (2 bytes), then by type the size (3 bytes; data files), the lower and upper
    /// limits, the limited credit value (4 bytes each) and the options (value files), or the
    /// record size, most records and records held (3 bytes each; record files). A longer
    /// answer fails with ZT_E_CAPACITY; both outputs stay untouched on failure.
    int GetFileSettingsEx(unsigned char fileNo, unsigned char *settings, unsigned char capacity,
                          unsigned char *length);

    /// @}

    /// @name Secured data transfer
    /// ReadData and WriteData for files of any communication settings: commMode is the file's
    /// (ZT_COMM_PLAIN, ZT_COMM_MAC or ZT_COMM_ENCIPHERED; 0x02 counts as plain; anything else
    /// is refused without traffic, ZT_E_ARGUMENT). In a legacy session (Authenticate) the data
    /// carry a 4-byte DES MAC, or a CRC16 and the session's DES encipherment; in an EV1 session
    /// (AuthenticateISO, AuthenticateAES) an 8-byte CMAC, or a CRC32 and encipherment under the
    /// session key; MAC and encipherment need a session (ZT_E_NO_SESSION without traffic). In
    /// an EV1 session the card MACs plain data it sends, and that MAC is checked too. Offsets
    /// and lengths up to 0xFFFFFF, over continuation frames; frames wait 2.2 s each.
    /// @{

    /// Reads length bytes from offset of file fileNo into buffer; count (one unsigned long)
    /// receives length. Length 0 is refused here without traffic (ZT_E_ARGUMENT): the rest of a
    /// file is as long as the card's GetFileSettings answer says, which carries no MAC outside an
    /// EV1 session, so only a buffer's capacity can bound it; the form of ReadDataEx that takes
    /// the capacity reads the rest of a file. Nothing is delivered until the MAC or CRC of the
    /// whole transfer has held: on any failure count is untouched, and whatever had been written to
    /// buffer is cleared; a MAC or CRC that does not hold gives ZT_E_INTEGRITY and ends the
    /// session.
    int ReadDataEx(unsigned char fileNo, unsigned char commMode, unsigned long offset,
                   unsigned long length, unsigned char *buffer, unsigned long *count);

    /// Writes length bytes of data at offset of file fileNo; data is only read. The card checks
    /// the MAC or CRC once the last frame is in and keeps nothing of a transfer that fails it.
    int WriteDataEx(unsigned char fileNo, unsigned char commMode, unsigned long offset,
                    unsigned long length, const unsigned char *data);

    /// Reads the card's own UID (card command 0x51), also from a card that shows a random
    /// identifier at activation: uid receives its 7 bytes, uidLength (1 byte) the length, 7.
    /// Needs an EV1 session (ZT_E_NO_SESSION without traffic); the card's answer is
    /// enciphered under the session key and its CRC checked (ZT_E_INTEGRITY otherwise). Both
    /// outputs are left untouched on failure.
    int GetCardUID(unsigned char *uid, unsigned char *uidLength);

    /// ReadDataEx into buffer with room for capacity bytes, which bounds the read before
    /// anything is asked for: a length above capacity is refused without traffic
    /// (ZT_E_ARGUMENT). Length 0 reads the rest of the file from offset: the file's size is read
    /// first (GetFileSettings), and when the size less offset exceeds capacity the call fails
    /// there (ZT_E_CAPACITY), before the data are asked for; count then receives the size less
    /// offset. Otherwise as the form above: nothing is delivered until the whole transfer has
    /// proved itself, and whatever was written to buffer is cleared on failure.
    int ReadDataEx(unsigned char fileNo, unsigned char commMode, unsigned long offset,
                   unsigned long length, unsigned char *buffer, unsigned long capacity,
                   unsigned long *count);

    /// Which session is open for this object now, a ZTSessionKind: ZT_SESSION_NONE,
    /// ZT_SESSION_LEGACY, ZT_SESSION_EV1 or ZT_SESSION_EV2. Sends nothing and
    /// leaves the outcome of the last operation as it is.
    ///
    /// A session ends without a call of the host's: on any error status from the card (which
    /// carries no MAC, so a forged one on the line ends it too), on an answer that fails its MAC
    /// or CRC (ZT_E_INTEGRITY) or has the wrong length or form (ZT_E_ANSWER), on a lost answer
    /// in an EV1 session, and on SelectApplication or any authentication. After that, calls
    /// that need a session (MAC or enciphered data, the enciphered commands) fail without
    /// traffic (ZT_E_NO_SESSION), but calls in plain communication still run, now with no
    /// integrity at all: what they deliver is what the line delivered, unchecked. A host that
    /// relies on the session's MACs for plain data checks this before such a call, or after
    /// it, and authenticates again when it finds ZT_SESSION_NONE.
    int GetSessionKind() const;

    /// How long this object waits for each answer from now on, in milliseconds (1 to 600000):
    /// each answer of a card command, each frame of a multi-frame transfer and each step of
    /// activation, in place of the built-in waits (8.25 s for most card commands, 2.2 s for
    /// GetFileSettings and each data frame, 2.75 s for each step of activation); 0 restores
    /// them. A silent encoder or a card that left the field then costs this wait instead. It is
    /// the object's own: copies keep theirs. Sends nothing; 0 (ZT_E_ARGUMENT) for a longer wait,
    /// with the setting as it was.
    int SetAnswerTimeout(unsigned long milliseconds);

    /// Calls `callback` (null: none) with `context` after each frame of this object's
    /// multi-frame data transfers (ReadData, WriteData, ReadDataEx, WriteDataEx, WriteRecord,
    /// ReadRecords): data bytes done so far and in all (for a secured read, the bytes received,
    /// MAC or padding included, and their expected sum). It runs on the calling thread, inside
    /// the call, and must not call this object. A nonzero result stops the transfer before its
    /// next frame: the call fails with ZT_E_STOPPED, a read delivers nothing more (a secured
    /// one nothing at all), the card drops the unfinished command when the next one comes, and
    /// an EV1 session, whose MAC chain the card and host then no longer share, ends. The
    /// object's own, as SetAnswerTimeout; sends nothing; always returns 1.
    int SetProgressCallback(ZTProgressCallback callback, void *context);

    /// @}

    /// @name ISO/IEC 7816-4 identifiers
    /// @{

    /// @brief The bytes of one entry that GetDFNames delivers: the application identifier (3
    /// bytes, least significant first), its ISO file identifier (2 bytes, least significant
    /// first, as the card lists it), the DF name's length (1 byte) and the name (16 bytes,
    /// zero after its length).
    static constexpr unsigned kDfNameEntrySize = 22;
    /// @brief The longest DF name an application takes.
    static constexpr unsigned kMaxDfNameLength = 16;

    /// @brief Creates application aid, as CreateApplicationEx does, with the ISO/IEC 7816-4
    /// identifiers a host behind an ISO reader selects it by.
    ///
    /// The card stores isoFileId (the DF's file identifier) and the DF name; both must be
    /// unique on the card (0xDE otherwise).
    /// @param aid 3 bytes, least significant first; only read.
    /// @param keySettings the application's key settings.
    /// @param keyCount 0 to 14 keys.
    /// @param keyType ZT_KEY_DES, ZT_KEY_3K3DES or ZT_KEY_AES.
    /// @param isoFileId the DF's ISO file identifier.
    /// @param dfName the DF name, dfNameLength bytes (0 to kMaxDfNameLength; null for 0).
    /// @param dfNameLength its length.
    /// @param isoFileIds nonzero: the application's files take ISO file identifiers too (the
    ///        CreateXxxFileIso methods), the ISO flag (0x20) in the card's key-count byte.
    /// @return 1 on success, else 0 (the outcome says why); arguments outside the limits fail
    ///         without traffic (ZT_E_ARGUMENT).
    int CreateApplicationIso(unsigned char *aid, unsigned char keySettings, unsigned char keyCount,
                             unsigned char keyType, unsigned short isoFileId,
                             const unsigned char *dfName, unsigned char dfNameLength,
                             unsigned char isoFileIds);

    /// @brief CreateStdDataFile with an ISO file identifier (isoFileId, unique in the
    /// application), in an application created with isoFileIds.
    int CreateStdDataFileIso(unsigned char fileNo, unsigned short isoFileId,
                             unsigned char commSettings, unsigned short accessRights,
                             unsigned long fileSize);
    /// @brief CreateBackupDataFile with an ISO file identifier.
    int CreateBackupDataFileIso(unsigned char fileNo, unsigned short isoFileId,
                                unsigned char commSettings, unsigned short accessRights,
                                unsigned long fileSize);
    /// @brief CreateLinearRecordFile with an ISO file identifier.
    int CreateLinearRecordFileIso(unsigned char fileNo, unsigned short isoFileId,
                                  unsigned char commSettings, unsigned short accessRights,
                                  unsigned long recordSize, unsigned long maxRecords);
    /// @brief CreateCyclicRecordFile with an ISO file identifier.
    int CreateCyclicRecordFileIso(unsigned char fileNo, unsigned short isoFileId,
                                  unsigned char commSettings, unsigned short accessRights,
                                  unsigned long recordSize, unsigned long maxRecords);

    /// @brief Lists the applications that carry ISO identifiers (card command 0x6D, at the
    /// card level), one frame each.
    /// @param entries receives kDfNameEntrySize bytes per application, room for capacity
    ///        entries.
    /// @param capacity how many entries fit.
    /// @param count receives how many were listed (1 byte), 0 for none.
    /// @return 1 on success, else 0; more entries than capacity fail with ZT_E_CAPACITY, and
    ///         both outputs stay untouched on any failure.
    int GetDFNames(unsigned char *entries, unsigned char capacity, unsigned char *count);

    /// @brief Lists the ISO file identifiers of the selected application's files (card
    /// command 0x61), in the card's order.
    /// @param ids receives them, room for capacity identifiers.
    /// @param capacity how many fit.
    /// @param count receives how many were listed (1 byte).
    /// @return 1 on success, else 0; more than capacity fail with ZT_E_CAPACITY; the outputs
    ///         stay untouched on any failure.
    int GetISOFileIDs(unsigned short *ids, unsigned char capacity, unsigned char *count);

    /// @}

    /// @name EV2 sessions: the secure messaging of EV2 and EV3 cards
    /// An EV2 session (opened by AuthenticateEV2First with an AES key) is the object's own, like
    /// the others. Its session keys come from both challenges, and every command and answer
    /// carries the session's transaction identifier and command counter in its MAC: each
    /// command in MAC or enciphered mode goes with its 8-byte MAC and each answer's MAC is
    /// checked, so that an answer replayed or taken from another command fails with
    /// ZT_E_INTEGRITY and ends the session. The other methods keep working inside it in the
    /// modes the card allows (the enciphered commands and file data of ZT_COMM_ENCIPHERED
    /// files under its IVs; files in plain communication without any MAC). The counter allows
    /// 65,535 commands; the next one is not sent (ZT_E_NO_SESSION) and the session ends.
    /// Selecting an application, another first authentication, an error status and EndSession
    /// end it as they end the others.
    /// @{

    /// Authenticates with AES key keyNo (card command 0x71, AuthenticateEV2First) using key,
    /// 16 bytes, and opens an EV2 session with a new transaction identifier and the counter at
    /// zero. No PCDcap2 is sent; the card's PDcap2 is kept (GetEV2Capabilities). Cards before
    /// EV2 refuse the command (ZT_E_CARD, status 0x1C).
    int AuthenticateEV2First(unsigned char keyNo, const unsigned char *key);

    /// Authenticates with AES key keyNo (card command 0x77, AuthenticateEV2NonFirst) within the
    /// open EV2 session, which goes on under the new key's session keys with its transaction
    /// identifier and counter. Without an EV2 session it sends nothing (ZT_E_NO_SESSION); when
    /// it fails, the session has ended.
    int AuthenticateEV2NonFirst(unsigned char keyNo, const unsigned char *key);

    /// The 6 bytes of PDcap2 the card sent in the EV2 session's first authentication, into
    /// pdCap2. 1 when an EV2 session is open, else 0 with nothing written. Sends nothing and
    /// leaves the outcome of the last operation as it is.
    int GetEV2Capabilities(unsigned char *pdCap2) const;

    /// @}

  private:
    /// The CRCs the card checks inside enciphered parameters. CalcCrc16 computes a reflected
    /// 16-bit CRC (no final XOR) of length bytes of data; initialValue, polynomial and result
    /// are 2 bytes each, least significant first; a null result receives nothing.
    /// CalcIso14443ACrc computes CRC_A of ISO 14443-3 (register 0x6363), result as above.
    void CalcCrc16(const unsigned char *data, unsigned long length,
                   const unsigned char *initialValue, const unsigned char *polynomial,
                   unsigned char *result);
    void CalcIso14443ACrc(const unsigned char *data, unsigned long length, unsigned char *result);

    // The object's own state (its link to the encoder, its buffers, session and outcome):
    // one pointer, so that the object keeps the size and layout hosts were built with.
    ztcard::CardObject *m_pObject;
    friend ztcard::CardObject &ztcard::StateOf(const CZTDESFireProtocol &card);
};

/// Describes the 28 bytes that GetVersion delivers as one line of text, such as
/// "DESFire EV1, 8192 bytes, UID 04 0B 30 9A 4F 22 80, produced in week 07 of 2011": the card
/// generation from the hardware type and major version, the storage size from the hardware
/// storage byte (2^(n/2) bytes; an odd byte means between that and twice as much), the UID,
/// and the production week and year. text receives the line, terminated, in size bytes.
/// Returns 1 when the whole line fitted, else 0 (a size of 0 writes nothing; a short size
/// keeps as much of the line as fits, terminated). Sends nothing to any card.
ZTDESFIRE_API int ZTDescribeVersion(const unsigned char *version, char *text, unsigned long size);

/// @brief Derives a card's own key from a master key, as NXP's application note AN10922 does.
///
/// Each block of the result is the CMAC under masterKey of a constant and input, padded to two
/// cipher blocks (the note's padding: an input shorter than that is padded across both blocks,
/// unlike a plain CMAC): AES-128 one MAC with constant 0x01; two-key triple DES two MACs,
/// 0x21 and 0x22; three-key triple DES three, 0x31, 0x32 and 0x33.
///
/// Key version of the DES kinds: the result carries the master key's version (the low bits
/// of its first 8 bytes) in the low bits of its first 8 bytes, and a two-key result the
/// inverse bits in its second 8 (so that its halves never become one single-DES key). The
/// note's worked examples show this, and so do the host libraries whose tests replay them
/// (libfreefare, libSpookyAction); tools that hand the MACs on as they come keep the MACs' own
/// low bits instead. Both choices give the same cipher key, as DES ignores these bits; the
/// note's keeps the master key's version, which a station reads (GetKeyVersion) to choose the
/// master key, and keeps a two-key result from collapsing into single DES. ChangeKeyEx writes
/// its keyVersion into the first 8 bits in any case. An AES result is the MAC itself; its
/// version travels beside it.
///
/// @param keyType the master key's and the result's type: ZT_KEY_AES (16 bytes), ZT_KEY_DES
///        (two-key triple DES, 16 bytes) or ZT_KEY_3K3DES (24 bytes).
/// @param masterKey the master key, of the type's length.
/// @param input the diversification input (see ZTDiversificationInput), 1 to 31 bytes for
///        AES and 1 to 15 for the DES kinds.
/// @param inputLength its length in bytes.
/// @param key receives the diversified key, of the type's length, only on success; it may be
///        the master key's own storage.
/// @return ZT_OK, or ZT_E_ARGUMENT for another type, a length outside the limits or a null
///         pointer (and should the crypto library fail). Sends nothing, allocates nothing,
///         keeps no copy of either key: what it held of them on its stack is wiped.
ZTDESFIRE_API int ZTDiversifyKey(unsigned char keyType, const unsigned char *masterKey,
                                 const unsigned char *input, unsigned long inputLength,
                                 unsigned char *key);

/// @brief Builds the common diversification input: the card's UID, the application
/// identifier and the system identifier, one after the other, as the note's example does.
///
/// @param keyType the type of key it is for (ZT_KEY_AES, ZT_KEY_DES, ZT_KEY_3K3DES), which
///        sets the longest input: 31 bytes for AES, 15 for the DES kinds.
/// @param uid the card's UID, uidLength 4, 7 or 10 bytes: its real UID (GetCardUID) on a card
///        that shows a random one, since a random identifier changes at every activation.
/// @param aid the application identifier, 3 bytes as SelectApplication takes them (least
///        significant first).
/// @param systemId the system identifier, systemIdLength bytes (may be 0, and null then).
/// @param input receives the input, uidLength + 3 + systemIdLength bytes (room for 31 does);
///        it must not overlap the others.
/// @param inputLength receives that length (1 byte).
/// @return ZT_OK, or ZT_E_ARGUMENT for another type, a UID of another length, an input longer
///         than the type allows or a null pointer; the outputs are then left as they were.
ZTDESFIRE_API int ZTDiversificationInput(unsigned char keyType, const unsigned char *uid,
                                         unsigned char uidLength, const unsigned char *aid,
                                         const unsigned char *systemId,
                                         unsigned char systemIdLength, unsigned char *input,
                                         unsigned char *inputLength);

/// Takes the serial number out of a ListDevices entry, "description (SN:serial)", into serial,
/// ready for ConnectDevice with kOpenBySerialNumber. Returns 1, or 0 with serial untouched when
/// the entry is not of that form (an encoder listed without a serial number). Sends nothing.
ZTDESFIRE_API int ZTSerialNumberOf(const CString &entry, CString &serial);

#endif
