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

constexpr unsigned kChangeKeyBlocks = 3;
constexpr unsigned kChangeKeyPlaintextSize = kChangeKeyBlocks * kCipherBlockSize;

// Card bytes: the command, anything sent in clear, the cryptogram.
constexpr unsigned char kChangeKeySettingsCardBytes = 1 + kCipherBlockSize;
constexpr unsigned char kChangeKeyCardBytes = 1 + 1 + kChangeKeyPlaintextSize;
constexpr unsigned char kChangeFileSettingsCardBytes = 1 + 1 + kCipherBlockSize;

// A card in a legacy session answers with its status byte alone; some encoders and cards
// follow it with two more bytes, which nothing reads. Both mean the change was applied.
constexpr unsigned char kChangeFileSettingsLongAnswer = 3;

constexpr unsigned kKeySettingsCrcAt = 1;
constexpr unsigned kFileSettingsCrcAt = 3;
constexpr unsigned kKeyCrcAt = kKeySize;
constexpr unsigned kNewKeyCrcAt = kKeySize + ztcard::kCrcSize;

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
    if (ztcard::CardSession.IsLegacy()) {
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
    if (!LegacySessionOpen()) {
        return 0;
    }
    Plaintext<kChangeKeyPlaintextSize> plaintext;
    std::memcpy(plaintext.bytes, newKey, kKeySize);
    // A key other than the one the session was opened with goes XORed with its current value,
    // which the caller shows by passing that value; key 0 always goes whole.
    if (keyNo != 0 && oldKey != nullptr) {
        for (unsigned i = 0; i < kKeySize; ++i) {
            plaintext.bytes[i] ^= oldKey[i];
        }
        ztcard::CalcIso14443ACrc(plaintext.bytes, kKeySize, plaintext.bytes + kKeyCrcAt);
        ztcard::CalcIso14443ACrc(newKey, kKeySize, plaintext.bytes + kNewKeyCrcAt);
    } else {
        ztcard::CalcIso14443ACrc(plaintext.bytes, kKeySize, plaintext.bytes + kKeyCrcAt);
    }

    unsigned char chaining[kCipherBlockSize] = {};
    uint32_t word = ztcard::SendCipherWord;
    for (unsigned block = 0; block < kChangeKeyBlocks; ++block) {
        if (CombinedDesOperation(plaintext.bytes + block * kCipherBlockSize, nullptr, chaining,
                                 ztcard::SessionKey, 0, word) != 0) {
            return FailEncipherment();
        }
        word = ztcard::SendCipherWord & ~ztcard::kChainStartBit;
    }

    unsigned char *parameters = ztcard::BeginCardCommand(kChangeKey, kChangeKeyCardBytes);
    parameters[0] = keyNo;
    std::memcpy(parameters + 1, plaintext.bytes, kChangeKeyPlaintextSize);
    ztcard::LastExchangeResult = ztcard::Exchange(protocol, ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ChangeKeySettings(unsigned char keySettings) {
    const ztcard::ApiCall call("ChangeKeySettings");
    if (ztcard::CardSession.IsEv1OrEv2()) {
        return ztcard::Ev1ChangeKeySettings(*m_pProtocol, keySettings);
    }
    if (!LegacySessionOpen()) {
        return 0;
    }
    Plaintext<kCipherBlockSize> block;
    block.bytes[0] = keySettings;
    CalcIso14443ACrc(block.bytes, 1, block.bytes + kKeySettingsCrcAt);
    if (CombinedDesOperation(block.bytes, nullptr, nullptr, ztcard::SessionKey, 0,
                             ztcard::SendCipherWord) != 0) {
        return FailEncipherment();
    }

    unsigned char *parameters =
        ztcard::BeginCardCommand(kChangeKeySettings, kChangeKeySettingsCardBytes);
    std::memcpy(parameters, block.bytes, kCipherBlockSize);
    ztcard::LastExchangeResult = ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait);
    return ztcard::Accepted(ztcard::LastExchangeResult, ztcard::kStatusOnly, ztcard::kCardOk) ? 1
                                                                                              : 0;
}

int CZTDESFireProtocol::ChangeKey(unsigned char keyNo, const unsigned char *newKey,
                                  const unsigned char *oldKey) {
    const ztcard::ApiCall call("ChangeKey");
    if (!ztcard::Given(newKey)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (ztcard::CardSession.IsEv1OrEv2()) {
        // Its keys are DES and two-key keys; inside an application the key number goes alone.
        return ztcard::Ev1ChangeKey(*m_pProtocol, keyNo, ZT_KEY_DES, newKey, 0,
                                    keyNo != 0 ? oldKey : nullptr);
    }
    return ztcard::LegacyChangeKey(*m_pProtocol, keyNo, newKey, oldKey);
}

int CZTDESFireProtocol::ChangeFileSettings(unsigned char fileNo, unsigned char commSettings,
                                           unsigned short accessRights) {
    const ztcard::ApiCall call("ChangeFileSettings");
    if (ztcard::CardSession.IsEv1OrEv2()) {
        return ztcard::Ev1ChangeFileSettings(*m_pProtocol, fileNo, commSettings, accessRights);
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
    if (CombinedDesOperation(block.bytes, nullptr, chaining, ztcard::SessionKey, 0,
                             ztcard::SendCipherWord) != 0) {
        return FailEncipherment();
    }

    unsigned char *parameters =
        ztcard::BeginCardCommand(kChangeFileSettings, kChangeFileSettingsCardBytes);
    parameters[0] = fileNo;
    std::memcpy(parameters + 1, block.bytes, kCipherBlockSize);
    ztcard::LastExchangeResult = ztcard::Exchange(*m_pProtocol, ztcard::kCommandWait);
    const int16_t result = ztcard::LastExchangeResult;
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
