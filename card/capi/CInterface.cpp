// The C interface (include/ztdesfire.h): each function checks what C cannot check for it (a
// null handle, a missing output, a buffer smaller than the method may write) and calls the
// method of the card object behind the handle. The C++ methods report 1 or 0 and record why;
// here the recorded code is the result. No exception may reach a C caller, so every call runs
// inside Guard, which turns one into ZT_E_NO_MEMORY.
#define BOOST_NOWIDE_NO_LIB  // the UTF conversion templates only, never the compiled library
#include <boost/nowide/utf/utf.hpp>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include "ApiCall.h"
#include "KeyDiversification.h"
#include "Outcome.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

struct ztdesfire_card {
    ztdesfire_card() = default;
    explicit ztdesfire_card(const CZTDESFireProtocol &source) : object(source) {}

    CZTDESFireProtocol object;
    // The host's progress callback, which the object's own calls through Progress.
    ztdesfire_progress progress = nullptr;
    void *progressContext = nullptr;

    static int Progress(unsigned long done, unsigned long total, void *context) {
        const ztdesfire_card *card = static_cast<const ztdesfire_card *>(context);
        return card->progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total),
                              card->progressContext);
    }
};

namespace {

using boost::nowide::utf::code_point;
using boost::nowide::utf::utf_traits;

// The driver's status for a parameter it cannot take; the C++ ConnectDevice returns it for a
// device text that the code page cannot represent, and this interface for one that is not
// UTF-8.
constexpr int kDriverInvalidParameter = 6;

// Returns `code`, an outcome with no card object to record it in (none given, or none made).
int Refuse(int code) noexcept {
    ztcard::SetLastCodeOnThisThread(code);
    return code;
}
int Refuse(ztdesfire_card *const *, int code) noexcept {
    return Refuse(code);
}

// Records `code` as the outcome of an operation on `card` that this interface refused (before
// the method ran, or after it, when its answer does not fit the caller's buffer) and returns
// it. A null card has no record to keep it.
int Refuse(const ztdesfire_card *card, int code) noexcept {
    if (card != nullptr) {
        try {
            const ztcard::ReadingCall frame(card->object);
            ztcard::BeginOutcome();
            ztcard::Fail(code);
        } catch (...) {
            // Without the object's turn the record stays as it was; the result still says why.
        }
    }
    return Refuse(code);
}

// The result of a method that returns 1 or 0: its own recorded code on failure.
int Result(int succeeded) {
    if (succeeded != 0) {
        return ZT_OK;
    }
    const int code = ztcard::LastCodeOnThisThread();
    // A failure always records its code; should one ever not, it must not read as success.
    return code != ZT_OK ? code : ZT_E_ANSWER;
}

template <typename Body>
int Guard(Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        // std::bad_alloc from the few calls that allocate (making an object, the device list
        // and text), or a lock the system could not take.
        return Refuse(ZT_E_NO_MEMORY);
    }
}

// A buffer the caller may leave out: given with less room than `needed`, it is refused.
bool Fits(const void *buffer, std::size_t capacity, std::size_t needed) {
    return buffer == nullptr || capacity >= needed;
}

// The C++ methods take identifiers and keys as non-const pointers in places but only read them.
unsigned char *Bytes(const uint8_t *bytes) {
    return const_cast<unsigned char *>(bytes);
}

// Strict: a text that is not UTF-8 is refused rather than changed, since it names a device.
bool WideFromUtf8(const char *text, std::wstring &wide) {
    const char *at = text;
    const char *const end = text + std::strlen(text);
    while (at != end) {
        const code_point c = utf_traits<char>::decode(at, end);
        if (c == boost::nowide::utf::illegal || c == boost::nowide::utf::incomplete) {
            return false;
        }
        utf_traits<wchar_t>::encode(c, std::back_inserter(wide));
    }
    return true;
}

