// The ISO/IEC 7816-4 identifiers of applications and files: creating them with an ISO file
// identifier and a DF name, and listing both. A host behind an ISO reader selects applications
// by DF name and files by file identifier; these are the native commands that set them up.
//
// Layouts, as NXP's DESFire EV1 data sheet (MF3ICDx1, "CreateApplication", "GetDFNames",
// "GetISOFileIDs") lays them out and libfreefare sends them to real cards
// (nfc-tools/libfreefare, mifare_desfire.c; test/test_mifare_desfire_ev1_iso.c):
//   CreateApplication  CA aid(3) keySettings keyCount|flags isoFileId(2, LSB first) dfName(0-16)
//                      with 0x20 in the key-count byte when the files take ISO identifiers
//   CreateXxxFile      code fileNo isoFileId(2, LSB first) commSettings accessRights(2) ...
//   GetDFNames (6D)    one frame per application: aid(3) isoFileId(2) dfName, 0xAF between
//   GetISOFileIDs (61) the identifiers, 2 bytes each, over frames like GetApplicationIDs
#include <cstring>

#include "AnswerFrames.h"
#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kCreateApplication = 0xCA;
constexpr unsigned char kCreateStdDataFile = 0xCD;
constexpr unsigned char kCreateBackupDataFile = 0xCB;
constexpr unsigned char kCreateLinearRecordFile = 0xC1;
constexpr unsigned char kCreateCyclicRecordFile = 0xC0;
constexpr unsigned char kGetDfNames = 0x6D;
constexpr unsigned char kGetIsoFileIds = 0x61;

constexpr unsigned kAidSize = 3;
constexpr unsigned kIsoFileIdSize = 2;
constexpr unsigned char kMaxKeyCount = 14;
// The key-count byte's flag: the application's files take ISO file identifiers.
constexpr unsigned char kIsoFileIdsFlag = 0x20;
constexpr unsigned long kMaxField = 0xFFFFFF;

// Command, aid, key settings, key count, ISO file identifier; the DF name follows.
constexpr unsigned kCreateApplicationIsoBytes = 1 + kAidSize + 1 + 1 + kIsoFileIdSize;
// Command, file number, ISO file identifier, communication settings, access rights; the size
// (3 bytes) or the record size and most records (3 bytes each) follow.
constexpr unsigned kCreateFileIsoHeader = 1 + 1 + kIsoFileIdSize + 1 + 2;

// One DF entry on the card: aid, ISO file identifier, then the name.
constexpr unsigned kDfEntryFixed = kAidSize + kIsoFileIdSize;
constexpr unsigned kDfNameLengthAt = kDfEntryFixed;
constexpr unsigned kDfNameAt = kDfEntryFixed + 1;
// The card holds at most 28 applications; a frame for each, and one more for a last frame
// that may bring no entry (only the MAC of an EV1 session).
constexpr unsigned kMostDfFrames = 29;
// The card lists at most 32 files of an application.
constexpr unsigned kMostIsoFiles = 32;

bool KnownKeyType(unsigned char keyType) {
    return keyType == ZT_KEY_DES || keyType == ZT_KEY_3K3DES || keyType == ZT_KEY_AES;
}

unsigned char *BeginCreateFileIso(unsigned char command, unsigned cardBytes, unsigned char fileNo,
                                  unsigned short isoFileId, unsigned char commSettings,
                                  unsigned short accessRights) {
    unsigned char *parameters =
        ztcard::BeginCardCommand(command, static_cast<unsigned char>(cardBytes));
    parameters[0] = fileNo;
    parameters = ztcard::PutLe16(parameters + 1, isoFileId);
    parameters[0] = commSettings;
    return ztcard::PutLe16(parameters + 1, accessRights);
}

int StatusOnly(CTCLprotocol &protocol) {
    const int16_t result = ztcard::Exchange(protocol, ztcard::kCommandWait);
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ? 1 : 0;
}

