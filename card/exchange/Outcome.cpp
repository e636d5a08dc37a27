#include "Outcome.h"

#include <cstdio>

#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "LinkReport.h"
#include "Session.h"

namespace ztcard {

namespace {

struct StatusName {
    unsigned char status;
    const char *name;
};

// The card's status codes, as the card's documentation lists them (coding of status and error
// codes of DESFire cards, e.g. the DESFire returned state code table of the East Wind
// Technologies EWTJ680FK technical manual, section 3.7.4, which reproduces the card maker's).
constexpr StatusName kCardStatuses[] = {
    {0x00, "operation ok"},
    {0x0C, "no changes"},
    {0x0E, "out of card memory"},
    {0x1C, "illegal command code"},
    {0x1E, "integrity error (CRC or MAC)"},
    {0x40, "no such key"},
    {0x7E, "length error"},
    {0x9D, "permission denied"},
    {0x9E, "parameter error"},
    {0xA0, "application not found"},
    {0xA1, "application integrity error"},
    {0xAE, "authentication error"},
    {0xAF, "additional frame"},
    {0xBE, "boundary error"},
    {0xC1, "card integrity error"},
    {0xCA, "command aborted"},
    {0xCD, "card disabled"},
    {0xCE, "count error"},
    {0xDE, "duplicate"},
    {0xEE, "memory write error"},
    {0xF0, "file not found"},
    {0xF1, "file integrity error"},
};

// The encoder's statuses that this library and its simulated encoder know.
constexpr StatusName kReaderStatuses[] = {
    {0x01, "no card in the field"}, {0x03, "bad parameters"}, {0x04, "unknown command"},
    {0x05, "store full"},           {0x06, "no such key"},    {0x80, "more frames follow"},
};

struct CodeLine {
    int code;
    const char *symbol;
    const char *text;
};

constexpr CodeLine kCodes[] = {
    {ZT_OK, "ZT_OK", "ok"},
    {ZT_E_NO_DRIVER, "ZT_E_NO_DRIVER", "driver library or one of its entry points missing"},
    {ZT_E_NOT_CONNECTED, "ZT_E_NOT_CONNECTED", "no encoder open"},
    {ZT_E_DRIVER, "ZT_E_DRIVER", "driver call failed"},
    {ZT_E_TIMEOUT, "ZT_E_TIMEOUT", "no complete answer within the wait"},
    {ZT_E_CHECKSUM, "ZT_E_CHECKSUM", "answer with a wrong check byte or malformed"},
    {ZT_E_READER, "ZT_E_READER", "encoder refused"},
    {ZT_E_CARD, "ZT_E_CARD", "card refused"},
    {ZT_E_ANSWER, "ZT_E_ANSWER", "answer of the wrong length or form"},
    {ZT_E_ARGUMENT, "ZT_E_ARGUMENT", "argument out of range"},
    {ZT_E_NO_SESSION, "ZT_E_NO_SESSION", "no authentication yet for an enciphered command"},
    {ZT_E_AUTH_PROOF, "ZT_E_AUTH_PROOF", "card did not prove that it holds the key"},
    {ZT_E_RANDOM, "ZT_E_RANDOM", "no random bytes from the system"},
    {ZT_E_CAPACITY, "ZT_E_CAPACITY", "answer larger than the caller's buffer"},
    {ZT_E_NOT_PLAIN, "ZT_E_NOT_PLAIN", "file's communication settings not served by this call"},
    {ZT_E_INTEGRITY, "ZT_E_INTEGRITY", "secured answer failed its check; session ended"},
    {ZT_E_NO_MEMORY, "ZT_E_NO_MEMORY", "out of memory or another system resource"},
    {ZT_E_STOPPED, "ZT_E_STOPPED", "transfer stopped by the host's progress callback"},
};

template <unsigned Size>
const char *Find(const StatusName (&table)[Size], unsigned char status) {
    for (const StatusName &entry : table) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    return nullptr;
}

const CodeLine *FindCode(int code) {
    for (const CodeLine &entry : kCodes) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

void Record(int code, unsigned char cardStatus, unsigned char readerStatus, int driverStatus) {
    Object().LastOutcome.code = code;
    Object().LastOutcome.cardStatus = cardStatus;
    Object().LastOutcome.readerStatus = readerStatus;
    Object().LastOutcome.driverStatus = driverStatus;
}

int CodeOfFault(LinkFault fault) {
    switch (fault) {
        case LinkFault::kNone:
            break;
        case LinkFault::kNoDriver:
            return ZT_E_NO_DRIVER;
        case LinkFault::kNotConnected:
            return ZT_E_NOT_CONNECTED;
        case LinkFault::kDriver:
            return ZT_E_DRIVER;
        case LinkFault::kTimeout:
            return ZT_E_TIMEOUT;
        case LinkFault::kChecksum:
            return ZT_E_CHECKSUM;
        case LinkFault::kReaderStatus:
            return ZT_E_READER;
        case LinkFault::kAnswerForm:
            break;
    }
    return ZT_E_ANSWER;
}

}  // namespace

int Fail(int code) {
    Record(code, 0, 0, 0);
    return 0;
}

int FailFromLink() {
    const LinkReport &failure = Link().LastLinkFailure();
    Record(CodeOfFault(failure.fault), 0, failure.readerStatus, failure.driverStatus);
    return 0;
}

void RecordRefusal(int16_t result, unsigned char status) {
    if (result == Session::kIntegrityFailure) {
        Fail(ZT_E_INTEGRITY);
        return;
    }
    // The EV2 session ended rather than send a command its counter cannot carry.
    if (result == Session::kNotSent) {
        Fail(ZT_E_NO_SESSION);
        return;
    }
    if (result < 0) {
        FailFromLink();
        return;
    }
    // The reader status comes first: an encoder that refused carries no card answer.
    if (result > static_cast<int16_t>(kReaderStatusAt) &&
        Object().ResponseBuffer[kReaderStatusAt] != 0) {
        Record(ZT_E_READER, 0, Object().ResponseBuffer[kReaderStatusAt], 0);
        return;
    }
    if (!Delivered(result)) {
        Fail(ZT_E_ANSWER);
        return;
    }
    // A status that says neither "done" nor "more to come" is the card refusing, whatever the
    // length; a success status where the other was expected, or a wrong length, is a wrong
    // answer.
    const unsigned char card = CardStatus();
    if (card != status && card != kCardOk && card != kCardMoreFrames) {
        Record(ZT_E_CARD, card, 0, 0);
        return;
    }
    Fail(ZT_E_ANSWER);
}

const char *CardStatusName(unsigned char status) {
    return Find(kCardStatuses, status);
}

const char *ReaderStatusName(unsigned char status) {
    return Find(kReaderStatuses, status);
}

const char *CodeName(int code) {
    const CodeLine *line = FindCode(code);
    return line != nullptr ? line->symbol : "ZT_E_UNKNOWN";
}

const char *CodeText(int code) {
    const CodeLine *line = FindCode(code);
    return line != nullptr ? line->text : "unknown outcome";
}

const char *OutcomeText() {
    const Outcome &outcome = Object().LastOutcome;
    const char *text = CodeText(outcome.code);
    const char *name = nullptr;
    unsigned value = 0;
    switch (outcome.code) {
        case ZT_E_CARD:
            name = CardStatusName(outcome.cardStatus);
            value = outcome.cardStatus;
            break;
        case ZT_E_READER:
            name = ReaderStatusName(outcome.readerStatus);
            value = outcome.readerStatus;
            break;
        case ZT_E_DRIVER:
            // A driver that reports success for a write that took only part of the frame.
            if (outcome.driverStatus == 0) {
                std::snprintf(Object().OutcomeLine, sizeof Object().OutcomeLine,
                              "%s (a write went out short)", text);
            } else {
                std::snprintf(Object().OutcomeLine, sizeof Object().OutcomeLine,
                              "%s (driver status %d)", text, outcome.driverStatus);
            }
            return Object().OutcomeLine;
        default:
            return text;
    }
    if (name != nullptr) {
        std::snprintf(Object().OutcomeLine, sizeof Object().OutcomeLine, "%s: %s (0x%02X)", text,
                      name, value);
    } else {
        std::snprintf(Object().OutcomeLine, sizeof Object().OutcomeLine, "%s: status 0x%02X", text,
                      value);
    }
    return Object().OutcomeLine;
}

}  // namespace ztcard
