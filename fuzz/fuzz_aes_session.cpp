// A correct card in an AES session whose answers are changed after the authentication: the
// simulated card (model mode) answers every request truly, and a filter between it and the
// encoder changes the answers the input names, as a hostile line would. The rule: a call that
// succeeds while the session is open delivers exactly the card's true contents; a call whose
// answer could not be verified leaves no session behind; no write lands past a buffer.
//
// Input: up to kMaxMutations mutations of 4 bytes each (the answer's number after the
// authentication, what to do, where, a value), ended early by a first byte of 0xFF; then calls,
// 3 bytes each (which, and two argument bytes), until the input ends.
//
// fuzz_ev2_session builds this source with ZT_FUZZ_EV2: the card is an EV2 one and the session
// an EV2 session (AuthenticateEV2First), whose plain files carry no MAC at all, so that the rule
// holds for the MACed and enciphered calls only.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "ZTDESFireProtocol.h"

using ztfuzz::Bytes;
using ztfuzz::Check;
using ztfuzz::Output;

namespace {

constexpr unsigned kMaxMutations = 8;
constexpr unsigned kMaxCalls = 8;
constexpr unsigned kFileSize = 80;
constexpr long kValue = 1234;
unsigned char g_aid[3] = {0x01, 0xAE, 0x5A};
const unsigned char kZeroKey[16] = {};
// The factory card's UID (sim_card_factory).
const unsigned char kUid[7] = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};
// The files: number, communication mode.
constexpr unsigned char kFiles[3][2] = {
    {1, ZT_COMM_PLAIN}, {2, ZT_COMM_MAC}, {3, ZT_COMM_ENCIPHERED}};
constexpr unsigned char kValueFile = 4;

#ifdef ZT_FUZZ_EV2
constexpr int kSessionKind = ZT_SESSION_EV2;
// Plain data of an EV2 session are what the line delivered.
constexpr bool kPlainIsChecked = false;
int Authenticate(CZTDESFireProtocol &card) {
    return card.AuthenticateEV2First(0, kZeroKey);
}
#else
constexpr int kSessionKind = ZT_SESSION_EV1;
constexpr bool kPlainIsChecked = true;
int Authenticate(CZTDESFireProtocol &card) {
    return card.AuthenticateAES(0, kZeroKey);
}
#endif

CZTDESFireProtocol *g_card = nullptr;
Bytes g_contents;

struct Mutation {
    unsigned char answer;
    unsigned char kind;
    unsigned char at;
    unsigned char value;
};
Mutation g_mutations[kMaxMutations];
unsigned g_mutationCount = 0;
unsigned g_answers = 0;

// The line between the card and the encoder: each answer the input names is changed.
unsigned Filter(void *, unsigned char *answer, unsigned length, unsigned capacity) {
    const unsigned number = g_answers++;
    for (unsigned m = 0; m < g_mutationCount; ++m) {
        const Mutation &change = g_mutations[m];
        if (change.answer != number) {
            continue;
        }
        switch (change.kind % 6) {
            case 0:  // a byte changed
                if (length > 0) {
                    answer[change.at % length] ^= static_cast<unsigned char>(change.value | 1);
                }
                break;
            case 1:  // another status
                if (length > 0) {
                    answer[0] = change.value;
                }
                break;
            case 2:  // cut short
                length = change.at % (length + 1);
                break;
            case 3:  // bytes added
                for (unsigned i = 0; i <= change.at % 8u && length < capacity; ++i) {
                    answer[length++] = change.value;
                }
                break;
            case 4:  // the status alone
                answer[0] = change.value;
                length = 1;
                break;
            default:  // an empty frame that promises more
                answer[0] = 0xAF;
                length = 1;
                break;
        }
    }
    return length;
}

void Prepare() {
    CZTDESFireProtocol &card = *g_card;
    ztfuzz::Sim().sim_reset();
#ifdef ZT_FUZZ_EV2
    Check(ztfuzz::Sim().sim_card_set_version(0, "EV2") == 1, "an EV2 card");
#endif
    Check(card.ConnectDevice(CString(L"ZT000001"), 1) == 0, "the simulated encoder did not open");
    Check(card.ActivateIdle(nullptr, nullptr, nullptr, nullptr) == 1, "no card");
    Check(card.Authenticate(0, kZeroKey) == 1, "the card master key");
    Check(card.CreateApplicationEx(g_aid, 0x0F, 1, ZT_KEY_AES) == 1, "the application");
    Check(card.SelectApplication(g_aid) == 1, "selecting it");
    Check(Authenticate(card) == 1, "AES authentication");
    for (const auto &file : kFiles) {
        Check(card.CreateStdDataFile(file[0], file[1], 0x0000, kFileSize) == 1, "a file");
        Check(card.WriteDataEx(file[0], file[1], 0, kFileSize, g_contents.data()) == 1,
              "its contents");
    }
    Check(card.CreateValueFile(kValueFile, ZT_COMM_ENCIPHERED, 0x0000, 0, 100000, kValue, 0) == 1,
          "the value file");
    Check(Authenticate(card) == 1, "AES authentication");
}

