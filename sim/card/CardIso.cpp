// The card's ISO/IEC 7816-4 commands (class 0x00); CardIso.h names the sources.
#include "CardIso.h"

#include <cstring>

#include "CardDirectory.h"
#include "CardSession.h"
#include "CardTransactions.h"

namespace ztsim {

namespace {

constexpr unsigned char kSelect = 0xA4;
constexpr unsigned char kReadBinary = 0xB0;
constexpr unsigned char kUpdateBinary = 0xD6;
constexpr unsigned char kReadRecord = 0xB2;

// SELECT: P1 chooses by file identifier (0x00) or by DF name (0x04); P2 0x00 or 0x0C (no
// file control information back; this card returns none either way).
constexpr unsigned char kSelectByFileId = 0x00;
constexpr unsigned char kSelectByName = 0x04;
// The card level's DF name and file identifier (the master file).
constexpr unsigned char kCardLevelDfName[] = {0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00};
constexpr uint16_t kMasterFileId = 0x3F00;
// READ RECORD P2: read the record that P1 numbers, in the current file.
constexpr unsigned char kRecordNumberInP1 = 0x04;

constexpr unsigned kHeader = 4;
// The most data one answer carries here: one of the encoder's card frames.
constexpr unsigned kMostAnswerData = kMaxCardAnswer - 1;

unsigned Word(unsigned char *answer, unsigned at, uint16_t word) {
    answer[at] = static_cast<unsigned char>(word >> 8);
    answer[at + 1] = static_cast<unsigned char>(word & 0xFF);
    return at + 2;
}

constexpr uint16_t kSwDone = 0x9000;
constexpr uint16_t kSwEndBeforeLe = 0x6282;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwIncompatibleFile = 0x6981;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwOutsideFile = 0x6B00;
constexpr uint16_t kSwInstructionNotSupported = 0x6D00;

bool FreeRight(const FileRecord &file, unsigned shift) {
    return Nibble(file.accessRights, shift) == kFreeAccess ||
           Nibble(file.accessRights, kReadWriteShift) == kFreeAccess;
}

}  // namespace

unsigned CardIso::Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length < kHeader) {
        return Word(answer, 0, kSwWrongLength);
    }
    switch (command[1]) {
        case kSelect:
            return Select(command, length, answer);
        case kReadBinary:
            return ReadBinary(command, length, answer);
        case kUpdateBinary:
            return UpdateBinary(command, length, answer);
        case kReadRecord:
            return ReadRecord(command, length, answer);
        default:
            return Word(answer, 0, kSwInstructionNotSupported);
    }
}

void CardIso::SelectLevel(unsigned index) {
    // As the native SelectApplication: the session and the transaction end.
    m_session.End();
    m_transactions.End();
    m_directory.SelectLevel(index);
}

unsigned CardIso::Select(const unsigned char *command, unsigned length, unsigned char *answer) {
    // CLA INS P1 P2 Lc data, and Le or not.
    if (length < kHeader + 1 || command[4] == 0 ||
        (length != kHeader + 1u + command[4] && length != kHeader + 2u + command[4])) {
        return Word(answer, 0, kSwWrongLength);
    }
    const unsigned char *data = command + kHeader + 1;
    const unsigned dataLength = command[4];
    const CardContents &contents = m_directory.Contents();
    if (command[2] == kSelectByName) {
        if (dataLength == sizeof kCardLevelDfName &&
            std::memcmp(data, kCardLevelDfName, dataLength) == 0) {
            SelectLevel(kPiccLevel);
            return Word(answer, 0, kSwDone);
        }
        for (unsigned i = 1; i < kLevelCount; ++i) {
            const Level &level = contents.levels[i];
            if (level.exists && level.dfNameLength == dataLength &&
                std::memcmp(level.dfName, data, dataLength) == 0) {
                SelectLevel(i);
                return Word(answer, 0, kSwDone);
            }
        }
        return Word(answer, 0, kSwFileNotFound);
    }
    if (command[2] != kSelectByFileId) {
        return Word(answer, 0, kSwWrongP1P2);
    }
    if (dataLength != kIsoFileIdLength) {
        return Word(answer, 0, kSwWrongLength);
    }
    // The identifier travels most significant byte first in ISO commands.
    const auto fileId = static_cast<uint16_t>(data[0] << 8 | data[1]);
    if (fileId == kMasterFileId) {
        SelectLevel(kPiccLevel);
        return Word(answer, 0, kSwDone);
    }
    // A file of the selected application, else an application of the card.
    if (!m_directory.AtCardLevel()) {
        const Level &level = m_directory.Selected();
        for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
            const FileRecord &file = level.files[fileNo];
            if (file.exists && file.hasIsoFileId && file.isoFileId == fileId) {
                m_directory.SetIsoFile(static_cast<int>(fileNo));
                return Word(answer, 0, kSwDone);
            }
        }
    }
    for (unsigned i = 1; i < kLevelCount; ++i) {
        const Level &level = contents.levels[i];
        if (level.exists && level.hasIsoFileId && level.isoFileId == fileId) {
            SelectLevel(i);
            return Word(answer, 0, kSwDone);
        }
    }
    return Word(answer, 0, kSwFileNotFound);
}

