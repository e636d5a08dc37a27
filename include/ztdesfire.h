/// @file
/// ZT DESFire card library, C interface: the same operations as CZTDESFireProtocol
/// (ZTDESFireProtocol.h) for hosts in C and for every language and compiler that can call C:
/// C#, Python (ctypes), Delphi, Go, Visual C++ against the MinGW-w64 DLL. Plain C (C99), no
/// C++ type crosses it, and the names are exported undecorated from libztdesfire.so and
/// ztdesfire.dll, with the C calling convention (ZTDESFIRE_CALL: __cdecl on Windows).
///
/// A card object is an opaque handle from ztdesfire_Create, given back to ztdesfire_Destroy.
/// Every function taking a handle returns a ZTErrorCode: ZT_OK (0) when the operation succeeded,
/// else why it failed, the code that ztdesfire_GetLastErrorCode reads afterwards (with the card's
/// or the encoder's status byte and a line of text beside it). A null handle or a null pointer
/// where a value is required returns ZT_E_ARGUMENT without any traffic, and so does a buffer
/// whose capacity (in bytes) is below what the operation may write. Outputs are written only on
/// success, as in the C++ interface; ztdesfire_ReadData, ztdesfire_ListDevices and
/// ztdesfire_GetLastErrorText are the exceptions and say so. Nothing is allocated on one side of
/// this interface and freed on the other, and no exception leaves it: a failed allocation
/// inside is ZT_E_NO_MEMORY.
///
/// Multi-byte card values (identifiers, offsets, sizes, access rights) are least significant
/// byte first where they travel as bytes. Texts are UTF-8, terminated. What the C++ header says
/// of each method (waits, sessions, the lock that serves calls on one object in turn) holds for
/// its function here. Each handle is one card object with its own session, outcome, settings
/// and lock: handles of different encoders may be used from different threads at the same
/// time, and a handle made by ztdesfire_CreateShared shares its source's encoder link and lock
/// but keeps its own session, outcome and settings. A function refused for a null handle
/// records nothing.
#ifndef ZTDESFIRE_H
#define ZTDESFIRE_H

#include <stddef.h>
#include <stdint.h>

/// On Windows the library's own sources export (ZTDESFIRE_BUILDING), code linked with the
/// library's static form calls it directly (ZTDESFIRE_STATIC), and hosts import from the DLL.
#if defined(_WIN32)
#if defined(ZTDESFIRE_BUILDING)
#define ZTDESFIRE_C_API __declspec(dllexport)
#elif defined(ZTDESFIRE_STATIC)
#define ZTDESFIRE_C_API
#else
#define ZTDESFIRE_C_API __declspec(dllimport)
#endif
#define ZTDESFIRE_CALL __cdecl
#else
#if defined(__GNUC__)
#define ZTDESFIRE_C_API __attribute__((visibility("default")))
#else
#define ZTDESFIRE_C_API
#endif
#define ZTDESFIRE_CALL  ///< the C calling convention: __cdecl on Windows, the default elsewhere
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// Outcome of an operation: what every function here returns, and what GetLastErrorCode reads
/// afterwards for the object. The values are fixed: hosts may store them.
enum ZTErrorCode {
    ZT_OK = 0,
    ZT_E_NO_DRIVER,      ///< the driver library or one of its entry points is missing
    ZT_E_NOT_CONNECTED,  ///< no encoder is open on this object's link; nothing was sent
    ZT_E_DRIVER,         ///< a driver call failed (GetLastDriverStatus), or a write went out short
    ZT_E_TIMEOUT,        ///< no complete answer within the wait
    ZT_E_CHECKSUM,       ///< an answer with a wrong check byte, or an overlong frame
    ZT_E_READER,         ///< the encoder's status was not 0 (GetLastReaderStatus), e.g. no card
    ZT_E_CARD,           ///< the card refused: its status byte is GetLastCardStatus
    ZT_E_ANSWER,         ///< an answer of the wrong length or form
    ZT_E_ARGUMENT,       ///< an argument out of range or missing; refused before any traffic
    ZT_E_NO_SESSION,     ///< an enciphered command before any authentication; nothing was sent
    ZT_E_AUTH_PROOF,     ///< the card's answer does not prove that it holds the key
    ZT_E_RANDOM,         ///< no random bytes from the system
    ZT_E_CAPACITY,       ///< the answer holds more than the caller's buffer
    ZT_E_NOT_PLAIN,      ///< the file's communication settings are not served by this call
    ZT_E_INTEGRITY,      ///< a secured answer whose MAC or CRC does not check; the session ended
    ZT_E_NO_MEMORY,      ///< the system refused memory (or another resource) the call needed
    ZT_E_STOPPED         ///< the host's progress callback stopped a transfer between frames
};
typedef enum ZTErrorCode ZTErrorCode;  ///< the outcome of an operation

