// What a simulated card keeps in its memory: the card level and its applications with their
// keys and files, and the file space. Everything is fixed-size, so that a card costs no
// allocation after it was made; the card file stores exactly this.
#ifndef ZT_SIM_CARD_CONTENTS_H
#define ZT_SIM_CARD_CONTENTS_H

#include <cstdint>

namespace ztsim {

constexpr unsigned kKeyLength = 16;
// Three-key triple-DES keys take 24 bytes; the others use the first 16.
constexpr unsigned kMaxKeyLength = 24;
// Key types as the key count byte of CreateApplication codes them in its top bits.
constexpr unsigned char kKeyTypeDes = 0x00;
constexpr unsigned char kKeyTypeThreeKey = 0x40;
constexpr unsigned char kKeyTypeAes = 0x80;
constexpr unsigned char kKeyTypeMask = 0xC0;
// Keys per application; the card level has its master key only.
constexpr unsigned kMaxKeys = 14;
constexpr unsigned kMaxApplications = 28;
// Level 0 is the card level (application identifier 000000), levels 1 to 28 applications.
constexpr unsigned kLevelCount = 1 + kMaxApplications;
constexpr unsigned kPiccLevel = 0;
// File numbers 0 to 31 in each application.
constexpr unsigned kMaxFiles = 32;
// The longest DF name an application takes (ISO/IEC 7816-4 allows 16 bytes).
constexpr unsigned kMaxDfNameLength = 16;
// File space: a formatted 8 KB EV1 has 7936 bytes free, handed out in whole blocks of 32 bytes
// as real cards allocate it (a file of one byte takes 32); an application costs a fixed amount
// of it besides.
constexpr unsigned kMemoryBytes = 7936;
constexpr unsigned kMemoryBlock = 32;
constexpr unsigned kApplicationCost = 64;
constexpr unsigned kMaxUidLength = 10;

constexpr unsigned char kFactoryPiccKeySettings = 0x0F;
constexpr unsigned char kFactoryUid[] = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};

// File types, as GetFileSettings names them.
constexpr unsigned char kStandardDataFile = 0x00;
constexpr unsigned char kBackupDataFile = 0x01;
constexpr unsigned char kValueFile = 0x02;
constexpr unsigned char kLinearRecordFile = 0x03;
constexpr unsigned char kCyclicRecordFile = 0x04;

// Value file options: bit 0 allows LimitedCredit, bit 1 frees GetValue.
constexpr unsigned char kLimitedCreditEnabled = 0x01;
constexpr unsigned char kFreeGetValue = 0x02;
constexpr unsigned char kValueOptionMask = kLimitedCreditEnabled | kFreeGetValue;

struct FileRecord {
    bool exists;
    unsigned char communication;
    // Four nibbles from the top: read, write, read-write, change.
    uint16_t accessRights;
    // Data files: the file's bytes; record files: the bytes of one record.
    uint32_t size;
    // Where the contents start in CardContents::memory.
    uint32_t dataOffset;
    // A zeroed record is a standard data file, as every file was before the other types.
    unsigned char type;
    // Value files: the committed value, its limits, and what LimitedCredit may give back (the
    // debits of the last committed transaction that had any).
    int32_t lowerLimit;
    int32_t upperLimit;
    int32_t value;
    int32_t limitedCredit;
    unsigned char valueOptions;
    // Record files: room for maxRecords records in a ring (a cyclic file keeps one of them
    // free for the record being written), the oldest in slot firstRecord.
    uint32_t maxRecords;
    uint32_t firstRecord;
    uint32_t recordCount;
    // The ISO/IEC 7816-4 file identifier given at creation, in an application whose files
    // take them.
    bool hasIsoFileId;
    uint16_t isoFileId;
};

inline bool IsRecordFile(const FileRecord &file) {
    return file.type == kLinearRecordFile || file.type == kCyclicRecordFile;
}

inline bool IsDataFile(const FileRecord &file) {
    return file.type == kStandardDataFile || file.type == kBackupDataFile;
}

// The card hands out its memory in whole blocks, and a file takes one at least.
inline uint64_t MemoryBlocksFor(uint64_t bytes) {
    return bytes == 0 ? kMemoryBlock : (bytes + kMemoryBlock - 1) / kMemoryBlock * kMemoryBlock;
}

// The memory a file takes: a backup file keeps a mirror of itself for the transaction in
// progress, so it costs twice a standard file of its size; a value file takes one block.
// Sources: every file takes whole blocks of 32 bytes, at least one ("32 bytes of NV is always
// allocated at file creation", and a backup file's space "will be doubled", the LASSeO guide
// to DESFire on gorferay.com; the QM-ABCM7 reader module's manual says the same of backup
// files). For a value file no public source gives the cost; one block is this card's choice,
// and a value file's backup copy is taken to fit in it.
inline uint64_t FileMemoryCost(unsigned char type, uint64_t size, uint64_t maxRecords) {
    switch (type) {
        case kBackupDataFile:
            return 2 * MemoryBlocksFor(size);
        case kValueFile:
            return kMemoryBlock;
        case kLinearRecordFile:
        case kCyclicRecordFile:
            return MemoryBlocksFor(size * maxRecords);
        case kStandardDataFile:
        default:
            return MemoryBlocksFor(size);
    }
}

// Where a backup file's mirror starts, after its committed contents.
inline uint32_t BackupMirrorOffset(const FileRecord &file) {
    return file.dataOffset + static_cast<uint32_t>(MemoryBlocksFor(file.size));
}

struct Level {
    bool exists;
    // Least significant byte first on the link: bits 0-7 travel first.
    uint32_t aid;
    unsigned char keySettings;
    unsigned char keyCount;
    // Every key of a level has its type (the card level's: its master key's).
    unsigned char keyType;
    unsigned char keys[kMaxKeys][kMaxKeyLength];
    // AES keys carry their version in a byte of their own; DES kinds in their parity bits.
    unsigned char keyVersions[kMaxKeys];
    FileRecord files[kMaxFiles];
    // The ISO/IEC 7816-4 identifiers given at creation: the DF's file identifier, its DF name,
    // and whether its files take file identifiers too (the 0x20 flag of the key count byte).
    bool hasIsoFileId;
    uint16_t isoFileId;
    unsigned char dfNameLength;
    unsigned char dfName[kMaxDfNameLength];
    bool isoFileIds;
};

struct CardContents {
    unsigned char uid[kMaxUidLength];
    unsigned uidLength;
    // File space in use. Deleting a file or an application does not give space back on a
    // DESFire card; only formatting the card does.
    uint32_t memoryUsed;
    Level levels[kLevelCount];
    unsigned char memory[kMemoryBytes];
};

}  // namespace ztsim

#endif
