// A host that knows the card library only as an installed package: it lists the encoders,
// opens the first one, activates the card in its field and formats it.
#include <ZTDESFireProtocol.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr unsigned long kOpenBySerialNumber = 1;
constexpr unsigned char kKeySize = 16;
constexpr unsigned kAnswerCapacity = 255;

// Entries read "description (SN:serial)".
std::wstring SerialOf(const CString &entry) {
    const std::wstring text = entry.GetString();
    const std::wstring mark = L" (SN:";
    const std::size_t at = text.rfind(mark);
    if (at == std::wstring::npos || text.back() != L')') return std::wstring();
    return text.substr(at + mark.size(), text.size() - at - mark.size() - 1);
}

}  // namespace

int main() {
    std::setlocale(LC_ALL, "");
    CZTDESFireProtocol card;
    CStringList encoders;
    if (!card.ListDevices(encoders) || encoders.IsEmpty()) {
        std::puts("no encoder listed");
        return 1;
    }
    for (POSITION at = encoders.GetHeadPosition(); at != nullptr;) {
        std::printf("encoder: %ls\n", encoders.GetNext(at).GetString());
    }
    const std::wstring serial = SerialOf(encoders.GetAt(encoders.GetHeadPosition()));
    const int status = card.ConnectDevice(CString(serial.c_str()), kOpenBySerialNumber);
    if (status != 0) {
        std::printf("connect failed: driver status %d\n", status);
        return 1;
    }
    unsigned char atqa[2] = {};
    unsigned char uid[kAnswerCapacity] = {};
    unsigned char uidLength = 0;
    unsigned char sak = 0;
    if (!card.ActivateIdle(atqa, uid, &uidLength, &sak)) {
        std::puts("activation failed");
        return 1;
    }
    std::printf("activated: UID");
    for (unsigned i = 0; i < uidLength; ++i) std::printf(" %02X", uid[i]);
    std::printf(", SAK %02X\n", sak);
    // A card straight from the factory has 16 zero bytes as its master key.
    const unsigned char masterKey[kKeySize] = {};
    if (!card.Authenticate(0, masterKey) || !card.FormatPICC()) {
        std::puts("format failed");
        return 1;
    }
    std::puts("formatted");
    return 0;
}
