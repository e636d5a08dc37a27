// The enciphered commands in an EV1 session. The parameters, a CRC32 over the command as the
// card reads it and zero padding to whole blocks are enciphered in CBC under the session key
// from the session's IV; that encipherment advances the IV in place of the command's CMAC,
// and the card's answer carries its CMAC as every answer in the session does.
//
// In an EV2 session the same commands carry no CRC over the command (its MAC covers it): the
// parameters (with the new key's CRC32 when another key changes) are padded with 0x80 00..00,
// enciphered from the command's IV, and the exchange puts the session's MAC behind them
// (AN12196 rev 2.0 table 26, AN12343 rev 1.1 table 40).
#include <cstring>

#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "KeyAndSettingsChanges.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace ztcard {

namespace {

constexpr unsigned char kChangeKeySettings = 0x54;
constexpr unsigned char kChangeKey = 0xC4;
constexpr unsigned char kChangeFileSettings = 0x5F;

constexpr unsigned kDesKindKeySize = 16;
constexpr unsigned kThreeKeySize = 24;
constexpr unsigned kAesKeySize = 16;
// The longest plaintext: a three-key key, two CRCs, padded to AES blocks.
constexpr unsigned kLongestPlaintext = 48;
// Command code and the bytes in clear ahead of the cryptogram, for the CRC.
constexpr unsigned kLongestHeader = 2;

// The command as the card reads it (code, bytes in clear, plaintext) for its CRC32, and the
// plaintext itself, cleared whichever way the command ends.
struct Sealed {
    unsigned char message[kLongestHeader + kLongestPlaintext] = {};
    unsigned header = 0;
    unsigned length = 0;  // plaintext bytes so far

    Sealed(const unsigned char *clear, unsigned clearLength) : header(clearLength) {
        std::memcpy(message, clear, clearLength);
    }
    Sealed(const Sealed &) = delete;
    Sealed &operator=(const Sealed &) = delete;
    ~Sealed() { platform::SecureZero(message, sizeof message); }

    unsigned char *Plaintext() { return message + header; }
    void Append(const unsigned char *bytes, unsigned count) {
        std::memcpy(Plaintext() + length, bytes, count);
        length += count;
    }
    // The CRC32 of everything so far, clear bytes included (none in an EV2 session).
    void AppendCrc() {
        if (Object().CardSession.IsEv2()) {
            return;
        }
        Session::PutCrc32(message, header + length, Plaintext() + length);
        length += kCrc32Size;
    }
    void AppendCrcOf(const unsigned char *bytes, unsigned count) {
        Session::PutCrc32(bytes, count, Plaintext() + length);
        length += kCrc32Size;
    }
    // Zero padding to whole blocks, then the encipherment; the cryptogram's length.
    unsigned Encipher() {
        if (Object().CardSession.IsEv2()) {
            const auto padded = static_cast<unsigned>(ev2::PaddedLength(length));
            ev2::Pad(Plaintext(), length);
            return Object().CardSession.Ev2().EncipherCommandData(Plaintext(), padded) ? padded : 0;
        }
        const unsigned block = Object().CardSession.BlockSize();
        const unsigned padded = (length + block - 1) / block * block;
        return Object().CardSession.Encipher(Plaintext(), padded) ? padded : 0;
    }
};

// Sends the command code, the bytes in clear and the cryptogram, and judges the answer.
int SendSealed(CTCLprotocol &protocol, Sealed &sealed, unsigned cryptogramLength, Chain chain) {
    if (cryptogramLength == 0) {
        return Fail(ZT_E_ARGUMENT);
    }
    unsigned char *parameters = BeginCardCommand(
        sealed.message[0], static_cast<unsigned char>(sealed.header + cryptogramLength));
    std::memcpy(parameters, sealed.message + 1, sealed.header - 1);
    std::memcpy(parameters + sealed.header - 1, sealed.Plaintext(), cryptogramLength);
    // An EV2 session's MAC goes behind the cryptogram; changing the authenticated key ends
    // the session all the same.
    if (Object().CardSession.IsEv2() && chain != Chain::EndsSession) {
        chain = Chain::Full;
    }
    Object().LastExchangeResult = Exchange(protocol, kCommandWait, chain);
    return Accepted(Object().LastExchangeResult, kStatusOnly, kCardOk) ? 1 : 0;
}

unsigned KeySizeOf(unsigned char keyType) {
    switch (keyType) {
        case ZT_KEY_3K3DES:
            return kThreeKeySize;
        case ZT_KEY_AES:
            return kAesKeySize;
        default:
            return kDesKindKeySize;
    }
}

}  // namespace

int Ev1ChangeKey(CTCLprotocol &protocol, unsigned char keyNumberByte, unsigned char keyType,
                 const unsigned char *newKey, unsigned char keyVersion,
                 const unsigned char *oldKey) {
    const unsigned char clear[] = {kChangeKey, keyNumberByte};
    Sealed sealed(clear, sizeof clear);
    const unsigned keySize = KeySizeOf(keyType);
    sealed.Append(newKey, keySize);
    if (oldKey != nullptr) {
        // Another key than the authenticated one goes XORed with its current value; the CRC
        // of the new key itself proves that the host knew that value.
        for (unsigned i = 0; i < keySize; ++i) {
            sealed.Plaintext()[i] ^= oldKey[i];
        }
    }
    if (keyType == ZT_KEY_AES) {
        sealed.Append(&keyVersion, 1);
    }
    sealed.AppendCrc();
    if (oldKey != nullptr) {
        sealed.AppendCrcOf(newKey, keySize);
    }
    // The card ends the session when the authenticated key changes, and answers without a MAC.
    return SendSealed(protocol, sealed, sealed.Encipher(),
                      oldKey != nullptr ? Chain::AnswerOnly : Chain::EndsSession);
}

int Ev1ChangeKeySettings(CTCLprotocol &protocol, unsigned char keySettings) {
    const unsigned char clear[] = {kChangeKeySettings};
    Sealed sealed(clear, sizeof clear);
    sealed.Append(&keySettings, 1);
    sealed.AppendCrc();
    return SendSealed(protocol, sealed, sealed.Encipher(), Chain::AnswerOnly);
}

int Ev1ChangeFileSettings(CTCLprotocol &protocol, unsigned char fileNo, unsigned char commSettings,
                          unsigned short accessRights) {
    const unsigned char clear[] = {kChangeFileSettings, fileNo};
    Sealed sealed(clear, sizeof clear);
    const unsigned char settings[] = {commSettings, static_cast<unsigned char>(accessRights & 0xFF),
                                      static_cast<unsigned char>(accessRights >> 8)};
    sealed.Append(settings, sizeof settings);
    sealed.AppendCrc();
    return SendSealed(protocol, sealed, sealed.Encipher(), Chain::AnswerOnly);
}

}  // namespace ztcard