/// Key types of an application (CreateApplicationEx) and of a new key (ChangeKeyEx), as the
/// card codes them in the top bits of the key count: DES and two-key triple DES share one type.
enum ZTKeyType { ZT_KEY_DES = 0x00, ZT_KEY_3K3DES = 0x40, ZT_KEY_AES = 0x80 };
typedef enum ZTKeyType ZTKeyType;  ///< a key type

/// How a file's data travel (ReadDataEx, WriteDataEx): the file's communication settings.
enum ZTCommMode { ZT_COMM_PLAIN = 0x00, ZT_COMM_MAC = 0x01, ZT_COMM_ENCIPHERED = 0x03 };
typedef enum ZTCommMode ZTCommMode;  ///< how a file's data travel

/// Which session is open for this object (GetSessionKind, ztdesfire_GetSessionKind): none, a
/// legacy one (Authenticate), an EV1 one (AuthenticateISO, AuthenticateAES), or an EV2 one
/// (AuthenticateEV2First, AuthenticateEV2NonFirst).
enum ZTSessionKind {
    ZT_SESSION_NONE = 0,
    ZT_SESSION_LEGACY = 1,
    ZT_SESSION_EV1 = 2,
    ZT_SESSION_EV2 = 3
};
typedef enum ZTSessionKind ZTSessionKind;  ///< a session kind

/// ConnectDevice flags: what the device text names.
#define ZTDESFIRE_OPEN_BY_SERIAL_NUMBER 1u
#define ZTDESFIRE_OPEN_BY_DESCRIPTION 2u  ///< the device text is a description

/// Sizes of the fixed-size values, in bytes.
#define ZTDESFIRE_KEY_SIZE 16u
#define ZTDESFIRE_3K3DES_KEY_SIZE 24u    ///< a three-key triple-DES key
#define ZTDESFIRE_AID_SIZE 3u            ///< an application identifier
#define ZTDESFIRE_ATQA_SIZE 2u           ///< the ATQA of an activation
#define ZTDESFIRE_UID_CAPACITY 10u       ///< the longest UID an activation delivers
#define ZTDESFIRE_ATS_CAPACITY 255u      ///< the longest answer to select
#define ZTDESFIRE_ACCESS_RIGHTS_SIZE 2u  ///< a file's access rights
#define ZTDESFIRE_FILE_SIZE_SIZE 3u      ///< a data file's size
#define ZTDESFIRE_VERSION_SIZE 28u       ///< what GetVersion delivers
/// The card's own UID (GetCardUID).
#define ZTDESFIRE_CARD_UID_SIZE 7u
/// The longest key diversification input (ztdesfire_DiversifyKey) for AES.
#define ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX 31u
/// The longest key diversification input (ztdesfire_DiversifyKey) for the DES kinds.
#define ZTDESFIRE_DIVERSIFY_DES_INPUT_MAX 15u
/// What ReadData with length 0 (the card's first frame) may deliver.
#define ZTDESFIRE_FIRST_FRAME_CAPACITY 254u

/// A card object: the C++ class behind a handle.
typedef struct ztdesfire_card ztdesfire_card;

/// @name Card objects
/// @{

/// Makes a card object (the C++ default constructor: binds the driver library, opens nothing)
/// into *card; on failure *card is left untouched. Destroy it with ztdesfire_Destroy.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_Create(ztdesfire_card **card);
/// Makes a card object that shares source's encoder link (the C++ copy constructor).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateShared(const ztdesfire_card *source,
                                                          ztdesfire_card **card);
/// Destroys a card object; its encoder closes when it was the link's last sharer.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_Destroy(ztdesfire_card *card);
/// Makes card share source's encoder link, giving up its own (the C++ assignment).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ShareLink(ztdesfire_card *card,
                                                       const ztdesfire_card *source);

/// @}

/// @name Encoders
/// @{

