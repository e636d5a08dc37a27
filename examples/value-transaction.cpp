// value-transaction: a value file, changed in transactions. It opens the first encoder
// listed, creates application 0xA35002 (one DES key) with a value file of 0 to 10000, then
// credits 500 and debits 120 in one transaction that it commits, and debits 50 in a second
// one that it aborts: the balance read back after each is the committed one, 380.
//
// Run it against the simulated encoder:
//   LD_LIBRARY_PATH=build/sim build/examples/value-transaction
// It deletes only its own application, with the card master key at its factory value.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kAid[3] = {0x02, 0x50, 0xA3};  // 0xA35002, least significant first
constexpr unsigned char kFileNo = 4;
constexpr long kLowerLimit = 0;
constexpr long kUpperLimit = 10000;
constexpr long kCredit = 500;
constexpr long kDebit = 120;
constexpr long kAbortedDebit = 50;
// Every access needs key 0; the value travels MACed in the session that key opens.
constexpr unsigned short kKey0Access = ztdesfire::AccessRights(0, 0, 0, 0);
constexpr unsigned char kMode = ztdesfire::kCommMac;
constexpr unsigned char kNoLimitedCredit = 0x00;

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

// The committed balance, which must be expected.
bool Balance(CZTDESFireProtocol &card, long expected) {
    long value = 0;
    if (!Ok(card, "read balance", card.GetValue(kFileNo, kMode, &value) == 1)) return false;
    std::printf("balance %ld\n", value);
    return Ok(card, "balance as committed", value == expected);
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
    if (card.DeleteApplication(0xA35002) != 1 && card.GetLastCardStatus() != 0xA0) {
        return Ok(card, "delete earlier application", false);
    }
    if (!Ok(card, "create application",
            card.CreateApplication(aid, ztdesfire::kSettingsFactory, 1) == 1) ||
        !Ok(card, "select application", card.SelectApplication(aid) == 1) ||
        !Ok(card, "authenticate key 0", card.Authenticate(0, ztdesfire::kFactoryKey) == 1) ||
        !Ok(card, "create value file",
            card.CreateValueFile(kFileNo, kMode, kKey0Access, kLowerLimit, kUpperLimit, 0,
                                 kNoLimitedCredit) == 1)) {
        return false;
    }
    // The credit and the debit take effect together, at the commit.
    if (!Ok(card, "credit 500", card.Credit(kFileNo, kMode, kCredit) == 1) ||
        !Ok(card, "debit 120", card.Debit(kFileNo, kMode, kDebit) == 1) || !Balance(card, 0) ||
        !Ok(card, "commit", card.CommitTransaction() == 1) || !Balance(card, kCredit - kDebit)) {
        return false;
    }
    // An aborted transaction leaves the committed value as it was.
    return Ok(card, "debit 50", card.Debit(kFileNo, kMode, kAbortedDebit) == 1) &&
           Ok(card, "abort", card.AbortTransaction() == 1) && Balance(card, kCredit - kDebit);
}

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    CZTDESFireProtocol card;
    if (!Run(card)) return 1;
    std::printf("value file: 380 committed, the aborted debit dropped\n");
    return 0;
}