FileRecord *CardIso::CurrentFile() {
    const int fileNo = m_directory.IsoFile();
    if (fileNo < 0 || m_directory.AtCardLevel()) {
        return nullptr;
    }
    FileRecord *file = m_directory.SelectedFile(static_cast<unsigned>(fileNo));
    return file != nullptr && file->exists ? file : nullptr;
}

unsigned CardIso::ReadBinary(const unsigned char *command, unsigned length, unsigned char *answer) {
    // CLA INS P1 P2 Le; P1's top bit would name a file by a short identifier, which this card
    // does not model.
    if (length != kHeader + 1) {
        return Word(answer, 0, kSwWrongLength);
    }
    if ((command[2] & 0x80) != 0) {
        return Word(answer, 0, kSwWrongP1P2);
    }
    const FileRecord *file = CurrentFile();
    if (file == nullptr) {
        return Word(answer, 0, kSwFileNotFound);
    }
    if (!IsDataFile(*file)) {
        return Word(answer, 0, kSwIncompatibleFile);
    }
    if (!FreeRight(*file, kReadShift)) {
        return Word(answer, 0, kSwSecurityNotSatisfied);
    }
    const uint32_t offset = static_cast<uint32_t>(command[2] << 8 | command[3]);
    if (offset >= file->size) {
        return Word(answer, 0, kSwOutsideFile);
    }
    // Le 0 asks for up to 256 bytes.
    const uint32_t asked = command[4] == 0 ? 256u : command[4];
    const uint32_t rest = file->size - offset;
    const uint32_t count = asked < rest ? asked : rest;
    if (count > kMostAnswerData) {
        return Word(answer, 0, kSwWrongLength);
    }
    // A backup file shows what was committed, as ReadData does.
    std::memcpy(answer, m_directory.Contents().memory + file->dataOffset + offset, count);
    return Word(answer, count, count < asked && command[4] != 0 ? kSwEndBeforeLe : kSwDone);
}

unsigned CardIso::UpdateBinary(const unsigned char *command, unsigned length,
                               unsigned char *answer) {
    // CLA INS P1 P2 Lc data.
    if (length < kHeader + 2 || length != kHeader + 1u + command[4]) {
        return Word(answer, 0, kSwWrongLength);
    }
    if ((command[2] & 0x80) != 0) {
        return Word(answer, 0, kSwWrongP1P2);
    }
    FileRecord *file = CurrentFile();
    if (file == nullptr) {
        return Word(answer, 0, kSwFileNotFound);
    }
    // A backup file's changes belong to a transaction, which the ISO layer does not hold.
    if (file->type != kStandardDataFile) {
        return Word(answer, 0, kSwIncompatibleFile);
    }
    if (!FreeRight(*file, kWriteShift)) {
        return Word(answer, 0, kSwSecurityNotSatisfied);
    }
    const uint32_t offset = static_cast<uint32_t>(command[2] << 8 | command[3]);
    const unsigned count = command[4];
    if (offset >= file->size || count > file->size - offset) {
        return Word(answer, 0, kSwOutsideFile);
    }
    std::memcpy(m_directory.Contents().memory + file->dataOffset + offset, command + kHeader + 1,
                count);
    m_directory.Changed();
    return Word(answer, 0, kSwDone);
}

unsigned CardIso::ReadRecord(const unsigned char *command, unsigned length, unsigned char *answer) {
    if (length != kHeader + 1) {
        return Word(answer, 0, kSwWrongLength);
    }
    if (command[3] != kRecordNumberInP1 || command[2] == 0) {
        return Word(answer, 0, kSwWrongP1P2);
    }
    const FileRecord *file = CurrentFile();
    if (file == nullptr) {
        return Word(answer, 0, kSwFileNotFound);
    }
    if (!IsRecordFile(*file)) {
        return Word(answer, 0, kSwIncompatibleFile);
    }
    if (!FreeRight(*file, kReadShift)) {
        return Word(answer, 0, kSwSecurityNotSatisfied);
    }
    // ISO/IEC 7816-4 numbers the records of a linear file from the first written, and those of
    // a cyclic file from the last written; the card shows the committed records only.
    const uint32_t number = command[2];
    if (number > file->recordCount) {
        return Word(answer, 0, kSwRecordNotFound);
    }
    const uint32_t fromOldest =
        file->type == kCyclicRecordFile ? file->recordCount - number : number - 1;
    const uint32_t slot = (file->firstRecord + fromOldest) % file->maxRecords;
    const uint32_t asked = command[4] == 0 ? file->size : command[4];
    if (asked != file->size) {
        return Word(answer, 0, kSwWrongLength);
    }
    if (file->size > kMostAnswerData) {
        return Word(answer, 0, kSwWrongLength);
    }
    std::memcpy(answer, m_directory.Contents().memory + file->dataOffset + slot * file->size,
                file->size);
    return Word(answer, file->size, kSwDone);
}

}  // namespace ztsim