int CreateDataFileIso(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                      unsigned short isoFileId, unsigned char commSettings,
                      unsigned short accessRights, unsigned long fileSize) {
    if (fileSize > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::PutLe24(BeginCreateFileIso(command, kCreateFileIsoHeader + 3, fileNo, isoFileId,
                                       commSettings, accessRights),
                    fileSize);
    return StatusOnly(protocol);
}

int CreateRecordFileIso(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                        unsigned short isoFileId, unsigned char commSettings,
                        unsigned short accessRights, unsigned long recordSize,
                        unsigned long maxRecords) {
    if (recordSize > kMaxField || maxRecords > kMaxField) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::PutLe24(ztcard::PutLe24(BeginCreateFileIso(command, kCreateFileIsoHeader + 6, fileNo,
                                                       isoFileId, commSettings, accessRights),
                                    recordSize),
                    maxRecords);
    return StatusOnly(protocol);
}

// Every frame of a listing into staged (room for `room` bytes), with where each frame's data
// end in frameEnds (room for `frames`).
class ListingFrames final : public ztcard::FrameSink {
  public:
    ListingFrames(unsigned char *staged, unsigned room, unsigned *frameEnds, unsigned frames)
        : m_staged(staged), m_room(room), m_frameEnds(frameEnds), m_frames(frames) {}
    bool Take(const unsigned char *data, unsigned count, bool) override {
        if (m_gathered + count > m_room || m_count == m_frames) {
            return ztcard::Fail(ZT_E_CAPACITY) != 0;
        }
        std::memcpy(m_staged + m_gathered, data, count);
        m_gathered += count;
        m_frameEnds[m_count++] = m_gathered;
        return true;
    }
    // The MAC's start came at the end of earlier frames: no frame's data reach into it.
    bool DropMacStart(unsigned count) override {
        const unsigned end = m_gathered - count;
        for (unsigned i = 0; i < m_count; ++i) {
            if (m_frameEnds[i] > end) {
                m_frameEnds[i] = end;
            }
        }
        return true;
    }
    unsigned Frames() const { return m_count; }

  private:
    unsigned char *m_staged;
    unsigned m_room;
    unsigned *m_frameEnds;
    unsigned m_frames;
    unsigned m_gathered = 0;
    unsigned m_count = 0;
};

// Sends `command` and gathers every frame of its answer as ListingFrames does. Returns the
// frames gathered, or -1 with the outcome recorded. The MAC of an EV1 session is dropped.
int GatherFrames(CTCLprotocol &protocol, unsigned char command, unsigned char *staged,
                 unsigned room, unsigned *frameEnds, unsigned frames) {
    ListingFrames listing(staged, room, frameEnds, frames);
    ztcard::BeginCardCommand(command, ztcard::kCommandOnly);
    if (!ztcard::GatherAnswer(protocol, ztcard::kCommandWait, ztcard::Chain::Full, listing)) {
        return -1;
    }
    return static_cast<int>(listing.Frames());
}

}  // namespace