void AppendUtf8(const CString &text, std::string &out) {
    const wchar_t *at = text.GetString();
    const wchar_t *const end = at + text.GetLength();
    while (at != end) {
        code_point c = utf_traits<wchar_t>::decode(at, end);
        if (c == boost::nowide::utf::illegal || c == boost::nowide::utf::incomplete) {
            c = BOOST_NOWIDE_REPLACEMENT_CHARACTER;
        }
        utf_traits<char>::encode(c, std::back_inserter(out));
    }
}

// Copies a terminated text into a caller's buffer (capacity at least 1), cut short where it
// does not fit.
int CopyText(const char *text, char *buffer, std::size_t capacity) {
    const std::size_t length = std::strlen(text);
    const std::size_t copied = length < capacity ? length : capacity - 1;
    std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return copied == length ? ZT_OK : ZT_E_CAPACITY;
}

// The object's record, read through one snapshot taken in its turn.
template <typename Read>
int ReadRecord(const ztdesfire_card *card, const void *output, Read &&read) noexcept {
    if (card == nullptr || output == nullptr) {
        return ZT_E_ARGUMENT;
    }
    try {
        return read(ztcard::SnapshotOutcome(card->object));
    } catch (...) {
        return ZT_E_NO_MEMORY;
    }
}

}  // namespace

extern "C" {

// --- card objects ---------------------------------------------------------------------------

int ztdesfire_Create(ztdesfire_card **card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        *card = new ztdesfire_card();
        return ZT_OK;
    });
}

int ztdesfire_CreateShared(const ztdesfire_card *source, ztdesfire_card **card) {
    if (source == nullptr || card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        *card = new ztdesfire_card(source->object);
        return ZT_OK;
    });
}

int ztdesfire_Destroy(ztdesfire_card *card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        delete card;
        return ZT_OK;
    });
}

int ztdesfire_ShareLink(ztdesfire_card *card, const ztdesfire_card *source) {
    if (card == nullptr || source == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        card->object = source->object;
        return ZT_OK;
    });
}

// --- encoders -------------------------------------------------------------------------------

int ztdesfire_ListDevices(ztdesfire_card *card, char *buffer, size_t capacity, size_t *length,
                          uint32_t *count) {
    if (card == nullptr || length == nullptr || (buffer == nullptr && capacity != 0)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        CStringList list;
        if (card->object.ListDevices(list) == 0) {
            return Result(0);
        }
        std::string entries;
        for (POSITION at = list.GetHeadPosition(); at != nullptr;) {
            AppendUtf8(list.GetNext(at), entries);
            entries.push_back('\0');
        }
        *length = entries.size();
        if (capacity != 0) {
            if (entries.size() > capacity) {
                return Refuse(card, ZT_E_CAPACITY);
            }
            std::memcpy(buffer, entries.data(), entries.size());
        }
        if (count != nullptr) {
            *count = static_cast<uint32_t>(list.GetCount());
        }
        return ZT_OK;
    });
}

int ztdesfire_ConnectDevice(ztdesfire_card *card, const char *device, uint32_t flags,
                            int *driverStatus) {
    if (card == nullptr || device == nullptr) {
        if (driverStatus != nullptr) {
            *driverStatus = kDriverInvalidParameter;
        }
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        std::wstring wide;
        if (!WideFromUtf8(device, wide)) {
            if (driverStatus != nullptr) {
                *driverStatus = kDriverInvalidParameter;
            }
            return Refuse(card, ZT_E_ARGUMENT);
        }
        const int status = card->object.ConnectDevice(CString(wide.c_str()), flags);
        if (driverStatus != nullptr) {
            *driverStatus = status;
        }
        return status == 0 ? ZT_OK : Result(0);
    });
}

// --- the card in the field ------------------------------------------------------------------

