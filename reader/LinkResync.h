// Finds, in what the encoder sends after a receive gave up waiting, the answer to one
// header-framed request of known sequence value: the encoder answers its requests in order and
// echoes the sequence in the answer's header, so everything before that answer belongs to
// requests whose answers came too late, and is skipped.
//
// The header is the USB smart-card class's message header (type, length, slot, sequence), and
// that class's rule is that a reader answers each message with the sequence number of the
// message it answers (USB CCID, revision 1.1, section 6.2: bSeq). An encoder that broke the
// rule would leave the link out of step after a time-out (every request ZT_E_TIMEOUT until the
// encoder is opened again), never a late answer taken for a new one.
//
// The scanner follows the encoder's own framing from where the timed-out receive left off:
// DLE frames are skipped to their DLE ETX, header-framed answers by the length in their header.
// A card's data only ever travels inside a frame, so it cannot pass for the answer sought,
// however it is made up.
#ifndef ZT_LINK_RESYNC_H
#define ZT_LINK_RESYNC_H

#include <cstdint>

class LinkResync {
  public:
    // The timed-out receive was a DLE frame's: `midFrame` when it had taken some of its bytes
    // (the rest is still to come), `pendingDle` when the last of them was an unpaired DLE.
    void AfterFrameTimeout(bool midFrame, bool pendingDle) {
        m_phase = midFrame ? Phase::kFrame : Phase::kBetween;
        m_dle = pendingDle;
        m_collected = 0;
    }
    // The timed-out receive was a header-framed answer's, of which `count` bytes had arrived.
    void AfterMessageTimeout(const unsigned char *stored, unsigned count) {
        m_dle = false;
        m_collected = 0;
        m_phase = Phase::kBetween;
        if (count == 0) {
            return;
        }
        m_phase = Phase::kHeader;
        for (unsigned i = 0; i < count && m_phase == Phase::kHeader; ++i) {
            TakeHeaderByte(stored[i]);
        }
        if (m_phase == Phase::kBody) {
            const uint64_t seen = count - kHeaderSize;
            m_remaining = m_remaining > seen ? m_remaining - seen : 0;
            if (m_remaining == 0) {
                m_phase = Phase::kBetween;
            }
        }
        // That answer is never the one sought: it had an earlier sequence value.
        m_sought = false;
    }
    // The sequence value of the request whose answer is sought. The answers of earlier
    // requests still carry the state set above.
    void Seek(uint8_t sequence) {
        m_sequence = sequence;
        m_found = false;
    }

    // Takes bytes in order; true once the whole answer sought has been taken. Bytes after it
    // are left alone (`taken` says how many were taken).
    bool Feed(const unsigned char *bytes, unsigned count, unsigned &taken) {
        for (unsigned i = 0; i < count; ++i) {
            Take(bytes[i]);
            if (m_found) {
                taken = i + 1;
                return true;
            }
        }
        taken = count;
        return false;
    }

  private:
    enum class Phase { kBetween, kFrameStart, kFrame, kHeader, kBody };

    // The link's framing bytes and header size (kept here so the link's class can hold this
    // one by value).
    static constexpr unsigned char kDle = 0x10;
    static constexpr unsigned char kStx = 0x02;
    static constexpr unsigned char kEtx = 0x03;
    static constexpr unsigned kHeaderSize = 10;
    // Header fields of an answer, as the encoder echoes them from the request.
    static constexpr unsigned kLengthAt = 1;
    static constexpr unsigned kSlotAt = 5;
    static constexpr unsigned kSequenceAt = 6;
    static constexpr unsigned kReservedAt = 7;
    static constexpr unsigned char kSlot = 0;

    void Take(unsigned char byte) {
        switch (m_phase) {
            case Phase::kBetween:
                // Between answers the encoder starts either a DLE frame or a message header.
                if (byte == kDle) {
                    m_phase = Phase::kFrameStart;
                } else {
                    m_collected = 0;
                    m_phase = Phase::kHeader;
                    TakeHeaderByte(byte);
                }
                break;
            case Phase::kFrameStart:
                // A DLE not followed by STX starts nothing the encoder sends; it is passed over.
                m_phase = byte == kStx ? Phase::kFrame : Phase::kBetween;
                m_dle = false;
                break;
            case Phase::kFrame:
                if (m_dle) {
                    m_dle = false;
                    if (byte == kEtx) {
                        m_phase = Phase::kBetween;
                    }
                } else if (byte == kDle) {
                    m_dle = true;
                }
                break;
            case Phase::kHeader:
                TakeHeaderByte(byte);
                break;
            case Phase::kBody:
                if (--m_remaining == 0) {
                    m_phase = Phase::kBetween;
                    m_found = m_sought;
                }
                break;
        }
    }

    void TakeHeaderByte(unsigned char byte) {
        m_header[m_collected++] = byte;
        if (m_collected < kHeaderSize) {
            return;
        }
        m_remaining = static_cast<uint64_t>(m_header[kLengthAt]) << 24 |
                      static_cast<uint64_t>(m_header[kLengthAt + 1]) << 16 |
                      static_cast<uint64_t>(m_header[kLengthAt + 2]) << 8 | m_header[kLengthAt + 3];
        m_sought = m_header[kSlotAt] == kSlot && m_header[kSequenceAt] == m_sequence &&
                   m_header[kReservedAt] == 0 && m_header[kReservedAt + 1] == 0 &&
                   m_header[kReservedAt + 2] == 0;
        m_collected = 0;
        m_phase = m_remaining > 0 ? Phase::kBody : Phase::kBetween;
        if (m_remaining == 0) {
            m_found = m_sought;
        }
    }

    Phase m_phase = Phase::kBetween;
    bool m_dle = false;
    unsigned char m_header[kHeaderSize] = {};
    unsigned m_collected = 0;
    uint64_t m_remaining = 0;
    uint8_t m_sequence = 0;
    bool m_sought = false;
    bool m_found = false;
};

#endif
