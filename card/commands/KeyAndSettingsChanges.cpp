// The commands whose parameters travel enciphered under the session key, in the open
// session's form (ParameterSealing.h), and the CRC that the card checks inside them.

#include "KeyAndSettingsChanges.h"

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardState.h"
#include "Crc.h"
#include "ParameterSealing.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kChangeKeySettings = 0x54;
constexpr unsigned char kChangeKey = 0xC4;
constexpr unsigned char kChangeFileSettings = 0x5F;

}  // namespace

// The cryptogram of every key type in every session's form. The legacy one is laid out as
// libfreefare builds it for real cards (nfc-tools/libfreefare, mifare_desfire.c,
// mifare_desfire_change_key, its legacy branch; its test suite moves a factory card's master
// key on with it): an AES key thus takes 3 blocks, a three-key key 4. The EV2 one follows
// AN12196 rev 2.0 table 26 and AN12343 rev 1.1 table 40.
int ztcard::ChangeKeyOfType(CTCLprotocol &protocol, unsigned char keyNumberByte,
                            const unsigned char *newKey, unsigned keyLength, bool versionByte,
                            unsigned char keyVersion, const unsigned char *oldKey) {
    if (keyLength > SealedParameters::kLongestKey) {
        return Fail(ZT_E_ARGUMENT);
    }
    SealedParameters sealed;
    if (!sealed.Begin(kChangeKey, &keyNumberByte, 1)) {
        return 0;
    }
    sealed.AddKey(keyNumberByte, newKey, keyLength, oldKey);
    if (versionByte) {
        sealed.Add(keyVersion);
    }
    return sealed.Send(protocol);
}

int CZTDESFireProtocol::ChangeKeySettings(unsigned char keySettings) {
    const ztcard::ApiCall call(*this, "ChangeKeySettings");
    ztcard::SealedParameters sealed;
    if (!sealed.Begin(kChangeKeySettings, nullptr, 0)) {
        return 0;
    }
    sealed.Add(keySettings);
    return sealed.Send(ztcard::Link());
}

int CZTDESFireProtocol::ChangeKey(unsigned char keyNo, const unsigned char *newKey,
                                  const unsigned char *oldKey) {
    const ztcard::ApiCall call(*this, "ChangeKey");
    if (!ztcard::Given(newKey)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Its keys are DES and two-key keys; inside an application the key number goes alone.
    // Key 0 always goes whole.
    return ztcard::ChangeKeyOfType(ztcard::Link(), keyNo, newKey, ztcard::kKeySize, false, 0,
                                   keyNo != 0 ? oldKey : nullptr);
}

int CZTDESFireProtocol::ChangeFileSettings(unsigned char fileNo, unsigned char commSettings,
                                           unsigned short accessRights) {
    const ztcard::ApiCall call(*this, "ChangeFileSettings");
    ztcard::SealedParameters sealed;
    if (!sealed.Begin(kChangeFileSettings, &fileNo, 1)) {
        return 0;
    }
    const unsigned char settings[] = {commSettings, static_cast<unsigned char>(accessRights & 0xFF),
                                      static_cast<unsigned char>(accessRights >> 8)};
    sealed.Add(settings, sizeof settings);
    // A card in a legacy session answers with its status byte alone; some encoders and cards
    // follow it with two more bytes, which nothing reads. Both mean the change was applied.
    return sealed.Send(ztcard::Link(), true);
}

void CZTDESFireProtocol::CalcCrc16(const unsigned char *data, unsigned long length,
                                   const unsigned char *initialValue,
                                   const unsigned char *polynomial, unsigned char *result) {
    ztcard::CalcCrc16(data, length, initialValue, polynomial, result);
}

void CZTDESFireProtocol::CalcIso14443ACrc(const unsigned char *data, unsigned long length,
                                          unsigned char *result) {
    ztcard::CalcIso14443ACrc(data, length, result);
}
