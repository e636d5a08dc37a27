// The simulated card's command handling, fed native commands directly.
// Input: a first byte (bit 0: authenticate with the factory card master key first, so that
// commands behind the key are reached; bit 1: authenticate with it by the ISO authentication
// instead, so that every later command and answer runs through the EV1 session's MAC chain),
// then pieces, each led by one byte c:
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
#include "CipherBackend.h"
#include "FuzzSupport.h"
#include "SimCardHost.h"

using ztfuzz::Bytes;
using ztfuzz::Check;

namespace {

constexpr unsigned kMaxCommand = 60;
// The most data bytes of one write frame.
constexpr unsigned kMaxProtectedData = 52;

constexpr unsigned kEncipheredKind = 0xC0;
constexpr unsigned kMacedKind = 0xD0;
constexpr unsigned kAuthenticateKind = 0xE0;
constexpr unsigned kPlainAgain = 0xF0;
constexpr unsigned kLowNibble = 0x0F;

ztsim::Card *g_card = nullptr;
// The session key of the last successful authentication (zero before any).
zthost::Key g_sessionKey;

unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    // Exact sizes both ways: reads past the command or writes past the answer are caught.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
    std::memcpy(copy.get(), command, length);
    const unsigned answered = g_card->Exchange(copy.get(), length, answer);
    Check(answered >= 1 && answered <= ztsim::Card::kMaxAnswer, "card answer of impossible length");
    return answered;
}

// The native authentication as a host runs it, under the zero key (a factory card's and a new
// application's keys); false where the card refuses it.
bool AuthenticateWithZeroKey(unsigned char keyNo) {
    const auto card = [](const Bytes &command) {
        std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
        const unsigned answered =
            Exchange(command.data(), static_cast<unsigned>(command.size()), answer.get());
        return Bytes(answer.get(), answer.get() + answered);
    };
    const Bytes hostChallenge{1, 2, 3, 4, 5, 6, 7, 8};
    return zthost::NativeAuthenticate(card, keyNo, zthost::kZeroKey, hostChallenge, &g_sessionKey);
}

// The ISO authentication as a host runs it, with the card master key (16 zero bytes, single
// DES): CBC from a zero IV over the whole exchange. False where the card refuses it.
bool IsoAuthenticateWithZeroKey() {
    using ztcrypto::Cipher;
    std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
    const unsigned char start[] = {0x1A, 0x00};
    if (Exchange(start, sizeof start, answer.get()) != 9 || answer[0] != 0xAF) {
        return false;
    }
    const unsigned char key[16] = {};
    unsigned char iv[8] = {};
    unsigned char challenge[8];
    ztcrypto::CbcDecrypt(Cipher::TwoKeyTripleDes, key, iv, answer.get() + 1, challenge, 8);
    unsigned char reply[17] = {0xAF, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(reply + 9, challenge + 1, 7);
    reply[16] = challenge[0];
    ztcrypto::CbcEncrypt(Cipher::TwoKeyTripleDes, key, iv, reply + 1, reply + 1, 16);
    return Exchange(reply, sizeof reply, answer.get()) == 9 && answer[0] == 0x00;
}

// Header bytes as they are, then the data protected as the piece kind says.
Bytes ProtectedCommand(unsigned kind, ztfuzz::Input &input) {
    const unsigned dataLength = input.Byte() % (kMaxProtectedData + 1);
    const Bytes header = input.Take(kind & kLowNibble);
    const Bytes data = input.Take(dataLength);
    if (kind >= kMacedKind) {
        return zthost::Cat(zthost::Cat(header, data), zthost::HostMac(g_sessionKey, data));
    }
    const Bytes padded = zthost::PadTo8(zthost::Cat(data, zthost::HostCrcA(data)));
    return zthost::Cat(header, zthost::HostSendChain(g_sessionKey, padded));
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
    g_sessionKey = zthost::kZeroKey;
    const unsigned start = input.Byte();
    if ((start & 2) != 0) {
        if (!IsoAuthenticateWithZeroKey()) {
            ztfuzz::Fail("the factory card refused its factory key to the ISO authentication");
        }
    } else if ((start & 1) != 0 && !AuthenticateWithZeroKey(0)) {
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
