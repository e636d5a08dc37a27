#include "CTCLprotocol.h"

#include <cstring>

#include "CUSBCom.h"
#include "CheckByte.h"
#include "DleFrameParser.h"
#include "EncoderCommandCodes.h"
#include "LinkReport.h"
#include "PollIdle.h"
#include "TickCounter.h"
#include "WireTrace.h"

std::atomic<uint8_t> MessageSequence{0};

namespace {

// Below this many bytes a loop costs less than the library calls.
constexpr unsigned kShortRun = 16;

// Puts `length` payload bytes at frame[size], every DLE among them doubled; returns the new
// size. A DLE is rare, so the bytes between two of them go over as one run.
unsigned PutEscapedRun(unsigned char *frame, unsigned size, const unsigned char *bytes,
                       unsigned length) {
    if (length < kShortRun) {
        // A short command costs less byte by byte than in library calls.
        for (unsigned i = 0; i < length; ++i) {
            frame[size++] = bytes[i];
            if (bytes[i] == CTCLprotocol::DLE) {
                frame[size++] = CTCLprotocol::DLE;
            }
        }
        return size;
    }
    while (length > 0) {
        const void *found = std::memchr(bytes, CTCLprotocol::DLE, length);
        const unsigned run =
            found != nullptr
                ? static_cast<unsigned>(static_cast<const unsigned char *>(found) - bytes) + 1
                : length;
        std::memcpy(frame + size, bytes, run);
        size += run;
        if (found != nullptr) {
            frame[size++] = CTCLprotocol::DLE;
        }
        bytes += run;
        length -= run;
    }
    return size;
}

// Where a message header carries its sequence value (BuildMessageHeader).
constexpr unsigned kMessageSequenceAt = 6;

uint32_t WaitMilliseconds(unsigned char wait) {
    return static_cast<uint32_t>(wait) * CTCLprotocol::kWaitUnitMs;
}

}  // namespace

CTCLprotocol::CTCLprotocol() : m_deadline(0), m_pPort(new CUSBCom()) {
    WireTrace::Start();
    PollIdle::Start();
    // Nothing is open yet; the driver sees a close of the null handle, as the vendor's sample
    // hosts do, and its status does not matter.
    m_pPort->Close();
}

CTCLprotocol::~CTCLprotocol() {
    m_pPort->Close();
    delete m_pPort;
}

int CTCLprotocol::SendFrame(const unsigned char *payload, int16_t length) {
    // Larger payloads would not fit the send buffer even before escaping.
    if (length < 0 || static_cast<unsigned>(length) > kMaxPayload) {
        return 0;
    }
    unsigned char frame[kSendBufferSize];
    unsigned size = 0;
    frame[size++] = DLE;
    frame[size++] = STX;
    const unsigned total = static_cast<unsigned>(length);
    size = PutEscapedRun(frame, size, payload, total);
    const unsigned char check = ztreader::XorOfBytes(payload, total);
    frame[size++] = check;
    if (check == DLE) {
        frame[size++] = DLE;
    }
    frame[size++] = DLE;
    frame[size++] = ETX;
    const int written = WriteAll(frame, static_cast<int16_t>(size));
    if (WireTrace::On()) {
        WireTrace::Sent(payload, total, written != 0);
    }
    return written;
}

int16_t CTCLprotocol::Request(const unsigned char *payload, int16_t length, unsigned char wait,
                              unsigned char *destination) {
    const int16_t sent = SendRequest(payload, length);
    return sent == 0 ? ReceiveFrame(wait, destination) : sent;
}

int16_t CTCLprotocol::SendRequest(const unsigned char *payload, int16_t length) {
    if (!LinkReady()) {
        return RX_NO_LINK;
    }
    SettleAfterTimeout();
    const int16_t step = BackInStep();
    if (step != 0) {
        return step;
    }
    if (!SendFrame(payload, length)) {
        DrainAfterFailedWrite();
        return RX_SEND_FAILED;
    }
    return 0;
}