/// Lists the attached encoders, one entry "description (SN:serial)" each, into buffer: every
/// entry ends with a 0 byte, one after another; *length receives the bytes of all entries with
/// their 0 bytes, *count (optional) their number. A buffer of capacity 0 (buffer may then be
/// null) only asks for the length. When the entries do not fit, the result is ZT_E_CAPACITY,
/// *length still says how many bytes they need, and buffer is untouched. No encoder attached is
/// ZT_OK with *length 0. Sends nothing to any encoder.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ListDevices(ztdesfire_card *card, char *buffer,
                                                         size_t capacity, size_t *length,
                                                         uint32_t *count);
/// Opens the encoder named by device (flags ZTDESFIRE_OPEN_BY_SERIAL_NUMBER with a serial
/// number, ZTDESFIRE_OPEN_BY_DESCRIPTION with a description). *driverStatus (optional) receives
/// what the C++ ConnectDevice returns: 0 on success, else the driver's status (1 also when the
/// driver library is missing, 2 no such encoder, 3 cannot be opened, 6 a text that is not UTF-8
/// or that the code page cannot represent).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ConnectDevice(ztdesfire_card *card, const char *device,
                                                           uint32_t flags, int *driverStatus);

/// @}

/// @name The card in the field
/// @{

/// Activates the card in the encoder's field: atqa (ZTDESFIRE_ATQA_SIZE bytes), uid (up to
/// ZTDESFIRE_UID_CAPACITY bytes), *uidLength, *sak. Any output may be null and is then not
/// delivered; a buffer's capacity is read only when it is not null.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ActivateIdle(ztdesfire_card *card, uint8_t *atqa,
                                                          size_t atqaCapacity, uint8_t *uid,
                                                          size_t uidCapacity, uint8_t *uidLength,
                                                          uint8_t *sak);
/// The answer to select of the activated card: ats (up to ZTDESFIRE_ATS_CAPACITY bytes) and
/// *atsLength; either may be null.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetAts(ztdesfire_card *card, uint8_t *ats,
                                                    size_t atsCapacity, uint8_t *atsLength);

/// @}

/// @name Keys
/// @{

/// Opens a legacy session (DES or two-key triple DES) with the card: equal key halves make a
/// single-DES key. The session then serves the enciphered and MACed commands of every object.
/// Authenticates with key keyNo of the selected application; key is ZTDESFIRE_KEY_SIZE bytes
/// (keyLength must say so).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_Authenticate(ztdesfire_card *card, uint8_t keyNo,
                                                          const uint8_t *key, size_t keyLength);
/// Ends the session of the last authentication (the C++ EndSession); always ZT_OK for a card.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_EndSession(ztdesfire_card *card);
/// Sets the key settings byte of the selected application, or of the card at the card
/// level, enciphered under the session key; needs that level's master key authenticated
/// (ZT_E_NO_SESSION without traffic before any authentication).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ChangeKeySettings(ztdesfire_card *card,
                                                               uint8_t keySettings);
/// Reads the key settings byte of the selected application (or of the card at the card
/// level) into *keySettings and its key count byte into *keyCount; both untouched on failure.
/// Needs no key where the level's settings free listing, else its master key.
/// *keyCount is the card's byte: the number of keys, with the key type (ZT_KEY_AES,
/// ZT_KEY_3K3DES) in its top two bits, as the C++ GetKeySettings says.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetKeySettings(ztdesfire_card *card,
                                                            uint8_t *keySettings,
                                                            uint8_t *keyCount);
/// In a session opened by the level's master key (or the key the settings name), sets key
/// keyNo of the selected application (at the card level the card master key) to newKey,
/// enciphered under the session key. Changing the authenticated key ends the session.
/// Changes key keyNo to newKey; oldKey is optional (null when changing the authenticated key,
/// ignored for key 0), and both lengths must be ZTDESFIRE_KEY_SIZE where the key is given.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ChangeKey(ztdesfire_card *card, uint8_t keyNo,
                                                       const uint8_t *newKey, size_t newKeyLength,
                                                       const uint8_t *oldKey, size_t oldKeyLength);
/// Reads the version byte kept with key keyNo of the selected application (or of the card
/// master key at the card level) into *version; untouched on failure.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetKeyVersion(ztdesfire_card *card, uint8_t keyNo,
                                                           uint8_t *version);

/// @}

/// @name EV1 sessions: three-key triple DES and AES
/// @{

