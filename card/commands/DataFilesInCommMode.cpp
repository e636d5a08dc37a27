// Data files read and written in the file's own communication mode, and the card's real UID.
// The frames are those of ReadData and WriteData; what the data become on the way is
// FileDataSealing's, so that a transfer reads the same in every mode and session.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "FileDataFrames.h"
#include "FileDataSealing.h"
#include "Outcome.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kReadData = 0xBD;
constexpr unsigned char kWriteData = 0x3D;
constexpr unsigned char kGetFileSettings = 0xF5;
constexpr unsigned char kGetCardUid = 0x51;

// GetFileSettings: card status, file type, communication settings, access rights (2), size (3).
constexpr unsigned kFileSettingsAnswer = 8;
constexpr unsigned kFileSizeAt = ztcard::kCardDataAt + 4;
constexpr unsigned char kWithFileNumber = 2;

constexpr unsigned char kCardUidSize = 7;

// The size of file fileNo, for a read of "the rest of the file".
bool FileSize(CTCLprotocol &protocol, unsigned char fileNo, unsigned long *size) {
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(protocol, ztcard::kDataWait);
    if (!ztcard::AcceptedLength(result, kFileSettingsAnswer, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return false;
    }
    const unsigned char *at = ztcard::Object().ResponseBuffer + kFileSizeAt;
    *size = static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
            static_cast<unsigned long>(at[2]) << 16;
    return true;
}

// ReadDataEx into buffer, room for capacity bytes: a named length beyond it is refused before
// anything is sent, and the rest of a file before its data are asked for.
int ReadFileData(CTCLprotocol &protocol, unsigned char fileNo, unsigned char commMode,
                 unsigned long offset, unsigned long length, unsigned char *buffer,
                 unsigned long capacity, unsigned long *count) {
    if (!ztcard::Given(buffer, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (offset > ztcard::kMaxTransferField || length > ztcard::kMaxTransferField ||
        length > capacity || !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Asked for "everything", the card sends the rest of the file and marks the end of the data
    // in its padding; the size tells the host how much that is.
    unsigned long expected = length;
    const bool wholeFile = length == 0;
    if (wholeFile) {
        unsigned long size = 0;
        if (!FileSize(protocol, fileNo, &size)) {
            return 0;
        }
        expected = offset < size ? size - offset : 0;
        if (expected > capacity) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
    }
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(mode, expected, wholeFile, buffer) ||
        !ztcard::ReceiveFileData(protocol, kReadData, fileNo, offset, length, receiver)) {
        return 0;
    }
    *count = expected;
    return 1;
}

}  // namespace

int CZTDESFireProtocol::ReadDataEx(unsigned char fileNo, unsigned char commMode,
                                   unsigned long offset, unsigned long length,
                                   unsigned char *buffer, unsigned long *count) {
    const ztcard::ApiCall call(*this, "ReadDataEx");
    // Without a capacity only a read of a named length is bounded: the rest of a file is as long
    // as the card says, which no host could have made room for.
    if (length == 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return ReadFileData(ztcard::Link(), fileNo, commMode, offset, length, buffer, length, count);
}

int CZTDESFireProtocol::ReadDataEx(unsigned char fileNo, unsigned char commMode,
                                   unsigned long offset, unsigned long length,
                                   unsigned char *buffer, unsigned long capacity,
                                   unsigned long *count) {
    const ztcard::ApiCall call(*this, "ReadDataEx");
    return ReadFileData(ztcard::Link(), fileNo, commMode, offset, length, buffer, capacity, count);
}

int CZTDESFireProtocol::WriteDataEx(unsigned char fileNo, unsigned char commMode,
                                    unsigned long offset, unsigned long length,
                                    const unsigned char *data) {
    const ztcard::ApiCall call(*this, "WriteDataEx");
    if (data == nullptr && length != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::CommMode mode = ztcard::CommMode::Plain;
    if (offset > ztcard::kMaxTransferField || length > ztcard::kMaxTransferField ||
        !ztcard::CommModeOf(commMode, &mode)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    return ztcard::SendFileData(ztcard::Link(), kWriteData, fileNo, mode, offset, length, data);
}

int CZTDESFireProtocol::GetCardUID(unsigned char *uid, unsigned char *uidLength) {
    const ztcard::ApiCall call(*this, "GetCardUID");
    if (!ztcard::Given(uid, uidLength)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Only a session that enciphers answers under its key can carry the UID.
    if (!ztcard::Object().CardSession.EnciphersAnswers()) {
        return ztcard::Fail(ZT_E_NO_SESSION);
    }
    unsigned char staged[kCardUidSize] = {};
    ztcard::SecureReceiver receiver;
    if (!receiver.Begin(ztcard::CommMode::Enciphered, kCardUidSize, false, staged)) {
        return 0;
    }
    ztcard::BeginCardCommand(kGetCardUid, ztcard::kCommandOnly);
    if (!ztcard::ReceiveOneFrame(ztcard::Link(), receiver)) {
        return 0;
    }
    std::memcpy(uid, staged, kCardUidSize);
    *uidLength = kCardUidSize;
    platform::SecureZero(staged, sizeof staged);
    return 1;
}
