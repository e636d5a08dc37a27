#include "Card.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace ztsim {

namespace {

// The version answer of each generation, as real 8 KB cards of it give it: hardware vendor,
// type, subtype, major and minor version, storage size (0x1A: 8192 bytes), protocol; the same
// for the software; then, behind the card's own UID, batch number and production week and year
// (binary-coded decimal). Taken from GetVersion answers of real cards: EV1 from the example of
// the Quio QM-ABCM7 module manual (a 2 KB EV1, software 1.4), EV2 from a Flipper Zero log in
// flipperzero-firmware issue 3338 (an 8 KB EV2), EV3 from a Proxmark3 log in Proxmark/proxmark3
// issue 1029 (a 4 KB EV3, software 3.0); each with the storage byte of 8 KB.
struct VersionProfile {
    unsigned char hardware[7];
    unsigned char software[7];
    unsigned char batch[5];
    unsigned char week;
    unsigned char year;
};
constexpr VersionProfile kVersionProfiles[] = {
    {{0x04, 0x01, 0x01, 0x01, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x01, 0x04, 0x1A, 0x05},
     {0xBA, 0x24, 0x17, 0xA9, 0x20},
     0x07,
     0x11},
    {{0x04, 0x01, 0x02, 0x12, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x02, 0x01, 0x1A, 0x05},
     {0xCF, 0x5D, 0x14, 0x55, 0x40},
     0x40,
     0x21},
    {{0x04, 0x01, 0x01, 0x33, 0x00, 0x1A, 0x05},
     {0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x05},
     {0x20, 0x88, 0x54, 0x30, 0x30},
     0x42,
     0x23},
};
constexpr unsigned kVersionUidLength = 7;
constexpr unsigned kVersionParts = 3;

}  // namespace

Card::Card() {
    // Challenges need only differ between runs and cards; they are no secret in a simulator.
    m_session.Seed(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    Factory();
}

void Card::Factory() {
    CardContents &contents = m_directory.Contents();
    std::memset(&contents, 0, sizeof contents);
    std::memcpy(contents.uid, kFactoryUid, sizeof kFactoryUid);
    contents.uidLength = sizeof kFactoryUid;
    Level &picc = contents.levels[kPiccLevel];
    picc.exists = true;
    picc.aid = 0;
    picc.keySettings = kFactoryPiccKeySettings;
    picc.keyCount = 1;
    m_session.ForgetPlaintexts();
    Activate();
    m_directory.Changed();
}

void Card::Activate() {
    if (m_randomUid) {
        DrawRandomId();
    }
    m_directory.SelectCardLevel();
    m_session.End();
    // A card that lost the field keeps only what was committed.
    m_transactions.End();
    m_transfer.Set(CardTransfer::Kind::None);
}

unsigned Card::Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (command != nullptr && length > 0) {
        if (command[0] == kIsoWrappingClass) {
            return ExchangeWrapped(command, length, answer);
        }
        if (command[0] == kIsoClass) {
            return m_iso.Exchange(command, length, answer);
        }
    }
    return ExchangeNative(command, length, answer);
}

// A native command wrapped as an ISO/IEC 7816-4 APDU: CLA 0x90, the command code as INS,
// P1 = P2 = 0, then Lc and the parameters when there are any, and Le 0x00; the answer is the
// native answer's data, then 0x91 and the native status. So NXP's EV1 data sheet and
// AN11004 describe it, and hosts behind PC/SC readers speak it (libfreefare through PC/SC,
// the "90 60 00 00 00 ... 91 AF" GetVersion exchanges of public captures). The card runs the
// native command itself, its MAC chain included, so both forms get the same answer.
unsigned Card::ExchangeWrapped(const unsigned char *command, unsigned length,
                               unsigned char *answer) {
    constexpr unsigned kHeader = 4;
    // ISO/IEC 7816-4 answers to what cannot be an APDU of this class.
    constexpr unsigned char kWrongLength[] = {0x67, 0x00};
    constexpr unsigned char kWrongParameters[] = {0x6A, 0x86};
    const auto isoStatus = [answer](const unsigned char *word) {
        answer[0] = word[0];
        answer[1] = word[1];
        return 2u;
    };
    // CLA INS P1 P2 Le (no parameters), or CLA INS P1 P2 Lc data [Le].
    unsigned dataLength = 0;
    if (length == kHeader + 1) {
        if (command[4] != 0) {
            return isoStatus(kWrongLength);
        }
    } else if (length > kHeader + 1) {
        dataLength = command[4];
        const bool withLe = length == kHeader + 2 + dataLength;
        if (dataLength == 0 || (length != kHeader + 1 + dataLength && !withLe) ||
            (withLe && command[length - 1] != 0)) {
            return isoStatus(kWrongLength);
        }
    } else {
        return isoStatus(kWrongLength);
    }
    if (command[2] != 0 || command[3] != 0) {
        return isoStatus(kWrongParameters);
    }
    unsigned char native[1 + 255];
    native[0] = command[1];
    std::memcpy(native + 1, command + kHeader + 1, dataLength);
    unsigned char nativeAnswer[kMaxCardAnswer];
    const unsigned answered = ExchangeNative(native, 1 + dataLength, nativeAnswer);
    std::memcpy(answer, nativeAnswer + 1, answered - 1);
    answer[answered - 1] = kIsoWrappedStatus;
    answer[answered] = nativeAnswer[0];
    return answered + 1;
}

