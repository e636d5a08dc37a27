// two-encoder-station: one program driving two encoders, as an issuing station with two
// desks does. Each encoder gets a card object of its own, opened by serial number; the cards
// in both fields are activated and show their UIDs, and then both are issued at once, a thread
// a desk: a small application 0xA35004 with a data file that names the desk.
//
// Each card object keeps its own session and outcome, so the two desks' authentications and
// enciphered or MACed commands never meet, and calls on the two objects run at the same time.
//
// Run it against the simulated encoders (two attached):
//   export ZTSIM_DEVICES="Desk 1:ZT000001,Desk 2:ZT000002" LD_LIBRARY_PATH=build/sim
//   build/examples/two-encoder-station
// It deletes only its own application, with the card master key at its factory value.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kAid[3] = {0x04, 0x50, 0xA3};  // 0xA35004, least significant first
constexpr unsigned char kFileNo = 1;
constexpr unsigned long kFileSize = 32;
constexpr unsigned short kFreeAccess = ztdesfire::AccessRights(
    ztdesfire::kAccessFree, ztdesfire::kAccessFree, ztdesfire::kAccessFree, ztdesfire::kAccessFree);
constexpr unsigned char kPlain = ztdesfire::kCommPlain;
constexpr unsigned kDesks = 2;
constexpr unsigned kUidCapacity = 10;

bool Ok(const CZTDESFireProtocol &card, unsigned desk, const char *what, bool succeeded) {
    if (succeeded) {
        std::printf("desk %u: %-26s ok\n", desk, what);
    } else {
        std::fprintf(stderr, "desk %u: %s failed: %s\n", desk, what, card.GetLastErrorText());
    }
    return succeeded;
}

// The card of one desk: format-free issuance of the station's application.
bool Issue(CZTDESFireProtocol &card, unsigned desk) {
    unsigned char cardLevel[3] = {0, 0, 0};
    unsigned char aid[3];
    std::memcpy(aid, kAid, sizeof aid);
    if (!Ok(card, desk, "select card level", card.SelectApplication(cardLevel) == 1) ||
        !Ok(card, desk, "authenticate card master",
            card.Authenticate(0, ztdesfire::kFactoryKey) == 1)) {
        return false;
    }
    if (card.DeleteApplication(0xA35004) != 1 && card.GetLastCardStatus() != 0xA0) {
        return Ok(card, desk, "delete earlier application", false);
    }
    unsigned char text[kFileSize] = {};
    std::snprintf(reinterpret_cast<char *>(text), sizeof text, "issued at desk %u", desk);
    unsigned char readBack[kFileSize] = {};
    unsigned long count = 0;
    const bool issued = Ok(card, desk, "create application",
                           card.CreateApplication(aid, ztdesfire::kSettingsFactory, 1) == 1) &&
                        Ok(card, desk, "select application", card.SelectApplication(aid) == 1) &&
                        Ok(card, desk, "create data file",
                           card.CreateStdDataFile(kFileNo, kPlain, kFreeAccess, kFileSize) == 1) &&
                        Ok(card, desk, "write desk name",
                           card.WriteData(kFileNo, kPlain, 0, kFileSize, text) == 1) &&
                        Ok(card, desk, "read it back",
                           card.ReadData(kFileNo, kPlain, 0, kFileSize, readBack, &count) == 1 &&
                               count == kFileSize && std::memcmp(text, readBack, kFileSize) == 0);
    // The desk's session, keys and buffers are wiped; the other desk's are its own.
    card.EndSession();
    return issued;
}

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    std::vector<CString> serials;
    {
        CZTDESFireProtocol lister;
        CStringList encoders;
        if (lister.ListDevices(encoders) != 1) {
            std::fprintf(stderr, "list encoders failed: %s\n", lister.GetLastErrorText());
            return 1;
        }
        for (POSITION at = encoders.GetHeadPosition(); at != nullptr;) {
            const CString &entry = encoders.GetNext(at);
            CString serial;
            if (ZTSerialNumberOf(entry, serial) == 1) serials.push_back(serial);
            std::printf("encoder: %ls\n", entry.GetString());
        }
    }
    if (serials.size() < kDesks) {
        std::fprintf(stderr, "the station needs %u encoders with serial numbers; %zu found\n",
                     kDesks, serials.size());
        return 1;
    }

    // One card object per encoder: each keeps its own link.
    CZTDESFireProtocol desks[kDesks];
    for (unsigned i = 0; i < kDesks; ++i) {
        unsigned char uid[kUidCapacity] = {};
        unsigned char uidLength = 0;
        if (!Ok(desks[i], i + 1, "connect",
                desks[i].ConnectDevice(serials[i], ztdesfire::kOpenBySerialNumber) == 0) ||
            !Ok(desks[i], i + 1, "activate card",
                desks[i].ActivateIdle(nullptr, uid, &uidLength, nullptr) == 1)) {
            return 1;
        }
        std::printf("desk %u: card UID", i + 1);
        for (unsigned b = 0; b < uidLength; ++b) std::printf(" %02X", uid[b]);
        std::printf("\n");
    }
    // A thread a desk: each thread calls its own object only.
    bool issued[kDesks] = {};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kDesks; ++i) {
        threads.emplace_back([&desks, &issued, i] { issued[i] = Issue(desks[i], i + 1); });
    }
    for (std::thread &thread : threads) thread.join();
    for (unsigned i = 0; i < kDesks; ++i) {
        if (!issued[i]) return 1;
    }
    std::printf("station: both desks issued\n");
    return 0;
}