bool CTCLprotocol::DriverBound() const {
    return m_pPort->IsBound();
}

bool CTCLprotocol::DeviceOpen() const {
    return m_pPort->IsDeviceOpen();
}

bool CTCLprotocol::LinkReady() const {
    if (m_pPort->IsDeviceOpen()) {
        return true;
    }
    m_lastFailure.Note(m_pPort->IsBound() ? LinkFault::kNotConnected : LinkFault::kNoDriver);
    return false;
}

void CTCLprotocol::DrainAfterFailedWrite() {
    // Part of a frame reached the encoder: the rest still queued in the bridge is dropped, and
    // whatever the encoder makes of the part is read off the line, so that the next request
    // starts clean instead of failing on this one's remains.
    if (m_partialWrite) {
        m_partialWrite = false;
        m_pPort->Purge(ftd2xx::kPurgeRx | ftd2xx::kPurgeTx);
        DrainLine();
    }
}

void CTCLprotocol::SettleAfterTimeout() {
    if (m_drainPutOff) {
        m_drainPutOff = false;
        DrainLine();
    }
}

int16_t CTCLprotocol::BackInStep() {
    // An encoder that answers after the host's wait (a slow card, a stalled bridge) would
    // otherwise have that answer taken for the next request's: the wrong file's data reported
    // as success, and every exchange after it one answer behind. No length of silence tells
    // that the late answer is over, so the encoder is asked for an answer that carries this
    // request's sequence value in its header; it answers in order, so what comes before that
    // answer is the late one, and is dropped. Its reader text is asked for, since that request
    // changes nothing in the encoder or the card.
    if (!m_answerOverdue) {
        return 0;
    }
    const unsigned char body[] = {encoder::kGetReaderText, 0};
    unsigned char message[kHeaderSize + sizeof body];
    const unsigned headerLength = BuildMessageHeader(message, sizeof body);
    // The value this message carries: the process's count moves on meanwhile for other links.
    m_resync.Seek(message[kMessageSequenceAt]);
    std::memcpy(message + headerLength, body, sizeof body);
    if (!SendMessage(message, static_cast<uint16_t>(headerLength + sizeof body))) {
        // A part that went out is answered; the answer is looked for again, under the next
        // sequence value, before the next request.
        DrainAfterFailedWrite();
        return RX_SEND_FAILED;
    }
    StartDeadline(WaitMilliseconds(kResyncWait));
    unsigned char chunk[kReadChunkSize];
    while (!DeadlinePassed()) {
        uint16_t count = 0;
        const Poll poll = PollLine(chunk, count);
        if (poll == Poll::kDriverFailed) {
            return RX_DRIVER_FAILED;
        }
        if (poll == Poll::kNothing) {
            PollIdle::AfterEmptyPoll();
            continue;
        }
        unsigned taken = 0;
        if (m_resync.Feed(chunk, count, taken)) {
            // The encoder sends nothing after the answer to the last request it was given.
            m_answerOverdue = false;
            if (WireTrace::On()) {
                WireTrace::Received(nullptr, 0, "back in step");
            }
            return 0;
        }
    }
    // Still out of step: the next request asks again, and the search goes on from where this
    // one left off.
    m_lastFailure.Note(LinkFault::kTimeout);
    if (WireTrace::On()) {
        WireTrace::Received(nullptr, 0, "out of step");
    }
    return RX_TIMEOUT;
}

int16_t CTCLprotocol::ReceiveFrame(unsigned char wait, unsigned char *destination) {
    // Whatever follows DLE ETX in the chunk that completes the frame answers no request of
    // this call, and is dropped with the chunk.
    ReadChunk chunk;
    return ReceiveFrameFrom(wait, destination, chunk);
}