unsigned Card::ExchangeNative(const unsigned char *command, unsigned length,
                              unsigned char *answer) {
    // An EV2 session checks the MAC that ends each command and MACs each answer, moving its
    // command counter on (CardSessionEv2.cpp).
    if (m_session.Ev2()) {
        const unsigned refused = m_session.OpenEv2Command(command, &length, answer);
        if (refused != 0) {
            return refused;
        }
        return m_session.SealEv2Answer(answer, ExchangeInSession(command, length, answer));
    }
    // An EV1 session runs every command and answer through its MAC chain; a command that ends
    // the session (an authentication, selecting, changing the authenticated key, an error)
    // answers without a MAC.
    const bool inSession = m_session.Ev1();
    if (inSession && command != nullptr && length > 0) {
        m_session.BeginCommandMac(command, length);
    }
    const unsigned answered = ExchangeInSession(command, length, answer);
    return inSession && m_session.Ev1() ? m_session.SealAnswer(answer, answered) : answered;
}

unsigned Card::ExchangeInSession(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    if (command == nullptr || length == 0) {
        m_transfer.Set(CardTransfer::Kind::None);
        return Status(answer, kLengthError);
    }
    if (command[0] == kContinue) {
        return Continue(command, length, answer);
    }
    // Any other command abandons a transfer half done; the card keeps nothing of it.
    if (m_transfer.Current() == CardTransfer::Kind::Authentication) {
        m_session.End();
    }
    m_transfer.Set(CardTransfer::Kind::None);
    return Dispatch(command, length, answer);
}

template <Card::SessionCommand kHandler>
unsigned Card::BySession(const unsigned char *command, unsigned length, unsigned char *answer) {
    return (m_session.*kHandler)(command, length, answer);
}

template <Card::DirectoryCommand kHandler>
unsigned Card::ByDirectory(const unsigned char *command, unsigned length, unsigned char *answer) {
    return (m_directory.*kHandler)(command, length, answer);
}

template <Card::TransferCommand kHandler>
unsigned Card::ByTransfer(const unsigned char *command, unsigned length, unsigned char *answer) {
    return (m_transfer.*kHandler)(command, length, answer);
}

template <Card::TransactionCommand kHandler>
unsigned Card::ByTransactions(const unsigned char *command, unsigned length,
                              unsigned char *answer) {
    return (m_transactions.*kHandler)(command, length, answer);
}