int CZTDESFireProtocol::CreateApplicationIso(unsigned char *aid, unsigned char keySettings,
                                             unsigned char keyCount, unsigned char keyType,
                                             unsigned short isoFileId, const unsigned char *dfName,
                                             unsigned char dfNameLength, unsigned char isoFileIds) {
    const ztcard::ApiCall call(*this, "CreateApplicationIso");
    if (!ztcard::Given(aid) || (dfNameLength > 0 && dfName == nullptr) ||
        dfNameLength > kMaxDfNameLength || keyCount > kMaxKeyCount || !KnownKeyType(keyType)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters = ztcard::BeginCardCommand(
        kCreateApplication, static_cast<unsigned char>(kCreateApplicationIsoBytes + dfNameLength));
    std::memcpy(parameters, aid, kAidSize);
    parameters[kAidSize] = keySettings;
    parameters[kAidSize + 1] =
        static_cast<unsigned char>(keyCount | keyType | (isoFileIds != 0 ? kIsoFileIdsFlag : 0));
    unsigned char *name = ztcard::PutLe16(parameters + kAidSize + 2, isoFileId);
    if (dfNameLength > 0) {
        std::memcpy(name, dfName, dfNameLength);
    }
    return StatusOnly(ztcard::Link());
}

int CZTDESFireProtocol::CreateStdDataFileIso(unsigned char fileNo, unsigned short isoFileId,
                                             unsigned char commSettings,
                                             unsigned short accessRights, unsigned long fileSize) {
    const ztcard::ApiCall call(*this, "CreateStdDataFileIso");
    return CreateDataFileIso(ztcard::Link(), kCreateStdDataFile, fileNo, isoFileId, commSettings,
                             accessRights, fileSize);
}

int CZTDESFireProtocol::CreateBackupDataFileIso(unsigned char fileNo, unsigned short isoFileId,
                                                unsigned char commSettings,
                                                unsigned short accessRights,
                                                unsigned long fileSize) {
    const ztcard::ApiCall call(*this, "CreateBackupDataFileIso");
    return CreateDataFileIso(ztcard::Link(), kCreateBackupDataFile, fileNo, isoFileId, commSettings,
                             accessRights, fileSize);
}

int CZTDESFireProtocol::CreateLinearRecordFileIso(unsigned char fileNo, unsigned short isoFileId,
                                                  unsigned char commSettings,
                                                  unsigned short accessRights,
                                                  unsigned long recordSize,
                                                  unsigned long maxRecords) {
    const ztcard::ApiCall call(*this, "CreateLinearRecordFileIso");
    return CreateRecordFileIso(ztcard::Link(), kCreateLinearRecordFile, fileNo, isoFileId,
                               commSettings, accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::CreateCyclicRecordFileIso(unsigned char fileNo, unsigned short isoFileId,
                                                  unsigned char commSettings,
                                                  unsigned short accessRights,
                                                  unsigned long recordSize,
                                                  unsigned long maxRecords) {
    const ztcard::ApiCall call(*this, "CreateCyclicRecordFileIso");
    return CreateRecordFileIso(ztcard::Link(), kCreateCyclicRecordFile, fileNo, isoFileId,
                               commSettings, accessRights, recordSize, maxRecords);
}

int CZTDESFireProtocol::GetDFNames(unsigned char *entries, unsigned char capacity,
                                   unsigned char *count) {
    const ztcard::ApiCall call(*this, "GetDFNames");
    if (!ztcard::Given(entries, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    constexpr unsigned kLongestEntry = kDfEntryFixed + kMaxDfNameLength;
    unsigned char staged[kMostDfFrames * kLongestEntry + ztcard::kMacSize];
    unsigned frameEnds[kMostDfFrames];
    const int frames =
        GatherFrames(ztcard::Link(), kGetDfNames, staged, sizeof staged, frameEnds, kMostDfFrames);
    if (frames < 0) {
        return 0;
    }
    // Every frame is one entry, but the last may bring none (an empty listing, or only a MAC).
    unsigned listed = 0;
    unsigned start = 0;
    for (int i = 0; i < frames; ++i) {
        const unsigned length = frameEnds[i] - start;
        const bool last = i == frames - 1;
        if (!(last && length == 0) && (length < kDfEntryFixed || length > kLongestEntry)) {
            return ztcard::Fail(ZT_E_ANSWER);
        }
        if (length > 0) {
            ++listed;
        }
        start = frameEnds[i];
    }
    if (listed > capacity) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    start = 0;
    unsigned char *entry = entries;
    for (int i = 0; i < frames; ++i) {
        const unsigned length = frameEnds[i] - start;
        if (length > 0) {
            std::memset(entry, 0, kDfNameEntrySize);
            std::memcpy(entry, staged + start, kDfEntryFixed);
            entry[kDfNameLengthAt] = static_cast<unsigned char>(length - kDfEntryFixed);
            std::memcpy(entry + kDfNameAt, staged + start + kDfEntryFixed, length - kDfEntryFixed);
            entry += kDfNameEntrySize;
        }
        start = frameEnds[i];
    }
    *count = static_cast<unsigned char>(listed);
    return 1;
}

int CZTDESFireProtocol::GetISOFileIDs(unsigned short *ids, unsigned char capacity,
                                      unsigned char *count) {
    const ztcard::ApiCall call(*this, "GetISOFileIDs");
    if (!ztcard::Given(ids, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char staged[kMostIsoFiles * kIsoFileIdSize + ztcard::kMacSize];
    unsigned frameEnds[kMostIsoFiles];
    const int frames = GatherFrames(ztcard::Link(), kGetIsoFileIds, staged, sizeof staged,
                                    frameEnds, kMostIsoFiles);
    if (frames < 0) {
        return 0;
    }
    const unsigned bytes = frameEnds[frames - 1];
    if (bytes % kIsoFileIdSize != 0) {
        return ztcard::Fail(ZT_E_ANSWER);
    }
    const unsigned listed = bytes / kIsoFileIdSize;
    if (listed > capacity) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    for (unsigned i = 0; i < listed; ++i) {
        ids[i] = static_cast<unsigned short>(staged[2 * i] | staged[2 * i + 1] << 8);
    }
    *count = static_cast<unsigned char>(listed);
    return 1;
}
