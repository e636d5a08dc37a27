// What a simulated card keeps in its memory: the card level and its applications with their
// keys and files, and the file space. Everything is fixed-size, so that a card costs no
// allocation after it was made; the card file stores exactly this.
#ifndef ZT_SIM_CARD_CONTENTS_H
#define ZT_SIM_CARD_CONTENTS_H

#include <cstdint>

namespace ztsim {

constexpr unsigned kKeyLength = 16;
// Keys per application; the card level has its master key only.
constexpr unsigned kMaxKeys = 14;
constexpr unsigned kMaxApplications = 28;
// Level 0 is the card level (application identifier 000000), levels 1 to 28 applications.
constexpr unsigned kLevelCount = 1 + kMaxApplications;
constexpr unsigned kPiccLevel = 0;
// File numbers 0 to 31 in each application.
constexpr unsigned kMaxFiles = 32;
// File space, handed out in whole blocks; an application costs a fixed amount of it besides.
constexpr unsigned kMemoryBytes = 7680;
constexpr unsigned kMemoryBlock = 32;
constexpr unsigned kApplicationCost = 64;
constexpr unsigned kMaxUidLength = 10;

constexpr unsigned char kFactoryPiccKeySettings = 0x0F;
constexpr unsigned char kFactoryUid[] = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};

// The only file type this card model creates: a standard data file.
constexpr unsigned char kStandardDataFile = 0x00;

struct FileRecord {
    bool exists;
    unsigned char communication;
    // Four nibbles from the top: read, write, read-write, change.
    uint16_t accessRights;
    uint32_t size;
    // Where the contents start in CardContents::memory.
    uint32_t dataOffset;
};

struct Level {
    bool exists;
    // Least significant byte first on the link: bits 0-7 travel first.
    uint32_t aid;
    unsigned char keySettings;
    unsigned char keyCount;
    unsigned char keys[kMaxKeys][kKeyLength];
    FileRecord files[kMaxFiles];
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
