// Activating a card in the encoder's field and reading its identification and answer to select.
#include <cstring>

#include "CTCLprotocol.h"
#include "EncoderCommandCodes.h"
#include "LinkReport.h"

namespace {

constexpr unsigned char kActivationWait = 50;  // 2.75 s

// Fields of the answer to GetActivationData.
constexpr unsigned kAtqaAt = 2;
constexpr unsigned kAtqaSize = 2;
constexpr unsigned kSakAt = 4;
constexpr unsigned kUidLengthAt = 5;
constexpr unsigned kUidAt = kUidLengthAt + 1;  // the UID follows its length
// ISO 14443-3 knows single (4), double (7) and triple (10) size UIDs, nothing longer.
constexpr unsigned kMaxUidLength = 10;

// Fields of the answer to ReadAts.
constexpr unsigned kAtsLengthAt = 1;
constexpr unsigned kAtsAt = kAtsLengthAt + 1;

}  // namespace

int CTCLprotocol::BeginActivation(unsigned char value) {
    const unsigned char request[] = {encoder::kBeginActivation, encoder::kBeginActivationParameters,
                                     0x00, value};
    return RunStatusCommand(request, sizeof request, kActivationWait);
}

int CTCLprotocol::GetActivationData(unsigned char *atqa, unsigned char *sak, unsigned char *uid,
                                    unsigned char *uidLength) {
    const unsigned char request[] = {encoder::kGetActivationData, 0x00};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunCommand(request, sizeof request, kActivationWait, answer);
    if (!CommandSucceeded(result, answer) || !HoldsCountedData(result, answer, kUidLengthAt)) {
        return 0;
    }
    const unsigned length = answer[kUidLengthAt];
    // The caller's UID buffer is sized for the longest UID a card can have.
    if (length > kMaxUidLength) {
        m_lastFailure.Note(LinkFault::kAnswerForm);
        return 0;
    }
    if (atqa != nullptr) {
        std::memcpy(atqa, answer + kAtqaAt, kAtqaSize);
    }
    if (sak != nullptr) {
        *sak = answer[kSakAt];
    }
    if (uidLength != nullptr) {
        *uidLength = answer[kUidLengthAt];
    }
    if (uid != nullptr && length > 0) {
        std::memcpy(uid, answer + kUidAt, length);
    }
    return 1;
}

int CTCLprotocol::ReadAts(unsigned char *ats, unsigned char *atsLength) {
    const unsigned char request[] = {encoder::kReadAts, 0x00};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunCommand(request, sizeof request, kActivationWait, answer);
    if (!CommandSucceeded(result, answer) || !HoldsCountedData(result, answer, kAtsLengthAt)) {
        return 0;
    }
    const unsigned length = answer[kAtsLengthAt];
    if (atsLength != nullptr) {
        *atsLength = answer[kAtsLengthAt];
    }
    if (ats != nullptr && length > 0) {
        std::memcpy(ats, answer + kAtsAt, length);
    }
    return 1;
}
