// What is on the card: its version, its applications, its free memory and its key versions.
// None of these changes the card; every output is written only once the whole answer has
// been received and judged.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kGetVersion = 0x60;
constexpr unsigned char kGetApplicationIds = 0x6A;
constexpr unsigned char kGetFreeMemory = 0x6E;
constexpr unsigned char kGetKeyVersion = 0x64;

constexpr unsigned char kWithKeyNumber = 2;

// The card's version comes in three frames: the hardware's seven bytes and the software's
// seven, each answered "more to come", then UID, batch number, production week and year.
struct VersionPart {
    unsigned char status;
    unsigned char bytes;
};
constexpr VersionPart kVersionParts[] = {
    {ztcard::kCardMoreFrames, 7},
    {ztcard::kCardMoreFrames, 7},
    {ztcard::kCardOk, 7 + 5 + 1 + 1},
};
constexpr unsigned kVersionSize = 28;

constexpr unsigned kAidSize = 3;
// The card counts its applications in a byte, so no listing holds more than this.
constexpr unsigned kMostApplications = 0xFF;

// Card status and the free memory as a 24-bit count.
constexpr unsigned char kFreeMemoryAnswer = 4;
// Card status and the version byte.
constexpr unsigned char kKeyVersionAnswer = 2;

unsigned long GetLe24(const unsigned char *at) {
    return static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
           static_cast<unsigned long>(at[2]) << 16;
}

}  // namespace

int CZTDESFireProtocol::GetVersion(unsigned char *version) {
    const ztcard::ApiCall call(*this, "GetVersion");
    if (!ztcard::Given(version)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    unsigned char staged[kVersionSize];
    unsigned received = 0;
    ztcard::BeginCardCommand(kGetVersion, ztcard::kCommandOnly);
    for (const VersionPart &part : kVersionParts) {
        const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
        if (!ztcard::Accepted(result, static_cast<unsigned char>(ztcard::kStatusOnly + part.bytes),
                              part.status)) {
            return 0;
        }
        std::memcpy(staged + received, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, part.bytes);
        received += part.bytes;
        ztcard::BeginCardCommand(ztcard::kContinuation, ztcard::kCommandOnly);
    }
    static_assert(sizeof staged == kVersionSize, "the three parts fill the version");
    std::memcpy(version, staged, kVersionSize);
    return 1;
}

int CZTDESFireProtocol::GetApplicationIDs(unsigned char *aids, unsigned char capacity,
                                          unsigned char *count) {
    const ztcard::ApiCall call(*this, "GetApplicationIDs");
    if (!ztcard::Given(aids, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // Gathered here first, so that a listing that fails in a later frame leaves aids as it was;
    // in an EV1 session with room for the start of the card's MAC, which may come before the
    // last frame.
    unsigned char staged[kMostApplications * kAidSize + ztcard::kMacSize];
    unsigned gathered = 0;
    // An EV2 session MACs the listing as an EV1 one does.
    const bool ev1 = ztcard::Object().CardSession.IsEv1OrEv2();
    ztcard::BeginCardCommand(kGetApplicationIds, ztcard::kCommandOnly);
    for (;;) {
        const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
        const bool more =
            ztcard::Delivered(result) && ztcard::CardStatus() == ztcard::kCardMoreFrames;
        if (!ztcard::AcceptedLength(result, ztcard::kStatusOnly, ztcard::kLongestAnswer,
                                    more ? ztcard::kCardMoreFrames : ztcard::kCardOk)) {
            return 0;
        }
        const unsigned bytes = ztcard::AnswerLength() - ztcard::kStatusOnly;
        // Identifiers never straddle frames (in an EV1 session the MAC's start may end one);
        // and a frame that promises more but brings none would keep the listing going for ever.
        if ((!ev1 && bytes % kAidSize != 0) || (more && bytes == 0)) {
            return ztcard::Fail(ZT_E_ANSWER);
        }
        // Outside an EV1 session every byte is an identifier, so too many show at once.
        if (gathered + bytes > sizeof staged ||
            (!ev1 && (gathered + bytes) / kAidSize > capacity)) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
        std::memcpy(staged + gathered, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt, bytes);
        gathered += bytes;
        if (!more) {
            break;
        }
        ztcard::BeginCardCommand(ztcard::kContinuation, ztcard::kCommandOnly);
    }
    gathered -= ztcard::Object().CardSession.MacInEarlierFrames();
    if (gathered % kAidSize != 0) {
        return ztcard::Fail(ZT_E_ANSWER);
    }
    const unsigned listed = gathered / kAidSize;
    if (listed > capacity) {
        return ztcard::Fail(ZT_E_CAPACITY);
    }
    if (listed > 0) {
        std::memcpy(aids, staged, listed * kAidSize);
    }
    *count = static_cast<unsigned char>(listed);
    return 1;
}

int CZTDESFireProtocol::GetFreeMemory(unsigned long *bytes) {
    const ztcard::ApiCall call(*this, "GetFreeMemory");
    if (!ztcard::Given(bytes)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetFreeMemory, ztcard::kCommandOnly);
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(result, kFreeMemoryAnswer, ztcard::kCardOk)) {
        return 0;
    }
    *bytes = GetLe24(ztcard::Object().ResponseBuffer + ztcard::kCardDataAt);
    return 1;
}

int CZTDESFireProtocol::GetKeyVersion(unsigned char keyNo, unsigned char *version) {
    const ztcard::ApiCall call(*this, "GetKeyVersion");
    if (!ztcard::Given(version)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ztcard::BeginCardCommand(kGetKeyVersion, kWithKeyNumber)[0] = keyNo;
    const int16_t result = ztcard::Exchange(ztcard::Link(), ztcard::kCommandWait);
    if (!ztcard::Accepted(result, kKeyVersionAnswer, ztcard::kCardOk)) {
        return 0;
    }
    *version = ztcard::Object().ResponseBuffer[ztcard::kCardDataAt];
    return 1;
}
