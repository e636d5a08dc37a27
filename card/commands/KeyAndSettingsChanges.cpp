// The commands whose parameters travel enciphered under the session key, and the CRC that
// the card checks inside them.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "CombinedDesOperation.h"
#include "Crc.h"
#include "KeyAndSettingsChanges.h"
#include "Session.h"
#include "SecureRandom.h"
#include "ZTDESFireProtocol.h"

namespace {

using ztcard::kCipherBlockSize;
using ztcard::kKeySize;

constexpr unsigned char kChangeKeySettings = 0x54;
constexpr unsigned char kChangeKey = 0xC4;
constexpr unsigned char kChangeFileSettings = 0x5F;

// The longest legacy key cryptogram: a three-key key (24 bytes) and two CRCs, padded.
constexpr unsigned kLongestKeyLength = 24;
constexpr unsigned kChangeKeyMostBlocks = 4;
constexpr unsigned kChangeKeyPlaintextSize = kChangeKeyMostBlocks * kCipherBlockSize;
constexpr unsigned char kKeyNumberBits = 0x0F;

// Card bytes: the command, anything sent in clear, the cryptogram.
constexpr unsigned char kChangeKeySettingsCardBytes = 1 + kCipherBlockSize;
constexpr unsigned char kChangeFileSettingsCardBytes = 1 + 1 + kCipherBlockSize;

// A card in a legacy session answers with its status byte alone; some encoders and cards
// follow it with two more bytes, which nothing reads. Both mean the change was applied.
constexpr unsigned char kChangeFileSettingsLongAnswer = 3;

constexpr unsigned kKeySettingsCrcAt = 1;
constexpr unsigned kFileSettingsCrcAt = 3;

// A block of plaintext on the stack, cleared whichever way the command ends.
template <unsigned Size>
struct Plaintext {
    unsigned char bytes[Size] = {};

    Plaintext() = default;
    Plaintext(const Plaintext &) = delete;
    Plaintext &operator=(const Plaintext &) = delete;
    ~Plaintext() { platform::SecureZero(bytes, sizeof bytes); }
};

// The legacy commands encipher under the legacy session's key alone: without that session open
// (none yet, or it ended: EndSession, a failed authentication, SelectApplication, an EV1
// authentication, an answer that did not verify) they send nothing, since a frame enciphered
// under a wiped or stale key would hand its contents to whoever knows that key.
bool LegacySessionOpen() {
    if (ztcard::Object().CardSession.IsLegacy()) {
        return true;
    }
    ztcard::Fail(ZT_E_NO_SESSION);
    return false;
}

// The engine refuses only for a word it does not know, which an open session never has.
int FailEncipherment() {
    return ztcard::Fail(ZT_E_ARGUMENT);
}

}  // namespace

int ztcard::LegacyChangeKey(CTCLprotocol &protocol, unsigned char keyNo,
                            const unsigned char *newKey, const unsigned char *oldKey) {
    return LegacyChangeKeyOfType(protocol, keyNo, newKey, kKeySize, false, 0, oldKey);
}