/// Opens an EV1 session (card command 0x1A) with DES, two-key or three-key triple-DES key
/// keyNo of the selected level; the session's commands carry CMACs.
/// keyLength: 16 for a two-key triple-DES key, 24 for a three-key one.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_AuthenticateISO(ztdesfire_card *card, uint8_t keyNo,
                                                             const uint8_t *key, size_t keyLength);
/// Opens an EV1 session (card command 0xAA) with AES key keyNo of the selected level.
/// key: ZTDESFIRE_KEY_SIZE bytes.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_AuthenticateAES(ztdesfire_card *card, uint8_t keyNo,
                                                             const uint8_t *key, size_t keyLength);
/// Creates application aid (ZTDESFIRE_AID_SIZE bytes, least significant first) with
/// keySettings and keyCount keys (1 to 14) that start as zero bytes; needs the card level
/// selected, and the card master key where the card's settings demand it.
/// CreateApplication for keys of keyType (a ZTKeyType).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateApplicationEx(ztdesfire_card *card,
                                                                 const uint8_t *aid,
                                                                 size_t aidLength,
                                                                 uint8_t keySettings,
                                                                 uint8_t keyCount, uint8_t keyType);
/// Changes key keyNo to newKey of keyType (a ZTKeyType) with keyVersion; newKeyLength must be
/// the type's (24 for ZT_KEY_3K3DES, else 16), and so must oldKeyLength where oldKey is given
/// (null when changing the authenticated key).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ChangeKeyEx(ztdesfire_card *card, uint8_t keyNo,
                                                         uint8_t keyType, const uint8_t *newKey,
                                                         size_t newKeyLength, uint8_t keyVersion,
                                                         const uint8_t *oldKey,
                                                         size_t oldKeyLength);

/// @}

/// @name The card and its applications
/// @{

/// Deletes every application and file of the card; the card master key and its settings
/// stay. Needs the card level selected and the card master key authenticated.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_FormatPICC(ztdesfire_card *card);
/// Reads the card's hardware, software and production data in its three frames: vendor,
/// type, versions and storage size of each, the UID, batch number and production week and
/// year. ztdesfire_DescribeVersion turns them into a line.
/// The card's version, ZTDESFIRE_VERSION_SIZE bytes, as the C++ GetVersion describes them.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetVersion(ztdesfire_card *card, uint8_t *version,
                                                        size_t capacity);
/// Reads how many bytes of memory the card has free into *bytes; untouched on failure.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetFreeMemory(ztdesfire_card *card, uint32_t *bytes);
/// Creates an application whose keys are DES keys (keyCount of them, 1 to 14, starting as
/// zero bytes) with keySettings; needs the card level selected, and the card master key where
/// the card's settings demand it.
/// aid is ZTDESFIRE_AID_SIZE bytes, least significant first (aidLength must say so).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateApplication(ztdesfire_card *card,
                                                               const uint8_t *aid, size_t aidLength,
                                                               uint8_t keySettings,
                                                               uint8_t keyCount);
/// Selects application aid (ZTDESFIRE_AID_SIZE bytes, least significant first; three zero
/// bytes are the card level). Fails when the card has no such application; selecting ends any
/// authentication.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_SelectApplication(ztdesfire_card *card,
                                                               const uint8_t *aid,
                                                               size_t aidLength);
/// Deletes application aid; needs the card master key, or the application's own master key.
/// aid as a number: its low 24 bits, as the C++ DeleteApplication takes it.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_DeleteApplication(ztdesfire_card *card, uint32_t aid);
/// The applications on the card: identifiers of ZTDESFIRE_AID_SIZE bytes one after another in
/// aids (room for capacity bytes, so capacity / 3 of them), their number in *count.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetApplicationIDs(ztdesfire_card *card, uint8_t *aids,
                                                               size_t capacity, uint8_t *count);

/// @}

/// @name Files
/// @{

/// The file numbers of the selected application in ids (room for capacity bytes), their number
/// in *count.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetFileIDs(ztdesfire_card *card, uint8_t *ids,
                                                        size_t capacity, uint8_t *count);
/// Deletes file fileNo (the C++ DeleteFileW).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_DeleteFile(ztdesfire_card *card, uint8_t fileNo);
/// Reads the settings of data file fileNo of the selected application: *fileType,
/// *commSettings, the access rights and the file size, least significant byte first as the
/// card sends them; all untouched on failure.
/// accessRights: ZTDESFIRE_ACCESS_RIGHTS_SIZE bytes, fileSize: ZTDESFIRE_FILE_SIZE_SIZE bytes.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetFileSettings(
    ztdesfire_card *card, uint8_t fileNo, uint8_t *fileType, uint8_t *commSettings,
    uint8_t *accessRights, size_t accessRightsCapacity, uint8_t *fileSize, size_t fileSizeCapacity);