// One call and the rule. `raw` selects the call, `a` and `b` its arguments.
void Call(unsigned char raw, unsigned char a, unsigned char b) {
    CZTDESFireProtocol &card = *g_card;
    const bool inSession = card.GetSessionKind() == kSessionKind;
    const auto &file = kFiles[a % 3];
    const bool checked = inSession && (kPlainIsChecked || file[1] != ZT_COMM_PLAIN);
    const unsigned long offset = b % kFileSize;
    const unsigned long length = a / 3 % (kFileSize - offset + 1);
    int result = 0;
    switch (raw % 7) {
        case 0:
        case 1: {
            // The capacity form; length 0 reads the rest of the file.
            const unsigned long expected = length == 0 ? kFileSize - offset : length;
            Output buffer(expected);
            unsigned long count = 0;
            result = card.ReadDataEx(file[0], file[1], offset, length, buffer.data(), buffer.size(),
                                     &count);
            if (result == 1 && checked) {
                Check(count == expected, "ReadDataEx counted other than the card holds");
                Check(std::memcmp(buffer.data(), g_contents.data() + offset, expected) == 0,
                      "ReadDataEx delivered other than the card holds");
            }
            break;
        }
        case 2: {
            const unsigned long named = length == 0 ? 1 : length;
            Output buffer(named);
            unsigned long count = 0;
            result =
                card.ReadData(kFiles[0][0], ZT_COMM_PLAIN, offset, named, buffer.data(), &count);
            if (result == 1 && inSession && kPlainIsChecked) {
                Check(count == named &&
                          std::memcmp(buffer.data(), g_contents.data() + offset, named) == 0,
                      "ReadData delivered other than the card holds");
            }
            break;
        }
        case 3: {
            long value = 0;
            result = card.GetValue(kValueFile, ZT_COMM_ENCIPHERED, &value);
            Check(result == 0 || !inSession || value == kValue,
                  "GetValue delivered other than the card holds");
            break;
        }
        case 4: {
            unsigned char type = 0, comm = 0, rights[2] = {}, size[3] = {};
            result = card.GetFileSettings(file[0], &type, &comm, rights, size);
            Check(result == 0 || !inSession ||
                      (type == 0 && comm == file[1] && rights[0] == 0 && rights[1] == 0 &&
                       size[0] == kFileSize && size[1] == 0 && size[2] == 0),
                  "GetFileSettings delivered other than the card holds");
            break;
        }
        case 5: {
            unsigned char uid[7] = {}, uidLength = 0;
            result = card.GetCardUID(uid, &uidLength);
            Check(result == 0 || !inSession ||
                      (uidLength == 7 && std::memcmp(uid, kUid, sizeof kUid) == 0),
                  "GetCardUID delivered other than the card holds");
            break;
        }
        default: {
            unsigned char settings = 0, keys = 0;
            result = card.GetKeySettings(&settings, &keys);
            Check(result == 0 || !inSession || (settings == 0x0F && keys == 0x81),
                  "GetKeySettings delivered other than the card holds");
            break;
        }
    }
    const int code = card.GetLastErrorCode();
    if (code == ZT_E_INTEGRITY || code == ZT_E_ANSWER) {
        Check(card.GetSessionKind() == ZT_SESSION_NONE,
              "an answer that could not be verified left the session open");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::UseFakeClock(250);
    g_card = new CZTDESFireProtocol();
    for (unsigned i = 0; i < kFileSize; ++i) {
        g_contents.push_back(static_cast<unsigned char>(i * 7 + 3));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ztfuzz::Input input(data, size);
    g_mutationCount = 0;
    while (g_mutationCount < kMaxMutations && input.Left() >= 4) {
        const unsigned char first = input.Byte();
        if (first == 0xFF) {
            break;
        }
        Mutation &m = g_mutations[g_mutationCount++];
        m.answer = first;
        m.kind = input.Byte();
        m.at = input.Byte();
        m.value = input.Byte();
    }
    Prepare();
    g_answers = 0;
    ztfuzz::Sim().sim_set_card_answer_filter(0, Filter, nullptr);
    for (unsigned calls = 0; calls < kMaxCalls && input.Left() >= 3; ++calls) {
        const unsigned char raw = input.Byte();
        const unsigned char a = input.Byte();
        const unsigned char b = input.Byte();
        Call(raw, a, b);
    }
    ztfuzz::Sim().sim_set_card_answer_filter(0, nullptr, nullptr);
    g_card->EndSession();
    return 0;
}
