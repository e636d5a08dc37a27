// record-file: a cyclic record file as a log of the last visits. It opens the first encoder
// listed, creates application 0xA35003 (one DES key) with a cyclic file of four 16-byte
// records (three kept, one free for the record being written), writes five visits, each in a
// transaction of its own, and reads back the three newest, oldest first.
//
// Run it against the simulated encoder: LD_LIBRARY_PATH=build/sim build/examples/record-file
// It deletes only its own application, with the card master key at its factory value.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kAid[3] = {0x03, 0x50, 0xA3};  // 0xA35003, least significant first
constexpr unsigned char kFileNo = 2;
constexpr unsigned long kRecordSize = 16;
constexpr unsigned long kMaxRecords = 4;
constexpr unsigned long kKeptRecords = kMaxRecords - 1;
constexpr unsigned kVisits = 5;
// Anyone reads, writes and clears the log; key 0 changes its settings.
constexpr unsigned short kLogAccess = ztdesfire::AccessRights(
    ztdesfire::kAccessFree, ztdesfire::kAccessFree, ztdesfire::kAccessFree, 0);
constexpr unsigned char kPlain = ztdesfire::kCommPlain;

bool Ok(const CZTDESFireProtocol &card, const char *what, bool succeeded) {
    if (succeeded) {
        std::printf("%-30s ok\n", what);
    } else {
        std::fprintf(stderr, "%s failed: %s\n", what, card.GetLastErrorText());
    }
    return succeeded;
}

bool OpenFirstEncoder(CZTDESFireProtocol &card) {
    CStringList encoders;
    if (!Ok(card, "list encoders", card.ListDevices(encoders) == 1)) return false;
    if (encoders.IsEmpty()) {
        std::fprintf(stderr, "no encoder attached\n");
        return false;
    }
    CString serial;
    if (ZTSerialNumberOf(encoders.GetAt(encoders.GetHeadPosition()), serial) != 1) {
        std::fprintf(stderr, "the first encoder has no serial number\n");
        return false;
    }
    return Ok(card, "connect", card.ConnectDevice(serial, ztdesfire::kOpenBySerialNumber) == 0) &&
           Ok(card, "activate card", card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) == 1);
}

bool Run(CZTDESFireProtocol &card) {
    if (!OpenFirstEncoder(card)) return false;
    unsigned char cardLevel[3] = {0, 0, 0};
    unsigned char aid[3];
    std::memcpy(aid, kAid, sizeof aid);
    if (!Ok(card, "select card level", card.SelectApplication(cardLevel) == 1) ||
        !Ok(card, "authenticate card master", card.Authenticate(0, ztdesfire::kFactoryKey) == 1)) {
        return false;
    }
    if (card.DeleteApplication(0xA35003) != 1 && card.GetLastCardStatus() != 0xA0) {
        return Ok(card, "delete earlier application", false);
    }
    if (!Ok(card, "create application",
            card.CreateApplication(aid, ztdesfire::kSettingsFactory, 1) == 1) ||
        !Ok(card, "select application", card.SelectApplication(aid) == 1) ||
        !Ok(card, "create cyclic record file",
            card.CreateCyclicRecordFile(kFileNo, kPlain, kLogAccess, kRecordSize, kMaxRecords) ==
                1)) {
        return false;
    }
    // Each visit is a record of its own: the commit ends it, and the next write starts one.
    for (unsigned visit = 1; visit <= kVisits; ++visit) {
        char record[kRecordSize + 1] = {};
        std::snprintf(record, sizeof record, "visit %u", visit);
        if (!Ok(card, record,
                card.WriteRecord(kFileNo, kPlain, 0, kRecordSize,
                                 reinterpret_cast<const unsigned char *>(record)) == 1 &&
                    card.CommitTransaction() == 1)) {
            return false;
        }
    }
    unsigned char records[kKeptRecords * kRecordSize] = {};
    unsigned long length = 0;
    if (!Ok(card, "read all records",
            card.ReadRecords(kFileNo, kPlain, 0, 0, records, sizeof records, &length) == 1)) {
        return false;
    }
    for (unsigned long at = 0; at + kRecordSize <= length; at += kRecordSize) {
        std::printf("  %.16s\n", reinterpret_cast<const char *>(records + at));
    }
    // The oldest kept is visit 3: the cyclic file replaced visits 1 and 2.
    return Ok(card, "three newest kept",
              length == sizeof records && std::memcmp(records, "visit 3", 7) == 0 &&
                  std::memcmp(records + 2 * kRecordSize, "visit 5", 7) == 0);
}

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    CZTDESFireProtocol card;
    if (!Run(card)) return 1;
    std::printf("record file: the three newest visits kept\n");
    return 0;
}
