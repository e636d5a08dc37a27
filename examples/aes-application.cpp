// aes-application: an application whose keys are AES, used in EV1 sessions. It opens the first
// encoder listed, creates application 0xA35001 with two AES keys (the card master key at its
// factory value, 16 zero bytes, in an ISO session), gives key 1 a value of its own, and keeps a
// 64-byte file that only key 1 reads and writes, enciphered on the wire.
//
// Run it against the simulated encoder: LD_LIBRARY_PATH=build/sim build/examples/aes-application
// It deletes only its own application. The keys below are examples: a real issuer keeps its
// keys outside the program.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kCardLevel[3] = {0x00, 0x00, 0x00};
constexpr unsigned char kAid[3] = {0x01, 0x50, 0xA3};  // 0xA35001, least significant first
constexpr unsigned char kKeyCount = 2;
constexpr unsigned char kFileNo = 1;
constexpr unsigned long kFileSize = 64;
// Key 1 reads and writes, key 0 (the application master key) changes the settings.
constexpr unsigned short kKey1Access = ztdesfire::AccessRights(1, 1, 1, 0);
constexpr unsigned char kAesKey1[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                        0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
constexpr unsigned char kKeyVersion = 1;

// One line per operation; the library's own reason when it fails.
bool Ok(const CZTDESFireProtocol &card, const char *what, bool succeeded) {
    if (succeeded) {
        std::printf("%-34s ok\n", what);
    } else {
        std::fprintf(stderr, "%s failed: %s\n", what, card.GetLastErrorText());
    }
    return succeeded;
}

// The first encoder listed, opened by its serial number, with the card in its field active.
bool OpenFirstEncoder(CZTDESFireProtocol &card) {
    CStringList encoders;
    if (!Ok(card, "list encoders", card.ListDevices(encoders) == 1)) return false;
    if (encoders.IsEmpty()) {
        std::fprintf(stderr, "no encoder attached\n");
        return false;
    }
    const CString entry = encoders.GetAt(encoders.GetHeadPosition());
    CString serial;
    if (ZTSerialNumberOf(entry, serial) != 1) {
        std::fprintf(stderr, "%ls has no serial number\n", entry.GetString());
        return false;
    }
    std::printf("encoder: %ls\n", entry.GetString());
    return Ok(card, "connect", card.ConnectDevice(serial, ztdesfire::kOpenBySerialNumber) == 0) &&
           Ok(card, "activate card", card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) == 1);
}

bool Run(CZTDESFireProtocol &card) {
    if (!OpenFirstEncoder(card)) return false;
    unsigned char aid[3], cardLevel[3];
    std::memcpy(aid, kAid, sizeof aid);
    std::memcpy(cardLevel, kCardLevel, sizeof cardLevel);

    // A DES card master key in an ISO session: the session is an EV1 one from the start.
    if (!Ok(card, "select card level", card.SelectApplication(cardLevel) == 1) ||
        !Ok(card, "authenticate card master (ISO)",
            card.AuthenticateISO(0, ztdesfire::kFactoryKey, 16) == 1)) {
        return false;
    }
    // An earlier run's application goes first; a card without it refuses with 0xA0.
    if (card.DeleteApplication(0xA35001) != 1 && card.GetLastCardStatus() != 0xA0) {
        return Ok(card, "delete earlier application", false);
    }
    if (!Ok(card, "create AES application",
            card.CreateApplicationEx(aid, ztdesfire::kSettingsFactory, kKeyCount, ZT_KEY_AES) ==
                1) ||
        !Ok(card, "select application", card.SelectApplication(aid) == 1) ||
        !Ok(card, "authenticate AES key 0", card.AuthenticateAES(0, ztdesfire::kFactoryKey) == 1) ||
        // Key 1 is not the authenticated one, so its old value goes along.
        !Ok(card, "change AES key 1",
            card.ChangeKeyEx(1, ZT_KEY_AES, kAesKey1, kKeyVersion, ztdesfire::kFactoryKey) == 1) ||
        !Ok(card, "create enciphered file",
            card.CreateStdDataFile(kFileNo, ztdesfire::kCommEnciphered, kKey1Access, kFileSize) ==
                1) ||
        !Ok(card, "authenticate AES key 1", card.AuthenticateAES(1, kAesKey1) == 1)) {
        return false;
    }
    unsigned char record[kFileSize];
    for (unsigned i = 0; i < kFileSize; ++i) record[i] = static_cast<unsigned char>(i * 7 + 3);
    unsigned char readBack[kFileSize] = {};
    unsigned long count = 0;
    return Ok(card, "write enciphered",
              card.WriteDataEx(kFileNo, ztdesfire::kCommEnciphered, 0, kFileSize, record) == 1) &&
           Ok(card, "read enciphered",
              card.ReadDataEx(kFileNo, ztdesfire::kCommEnciphered, 0, kFileSize, readBack,
                              &count) == 1) &&
           Ok(card, "compare", count == kFileSize && std::memcmp(record, readBack, count) == 0);
}

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    CZTDESFireProtocol card;
    if (!Run(card)) return 1;
    std::printf("AES application A35001 issued\n");
    return 0;
}