int ztdesfire_ActivateIdle(ztdesfire_card *card, uint8_t *atqa, size_t atqaCapacity, uint8_t *uid,
                           size_t uidCapacity, uint8_t *uidLength, uint8_t *sak) {
    if (card == nullptr || !Fits(atqa, atqaCapacity, ZTDESFIRE_ATQA_SIZE) ||
        !Fits(uid, uidCapacity, ZTDESFIRE_UID_CAPACITY)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard(
        [&]() -> int { return Result(card->object.ActivateIdle(atqa, uid, uidLength, sak)); });
}

int ztdesfire_GetAts(ztdesfire_card *card, uint8_t *ats, size_t atsCapacity, uint8_t *atsLength) {
    if (card == nullptr || !Fits(ats, atsCapacity, ZTDESFIRE_ATS_CAPACITY)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.GetAts(ats, atsLength)); });
}

// --- keys -----------------------------------------------------------------------------------

int ztdesfire_Authenticate(ztdesfire_card *card, uint8_t keyNo, const uint8_t *key,
                           size_t keyLength) {
    if (card == nullptr || key == nullptr || keyLength != ZTDESFIRE_KEY_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.Authenticate(keyNo, key)); });
}

int ztdesfire_EndSession(ztdesfire_card *card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.EndSession()); });
}

int ztdesfire_ChangeKeySettings(ztdesfire_card *card, uint8_t keySettings) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.ChangeKeySettings(keySettings)); });
}

int ztdesfire_GetKeySettings(ztdesfire_card *card, uint8_t *keySettings, uint8_t *keyCount) {
    if (card == nullptr || keySettings == nullptr || keyCount == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard(
        [&]() -> int { return Result(card->object.GetKeySettings(keySettings, keyCount)); });
}

int ztdesfire_ChangeKey(ztdesfire_card *card, uint8_t keyNo, const uint8_t *newKey,
                        size_t newKeyLength, const uint8_t *oldKey, size_t oldKeyLength) {
    if (card == nullptr || newKey == nullptr || newKeyLength != ZTDESFIRE_KEY_SIZE ||
        (oldKey != nullptr && oldKeyLength != ZTDESFIRE_KEY_SIZE)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.ChangeKey(keyNo, newKey, oldKey)); });
}

int ztdesfire_GetKeyVersion(ztdesfire_card *card, uint8_t keyNo, uint8_t *version) {
    if (card == nullptr || version == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.GetKeyVersion(keyNo, version)); });
}

// --- EV1 sessions ---------------------------------------------------------------------------

int ztdesfire_AuthenticateISO(ztdesfire_card *card, uint8_t keyNo, const uint8_t *key,
                              size_t keyLength) {
    // The method itself refuses lengths other than 16 and 24; beyond a byte it cannot be told.
    if (card == nullptr || key == nullptr || keyLength > ZTDESFIRE_3K3DES_KEY_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(
            card->object.AuthenticateISO(keyNo, key, static_cast<unsigned char>(keyLength)));
    });
}

int ztdesfire_AuthenticateAES(ztdesfire_card *card, uint8_t keyNo, const uint8_t *key,
                              size_t keyLength) {
    if (card == nullptr || key == nullptr || keyLength != ZTDESFIRE_KEY_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.AuthenticateAES(keyNo, key)); });
}

int ztdesfire_CreateApplicationEx(ztdesfire_card *card, const uint8_t *aid, size_t aidLength,
                                  uint8_t keySettings, uint8_t keyCount, uint8_t keyType) {
    if (card == nullptr || aid == nullptr || aidLength != ZTDESFIRE_AID_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateApplicationEx(Bytes(aid), keySettings, keyCount, keyType));
    });
}

int ztdesfire_ChangeKeyEx(ztdesfire_card *card, uint8_t keyNo, uint8_t keyType,
                          const uint8_t *newKey, size_t newKeyLength, uint8_t keyVersion,
                          const uint8_t *oldKey, size_t oldKeyLength) {
    const bool knownType =
        keyType == ZT_KEY_DES || keyType == ZT_KEY_3K3DES || keyType == ZT_KEY_AES;
    const std::size_t keySize =
        keyType == ZT_KEY_3K3DES ? ZTDESFIRE_3K3DES_KEY_SIZE : ZTDESFIRE_KEY_SIZE;
    if (card == nullptr || !knownType || newKey == nullptr || newKeyLength != keySize ||
        (oldKey != nullptr && oldKeyLength != keySize)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.ChangeKeyEx(keyNo, keyType, newKey, keyVersion, oldKey));
    });
}