int16_t CTCLprotocol::ReceiveFrameFrom(unsigned char wait, unsigned char *destination,
                                       ReadChunk &chunk) {
    StartDeadline(m_answerWaitMs != 0 ? m_answerWaitMs : WaitMilliseconds(wait));
    DleFrameParser parser;
    unsigned taken = 0;
    // Some of this answer arrived: what is still to come of it is the rest of a frame.
    bool started = chunk.end > chunk.start;
    bool complete = false;
    if (started) {
        complete = parser.Feed(chunk.bytes + chunk.start,
                               static_cast<unsigned>(chunk.end - chunk.start), taken);
        chunk.start = static_cast<uint16_t>(chunk.start + taken);
    }
    while (!complete) {
        if (DeadlinePassed()) {
            m_lastFailure.Note(LinkFault::kTimeout);
            m_answerOverdue = true;
            m_resync.AfterFrameTimeout(started, parser.PendingDle());
            if (WireTrace::On()) {
                WireTrace::Received(nullptr, 0, "timeout");
            }
            return RX_TIMEOUT;
        }
        uint16_t count = 0;
        const Poll poll = PollLine(chunk.bytes, count);
        if (poll == Poll::kBytes) {
            started = true;
            complete = parser.Feed(chunk.bytes, count, taken);
            chunk.start = static_cast<uint16_t>(taken);
            chunk.end = count;
        } else if (poll == Poll::kDriverFailed) {
            // What the encoder still sends for this request cannot be told from the next.
            m_answerOverdue = true;
            m_resync.AfterFrameTimeout(started, parser.PendingDle());
            return RX_DRIVER_FAILED;
        } else {
            PollIdle::AfterEmptyPoll();
        }
    }

    // A frame without even a check byte, or one larger than any answer can be, is malformed:
    // it is treated like a frame whose check failed, so no length is worked out from it. The
    // check byte is right when the exclusive-or over payload and check byte together is zero.
    if (parser.Collected() < 1 || parser.Overflowed() || parser.Residue() != 0) {
        // What the chunk still holds is the rest of the same unusable answer.
        chunk.start = chunk.end;
        m_lastFailure.Note(LinkFault::kChecksum);
        if (WireTrace::On()) {
            WireTrace::Received(parser.Content(), parser.Collected(),
                                parser.Overflowed() ? "overlong frame" : "bad check byte");
        }
        DrainLine();
        return RX_BAD_CHECKSUM;
    }
    const uint16_t payloadLength = static_cast<uint16_t>(parser.Collected() - 1);
    if (WireTrace::On()) {
        WireTrace::Received(parser.Content(), payloadLength, "ok");
    }
    if (payloadLength > 0) {
        std::memcpy(destination, parser.Content(), payloadLength);
    }
    return static_cast<int16_t>(payloadLength);
}

int CTCLprotocol::SendMessage(const unsigned char *message, uint16_t length) {
    const int written = WriteAll(message, static_cast<int16_t>(length));
    if (WireTrace::On()) {
        WireTrace::Sent(message, length, written != 0);
    }
    return written;
}

int16_t CTCLprotocol::ReceiveMessage(unsigned char wait, unsigned char *destination) {
    StartDeadline(m_answerWaitMs != 0 ? m_answerWaitMs : WaitMilliseconds(wait));
    unsigned char chunk[kReadChunkSize];
    unsigned stored = 0;
    bool inHeader = true;
    // 64 bits, so that an absurd body length cannot wrap the expected total.
    uint64_t expected = 0;
    while (true) {
        if (DeadlinePassed()) {
            m_lastFailure.Note(LinkFault::kTimeout);
            m_answerOverdue = true;
            m_resync.AfterMessageTimeout(destination, stored);
            if (WireTrace::On()) {
                WireTrace::Received(destination, stored, "timeout");
            }
            return RX_TIMEOUT;
        }
        uint16_t count = 0;
        const Poll poll = PollLine(chunk, count);
        if (poll == Poll::kDriverFailed) {
            m_answerOverdue = true;
            m_resync.AfterMessageTimeout(destination, stored);
            return RX_DRIVER_FAILED;
        }
        if (poll == Poll::kNothing) {
            PollIdle::AfterEmptyPoll();
            continue;
        }
        for (uint16_t i = 0; i < count; ++i) {
            // An answer longer than the destination is read off the line but not stored; it
            // can never complete and ends when the wait runs out.
            if (stored >= kAnswerBufferSize) {
                continue;
            }
            destination[stored++] = chunk[i];
            if (inHeader) {
                if (stored == kHeaderSize) {
                    expected = static_cast<uint64_t>(ReadU32BE(destination + 1)) + kHeaderSize;
                    inHeader = false;
                }
            } else if (stored == expected) {
                if (WireTrace::On()) {
                    WireTrace::Received(destination, stored, "ok");
                }
                return static_cast<int16_t>(stored);
            }
        }
    }
}

