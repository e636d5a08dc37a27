// What the card's commands share: the status and command codes of the native command set,
// the key settings, the access rights and communication settings of files, and the card link's
// field and seal helpers.
#ifndef ZT_SIM_CARD_CODES_H
#define ZT_SIM_CARD_CODES_H

#include <cstdint>

#include "CardCrypto.h"

namespace ztsim {

// The longest answer of the card: status byte and 59 data bytes.
constexpr unsigned kMaxCardAnswer = 60;

// Card status codes of the native command set.
constexpr unsigned char kOk = 0x00;
constexpr unsigned char kOutOfMemory = 0x0E;
constexpr unsigned char kIllegalCommand = 0x1C;
constexpr unsigned char kIntegrityError = 0x1E;
constexpr unsigned char kNoSuchKey = 0x40;
constexpr unsigned char kLengthError = 0x7E;
constexpr unsigned char kPermissionDenied = 0x9D;
constexpr unsigned char kParameterError = 0x9E;
constexpr unsigned char kApplicationNotFound = 0xA0;
constexpr unsigned char kAuthenticationError = 0xAE;
constexpr unsigned char kAdditionalFrame = 0xAF;
constexpr unsigned char kBoundaryError = 0xBE;
constexpr unsigned char kCountError = 0xCE;
constexpr unsigned char kDuplicateError = 0xDE;
constexpr unsigned char kFileNotFound = 0xF0;

// Command codes of the native command set and of the EV1 authentications.
constexpr unsigned char kAuthenticate = 0x0A;
constexpr unsigned char kIsoAuthenticate = 0x1A;
constexpr unsigned char kAesAuthenticate = 0xAA;
// The EV2 authentications of EV2 and EV3 cards (AN12196 rev 2.0 section 6.6, AN12343 rev 1.1
// section 4.4): the first of a session, and one that changes the key within it.
constexpr unsigned char kAuthenticateEv2First = 0x71;
constexpr unsigned char kAuthenticateEv2NonFirst = 0x77;
constexpr unsigned char kContinue = 0xAF;
constexpr unsigned char kChangeKeySettings = 0x54;
constexpr unsigned char kChangeKey = 0xC4;
constexpr unsigned char kGetKeySettings = 0x45;
constexpr unsigned char kCreateApplication = 0xCA;
constexpr unsigned char kDeleteApplication = 0xDA;
constexpr unsigned char kSelectApplication = 0x5A;
constexpr unsigned char kGetApplicationIds = 0x6A;
constexpr unsigned char kFormatPicc = 0xFC;
constexpr unsigned char kGetFileIds = 0x6F;
constexpr unsigned char kGetFileSettings = 0xF5;
constexpr unsigned char kChangeFileSettings = 0x5F;
constexpr unsigned char kCreateStdDataFile = 0xCD;
constexpr unsigned char kDeleteFile = 0xDF;
constexpr unsigned char kReadData = 0xBD;
constexpr unsigned char kWriteData = 0x3D;
constexpr unsigned char kCreateBackupDataFile = 0xCB;
constexpr unsigned char kCreateValueFile = 0xCC;
constexpr unsigned char kCreateLinearRecordFile = 0xC1;
constexpr unsigned char kCreateCyclicRecordFile = 0xC0;
constexpr unsigned char kGetValue = 0x6C;
constexpr unsigned char kCredit = 0x0C;
constexpr unsigned char kDebit = 0xDC;
constexpr unsigned char kLimitedCredit = 0x1C;
constexpr unsigned char kWriteRecord = 0x3B;
constexpr unsigned char kReadRecords = 0xBB;
constexpr unsigned char kClearRecordFile = 0xEB;
constexpr unsigned char kCommitTransaction = 0xC7;
constexpr unsigned char kAbortTransaction = 0xA7;
constexpr unsigned char kGetVersion = 0x60;
constexpr unsigned char kGetFreeMemory = 0x6E;
constexpr unsigned char kGetKeyVersion = 0x64;
constexpr unsigned char kGetCardUid = 0x51;
constexpr unsigned char kGetDfNames = 0x6D;
// ISO/IEC 7816-4: the class of the wrapped native commands, the status byte before a
// wrapped answer's native status, and the class of the ISO commands.
constexpr unsigned char kIsoWrappingClass = 0x90;
constexpr unsigned char kIsoWrappedStatus = 0x91;
constexpr unsigned char kIsoClass = 0x00;
constexpr unsigned char kGetIsoFileIds = 0x61;
// An ISO/IEC 7816-4 file identifier: 2 bytes, least significant first in native commands.
constexpr unsigned kIsoFileIdLength = 2;

// Key settings bits.
constexpr unsigned char kMasterKeyChangeable = 0x01;
constexpr unsigned char kFreeDirectoryList = 0x02;
constexpr unsigned char kFreeCreateDelete = 0x04;
constexpr unsigned char kSettingsChangeable = 0x08;
constexpr unsigned kChangeKeyShift = 4;

// Access-right nibbles: a key number, free access or never.
constexpr unsigned kFreeAccess = 0xE;
constexpr unsigned kNoAccess = 0xF;
constexpr unsigned kReadShift = 12;
constexpr unsigned kWriteShift = 8;
constexpr unsigned kReadWriteShift = 4;
constexpr unsigned kChangeShift = 0;

// Communication settings: bit 0 clear is plain, 1 is maced, 3 enciphered.
constexpr unsigned char kCommunicationMask = 0x03;
constexpr unsigned char kMaced = 0x01;
constexpr unsigned char kEnciphered = 0x03;

// Fields of a secured message: the legacy MAC and CRC.
constexpr unsigned kMacLength = 4;
constexpr unsigned kCrcLength = 2;
// An EV1 session's MAC on the air (the first 8 bytes of the CMAC) and its CRC32.
constexpr unsigned kEv1MacLength = 8;
constexpr unsigned kCrc32Length = 4;
// An EV2 session's MAC on the air: the CMAC's bytes at odd offsets.
constexpr unsigned kEv2MacLength = 8;
// ISO/IEC 9797-1 padding method 2: the byte after the data (and their CRC) when the host did not
// name a length.
constexpr unsigned char kPaddingMarker = 0x80;

// How a secured file's data travel: as they are, with a MAC, or enciphered with a CRC.
enum class Protection { Plain, Maced, Enciphered };
// What the authenticated key may do with a file through the rights a command accepts.
enum class Access { Plain, Secured, Never, NotAuthenticated };

inline unsigned Status(unsigned char *answer, unsigned char status) {
    answer[0] = status;
    return 1;
}

inline uint32_t Get24(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16);
}