// --- the card and its applications ----------------------------------------------------------

int ztdesfire_FormatPICC(ztdesfire_card *card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.FormatPICC()); });
}

int ztdesfire_GetVersion(ztdesfire_card *card, uint8_t *version, size_t capacity) {
    if (card == nullptr || version == nullptr || capacity < ZTDESFIRE_VERSION_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.GetVersion(version)); });
}

int ztdesfire_GetFreeMemory(ztdesfire_card *card, uint32_t *bytes) {
    if (card == nullptr || bytes == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        unsigned long bytesFree = 0;
        const int code = Result(card->object.GetFreeMemory(&bytesFree));
        if (code == ZT_OK) {
            *bytes = static_cast<uint32_t>(bytesFree);
        }
        return code;
    });
}

int ztdesfire_CreateApplication(ztdesfire_card *card, const uint8_t *aid, size_t aidLength,
                                uint8_t keySettings, uint8_t keyCount) {
    if (card == nullptr || aid == nullptr || aidLength != ZTDESFIRE_AID_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateApplication(Bytes(aid), keySettings, keyCount));
    });
}

int ztdesfire_SelectApplication(ztdesfire_card *card, const uint8_t *aid, size_t aidLength) {
    if (card == nullptr || aid == nullptr || aidLength != ZTDESFIRE_AID_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.SelectApplication(Bytes(aid))); });
}

int ztdesfire_DeleteApplication(ztdesfire_card *card, uint32_t aid) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.DeleteApplication(aid)); });
}

int ztdesfire_GetApplicationIDs(ztdesfire_card *card, uint8_t *aids, size_t capacity,
                                uint8_t *count) {
    constexpr std::size_t kMostIdentifiers = 255;
    if (card == nullptr || aids == nullptr || count == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    const std::size_t room = capacity / ZTDESFIRE_AID_SIZE;
    const auto identifiers =
        static_cast<unsigned char>(room < kMostIdentifiers ? room : kMostIdentifiers);
    return Guard(
        [&]() -> int { return Result(card->object.GetApplicationIDs(aids, identifiers, count)); });
}

// --- files ----------------------------------------------------------------------------------

int ztdesfire_GetFileIDs(ztdesfire_card *card, uint8_t *ids, size_t capacity, uint8_t *count) {
    constexpr std::size_t kMostFiles = 255;
    if (card == nullptr || ids == nullptr || count == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    const auto room = static_cast<unsigned char>(capacity < kMostFiles ? capacity : kMostFiles);
    return Guard([&]() -> int { return Result(card->object.GetFileIDs(room, ids, count)); });
}

int ztdesfire_DeleteFile(ztdesfire_card *card, uint8_t fileNo) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.DeleteFileW(fileNo)); });
}

int ztdesfire_GetFileSettings(ztdesfire_card *card, uint8_t fileNo, uint8_t *fileType,
                              uint8_t *commSettings, uint8_t *accessRights,
                              size_t accessRightsCapacity, uint8_t *fileSize,
                              size_t fileSizeCapacity) {
    if (card == nullptr || fileType == nullptr || commSettings == nullptr ||
        accessRights == nullptr || fileSize == nullptr ||
        accessRightsCapacity < ZTDESFIRE_ACCESS_RIGHTS_SIZE ||
        fileSizeCapacity < ZTDESFIRE_FILE_SIZE_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(
            card->object.GetFileSettings(fileNo, fileType, commSettings, accessRights, fileSize));
    });
}

int ztdesfire_ChangeFileSettings(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                 uint16_t accessRights) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.ChangeFileSettings(fileNo, commSettings, accessRights));
    });
}

int ztdesfire_CreateStdDataFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                uint16_t accessRights, uint32_t fileSize) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateStdDataFile(fileNo, commSettings, accessRights, fileSize));
    });
}