unsigned Card::Dispatch(const unsigned char *command, unsigned length, unsigned char *answer) {
    struct Route {
        unsigned char code;
        Command Card::*handler;
    };
    using D = CardDirectory;
    using S = CardSession;
    using T = CardTransactions;
    static constexpr Route kRoutes[] = {
        {kAuthenticate, &Card::BySession<&S::Authenticate>},
        {kIsoAuthenticate, &Card::BySession<&S::AuthenticateEv1>},
        {kAesAuthenticate, &Card::BySession<&S::AuthenticateEv1>},
        {kAuthenticateEv2First, &Card::AuthenticateEv2},
        {kAuthenticateEv2NonFirst, &Card::AuthenticateEv2},
        {kChangeKeySettings, &Card::ByDirectory<&D::ChangeKeySettings>},
        {kChangeKey, &Card::ByDirectory<&D::ChangeKey>},
        {kGetKeySettings, &Card::ByDirectory<&D::GetKeySettings>},
        {kCreateApplication, &Card::ByDirectory<&D::CreateApplication>},
        {kDeleteApplication, &Card::ByDirectory<&D::DeleteApplication>},
        {kSelectApplication, &Card::ByDirectory<&D::SelectApplication>},
        {kGetApplicationIds, &Card::ByDirectory<&D::GetApplicationIds>},
        {kFormatPicc, &Card::ByDirectory<&D::FormatPicc>},
        {kGetFileIds, &Card::ByDirectory<&D::GetFileIds>},
        {kGetFileSettings, &Card::ByDirectory<&D::GetFileSettings>},
        {kChangeFileSettings, &Card::ByDirectory<&D::ChangeFileSettings>},
        {kCreateStdDataFile, &Card::ByDirectory<&D::CreateStdDataFile>},
        {kDeleteFile, &Card::ByDirectory<&D::DeleteFile>},
        {kReadData, &Card::ByTransfer<&CardTransfer::ReadData>},
        {kWriteData, &Card::ByTransfer<&CardTransfer::WriteData>},
        {kCreateBackupDataFile, &Card::ByDirectory<&D::CreateBackupDataFile>},
        {kCreateValueFile, &Card::ByDirectory<&D::CreateValueFile>},
        {kCreateLinearRecordFile, &Card::ByDirectory<&D::CreateLinearRecordFile>},
        {kCreateCyclicRecordFile, &Card::ByDirectory<&D::CreateCyclicRecordFile>},
        {kGetValue, &Card::ByTransactions<&T::GetValue>},
        {kCredit, &Card::ByTransactions<&T::Credit>},
        {kDebit, &Card::ByTransactions<&T::Debit>},
        {kLimitedCredit, &Card::ByTransactions<&T::LimitedCredit>},
        {kWriteRecord, &Card::ByTransactions<&T::WriteRecord>},
        {kReadRecords, &Card::ByTransactions<&T::ReadRecords>},
        {kClearRecordFile, &Card::ByTransactions<&T::ClearRecordFile>},
        {kCommitTransaction, &Card::ByTransactions<&T::CommitTransaction>},
        {kAbortTransaction, &Card::ByTransactions<&T::AbortTransaction>},
        {kGetVersion, &Card::GetVersion},
        {kGetFreeMemory, &Card::ByDirectory<&D::GetFreeMemory>},
        {kGetKeyVersion, &Card::ByDirectory<&D::GetKeyVersion>},
        {kGetCardUid, &Card::BySession<&S::GetCardUid>},
        {kGetDfNames, &Card::ByDirectory<&D::GetDfNames>},
        {kGetIsoFileIds, &Card::ByDirectory<&D::GetIsoFileIds>},
    };
    for (const Route &route : kRoutes) {
        if (route.code == command[0]) {
            return (this->*route.handler)(command, length, answer);
        }
    }
    return Status(answer, kIllegalCommand);
}

unsigned Card::Continue(const unsigned char *command, unsigned length, unsigned char *answer) {
    switch (m_transfer.Current()) {
        case CardTransfer::Kind::Authentication:
            return m_session.FinishAuthentication(command, length, answer);
        case CardTransfer::Kind::Read:
            return m_transfer.SendReadFrame(answer);
        case CardTransfer::Kind::Write:
            return m_transfer.TakeWriteData(command + 1, length - 1, answer);
        case CardTransfer::Kind::Version:
            if (length != 1) {
                m_transfer.Set(CardTransfer::Kind::None);
                return Status(answer, kLengthError);
            }
            return SendVersionPart(answer);
        case CardTransfer::Kind::DfNames:
            if (length != 1) {
                m_transfer.Set(CardTransfer::Kind::None);
                return Status(answer, kLengthError);
            }
            return m_directory.SendDfName(answer);
        case CardTransfer::Kind::None:
        default:
            return Status(answer, kIllegalCommand);
    }
}

// --- what the card tells of itself ------------------------------------------------------------

void Card::SetRandomUid(bool on) {
    m_randomUid = on;
    if (on) {
        DrawRandomId();
    }
}