/// Changes the communication settings and access rights of file fileNo of the selected
/// application, enciphered under the session key; needs the key of the file's change right.
/// accessRights: four 4-bit key numbers, read, write, read-and-write, change from high to low.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ChangeFileSettings(ztdesfire_card *card,
                                                                uint8_t fileNo,
                                                                uint8_t commSettings,
                                                                uint16_t accessRights);
/// Creates standard data file fileNo of fileSize bytes (at most 0xFFFFFF) in the selected
/// application, with commSettings (a ZTCommMode) and accessRights (four 4-bit key numbers:
/// read, write, read-and-write, change from high to low; 0xE anyone, 0xF nobody).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateStdDataFile(ztdesfire_card *card, uint8_t fileNo,
                                                               uint8_t commSettings,
                                                               uint16_t accessRights,
                                                               uint32_t fileSize);
/// Reads length bytes from offset of file fileNo into buffer, which must have room for length
/// bytes (ZTDESFIRE_FIRST_FRAME_CAPACITY for length 0); *count receives the bytes delivered.
/// As in C++, a failure part-way leaves the frames received before it in buffer and their
/// number in *count, and commSettings that are not plain deliver the bytes with
/// ZT_E_NOT_PLAIN; a MACed or enciphered file's MAC or padding makes the card send more than
/// length (ZT_E_CAPACITY: ztdesfire_ReadDataEx reads such files), and length 0 is refused in
/// an EV1 session.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ReadData(ztdesfire_card *card, uint8_t fileNo,
                                                      uint8_t commSettings, uint32_t offset,
                                                      uint32_t length, uint8_t *buffer,
                                                      size_t capacity, uint32_t *count);
/// Writes to a plain data file over as many frames as the length needs; GetLastTransferred
/// says how much the card took when it fails part-way.
/// Writes length bytes of data at offset of file fileNo.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_WriteData(ztdesfire_card *card, uint8_t fileNo,
                                                       uint8_t commSettings, uint32_t offset,
                                                       uint32_t length, const uint8_t *data);

/// The card's whole answer to GetFileSettings of file fileNo into settings (room for capacity
/// bytes), its length into *length.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetFileSettingsEx(ztdesfire_card *card, uint8_t fileNo,
                                                               uint8_t *settings, size_t capacity,
                                                               uint8_t *length);

/// @}

/// @name Secured data transfer
/// @{

/// ReadData for files of any communication settings: commMode is the file's (a ZTCommMode; 0x02
/// counts as plain). Reads length bytes from offset of file fileNo into buffer (room for
/// capacity bytes, at least length); *count receives the bytes delivered. Length 0 reads the
/// rest of the file: its size is read first, and a rest longer than capacity fails with
/// ZT_E_CAPACITY before the data are asked for. On any failure *count is untouched and whatever
/// the transfer had written to buffer is cleared.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ReadDataEx(ztdesfire_card *card, uint8_t fileNo,
                                                        uint8_t commMode, uint32_t offset,
                                                        uint32_t length, uint8_t *buffer,
                                                        size_t capacity, uint32_t *count);
/// WriteData for files of any communication settings: length bytes of data at offset.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_WriteDataEx(ztdesfire_card *card, uint8_t fileNo,
                                                         uint8_t commMode, uint32_t offset,
                                                         uint32_t length, const uint8_t *data);
/// The card's own UID in an EV1 session: uid (room for uidCapacity bytes, at least
/// ZTDESFIRE_CARD_UID_SIZE) and *uidLength.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetCardUID(ztdesfire_card *card, uint8_t *uid,
                                                        size_t uidCapacity, uint8_t *uidLength);

/// @}

/// @name Backup, value and record files, and transactions
/// @{

/// Creates backup data file fileNo of fileSize bytes (at most 0xFFFFFF), with the settings
/// and rights of ztdesfire_CreateStdDataFile; its writes take effect at
/// ztdesfire_CommitTransaction, and it takes twice the memory of a standard file.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateBackupDataFile(ztdesfire_card *card,
                                                                  uint8_t fileNo,
                                                                  uint8_t commSettings,
                                                                  uint16_t accessRights,
                                                                  uint32_t fileSize);