int ztdesfire_ReadData(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings, uint32_t offset,
                       uint32_t length, uint8_t *buffer, size_t capacity, uint32_t *count) {
    const std::size_t needed = length != 0 ? length : ZTDESFIRE_FIRST_FRAME_CAPACITY;
    if (card == nullptr || buffer == nullptr || count == nullptr || capacity < needed) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        // The C++ method leaves its count untouched where it delivers nothing.
        unsigned long delivered = *count;
        const int code =
            Result(card->object.ReadData(fileNo, commSettings, offset, length, buffer, &delivered));
        *count = static_cast<uint32_t>(delivered);
        return code;
    });
}

int ztdesfire_WriteData(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings, uint32_t offset,
                        uint32_t length, const uint8_t *data) {
    if (card == nullptr || (data == nullptr && length != 0)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.WriteData(fileNo, commSettings, offset, length, data));
    });
}

int ztdesfire_GetFileSettingsEx(ztdesfire_card *card, uint8_t fileNo, uint8_t *settings,
                                size_t capacity, uint8_t *length) {
    constexpr std::size_t kMostBytes = 255;
    if (card == nullptr || settings == nullptr || length == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    const auto room = static_cast<unsigned char>(capacity < kMostBytes ? capacity : kMostBytes);
    return Guard([&]() -> int {
        return Result(card->object.GetFileSettingsEx(fileNo, settings, room, length));
    });
}

// --- secured data transfer ------------------------------------------------------------------

int ztdesfire_ReadDataEx(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, uint32_t offset,
                         uint32_t length, uint8_t *buffer, size_t capacity, uint32_t *count) {
    // unsigned long has 32 bits on Windows: larger buffers are offered as that much.
    constexpr std::size_t kMostBytes = 0xFFFFFFFFu;
    if (card == nullptr || buffer == nullptr || count == nullptr || capacity < length) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    const auto room = static_cast<unsigned long>(capacity < kMostBytes ? capacity : kMostBytes);
    return Guard([&]() -> int {
        // A whole-file read learns its length from the card; the method checks it against this.
        unsigned long delivered = 0;
        const int code = Result(
            card->object.ReadDataEx(fileNo, commMode, offset, length, buffer, room, &delivered));
        if (code == ZT_OK) {
            *count = static_cast<uint32_t>(delivered);
        }
        return code;
    });
}

int ztdesfire_WriteDataEx(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, uint32_t offset,
                          uint32_t length, const uint8_t *data) {
    if (card == nullptr || (data == nullptr && length != 0)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.WriteDataEx(fileNo, commMode, offset, length, data));
    });
}

int ztdesfire_GetCardUID(ztdesfire_card *card, uint8_t *uid, size_t uidCapacity,
                         uint8_t *uidLength) {
    if (card == nullptr || uid == nullptr || uidLength == nullptr ||
        uidCapacity < ZTDESFIRE_CARD_UID_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.GetCardUID(uid, uidLength)); });
}

// --- backup, value and record files, and transactions ---------------------------------------

int ztdesfire_CreateBackupDataFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                   uint16_t accessRights, uint32_t fileSize) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(
            card->object.CreateBackupDataFile(fileNo, commSettings, accessRights, fileSize));
    });
}

int ztdesfire_CreateValueFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                              uint16_t accessRights, int32_t lowerLimit, int32_t upperLimit,
                              int32_t value, uint8_t limitedCreditEnabled) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateValueFile(fileNo, commSettings, accessRights, lowerLimit,
                                                   upperLimit, value, limitedCreditEnabled));
    });
}

int ztdesfire_CreateLinearRecordFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                     uint16_t accessRights, uint32_t recordSize,
                                     uint32_t maxRecords) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateLinearRecordFile(fileNo, commSettings, accessRights,
                                                          recordSize, maxRecords));
    });
}

int ztdesfire_CreateCyclicRecordFile(ztdesfire_card *card, uint8_t fileNo, uint8_t commSettings,
                                     uint16_t accessRights, uint32_t recordSize,
                                     uint32_t maxRecords) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateCyclicRecordFile(fileNo, commSettings, accessRights,
                                                          recordSize, maxRecords));
    });
}