int CTCLprotocol::WriteAll(const unsigned char *bytes, int16_t length) {
    if (length < 0) {
        return 0;
    }
    unsigned long written = 0;
    const int status = m_pPort->Write(const_cast<unsigned char *>(bytes),
                                      static_cast<unsigned long>(length), &written);
    if (written == static_cast<unsigned long>(length)) {
        return 1;
    }
    m_lastFailure.Note(LinkFault::kDriver);
    m_lastFailure.driverStatus = status;
    m_partialWrite = written > 0;
    return 0;
}

int CTCLprotocol::PollReceive(unsigned char *chunk, uint16_t &count) {
    return PollLine(chunk, count) == Poll::kBytes ? 1 : 0;
}

CTCLprotocol::Poll CTCLprotocol::PollLine(unsigned char *chunk, uint16_t &count) {
    count = 0;
    unsigned long queued = 0;
    // A driver that fails the poll or the read (an encoder unplugged during the wait) will not
    // deliver the answer however long the wait goes on: the failure is reported at once.
    int status = m_pPort->GetQueueStatus(&queued);
    if (status != ftd2xx::kOk) {
        return DriverFailed(status);
    }
    if (queued == 0) {
        return Poll::kNothing;
    }
    const unsigned long wanted = queued < kReadChunkSize ? queued : kReadChunkSize;
    unsigned long read = 0;
    status = m_pPort->Read(chunk, wanted, &read);
    if (status != ftd2xx::kOk) {
        return DriverFailed(status);
    }
    if (read == 0) {
        return Poll::kNothing;
    }
    // A driver that reports more than was asked for is not believed beyond the chunk.
    count = static_cast<uint16_t>(read < wanted ? read : wanted);
    return Poll::kBytes;
}

CTCLprotocol::Poll CTCLprotocol::DriverFailed(int status) {
    m_lastFailure.Note(LinkFault::kDriver);
    m_lastFailure.driverStatus = status;
    if (WireTrace::On()) {
        WireTrace::Received(nullptr, 0, "driver failed");
    }
    return Poll::kDriverFailed;
}

int CTCLprotocol::ReadOneByte(unsigned char *destination) {
    unsigned long read = 0;
    m_pPort->Read(destination, 1, &read);
    return read == 1 ? 1 : 0;
}

int CTCLprotocol::PurgeReceive() {
    m_pPort->Purge(ftd2xx::kPurgeRx);
    return 1;
}

void CTCLprotocol::StartDeadline(uint32_t milliseconds) {
    m_deadline = platform::TickCount() + milliseconds;
}

int CTCLprotocol::DeadlinePassed() const {
    // Judged on the wrapped difference, so the counter's wrap does not end a wait early.
    const int32_t remaining = static_cast<int32_t>(platform::TickCount() - m_deadline);
    return remaining >= 0 ? 1 : 0;
}

uint8_t CTCLprotocol::XorBytes(const unsigned char *bytes, uint16_t length) {
    return ztreader::XorOfBytes(bytes, length);
}

uint32_t CTCLprotocol::ReadU32BE(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}