void Card::DrawRandomId() {
    // ISO 14443-3: a single-size UID starting with 0x08 is a random identifier, drawn anew at
    // each activation. An EV1 starts its random identifier with 0x80 instead, as NXP's support
    // confirms and readers of real EV1 cards show; EV2 and EV3 keep to the standard.
    constexpr unsigned char kRandomIdTag = 0x08;
    constexpr unsigned char kEv1RandomIdTag = 0x80;
    unsigned char drawn[kBlockLength];
    m_session.DrawChallenge(drawn);
    m_randomId[0] = m_generation == Generation::Ev1 ? kEv1RandomIdTag : kRandomIdTag;
    std::memcpy(m_randomId + 1, drawn, kRandomIdLength - 1);
}

bool Card::ParseGeneration(const char *name, Generation *generation) {
    static constexpr struct {
        const char *name;
        Generation generation;
    } kNames[] = {{"EV1", Generation::Ev1}, {"EV2", Generation::Ev2}, {"EV3", Generation::Ev3}};
    if (name == nullptr) {
        return false;
    }
    for (const auto &entry : kNames) {
        bool same = true;
        for (unsigned i = 0; same && i <= 3; ++i) {
            const char c = name[i];
            same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == entry.name[i];
        }
        if (same) {
            *generation = entry.generation;
            return true;
        }
    }
    return false;
}

unsigned Card::AuthenticateEv2(const unsigned char *command, unsigned length,
                               unsigned char *answer) {
    // The EV2 authentications came with the EV2 generation; an EV1 card does not know them.
    if (m_generation == Generation::Ev1) {
        return Status(answer, kIllegalCommand);
    }
    return m_session.AuthenticateEv2(command, length, answer);
}

unsigned Card::GetVersion(const unsigned char *, unsigned length, unsigned char *answer) {
    if (length != 1) {
        return Status(answer, kLengthError);
    }
    m_versionPart = 0;
    m_transfer.Set(CardTransfer::Kind::Version);
    return SendVersionPart(answer);
}

unsigned Card::SendVersionPart(unsigned char *answer) {
    const VersionProfile &profile = kVersionProfiles[static_cast<unsigned>(m_generation)];
    const unsigned part = m_versionPart++;
    if (part == 0 || part == 1) {
        std::memcpy(answer + 1, part == 0 ? profile.hardware : profile.software,
                    sizeof profile.hardware);
        answer[0] = kAdditionalFrame;
        return 1 + sizeof profile.hardware;
    }
    static_assert(kVersionParts == 3, "hardware, software, then production");
    m_transfer.Set(CardTransfer::Kind::None);
    unsigned char *data = answer + 1;
    // Seven UID bytes; a card made with a shorter UID shows zeros after it. A card that shows
    // a random identifier keeps its UID from GetVersion too and gives it only to an
    // authenticated host (GetCardUID): so public answers on real EV1 cards tell hosts to read
    // the UID from GetVersion only while the random identifier is off, and to authenticate and
    // use GetCardUID otherwise (Michael Roland on Stack Overflow, "APDU for get UID from
    // mifare desfire"). What the seven bytes then hold no public source shows byte by byte;
    // zeros are taken here, as where a shorter UID ends.
    std::memset(data, 0, kVersionUidLength);
    const CardContents &contents = m_directory.Contents();
    if (!m_randomUid) {
        std::memcpy(
            data, contents.uid,
            contents.uidLength < kVersionUidLength ? contents.uidLength : kVersionUidLength);
    }
    std::memcpy(data + kVersionUidLength, profile.batch, sizeof profile.batch);
    data[kVersionUidLength + sizeof profile.batch] = profile.week;
    data[kVersionUidLength + sizeof profile.batch + 1] = profile.year;
    answer[0] = kOk;
    return 1 + kVersionUidLength + sizeof profile.batch + 2;
}

// --- the card file -----------------------------------------------------------------------------

bool Card::LoadFile(const char *setting) {
    char problem[CardFile::kProblemSize];
    switch (CardFile::Load(m_directory.KeptIn(), m_directory.Contents(), problem)) {
        case CardFile::LoadResult::Loaded:
            Activate();
            return true;
        case CardFile::LoadResult::Missing:
            // The card as it stands becomes the file's first contents.
            m_directory.Changed();
            return true;
        case CardFile::LoadResult::Invalid:
        default:
            return RefuseFile(setting, m_directory.KeptIn(), problem);
    }
}