int ztdesfire_GetValue(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, int32_t *value) {
    if (card == nullptr || value == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        long read = 0;
        const int code = Result(card->object.GetValue(fileNo, commMode, &read));
        if (code == ZT_OK) {
            *value = static_cast<int32_t>(read);
        }
        return code;
    });
}

int ztdesfire_Credit(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, int32_t amount) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.Credit(fileNo, commMode, amount)); });
}

int ztdesfire_Debit(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, int32_t amount) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.Debit(fileNo, commMode, amount)); });
}

int ztdesfire_LimitedCredit(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode,
                            int32_t amount) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard(
        [&]() -> int { return Result(card->object.LimitedCredit(fileNo, commMode, amount)); });
}

int ztdesfire_WriteRecord(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode, uint32_t offset,
                          uint32_t length, const uint8_t *data) {
    if (card == nullptr || (data == nullptr && length != 0)) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.WriteRecord(fileNo, commMode, offset, length, data));
    });
}

int ztdesfire_ReadRecords(ztdesfire_card *card, uint8_t fileNo, uint8_t commMode,
                          uint32_t firstRecord, uint32_t recordCount, uint8_t *buffer,
                          size_t capacity, uint32_t *bytesRead) {
    // unsigned long has 32 bits on Windows: larger buffers are offered as that much.
    constexpr std::size_t kMostBytes = 0xFFFFFFFFu;
    if (card == nullptr || buffer == nullptr || bytesRead == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    const auto room = static_cast<unsigned long>(capacity < kMostBytes ? capacity : kMostBytes);
    return Guard([&]() -> int {
        unsigned long read = 0;
        const int code = Result(card->object.ReadRecords(fileNo, commMode, firstRecord, recordCount,
                                                         buffer, room, &read));
        if (code == ZT_OK) {
            *bytesRead = static_cast<uint32_t>(read);
        }
        return code;
    });
}

int ztdesfire_ClearRecordFile(ztdesfire_card *card, uint8_t fileNo) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.ClearRecordFile(fileNo)); });
}

int ztdesfire_CommitTransaction(ztdesfire_card *card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.CommitTransaction()); });
}

int ztdesfire_AbortTransaction(ztdesfire_card *card) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.AbortTransaction()); });
}

// --- why the last operation failed ----------------------------------------------------------

int ztdesfire_GetLastErrorCode(const ztdesfire_card *card, int *code) {
    return ReadRecord(card, code, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        *code = outcome.record.code;
        return ZT_OK;
    });
}

int ztdesfire_GetLastCardStatus(const ztdesfire_card *card, uint8_t *status) {
    return ReadRecord(card, status, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        *status = outcome.record.cardStatus;
        return ZT_OK;
    });
}

int ztdesfire_GetLastReaderStatus(const ztdesfire_card *card, uint8_t *status) {
    return ReadRecord(card, status, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        *status = outcome.record.readerStatus;
        return ZT_OK;
    });
}

int ztdesfire_GetLastDriverStatus(const ztdesfire_card *card, int *status) {
    return ReadRecord(card, status, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        *status = outcome.record.driverStatus;
        return ZT_OK;
    });
}

int ztdesfire_GetLastTransferred(const ztdesfire_card *card, uint32_t *bytes) {
    return ReadRecord(card, bytes, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        *bytes = static_cast<uint32_t>(outcome.record.transferred);
        return ZT_OK;
    });
}

int ztdesfire_GetLastErrorText(const ztdesfire_card *card, char *text, size_t capacity) {
    if (capacity == 0) {
        return ZT_E_ARGUMENT;
    }
    return ReadRecord(card, text, [&](const ztcard::OutcomeSnapshot &outcome) -> int {
        return CopyText(outcome.text, text, capacity);
    });
}

int ztdesfire_GetSessionKind(const ztdesfire_card *card, int *kind) {
    if (card == nullptr || kind == nullptr) {
        return ZT_E_ARGUMENT;
    }
    return Guard([&]() -> int {
        *kind = card->object.GetSessionKind();
        return ZT_OK;
    });
}

