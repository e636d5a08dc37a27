#include "CTCLprotocol.h"

#include <cstring>

#include "CUSBCom.h"
#include "TickCounter.h"

uint8_t MessageSequence = 0;

namespace {

// One received DLE frame, unescaped, one byte at a time. There is no hunt for the start of a
// frame: bytes before DLE STX are collected like payload, so stray bytes on the line make the
// check byte fail rather than vanish silently.
class DleFrameParser {
  public:
    // true once DLE ETX has been seen.
    bool Feed(unsigned char byte) {
        if (m_dle) {
            m_dle = false;
            switch (byte) {
                case CTCLprotocol::STX:
                    return false;
                case CTCLprotocol::ETX:
                    return true;
                default:
                    // DLE DLE is one data byte; DLE and anything else keeps the byte alone.
                    Collect(byte);
                    return false;
            }
        }
        if (byte == CTCLprotocol::DLE) {
            m_dle = true;
        } else {
            Collect(byte);
        }
        return false;
    }

    unsigned Collected() const { return m_count; }
    bool Overflowed() const { return m_overflow; }
    const unsigned char *Content() const { return m_store; }

  private:
    void Collect(unsigned char byte) {
        if (m_count == CTCLprotocol::kFrameStoreSize) {
            m_overflow = true;
            return;
        }
        m_store[m_count++] = byte;
    }

    unsigned char m_store[CTCLprotocol::kFrameStoreSize];
    unsigned m_count = 0;
    bool m_dle = false;
    bool m_overflow = false;
};

uint32_t WaitMilliseconds(unsigned char wait) {
    return static_cast<uint32_t>(wait) * CTCLprotocol::kWaitUnitMs;
}

}  // namespace

CTCLprotocol::CTCLprotocol() : m_deadline(0), m_pPort(new CUSBCom()) {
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
    // One pass escapes and sums the payload: this runs for every frame of every exchange.
    unsigned char check = 0;
    for (int16_t i = 0; i < length; ++i) {
        const unsigned char byte = payload[i];
        check ^= byte;
        frame[size++] = byte;
        if (byte == DLE) {
            frame[size++] = DLE;
        }
    }
    frame[size++] = check;
    if (check == DLE) {
        frame[size++] = DLE;
    }
    frame[size++] = DLE;
    frame[size++] = ETX;
    return WriteAll(frame, static_cast<int16_t>(size));
}

int16_t CTCLprotocol::ReceiveFrame(unsigned char wait, unsigned char *destination) {
    StartDeadline(WaitMilliseconds(wait));
    DleFrameParser parser;
    unsigned char chunk[kReadChunkSize];
    bool complete = false;
    while (!complete) {
        if (DeadlinePassed()) {
            return RX_TIMEOUT;
        }
        uint16_t count = 0;
        if (!PollReceive(chunk, count)) {
            continue;
        }
        // Whatever follows DLE ETX in this chunk is dropped.
        for (uint16_t i = 0; i < count && !complete; ++i) {
            complete = parser.Feed(chunk[i]);
        }
    }

    // A frame without even a check byte, or one larger than any answer can be, is malformed:
    // it is treated like a frame whose check failed, so no length is worked out from it.
    bool good = parser.Collected() >= 1 && !parser.Overflowed();
    uint16_t payloadLength = 0;
    if (good) {
        payloadLength = static_cast<uint16_t>(parser.Collected() - 1);
        good = XorBytes(parser.Content(), payloadLength) == parser.Content()[payloadLength];
    }
    if (!good) {
        DrainLine();
        return RX_BAD_CHECKSUM;
    }
    if (payloadLength > 0) {
        std::memcpy(destination, parser.Content(), payloadLength);
    }
    return static_cast<int16_t>(payloadLength);
}

int CTCLprotocol::SendMessage(const unsigned char *message, uint16_t length) {
    return WriteAll(message, static_cast<int16_t>(length));
}

int16_t CTCLprotocol::ReceiveMessage(unsigned char wait, unsigned char *destination) {
    StartDeadline(WaitMilliseconds(wait));
    unsigned char chunk[kReadChunkSize];
    unsigned stored = 0;
    bool inHeader = true;
    // 64 bits, so that an absurd body length cannot wrap the expected total.
    uint64_t expected = 0;
    while (true) {
        if (DeadlinePassed()) {
            return RX_TIMEOUT;
        }
        uint16_t count = 0;
        if (!PollReceive(chunk, count)) {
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
    m_pPort->Write(const_cast<unsigned char *>(bytes), static_cast<unsigned long>(length),
                   &written);
    return written == static_cast<unsigned long>(length) ? 1 : 0;
}

int CTCLprotocol::PollReceive(unsigned char *chunk, uint16_t &count) {
    count = 0;
    unsigned long queued = 0;
    m_pPort->GetQueueStatus(&queued);
    if (queued == 0) {
        return 0;
    }
    const unsigned long wanted = queued < kReadChunkSize ? queued : kReadChunkSize;
    unsigned long read = 0;
    m_pPort->Read(chunk, wanted, &read);
    if (read == 0) {
        return 0;
    }
    // A driver that reports more than was asked for is not believed beyond the chunk.
    count = static_cast<uint16_t>(read < wanted ? read : wanted);
    return 1;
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
    uint8_t check = 0;
    for (uint16_t i = 0; i < length; ++i) {
        check ^= bytes[i];
    }
    return check;
}

uint32_t CTCLprotocol::ReadU32BE(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}
