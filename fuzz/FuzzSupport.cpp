#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

#include "FakeClock.h"

namespace ztfuzz {

namespace {

constexpr unsigned kModeMask = 3;
constexpr unsigned kJoinNext = 4;

}  // namespace

zttest::SimControls &Sim() {
    zttest::SimControls *controls = zttest::LoadedSimControls();
    if (controls == nullptr) {
        Fail("the drop-in driver library is not on the loader's search path (LD_LIBRARY_PATH)");
    }
    return *controls;
}

void UseFakeClock(uint32_t step) {
    static zttest::FakeClock *clock = new zttest::FakeClock(step);
    clock->SetStep(step);
}

void Fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

void ScriptAnswers(Input &input, unsigned maxAnswers) {
    unsigned scripted = 0;
    Bytes answer;
    while (!input.Empty() && scripted < maxAnswers) {
        const unsigned mode = input.Byte();
        const unsigned length = input.Byte();
        const Bytes bytes = input.Take(length);
        Bytes piece;
        switch (mode & kModeMask) {
            case 0:
                piece = DleFrame(bytes);
                break;
            case 1:
                piece = bytes;
                break;
            case 2: {
                Bytes payload{0x00, static_cast<unsigned char>(bytes.size())};
                payload.insert(payload.end(), bytes.begin(), bytes.end());
                piece = DleFrame(payload);
                break;
            }
            default: {
                const unsigned body = static_cast<unsigned>(bytes.size()) + 2;
                piece = {0x6B,
                         0x00,
                         0x00,
                         static_cast<unsigned char>(body >> 8),
                         static_cast<unsigned char>(body),
                         0x00,
                         0x00,
                         0x00,
                         0x00,
                         0x00,
                         0x00,
                         static_cast<unsigned char>(bytes.size())};
                piece.insert(piece.end(), bytes.begin(), bytes.end());
                break;
            }
        }
        answer.insert(answer.end(), piece.begin(), piece.end());
        if ((mode & kJoinNext) != 0 && !input.Empty()) {
            continue;
        }
        Sim().sim_script_answer(0, answer.data(), static_cast<unsigned>(answer.size()));
        answer.clear();
        ++scripted;
    }
    if (!answer.empty()) {
        Sim().sim_script_answer(0, answer.data(), static_cast<unsigned>(answer.size()));
    }
}

}  // namespace ztfuzz