/// Creates value file fileNo holding value between lowerLimit and upperLimit;
/// limitedCreditEnabled bit 0 allows ztdesfire_LimitedCredit, bit 1 lets anyone read the value.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateValueFile(
    ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings, uint16_t accessRights,
    int32_t lowerLimit, int32_t upperLimit, int32_t value, uint8_t limitedCreditEnabled);
/// Creates a linear record file of maxRecords records of recordSize bytes (each at most
/// 0xFFFFFF), which refuses records once full.
ZTDESFIRE_C_API int ZTDESFIRE_CALL
ztdesfire_CreateLinearRecordFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                 uint16_t accessRights, uint32_t recordSize, uint32_t maxRecords);
/// Creates a cyclic record file of maxRecords records of recordSize bytes (maxRecords at
/// least 2): once full it replaces its oldest record, keeping maxRecords - 1.
ZTDESFIRE_C_API int ZTDESFIRE_CALL
ztdesfire_CreateCyclicRecordFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                 uint16_t accessRights, uint32_t recordSize, uint32_t maxRecords);
/// Reads the committed value of value file fileNo into *value, in the file's commMode
/// (a ZTCommMode; MAC and encipherment need a session).
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetValue(ztdesfire_card *card, uint8_t fileNo,
                                                      uint8_t commMode, int32_t *value);
/// Adds amount (0 to 0x7FFFFFFF) to the value of file fileNo within the transaction; needs the
/// read-and-write key, and takes effect at ztdesfire_CommitTransaction.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_Credit(ztdesfire_card *card, uint8_t fileNo,
                                                    uint8_t commMode, int32_t amount);
/// Takes amount (0 to 0x7FFFFFFF) from the value of file fileNo within the transaction; needs a
/// key that may read or write, and takes effect at ztdesfire_CommitTransaction.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_Debit(ztdesfire_card *card, uint8_t fileNo,
                                                   uint8_t commMode, int32_t amount);
/// Gives back amount, at most what the debits of the last committed transaction with debits
/// took, once, to value file fileNo; takes effect at ztdesfire_CommitTransaction.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_LimitedCredit(ztdesfire_card *card, uint8_t fileNo,
                                                           uint8_t commMode, int32_t amount);
/// Writes length bytes of data at offset of the record that the transaction writes in record
/// file fileNo: the first write of a transaction starts a new record, later ones fill it; it
/// takes effect at ztdesfire_CommitTransaction.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_WriteRecord(ztdesfire_card *card, uint8_t fileNo,
                                                         uint8_t commMode, uint32_t offset,
                                                         uint32_t length, const uint8_t *data);
/// Reads recordCount committed records (0: all) of record file fileNo, from the one
/// firstRecord places before the newest back towards the oldest; they arrive oldest first.
/// Records into buffer (room for capacity bytes), their length in *bytesRead.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ReadRecords(ztdesfire_card *card, uint8_t fileNo,
                                                         uint8_t commMode, uint32_t firstRecord,
                                                         uint32_t recordCount, uint8_t *buffer,
                                                         size_t capacity, uint32_t *bytesRead);
/// Empties record file fileNo at the commit (needs the read-and-write key); no record may be
/// written in the same transaction.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_ClearRecordFile(ztdesfire_card *card, uint8_t fileNo);
/// Makes every change of the transaction to the selected application's files take effect.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CommitTransaction(ztdesfire_card *card);
/// Drops every change of the transaction to the selected application's files.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_AbortTransaction(ztdesfire_card *card);

/// @}

/// @name Why the last operation failed
/// The record of the handle's own last operation, as in C++ (another handle's operations never
/// change it); reading it does not change it. Each returns ZT_OK, or ZT_E_ARGUMENT for a null
/// handle or output.
/// @{

/// The outcome code (a ZTErrorCode) of the last operation into *code.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastErrorCode(const ztdesfire_card *card,
                                                              int *code);
/// The card's status byte into *status when the last code was ZT_E_CARD (0xAE, 0x9D, ...),
/// else 0.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastCardStatus(const ztdesfire_card *card,
                                                               uint8_t *status);
/// The encoder's status byte into *status when the last code was ZT_E_READER (0x01: no card),
/// else 0.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastReaderStatus(const ztdesfire_card *card,
                                                                 uint8_t *status);
