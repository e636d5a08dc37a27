// Reading and writing data files in plain communication. One card frame carries at most 60
// card bytes towards the card, so longer transfers go on in continuation frames (0xAF) for as
// long as the card answers that more are to come.
#include <cstring>

#include "AnswerFrames.h"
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

// The frames of a read go straight to the caller's buffer, each counted as delivered as it
// comes: a read that fails part-way keeps what earlier frames brought.
// In a session that MACs the answer (EV1; an EV2 session puts no MAC on a plain file's data)
// the MAC may begin in a frame that holds the last data (the gatherer keeps it out of the
// buffer).
class PlainReadFrames final : public ztcard::FrameSink {
  public:
    PlainReadFrames(unsigned char *buffer, unsigned long *count, unsigned long length, bool maced)
        : m_buffer(buffer), m_count(count), m_length(length), m_remaining(length), m_maced(maced) {}

    unsigned long Expected() const override { return m_maced ? m_length : kUnknownLength; }

    bool Take(const unsigned char *data, unsigned count, bool) override {
        // The caller's buffer holds `length` bytes; a card that sends more than it was asked
        // for is misbehaving, and its surplus must not land past that buffer. A length of 0
        // asks for whatever the card sends in its first frame.
        if (m_length != 0 && count > m_remaining) {
            return ztcard::Fail(ZT_E_CAPACITY) != 0;
        }
        if (count > 0) {
            std::memcpy(m_buffer + m_delivered, data, count);
        }
        m_delivered += count;
        *m_count = m_delivered;
        ztcard::Object().LastOutcome.transferred = m_delivered;
        m_remaining = count > m_remaining ? 0 : m_remaining - count;
        return true;
    }

    // Only the count ends the read: a card that reports completion early is asked for the
    // rest all the same, and its answer to that is judged like any frame. When the session
    // MACs the answer, the card's MAC may still be to come.
    bool WantsMore(bool more) const override { return m_remaining != 0 || (m_maced && more); }

    bool Progress(unsigned long *done, unsigned long *total) const override {
        *done = m_delivered;
        *total = m_length;
        return true;
    }

    // The session's MAC covers the whole answer: when it fails, none of the frames
    // before it can be told from a forgery, so none of them stays delivered.
    void Abandon() override {
        if (ztcard::Object().LastOutcome.code == ZT_E_INTEGRITY && m_delivered > 0) {
            platform::SecureZero(m_buffer, m_delivered);
            *m_count = 0;
            ztcard::Object().LastOutcome.transferred = 0;
        }
    }

  private:
    unsigned char *m_buffer;
    unsigned long *m_count;
    unsigned long m_length;
    unsigned long m_remaining;
    unsigned long m_delivered = 0;
    bool m_maced;
};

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
    // When the session MACs the answer, the MAC covers the whole of it, which a read of what
    // the first frame holds would leave unchecked.
    const bool maced = ztcard::Object().CardSession.ChecksAnswerMac(ztcard::Chain::Plain);
    if (maced && length == 0) {
        return ztcard::Fail(ZT_E_ARGUMENT);
    }
    BeginRead(fileNo, offset, length);
    PlainReadFrames frames(buffer, count, length, maced);
    if (!ztcard::GatherAnswer(ztcard::Link(), ztcard::kDataWait, ztcard::Chain::Plain, frames)) {
        return 0;
    }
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
    return ztcard::SendFileData(ztcard::Link(), kWriteData, fileNo, ztcard::CommMode::Plain, offset,
                                length, data);
}
