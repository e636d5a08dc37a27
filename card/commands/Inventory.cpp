// What is on the card: its version, its applications, its free memory and its key versions.
// None of these changes the card; every output is written only once the whole answer has
// been received and judged.
#include <cstring>

#include "AnswerFrames.h"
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

// The three parts of the version, each of its own length and status.
class VersionFrames final : public ztcard::FrameSink {
  public:
    bool Take(const unsigned char *data, unsigned count, bool more) override {
        const VersionPart &part = kVersionParts[m_part];
        if (count != part.bytes || more != (part.status == ztcard::kCardMoreFrames)) {
            return ztcard::Fail(ZT_E_ANSWER) != 0;
        }
        std::memcpy(m_staged + m_received, data, count);
        m_received += count;
        ++m_part;
        return true;
    }
    const unsigned char (&Staged() const)[kVersionSize] { return m_staged; }

  private:
    static_assert(7 + 7 + 7 + 5 + 1 + 1 == kVersionSize, "the three parts fill the version");
    unsigned char m_staged[kVersionSize] = {};
    unsigned m_received = 0;
    unsigned m_part = 0;
};

// The identifiers, gathered here first, so that a listing that fails in a later frame leaves
// the caller's as they were; in a session that MACs the answer with room for the start of the
// card's MAC, which may come before the last frame.
class ApplicationFrames final : public ztcard::FrameSink {
  public:
    ApplicationFrames(bool maced, unsigned char capacity) : m_maced(maced), m_capacity(capacity) {}
    bool Take(const unsigned char *data, unsigned count, bool) override {
        // Identifiers never straddle frames (the start of the session's MAC may end one).
        if (!m_maced && count % kAidSize != 0) {
            return ztcard::Fail(ZT_E_ANSWER) != 0;
        }
        // Without the session's MAC every byte is an identifier, so too many show at once.
        if (m_gathered + count > sizeof m_staged ||
            (!m_maced && (m_gathered + count) / kAidSize > m_capacity)) {
            return ztcard::Fail(ZT_E_CAPACITY) != 0;
        }
        std::memcpy(m_staged + m_gathered, data, count);
        m_gathered += count;
        return true;
    }
    bool DropMacStart(unsigned count) override {
        m_gathered -= count;
        return true;
    }
    unsigned Gathered() const { return m_gathered; }
    const unsigned char *Staged() const { return m_staged; }

  private:
    unsigned char m_staged[kMostApplications * kAidSize + ztcard::kMacSize];
    unsigned m_gathered = 0;
    bool m_maced;
    unsigned char m_capacity;
};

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
    VersionFrames frames;
    ztcard::BeginCardCommand(kGetVersion, ztcard::kCommandOnly);
    if (!ztcard::GatherAnswer(ztcard::Link(), ztcard::kCommandWait, ztcard::Chain::Full, frames)) {
        return 0;
    }
    const unsigned char(&staged)[kVersionSize] = frames.Staged();
    std::memcpy(version, staged, kVersionSize);
    return 1;
}

int CZTDESFireProtocol::GetApplicationIDs(unsigned char *aids, unsigned char capacity,
                                          unsigned char *count) {
    const ztcard::ApiCall call(*this, "GetApplicationIDs");
    if (!ztcard::Given(aids, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    ApplicationFrames frames(ztcard::Object().CardSession.ChecksAnswerMac(ztcard::Chain::Full),
                             capacity);
    ztcard::BeginCardCommand(kGetApplicationIds, ztcard::kCommandOnly);
    if (!ztcard::GatherAnswer(ztcard::Link(), ztcard::kCommandWait, ztcard::Chain::Full, frames)) {
        return 0;
    }
    const unsigned gathered = frames.Gathered();
    const unsigned char *staged = frames.Staged();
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