/// The status of the driver call that failed into *status when the last code was
/// ZT_E_DRIVER, else 0.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastDriverStatus(const ztdesfire_card *card,
                                                                 int *status);
/// How many bytes of the last multi-frame transfer the card took or delivered, into *bytes.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastTransferred(const ztdesfire_card *card,
                                                                uint32_t *bytes);
/// The line of text of the last outcome into text (capacity bytes, at least 1; terminated),
/// cut short where it does not fit, which the result ZT_E_CAPACITY says.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetLastErrorText(const ztdesfire_card *card,
                                                              char *text, size_t capacity);

/// The session open now, a ZTSessionKind, into *kind (the C++ GetSessionKind, which says what
/// a call in plain communication after a lost session means). Sends nothing; ZT_OK, or
/// ZT_E_ARGUMENT for a null handle or output.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetSessionKind(const ztdesfire_card *card, int *kind);

/// How long the handle waits for each answer from now on, in milliseconds (1 to 600000; 0
/// restores the built-in waits), as the C++ SetAnswerTimeout. Sends nothing; ZT_OK, or
/// ZT_E_ARGUMENT for a null handle or a longer wait.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_SetAnswerTimeout(ztdesfire_card *card,
                                                              uint32_t milliseconds);

/// A transfer's progress, as the C++ ZTProgressCallback: data bytes done and in all, and the
/// context given with it; nonzero stops the transfer before its next frame.
typedef int(ZTDESFIRE_CALL *ztdesfire_progress)(uint32_t done, uint32_t total, void *context);

/// Calls `callback` (null: none) after each frame of the handle's multi-frame transfers, as
/// the C++ SetProgressCallback. Sends nothing; ZT_OK, or ZT_E_ARGUMENT for a null handle.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_SetProgressCallback(ztdesfire_card *card,
                                                                 ztdesfire_progress callback,
                                                                 void *context);

/// @}

/// @name Without a card object
/// @{

/// A line for a code alone (the C++ ZTErrorText): constant text, never null ("unknown outcome"
/// for a code not listed above).
ZTDESFIRE_C_API const char *ZTDESFIRE_CALL ztdesfire_ErrorText(int code);
/// The 28 bytes of GetVersion as one line into text (capacity bytes, terminated), as
/// ZTDescribeVersion makes it: ZT_E_CAPACITY when it was cut short to fit. Sends nothing.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_DescribeVersion(const uint8_t *version,
                                                             size_t versionLength, char *text,
                                                             size_t capacity);
/// The serial number of a ztdesfire_ListDevices entry, "description (SN:serial)", into serial
/// (capacity bytes, terminated), as ztdesfire_ConnectDevice takes it with flags 1: ZT_E_ARGUMENT
/// when the entry is not of that form, ZT_E_CAPACITY when the serial number does not fit; serial
/// is written only on success. Sends nothing.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_SerialNumberOf(const char *entry, char *serial,
                                                            size_t capacity);

/** Key diversification (the C++ ZTDiversifyKey): the key of keyType (a ZTKeyType)
 * derived from masterKey (masterKeyLength: the type's, 24 for ZT_KEY_3K3DES, else 16) and
 * input (1 to ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX bytes for AES, to
 * ZTDESFIRE_DIVERSIFY_DES_INPUT_MAX for the DES kinds) into key (room for keyCapacity bytes, at
 * least the type's length). ZT_OK or ZT_E_ARGUMENT; sends nothing, records no outcome. */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_DiversifyKey(uint8_t keyType, const uint8_t *masterKey,
                                                          size_t masterKeyLength,
                                                          const uint8_t *input, size_t inputLength,
                                                          uint8_t *key, size_t keyCapacity);
/** The common diversification input for keyType (the C++ ZTDiversificationInput): uid
 * (4, 7 or 10 bytes), aid (ZTDESFIRE_AID_SIZE bytes) and systemId (may be empty) into input
 * (room for inputCapacity bytes, at least what it writes), its length in *inputLength.
 * ZT_OK or ZT_E_ARGUMENT; records no outcome. */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_DiversificationInput(
    uint8_t keyType, const uint8_t *uid, size_t uidLength, const uint8_t *aid, size_t aidLength,
    const uint8_t *systemId, size_t systemIdLength, uint8_t *input, size_t inputCapacity,
    size_t *inputLength);

/// @}

/// @name ISO/IEC 7816-4 identifiers (the C++ CreateApplicationIso ... GetISOFileIDs)
/// @{