bool Card::RefuseFile(const char *setting, const char *path, const char *problem) {
    std::fprintf(stderr,
                 "ztsim: %s \"%s\": %s; the encoder answers nothing until the file can be "
                 "used\n",
                 setting != nullptr ? setting : "the card file", path, problem);
    m_directory.KeepNowhere();
    Factory();
    m_unusable = true;
    return false;
}

// --- outside view --------------------------------------------------------------------------------

bool Card::SetUid(const unsigned char *uid, unsigned length) {
    if (uid == nullptr || (length != 4 && length != 7 && length != 10)) {
        return false;
    }
    std::memcpy(m_directory.Contents().uid, uid, length);
    m_directory.Contents().uidLength = length;
    m_directory.Changed();
    return true;
}

bool Card::UseFile(const char *path, const char *setting) {
    m_unusable = false;
    if (path == nullptr || path[0] == '\0') {
        m_directory.KeepNowhere();
        return true;
    }
    const size_t length = std::strlen(path);
    if (length >= kMaxPathLength) {
        char problem[64];
        std::snprintf(problem, sizeof problem, "the name is longer than %u characters",
                      kMaxPathLength - 1);
        return RefuseFile(setting, path, problem);
    }
    m_directory.KeepIn(path, static_cast<unsigned>(length));
    return LoadFile(setting);
}

void Card::ForgetFile() {
    m_directory.KeepNowhere();
    m_unusable = false;
}

bool Card::HasApplication(uint32_t aid) const {
    return m_directory.FindLevel(aid) >= 0;
}

bool Card::GetKey(uint32_t aid, unsigned keyNo, unsigned char *key16) const {
    const int index = m_directory.FindKeyLevel(aid, keyNo);
    if (index < 0 || key16 == nullptr) {
        return false;
    }
    std::memcpy(key16, m_directory.Contents().levels[index].keys[keyNo], kKeyLength);
    return true;
}

bool Card::SetKey(uint32_t aid, unsigned keyNo, const unsigned char *key16) {
    const int index = m_directory.FindKeyLevel(aid, keyNo);
    if (index < 0 || key16 == nullptr) {
        return false;
    }
    std::memcpy(m_directory.Contents().levels[index].keys[keyNo], key16, kKeyLength);
    m_directory.Changed();
    return true;
}

int Card::KeySettings(uint32_t aid) const {
    const int index = m_directory.FindLevel(aid);
    return index < 0 ? -1 : m_directory.Contents().levels[index].keySettings;
}

bool Card::GetFileSettings(uint32_t aid, unsigned fileNo, unsigned *communication,
                           unsigned *accessRights, uint32_t *size) const {
    const FileRecord *file = m_directory.FindFile(aid, fileNo);
    if (file == nullptr) {
        return false;
    }
    if (communication != nullptr) {
        *communication = file->communication;
    }
    if (accessRights != nullptr) {
        *accessRights = file->accessRights;
    }
    if (size != nullptr) {
        *size = file->size;
    }
    return true;
}

long Card::FileData(uint32_t aid, unsigned fileNo, unsigned char *out, unsigned capacity) const {
    const FileRecord *file = m_directory.FindFile(aid, fileNo);
    if (file == nullptr) {
        return -1;
    }
    const unsigned count = file->size < capacity ? file->size : capacity;
    if (out != nullptr && count > 0) {
        std::memcpy(out, m_directory.Contents().memory + file->dataOffset, count);
    }
    return static_cast<long>(file->size);
}

unsigned Card::LastPlaintext(unsigned char command, unsigned char *out, unsigned capacity) const {
    return m_session.LastPlaintext(command, out, capacity);
}

int Card::FileType(uint32_t aid, unsigned fileNo) const {
    const FileRecord *file = m_directory.FindFile(aid, fileNo);
    return file == nullptr ? -1 : file->type;
}

bool Card::FileValue(uint32_t aid, unsigned fileNo, int32_t *value) const {
    const FileRecord *file = m_directory.FindFile(aid, fileNo);
    if (file == nullptr || file->type != kValueFile) {
        return false;
    }
    if (value != nullptr) {
        *value = file->value;
    }
    return true;
}

}  // namespace ztsim
