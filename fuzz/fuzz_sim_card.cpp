// The simulated card's command handling, fed native commands directly.
// Input: a first byte (bit 0: authenticate with the factory card master key first, so that
// commands behind the key are reached), then pieces, each led by one byte c:
//   c < 0xC0 or c >= 0xF0  a plain command of c % 61 bytes (0: the card is reactivated)
//   0xC0..0xCF             an enciphered command: a byte p, then c & 0x0F header bytes sent
//                          as they are and p % 53 data bytes sent with their CRC_A, zero
//                          padded and deciphered under the session key, as a host sends them
//   0xD0..0xDF             a MACed command: the same, the data sent plain with its MAC
//   0xE0..0xEF             authentication with key number c & 0x0F of the selected level
//                          under the zero key; the session key follows when it succeeds
// The harness forms the cryptograms and MACs, so that the card's checks behind them (CRCs,
// padding, lengths) are reached instead of stopping every input at the integrity check.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Card.h"
#include "CardCrypto.h"
#include "CombinedDesOperation.h"
#include "FuzzSupport.h"

using ztfuzz::Bytes;
using ztfuzz::Check;

namespace {

constexpr unsigned kMaxCommand = 60;
constexpr unsigned kBlock = 8;
constexpr unsigned kKeyLength = 16;
constexpr unsigned kMacLength = 4;
// The most data bytes of one write frame.
constexpr unsigned kMaxProtectedData = 52;
// Single DES under key bytes 0..7: the zero key and every session key made under it.
constexpr uint32_t kReceiveWord = 0x10000051;
constexpr uint32_t kSendWord = 0x30000051;
constexpr uint32_t kSendNextWord = 0x20000051;

constexpr unsigned char kAuthenticate = 0x0A;
constexpr unsigned char kAdditionalFrame = 0xAF;
constexpr unsigned char kOk = 0x00;

constexpr unsigned kEncipheredKind = 0xC0;
constexpr unsigned kMacedKind = 0xD0;
constexpr unsigned kAuthenticateKind = 0xE0;
constexpr unsigned kPlainAgain = 0xF0;
constexpr unsigned kLowNibble = 0x0F;

ztsim::Card *g_card = nullptr;
// The session key of the last successful authentication (zero before any).
unsigned char g_sessionKey[kKeyLength];

unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    // Exact sizes both ways: reads past the command or writes past the answer are caught.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
    std::memcpy(copy.get(), command, length);
    const unsigned answered = g_card->Exchange(copy.get(), length, answer);
    Check(answered >= 1 && answered <= ztsim::Card::kMaxAnswer, "card answer of impossible length");
    return answered;
}

// Deciphers `blocks` blocks in the host's send chain (a zero start value) under `key`.
void SendChain(const unsigned char *key, unsigned char *data, unsigned blocks) {
    unsigned char chaining[kBlock] = {};
    for (unsigned i = 0; i < blocks; ++i) {
        CombinedDesOperation(data + i * kBlock, data + i * kBlock, chaining, key, 0,
                             i == 0 ? kSendWord : kSendNextWord);
    }
}

// The native authentication as a host runs it, under the zero key (a factory card's and a new
// application's keys); false where the card refuses it.
bool AuthenticateWithZeroKey(unsigned char keyNo) {
    const unsigned char key[kKeyLength] = {};
    std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
    const unsigned char first[2] = {kAuthenticate, keyNo};
    if (Exchange(first, 2, answer.get()) != 1 + kBlock || answer[0] != kAdditionalFrame) {
        return false;
    }
    unsigned char challenge[kBlock], rotated[kBlock];
    CombinedDesOperation(challenge, answer.get() + 1, nullptr, key, 0, kReceiveWord);
    ztsim::RotateLeftOneByte(challenge, rotated);
    const unsigned char hostChallenge[kBlock] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char second[1 + 2 * kBlock] = {kAdditionalFrame};
    std::memcpy(second + 1, hostChallenge, kBlock);
    std::memcpy(second + 1 + kBlock, rotated, kBlock);
    SendChain(key, second + 1, 2);
    if (Exchange(second, sizeof second, answer.get()) != 1 + kBlock || answer[0] != kOk) {
        return false;
    }
    // Single DES: the first halves of both challenges, the same in both key halves.
    std::memcpy(g_sessionKey, hostChallenge, 4);
    std::memcpy(g_sessionKey + 4, challenge, 4);
    std::memcpy(g_sessionKey + kBlock, g_sessionKey, kBlock);
    return true;
}

// Header bytes as they are, then the data protected as the piece kind says.
Bytes ProtectedCommand(unsigned kind, ztfuzz::Input &input) {
    const unsigned dataLength = input.Byte() % (kMaxProtectedData + 1);
    Bytes command = input.Take(kind & kLowNibble);
    Bytes data = input.Take(dataLength);
    if (kind >= kMacedKind) {
        unsigned char mac[kMacLength];
        ztsim::CardMac(g_sessionKey, data.data(), static_cast<unsigned>(data.size()), mac);
        data.insert(data.end(), mac, mac + kMacLength);
    } else {
        const uint16_t crc = ztsim::CrcA(data.data(), static_cast<unsigned>(data.size()));
        data.push_back(static_cast<unsigned char>(crc & 0xFF));
        data.push_back(static_cast<unsigned char>(crc >> 8));
        data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
        SendChain(g_sessionKey, data.data(), static_cast<unsigned>(data.size() / kBlock));
    }
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_card = new ztsim::Card();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ztfuzz::Input input(data, size);
    g_card->Factory();
    g_card->Activate();
    std::memset(g_sessionKey, 0, sizeof g_sessionKey);
    if ((input.Byte() & 1) != 0 && !AuthenticateWithZeroKey(0)) {
        ztfuzz::Fail("the factory card refused its factory key");
    }
    std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
    while (!input.Empty()) {
        const unsigned kind = input.Byte();
        Bytes command;
        if (kind >= kAuthenticateKind && kind < kPlainAgain) {
            AuthenticateWithZeroKey(static_cast<unsigned char>(kind & kLowNibble));
            continue;
        }
        if (kind >= kEncipheredKind && kind < kAuthenticateKind) {
            command = ProtectedCommand(kind, input);
        } else {
            const unsigned count = kind % (kMaxCommand + 1);
            if (count == 0) {
                g_card->Activate();
                continue;
            }
            command = input.Take(count);
        }
        if (command.empty()) {
            break;
        }
        Exchange(command.data(), static_cast<unsigned>(command.size()), answer.get());
    }
    return 0;
}
