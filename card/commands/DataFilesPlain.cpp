// Reading and writing data files in plain communication. One card frame carries at most 60
// card bytes towards the card, so longer transfers go on in continuation frames (0xAF) for as
// long as the card answers that more are to come.
#include <cstring>

#include "ApiCall.h"
#include "CTCLprotocol.h"
#include "CardExchange.h"
#include "CardState.h"
#include "FileDataFrames.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

namespace {

constexpr unsigned char kReadData = 0xBD;
constexpr unsigned char kWriteData = 0x3D;

// Offsets and lengths travel as 24-bit fields.
constexpr unsigned long kMaxTransferValue = ztcard::kMaxTransferField;

// Communication settings of files whose data travels as it is: bit 0 clear means neither
// MAC nor encipherment.
constexpr unsigned char kPlain = 0x00;
constexpr unsigned char kPlainAlternative = 0x02;

bool Served(unsigned char commSettings) {
    return commSettings == kPlain || commSettings == kPlainAlternative;
}

// The request of a read: command, file number, offset and length.
void BeginRead(unsigned char fileNo, unsigned long offset, unsigned long length) {
    unsigned char header[ztcard::kTransferHeaderBytes];
    ztcard::TransferHeader(kReadData, fileNo, offset, length, header);
    std::memcpy(ztcard::BeginCardCommand(kReadData, ztcard::kTransferHeaderBytes), header + 1,
                ztcard::kTransferHeaderBytes - 1);
}

// A frame of a read: delivered intact, with the card either done or holding more.
bool ReadFrameArrived(int16_t result) {
    if (ztcard::Delivered(result) && ztcard::AnswerLength() >= ztcard::kStatusOnly &&
        (ztcard::CardStatus() == ztcard::kCardOk ||
         ztcard::CardStatus() == ztcard::kCardMoreFrames)) {
        ztcard::NoteAccepted();
        return true;
    }
    ztcard::RecordRefusal(result, ztcard::kCardOk);
    return false;
}

// In an EV2 session a plain file's data carry no MAC either way; an EV1 session MACs the
// command and its answer as always.
int16_t PlainExchange(CTCLprotocol &protocol) {
    return ztcard::Exchange(protocol, ztcard::kDataWait, ztcard::Chain::Plain);
}

}  // namespace

int CZTDESFireProtocol::ReadData(unsigned char fileNo, unsigned char commSettings,
                                 unsigned long offset, unsigned long length, unsigned char *buffer,
                                 unsigned long *count) {
    const ztcard::ApiCall call(*this, "ReadData");
    if (!ztcard::Given(buffer, count)) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (offset > kMaxTransferValue || length > kMaxTransferValue) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    // In an EV1 session the card's MAC covers the whole answer, which a read of what the first
    // frame holds would leave unchecked.
    const bool ev1 = ztcard::Object().CardSession.IsEv1();
    if (ev1 && length == 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    BeginRead(fileNo, offset, length);
    // A length of 0 asks for whatever the card sends in its first frame.
    const bool cardChoosesLength = length == 0;
    unsigned long remaining = length;
    unsigned long delivered = 0;
    bool macBegun = false;
    bool cardHoldsMore = false;
    do {
        if (!ReadFrameArrived(PlainExchange(ztcard::Link()))) {
            // The MAC of an EV1 session covers the whole answer: when it fails, none of the
            // frames before it can be told from a forgery, so none of them stays delivered.
            if (ztcard::Object().LastOutcome.code == ZT_E_INTEGRITY && delivered > 0) {
                platform::SecureZero(buffer, delivered);
                *count = 0;
                ztcard::Object().LastOutcome.transferred = 0;
            }
            return 0;
        }
        unsigned frameData = ztcard::AnswerLength() - ztcard::kStatusOnly;
        cardHoldsMore = ev1 && ztcard::CardStatus() == ztcard::kCardMoreFrames;
        // The card frames its data and MAC as one string, so the MAC may begin in a frame
        // that holds the last data: its bytes past the length asked for are the MAC's start,
        // which the exchange checks once the last frame has come.
        if (cardHoldsMore && frameData > remaining && frameData - remaining < ztcard::kMacSize) {
            if (macBegun) {
                return ztcard::Fail(ZT_E_ANSWER);
            }
            macBegun = true;
            frameData = static_cast<unsigned>(remaining);
        }
        // The caller's buffer holds `length` bytes; a card that sends more than it was asked
        // for is misbehaving, and its surplus must not land past that buffer.
        if (!cardChoosesLength && frameData > remaining) {
            return ztcard::Fail(ZT_E_CAPACITY);
        }
        // A frame without data brings the read no nearer its end; a card that kept answering
        // so would hold the caller here for ever.
        if (frameData == 0 && remaining != 0) {
            return ztcard::Fail(ZT_E_ANSWER);
        }
        if (frameData > 0) {
            std::memcpy(buffer + delivered, ztcard::Object().ResponseBuffer + ztcard::kCardDataAt,
                        frameData);
        }
        delivered += frameData;
        *count = delivered;
        ztcard::Object().LastOutcome.transferred = delivered;
        remaining = frameData > remaining ? 0 : remaining - frameData;
        // Only the count ends the read: a card that reports completion early is asked for the
        // rest all the same, and its answer to that is judged like any frame.
        if (remaining != 0 || cardHoldsMore) {
            if (!ztcard::GoOn(delivered, length)) {
                return ztcard::Fail(ZT_E_STOPPED);
            }
            ztcard::BeginCardCommand(ztcard::kContinuation, ztcard::kCommandOnly);
        }
    } while (remaining != 0 || cardHoldsMore);
    return Served(commSettings) ? 1 : ztcard::Fail(ZT_E_NOT_PLAIN);
}

int CZTDESFireProtocol::WriteData(unsigned char fileNo, unsigned char commSettings,
                                  unsigned long offset, unsigned long length,
                                  const unsigned char *data) {
    const ztcard::ApiCall call(*this, "WriteData");
    if (data == nullptr && length != 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (offset > kMaxTransferValue || length > kMaxTransferValue) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    if (!Served(commSettings)) {
        return ztcard::Fail(ZT_E_NOT_PLAIN);
    }
    // The frames are those of every file-data transfer; plain data travel as they are, and an
    // EV2 session puts no MAC on them (the EV1 chain MACs the command as always).
    return ztcard::SendFileData(ztcard::Link(), kWriteData, fileNo, ztcard::CommMode::Plain,
                                offset, length, data);
}
