// Laying out a card: key settings, applications and the files of the selected application.
// Each command is one card exchange; the card decides whether it allows it.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "ZTDESFireProtocol.h"

namespace {

// Card commands.
constexpr unsigned char kGetKeySettings = 0x45;
constexpr unsigned char kCreateApplication = 0xCA;
constexpr unsigned char kSelectApplication = 0x5A;
constexpr unsigned char kDeleteApplication = 0xDA;
constexpr unsigned char kGetFileIds = 0x6F;
constexpr unsigned char kGetFileSettings = 0xF5;
constexpr unsigned char kCreateStdDataFile = 0xCD;
constexpr unsigned char kDeleteFile = 0xDF;

// Card bytes of each request, command byte included.
constexpr unsigned char kWithFileNumber = 2;
constexpr unsigned char kWithAid = 4;
constexpr unsigned char kCreateApplicationBytes = 6;
constexpr unsigned char kCreateStdDataFileBytes = 8;

constexpr unsigned kAidSize = 3;
constexpr unsigned long kMaxFileSize = 0xFFFFFF;

// Answer lengths (card status included) of the commands that return data.
constexpr unsigned char kKeySettingsAnswer = 3;
// File type, communication settings, access rights (2) and size (3) after the card status.
constexpr unsigned char kFileSettingsAnswer = 8;
constexpr unsigned kAccessRightsSize = 2;
constexpr unsigned kFileSizeSize = 3;

}  // namespace

int CZTDESFireProtocol::GetKeySettings(unsigned char *keySettings, unsigned char *keyCount) {
    const ztcard::ApiCall call(*this, "GetKeySettings");
    if (!ztcard::Given(keySettings, keyCount)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetKeySettings, ztcard::kCommandOnly);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, kKeySettingsAnswer,
                          ztcard::kCardOk)) {
        return 0;
    }
    *keySettings = ztcard::Object().ResponseBuffer[ztcard::kCardDataAt];
    *keyCount = ztcard::Object().ResponseBuffer[ztcard::kCardDataAt + 1];
    return 1;
}

int CZTDESFireProtocol::CreateApplication(unsigned char *aid, unsigned char keySettings,
                                          unsigned char keyCount) {
    const ztcard::ApiCall call(*this, "CreateApplication");
    if (!ztcard::Given(aid)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters =
        ztcard::BeginCardCommand(kCreateApplication, kCreateApplicationBytes);
    std::memcpy(parameters, aid, kAidSize);
    parameters[kAidSize] = keySettings;
    parameters[kAidSize + 1] = keyCount;
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

int CZTDESFireProtocol::SelectApplication(unsigned char *aid) {
    const ztcard::ApiCall call(*this, "SelectApplication");
    if (!ztcard::Given(aid)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters = ztcard::BeginCardCommand(kSelectApplication, kWithAid);
    std::memcpy(parameters, aid, kAidSize);
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk)) {
        return 0;
    }
    ztcard::Object().CardLevelSelected = aid[0] == 0 && aid[1] == 0 && aid[2] == 0;
    return 1;
}

int CZTDESFireProtocol::DeleteApplication(unsigned long aid) {
    const ztcard::ApiCall call(*this, "DeleteApplication");
    // Below the card level the card deletes only the selected application, under that
    // application's master key: the session's keys go with it, so the card drops the
    // authentication, answers with its status alone (no MAC, as for ChangeKey of the session's
    // own key) and is back at the card level. SpringCard's DesfireAPI, tested on real cards
    // (springcard/springcard.pcsc.sdk, sprox_desfire_mgmt.c), checks this answer's CMAC only
    // loosely and forgets the session; an ELATEC SDK that waits for a MAC fails after the card
    // has deleted (c3rebro/RFiDGear issue 209).
    const bool selectedApplication = !ztcard::Object().CardLevelSelected;
    // The card's identifiers are 24 bits wide; the top byte of the argument is not sent.
    ztcard::PutLe24(ztcard::BeginCardCommand(kDeleteApplication, kWithAid), aid);
    ztcard::Object().LastExchangeResult =
        ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait,
                         selectedApplication ? ztcard::Chain::EndsSession : ztcard::Chain::Full);
    if (!ztcard::Accepted(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly,
                          ztcard::kCardOk)) {
        return 0;
    }
    if (selectedApplication) {
        ztcard::Object().CardSession.End();
        ztcard::Object().CardLevelSelected = true;
    }
    return 1;
}

int CZTDESFireProtocol::GetFileIDs(unsigned char capacity, unsigned char *ids,
                                   unsigned char *count) {
    const ztcard::ApiCall call(*this, "GetFileIDs");
    if (!ztcard::Given(ids, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetFileIds, ztcard::kCommandOnly);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    // Computed wider than a byte, so that a capacity of 255 admits every answer.
    const unsigned longestAnswer = static_cast<unsigned>(capacity) + ztcard::kStatusOnly;
    if (!ztcard::AcceptedLength(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly,
                                longestAnswer, ztcard::kCardOk)) {
        // A whole answer that lists more files than the caller has room for.
        if (ztcard::Delivered(ztcard::Object().LastExchangeResult) &&
            ztcard::CardStatus() == ztcard::kCardOk && ztcard::AnswerLength() > longestAnswer) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
        return 0;
    }
    const unsigned files = ztcard::AnswerLength() - ztcard::kStatusOnly;
    if (files > 0) {
        std::memcpy(ids, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, files);
    }
    *count = static_cast<unsigned char>(files);
    return 1;
}

int CZTDESFireProtocol::GetFileSettings(unsigned char fileNo, unsigned char *fileType,
                                        unsigned char *commSettings, unsigned char *accessRights,
                                        unsigned char *fileSize) {
    const ztcard::ApiCall call(*this, "GetFileSettings");
    if (!ztcard::Given(fileType, commSettings, accessRights, fileSize)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetFileSettings, kWithFileNumber)[0] = fileNo;
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kDataWait);
    // A shorter answer would hand out bytes that an earlier exchange left behind.
    if (!ztcard::AcceptedLength(result, kFileSettingsAnswer, ztcard::kLongestAnswer,
                                ztcard::kCardOk)) {
        return 0;
    }
    const unsigned char *data = ztcard::Object().ResponseBuffer + ztcard::kCardDataAt;
    *fileType = data[0];
    *commSettings = data[1];
    std::memcpy(accessRights, data + 2, kAccessRightsSize);
    std::memcpy(fileSize, data + 2 + kAccessRightsSize, kFileSizeSize);
    return 1;
}

int CZTDESFireProtocol::CreateStdDataFile(unsigned char fileNo, unsigned char commSettings,
                                          unsigned short accessRights, unsigned long fileSize) {
    const ztcard::ApiCall call(*this, "CreateStdDataFile");
    if (fileSize > kMaxFileSize) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters =
        ztcard::BeginCardCommand(kCreateStdDataFile, kCreateStdDataFileBytes);
    parameters[0] = fileNo;
    parameters[1] = commSettings;
    ztcard::PutLe24(ztcard::PutLe16(parameters + 2, accessRights), fileSize);
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

int CZTDESFireProtocol::DeleteFileW(unsigned char fileNo) {
    const ztcard::ApiCall call(*this, "DeleteFile");
    ztcard::BeginCardCommand(kDeleteFile, kWithFileNumber)[0] = fileNo;
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly,
                            ztcard::kCardOk)
               ? 1
               : 0;
}