// The legacy cryptogram of every key type, laid out as libfreefare builds it for real cards
// (nfc-tools/libfreefare, mifare_desfire.c, mifare_desfire_change_key, its legacy branch; its
// test suite moves a factory card's master key on with it): the new key (XORed with the old
// one for another key than the authenticated one), for AES the version byte, the CRC16 over
// those bytes, for another key the CRC16 over the new key alone, zeros up to whole 8-byte
// blocks, all deciphered in the legacy send mode under the legacy session key. An AES key
// thus takes 3 blocks, a three-key key 4.
int ztcard::LegacyChangeKeyOfType(CTCLprotocol &protocol, unsigned char keyNumberByte,
                                  const unsigned char *newKey, unsigned keyLength,
                                  bool versionByte, unsigned char keyVersion,
                                  const unsigned char *oldKey) {
    if (keyLength > kLongestKeyLength) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!LegacySessionOpen()) {
        return 0;
    }
    Plaintext<kChangeKeyPlaintextSize> plaintext;
    std::memcpy(plaintext.bytes, newKey, keyLength);
    // A key other than the one the session was opened with goes XORed with its current value,
    // which the caller shows by passing that value; key 0 always goes whole.
    const bool otherKey = (keyNumberByte & kKeyNumberBits) != 0 && oldKey != nullptr;
    if (otherKey) {
        for (unsigned i = 0; i < keyLength; ++i) {
            plaintext.bytes[i] ^= oldKey[i];
        }
    }
    unsigned length = keyLength;
    if (versionByte) {
        plaintext.bytes[length++] = keyVersion;
    }
    ztcard::CalcIso14443ACrc(plaintext.bytes, length, plaintext.bytes + length);
    length += ztcard::kCrcSize;
    if (otherKey) {
        ztcard::CalcIso14443ACrc(newKey, keyLength, plaintext.bytes + length);
        length += ztcard::kCrcSize;
    }
    const unsigned blocks = (length + kCipherBlockSize - 1) / kCipherBlockSize;

    unsigned char chaining[kCipherBlockSize] = {};
    uint32_t word = ztcard::Object().SendCipherWord;
    for (unsigned block = 0; block < blocks; ++block) {
        if (CombinedDesOperation(plaintext.bytes + block * kCipherBlockSize, nullptr, chaining,
                                 ztcard::Object().SessionKey, 0, word) != 0) {
            return FailEncipherment();
        }
        word = ztcard::Object().SendCipherWord & ~ztcard::kChainStartBit;
    }

    const unsigned cryptogram = blocks * kCipherBlockSize;
    unsigned char *parameters =
        ztcard::BeginCardCommand(kChangeKey, static_cast<unsigned char>(1 + 1 + cryptogram));
    parameters[0] = keyNumberByte;
    std::memcpy(parameters + 1, plaintext.bytes, cryptogram);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ChangeKeySettings(unsigned char keySettings) {
    const ztcard::ApiCall call(*this, "ChangeKeySettings");
    if (ztcard::Object().CardSession.IsEv1OrEv2()) {
        return ztcard::Ev1ChangeKeySettings(ztcard::Link(), keySettings);
    }
    if (!LegacySessionOpen()) {
        return 0;
    }
    Plaintext<kCipherBlockSize> block;
    block.bytes[0] = keySettings;
    CalcIso14443ACrc(block.bytes, 1, block.bytes + kKeySettingsCrcAt);
    if (CombinedDesOperation(block.bytes, nullptr, nullptr, ztcard::Object().SessionKey, 0,
                             ztcard::Object().SendCipherWord) != 0) {
        return FailEncipherment();
    }

    unsigned char *parameters =
        ztcard::BeginCardCommand(kChangeKeySettings, kChangeKeySettingsCardBytes);
    std::memcpy(parameters, block.bytes, kCipherBlockSize);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::Object().LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ChangeKey(unsigned char keyNo, const unsigned char *newKey,
                                  const unsigned char *oldKey) {
    const ztcard::ApiCall call(*this, "ChangeKey");
    if (!ztcard::Given(newKey)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (ztcard::Object().CardSession.IsEv1OrEv2()) {
        // Its keys are DES and two-key keys; inside an application the key number goes alone.
        return ztcard::Ev1ChangeKey(ztcard::Link(), keyNo, ZT_KEY_DES, newKey, 0,
                                    keyNo != 0 ? oldKey : nullptr);
    }
    return ztcard::LegacyChangeKey(ztcard::Link(), keyNo, newKey, oldKey);
}

int CZTDESFireProtocol::ChangeFileSettings(unsigned char fileNo, unsigned char commSettings,
                                           unsigned short accessRights) {
    const ztcard::ApiCall call(*this, "ChangeFileSettings");
    if (ztcard::Object().CardSession.IsEv1OrEv2()) {
        return ztcard::Ev1ChangeFileSettings(ztcard::Link(), fileNo, commSettings, accessRights);
    }
    if (!LegacySessionOpen()) {
        return 0;
    }
    Plaintext<kCipherBlockSize> block;
    block.bytes[0] = commSettings;
    block.bytes[1] = static_cast<unsigned char>(accessRights & 0xFF);
    block.bytes[2] = static_cast<unsigned char>(accessRights >> 8);
    CalcIso14443ACrc(block.bytes, kFileSettingsCrcAt, block.bytes + kFileSettingsCrcAt);
    unsigned char chaining[kCipherBlockSize] = {};
    if (CombinedDesOperation(block.bytes, nullptr, chaining, ztcard::Object().SessionKey, 0,
                             ztcard::Object().SendCipherWord) != 0) {
        return FailEncipherment();
    }

    unsigned char *parameters =
        ztcard::BeginCardCommand(kChangeFileSettings, kChangeFileSettingsCardBytes);
    parameters[0] = fileNo;
    std::memcpy(parameters + 1, block.bytes, kCipherBlockSize);
    ztcard::Object().LastExchangeResult = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    const int16_t result = ztcard::Object().LastExchangeResult;
    return ztcard::Accepted(result, ztcard::kStatusOnly, ztcard::kCardOk) ||
                   ztcard::Accepted(result, kChangeFileSettingsLongAnswer, ztcard::kCardOk)
               ? 1
               : 0;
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