/** @brief Bytes of one GetDFNames entry: aid (3), ISO file identifier (2, least significant
 * first), name length (1), name (16, zero after its length). */
#define ZTDESFIRE_DF_NAME_ENTRY_SIZE 22u
/** @brief The longest DF name. */
#define ZTDESFIRE_DF_NAME_CAPACITY 16u

/** @brief CreateApplicationEx with the DF's ISO file identifier and DF name (dfNameLength 0 to
 * ZTDESFIRE_DF_NAME_CAPACITY; dfName may be null for 0); isoFileIds nonzero lets the
 * application's files take ISO file identifiers. */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateApplicationIso(
    ztdesfire_card *card, const uint8_t *aid, size_t aidLength, uint8_t keySettings,
    uint8_t keyCount, uint8_t keyType, uint16_t isoFileId, const uint8_t *dfName,
    size_t dfNameLength, uint8_t isoFileIds);
/** The standard data file of ztdesfire_CreateStdDataFile, with the ISO file identifier
 * isoFileId (the C++ CreateStdDataFileIso). */
ZTDESFIRE_C_API int ZTDESFIRE_CALL
ztdesfire_CreateStdDataFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                               uint8_t commSettings, uint16_t accessRights, uint32_t fileSize);
/** The backup data file of ztdesfire_CreateBackupDataFile, with the ISO file identifier
 * isoFileId (the C++ CreateBackupDataFileIso). */
ZTDESFIRE_C_API int ZTDESFIRE_CALL
ztdesfire_CreateBackupDataFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                                  uint8_t commSettings, uint16_t accessRights, uint32_t fileSize);
/** The linear record file of ztdesfire_CreateLinearRecordFile, with the ISO file identifier
 * isoFileId (the C++ CreateLinearRecordFileIso). */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateLinearRecordFileIso(
    ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId, uint8_t commSettings,
    uint16_t accessRights, uint32_t recordSize, uint32_t maxRecords);
/** The cyclic record file of ztdesfire_CreateCyclicRecordFile, with the ISO file identifier
 * isoFileId (the C++ CreateCyclicRecordFileIso). */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_CreateCyclicRecordFileIso(
    ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId, uint8_t commSettings,
    uint16_t accessRights, uint32_t recordSize, uint32_t maxRecords);
/** @brief The applications with ISO identifiers: ZTDESFIRE_DF_NAME_ENTRY_SIZE bytes each into
 * entries (room for capacity bytes), their number in *count. */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetDFNames(ztdesfire_card *card, uint8_t *entries,
                                                        size_t capacity, uint8_t *count);
/** @brief The ISO file identifiers of the selected application's files into ids (room for
 * capacity identifiers), their number in *count. */
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetISOFileIDs(ztdesfire_card *card, uint16_t *ids,
                                                           size_t capacity, uint8_t *count);
/// @}

/// @name EV2 sessions: the secure messaging of EV2 and EV3 cards
/// @{

/// Opens an EV2 session (card command 0x71, AuthenticateEV2First) with AES key keyNo of the
/// selected level, keyLength ZTDESFIRE_KEY_SIZE; every later command and answer carries the
/// session's transaction identifier and command counter in its MAC.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_AuthenticateEV2First(ztdesfire_card *card,
                                                                  uint8_t keyNo, const uint8_t *key,
                                                                  size_t keyLength);
/// Changes the open EV2 session's key to AES key keyNo (card command 0x77,
/// AuthenticateEV2NonFirst); the session keeps its identifier and counter. ZT_E_NO_SESSION
/// without traffic when no EV2 session is open.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_AuthenticateEV2NonFirst(ztdesfire_card *card,
                                                                     uint8_t keyNo,
                                                                     const uint8_t *key,
                                                                     size_t keyLength);
/// The card's PDcap2 from the EV2 session's first authentication into pdCap2 (room for
/// capacity bytes, at least 6). ZT_OK; ZT_E_NO_SESSION when no EV2 session is open;
/// ZT_E_ARGUMENT for a null handle or output or too little room. Sends nothing, records no
/// outcome.
ZTDESFIRE_C_API int ZTDESFIRE_CALL ztdesfire_GetEV2Capabilities(const ztdesfire_card *card,
                                                                uint8_t *pdCap2, size_t capacity);

/// @}

#ifdef __cplusplus
}
#endif

#endif