inline void Put24(uint32_t value, unsigned char *bytes) {
    bytes[0] = static_cast<unsigned char>(value & 0xFF);
    bytes[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    bytes[2] = static_cast<unsigned char>((value >> 16) & 0xFF);
}

inline uint32_t Get32(const unsigned char *bytes) {
    return Get24(bytes) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline void Put32(uint32_t value, unsigned char *bytes) {
    Put24(value, bytes);
    bytes[3] = static_cast<unsigned char>((value >> 24) & 0xFF);
}

inline bool CrcMatches(const unsigned char *data, unsigned length, const unsigned char *crc) {
    const uint16_t value = CrcA(data, length);
    return crc[0] == (value & 0xFF) && crc[1] == (value >> 8);
}

inline bool AllZero(const unsigned char *data, unsigned length) {
    for (unsigned i = 0; i < length; ++i) {
        if (data[i] != 0) {
            return false;
        }
    }
    return true;
}

// A deciphered block of parameters is whole when the CRC_A over its first `dataLength` bytes
// follows them and only zeros pad it to `total` bytes.
inline bool SealIntact(const unsigned char *plain, unsigned dataLength, unsigned total) {
    return CrcMatches(plain, dataLength, plain + dataLength) &&
           AllZero(plain + dataLength + kCrcLength, total - dataLength - kCrcLength);
}

inline unsigned Nibble(uint16_t accessRights, unsigned shift) {
    return (accessRights >> shift) & 0xF;
}

inline unsigned RoundUp(unsigned value, unsigned unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace ztsim

#endif