int ztdesfire_SetAnswerTimeout(ztdesfire_card *card, uint32_t milliseconds) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.SetAnswerTimeout(milliseconds)); });
}

int ztdesfire_SetProgressCallback(ztdesfire_card *card, ztdesfire_progress callback,
                                  void *context) {
    if (card == nullptr) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        // Cleared first, so that no call of the object can meet the two halves apart.
        card->object.SetProgressCallback(nullptr, nullptr);
        card->progress = callback;
        card->progressContext = context;
        return Result(card->object.SetProgressCallback(
            callback != nullptr ? &ztdesfire_card::Progress : nullptr, card));
    });
}

// --- EV2 sessions --------------------------------------------------------------------------

int ztdesfire_AuthenticateEV2First(ztdesfire_card *card, uint8_t keyNo, const uint8_t *key,
                                   size_t keyLength) {
    if (card == nullptr || key == nullptr || keyLength != ZTDESFIRE_KEY_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.AuthenticateEV2First(keyNo, key)); });
}

int ztdesfire_AuthenticateEV2NonFirst(ztdesfire_card *card, uint8_t keyNo, const uint8_t *key,
                                      size_t keyLength) {
    if (card == nullptr || key == nullptr || keyLength != ZTDESFIRE_KEY_SIZE) {
        return Refuse(card, ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int { return Result(card->object.AuthenticateEV2NonFirst(keyNo, key)); });
}

int ztdesfire_GetEV2Capabilities(const ztdesfire_card *card, uint8_t *pdCap2, size_t capacity) {
    constexpr size_t kPdCap2Size = 6;
    if (card == nullptr || pdCap2 == nullptr || capacity < kPdCap2Size) {
        return ZT_E_ARGUMENT;
    }
    return Guard([&]() -> int {
        return card->object.GetEV2Capabilities(pdCap2) != 0 ? ZT_OK : ZT_E_NO_SESSION;
    });
}

// --- without a card object ------------------------------------------------------------------

const char *ztdesfire_ErrorText(int code) {
    return CZTDESFireProtocol::ZTErrorText(code);
}

int ztdesfire_DescribeVersion(const uint8_t *version, size_t versionLength, char *text,
                              size_t capacity) {
    if (version == nullptr || versionLength < ZTDESFIRE_VERSION_SIZE ||
        (text == nullptr && capacity != 0)) {
        return ZT_E_ARGUMENT;
    }
    return Guard([&]() -> int {
        const unsigned long size = capacity < 0xFFFFFFFFul ? capacity : 0xFFFFFFFFul;
        return ZTDescribeVersion(version, text, size) != 0 ? ZT_OK : ZT_E_CAPACITY;
    });
}

// --- key diversification (card/KeyDiversification.cpp) ---------------------------------------

int ztdesfire_DiversifyKey(uint8_t keyType, const uint8_t *masterKey, size_t masterKeyLength,
                           const uint8_t *input, size_t inputLength, uint8_t *key,
                           size_t keyCapacity) {
    const std::size_t keyLength = ztcard::DiversifiedKeyLength(keyType);
    if (keyLength == 0 || masterKeyLength != keyLength || key == nullptr ||
        keyCapacity < keyLength || inputLength > ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX) {
        return ZT_E_ARGUMENT;
    }
    return ZTDiversifyKey(keyType, masterKey, input, static_cast<unsigned long>(inputLength), key);
}

int ztdesfire_DiversificationInput(uint8_t keyType, const uint8_t *uid, size_t uidLength,
                                   const uint8_t *aid, size_t aidLength, const uint8_t *systemId,
                                   size_t systemIdLength, uint8_t *input, size_t inputCapacity,
                                   size_t *inputLength) {
    if (uidLength > ZTDESFIRE_UID_CAPACITY || aidLength != ZTDESFIRE_AID_SIZE ||
        systemIdLength > ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX || inputLength == nullptr ||
        inputCapacity < uidLength + aidLength + systemIdLength) {
        return ZT_E_ARGUMENT;
    }
    unsigned char length = 0;
    const int code =
        ZTDiversificationInput(keyType, uid, static_cast<unsigned char>(uidLength), aid, systemId,
                               static_cast<unsigned char>(systemIdLength), input, &length);
    if (code == ZT_OK) {
        *inputLength = length;
    }
    return code;
}

// --- ISO/IEC 7816-4 identifiers ----------------------------------------------------------------

int ztdesfire_CreateApplicationIso(ztdesfire_card *card, const uint8_t *aid, size_t aidLength,
                                   uint8_t keySettings, uint8_t keyCount, uint8_t keyType,
                                   uint16_t isoFileId, const uint8_t *dfName, size_t dfNameLength,
                                   uint8_t isoFileIds) {
    if (card == nullptr || aid == nullptr || aidLength != ZTDESFIRE_AID_SIZE ||
        dfNameLength > ZTDESFIRE_DF_NAME_CAPACITY || (dfNameLength > 0 && dfName == nullptr)) {
        return Refuse(ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateApplicationIso(
            Bytes(aid), keySettings, keyCount, keyType, isoFileId, dfName,
            static_cast<unsigned char>(dfNameLength), isoFileIds));
    });
}

