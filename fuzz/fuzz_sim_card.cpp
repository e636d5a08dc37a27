// The simulated card's command handling, fed native commands directly.
// Input: a first byte (bit 0: authenticate with the factory card master key first, so that
// commands behind the key are reached), then commands: a count n (taken modulo 61; 0 means the
// card is reactivated) and n command bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Card.h"
#include "CombinedDesOperation.h"
#include "FuzzSupport.h"

using ztfuzz::Check;

namespace {

constexpr unsigned kMaxCommand = 60;
constexpr uint32_t kReceiveWord = 0x10000051;
constexpr uint32_t kSendWord = 0x30000051;
constexpr uint32_t kSendNextWord = 0x20000051;

ztsim::Card *g_card = nullptr;

unsigned Exchange(const unsigned char *command, unsigned length, unsigned char *answer) {
    // Exact sizes both ways: reads past the command or writes past the answer are caught.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
    std::memcpy(copy.get(), command, length);
    const unsigned answered = g_card->Exchange(copy.get(), length, answer);
    Check(answered >= 1 && answered <= ztsim::Card::kMaxAnswer, "card answer of impossible length");
    return answered;
}

// The native authentication as a host runs it, with the factory key (16 zero bytes).
void AuthenticateWithFactoryKey() {
    const unsigned char key[16] = {};
    std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
    const unsigned char first[2] = {0x0A, 0x00};
    if (Exchange(first, 2, answer.get()) != 9 || answer[0] != 0xAF) {
        ztfuzz::Fail("the factory card refused authentication");
    }
    unsigned char challenge[8], rotated[8];
    CombinedDesOperation(challenge, answer.get() + 1, nullptr, key, 0, kReceiveWord);
    for (unsigned i = 0; i < 8; ++i) {
        rotated[i] = challenge[(i + 1) % 8];
    }
    const unsigned char hostChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char second[17] = {0xAF};
    unsigned char chaining[8] = {};
    CombinedDesOperation(second + 1, hostChallenge, chaining, key, 0, kSendWord);
    CombinedDesOperation(second + 9, rotated, chaining, key, 0, kSendNextWord);
    if (Exchange(second, 17, answer.get()) != 9 || answer[0] != 0x00) {
        ztfuzz::Fail("the factory card did not accept the factory key");
    }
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
    if ((input.Byte() & 1) != 0) {
        AuthenticateWithFactoryKey();
    }
    std::unique_ptr<unsigned char[]> answer(new unsigned char[ztsim::Card::kMaxAnswer]);
    while (!input.Empty()) {
        const unsigned count = input.Byte() % (kMaxCommand + 1);
        if (count == 0) {
            g_card->Activate();
            continue;
        }
        const ztfuzz::Bytes command = input.Take(count);
        if (command.empty()) {
            break;
        }
        Exchange(command.data(), static_cast<unsigned>(command.size()), answer.get());
    }
    return 0;
}