int ztdesfire_CreateStdDataFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                                   uint8_t commSettings, uint16_t accessRights, uint32_t fileSize) {
    if (card == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateStdDataFileIso(fileNo, isoFileId, commSettings,
                                                        accessRights, fileSize));
    });
}

int ztdesfire_CreateBackupDataFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                                      uint8_t commSettings, uint16_t accessRights,
                                      uint32_t fileSize) {
    if (card == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateBackupDataFileIso(fileNo, isoFileId, commSettings,
                                                           accessRights, fileSize));
    });
}

int ztdesfire_CreateLinearRecordFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                                        uint8_t commSettings, uint16_t accessRights,
                                        uint32_t recordSize, uint32_t maxRecords) {
    if (card == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateLinearRecordFileIso(fileNo, isoFileId, commSettings,
                                                             accessRights, recordSize, maxRecords));
    });
}

int ztdesfire_CreateCyclicRecordFileIso(ztdesfire_card *card, uint8_t fileNo, uint16_t isoFileId,
                                        uint8_t commSettings, uint16_t accessRights,
                                        uint32_t recordSize, uint32_t maxRecords) {
    if (card == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    return Guard([&]() -> int {
        return Result(card->object.CreateCyclicRecordFileIso(fileNo, isoFileId, commSettings,
                                                             accessRights, recordSize, maxRecords));
    });
}

int ztdesfire_GetDFNames(ztdesfire_card *card, uint8_t *entries, size_t capacity, uint8_t *count) {
    constexpr std::size_t kMostEntries = 255;
    if (card == nullptr || entries == nullptr || count == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    const std::size_t room = capacity / ZTDESFIRE_DF_NAME_ENTRY_SIZE;
    const auto fits = static_cast<unsigned char>(room < kMostEntries ? room : kMostEntries);
    return Guard([&]() -> int { return Result(card->object.GetDFNames(entries, fits, count)); });
}

int ztdesfire_GetISOFileIDs(ztdesfire_card *card, uint16_t *ids, size_t capacity, uint8_t *count) {
    constexpr std::size_t kMostIds = 255;
    if (card == nullptr || ids == nullptr || count == nullptr) {
        return Refuse(ZT_E_ARGUMENT);
    }
    const auto fits = static_cast<unsigned char>(capacity < kMostIds ? capacity : kMostIds);
    return Guard([&]() -> int {
        unsigned short staged[kMostIds];
        unsigned char listed = 0;
        const int code = Result(card->object.GetISOFileIDs(staged, fits, &listed));
        if (code == ZT_OK) {
            for (unsigned i = 0; i < listed; ++i) {
                ids[i] = staged[i];
            }
            *count = listed;
        }
        return code;
    });
}

}  // extern "C"
