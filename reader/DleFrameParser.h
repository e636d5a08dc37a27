// One received DLE frame, unescaped as its bytes arrive. There is no hunt for the start of a
// frame: bytes before DLE STX are collected like payload, so stray bytes on the line make the
// check byte fail rather than vanish silently.
//
// Header-only: it runs on every answer, inside the receive loop, and is kept where the
// compiler can fold it into that loop.
#ifndef ZT_DLE_FRAME_PARSER_H
#define ZT_DLE_FRAME_PARSER_H

#include <cstdint>
#include <cstring>

#include "CTCLprotocol.h"
#include "CheckByte.h"

class DleFrameParser {
  public:
    // Takes `count` bytes in order; true once DLE ETX has been taken, and the bytes after it
    // are left alone. `taken` receives how many bytes were taken, DLE ETX included, so that a
    // caller can keep the rest. A DLE at the end of the block pairs with the first byte of the
    // next one.
    bool Feed(const unsigned char *bytes, unsigned count, unsigned &taken) {
        unsigned i = 0;
        // Nearly every answer arrives whole in one chunk, DLE STX first, with no DLE in it
        // before DLE ETX: such a chunk is taken in one run. Otherwise the bytes before the
        // first DLE are taken as the long way below would take them, and it goes on behind
        // that DLE.
        if (m_count == 0 && !m_dle && count >= kShortestFrame && bytes[0] == CTCLprotocol::DLE &&
            bytes[1] == CTCLprotocol::STX) {
            const unsigned end =
                kFrameStart + RunBeforeDle(bytes + kFrameStart, count - kFrameStart);
            const bool complete = end + 1 < count && bytes[end + 1] == CTCLprotocol::ETX;
            Collect(bytes + kFrameStart, end - kFrameStart);
            if (complete) {
                taken = end + 2;
                return true;
            }
            if (end == count) {
                taken = count;
                return false;
            }
            m_dle = true;
            i = end + 1;
        }
        while (i < count) {
            if (m_dle) {
                m_dle = false;
                const unsigned char byte = bytes[i++];
                if (byte == CTCLprotocol::STX) {
                    continue;
                }
                if (byte == CTCLprotocol::ETX) {
                    taken = i;
                    return true;
                }
                // DLE DLE is one data byte; DLE and anything else keeps the byte alone.
                Collect(&byte, 1);
                continue;
            }
            // A DLE is rare in an answer: the bytes up to the next one are taken as one run.
            const unsigned end = i + RunBeforeDle(bytes + i, count - i);
            Collect(bytes + i, end - i);
            if (end == count) {
                break;
            }
            m_dle = true;
            i = end + 1;
        }
        taken = count;
        return false;
    }

    unsigned Collected() const { return m_count; }
    // The last byte taken was an unpaired DLE, waiting for the byte it pairs with.
    bool PendingDle() const { return m_dle; }
    bool Overflowed() const { return m_overflow; }
    const unsigned char *Content() const { return m_store; }
    // Exclusive-or of every byte collected, the check byte included: zero exactly when the
    // check byte equals the exclusive-or of the payload before it. Summed while collecting,
    // so the frame is not walked a second time.
    uint8_t Residue() const { return m_residue; }

  private:
    // Below this many bytes (a short answer, the check byte and DLE ETX) a loop costs less than
    // the library calls.
    static constexpr unsigned kShortRun = 16;
    // DLE STX, then DLE ETX.
    static constexpr unsigned kFrameStart = 2;
    static constexpr unsigned kShortestFrame = 4;

    // How many bytes come before the first DLE, or all of them when there is none.
    static unsigned RunBeforeDle(const unsigned char *bytes, unsigned count) {
        if (count >= kShortRun) {
            const void *found = std::memchr(bytes, CTCLprotocol::DLE, count);
            return found != nullptr
                       ? static_cast<unsigned>(static_cast<const unsigned char *>(found) - bytes)
                       : count;
        }
        unsigned i = 0;
        while (i < count && bytes[i] != CTCLprotocol::DLE) {
            ++i;
        }
        return i;
    }

    void Collect(const unsigned char *run, unsigned length) {
        // A frame larger than any answer can be is malformed; nothing is stored past the end.
        const unsigned room = CTCLprotocol::kFrameStoreSize - m_count;
        if (length > room) {
            m_overflow = true;
            length = room;
        }
        if (length == 0) {
            return;
        }
        unsigned char *to = m_store + m_count;
        m_count += length;
        if (length < kShortRun) {
            uint8_t residue = m_residue;
            for (unsigned i = 0; i < length; ++i) {
                to[i] = run[i];
                residue = static_cast<uint8_t>(residue ^ run[i]);
            }
            m_residue = residue;
            return;
        }
        std::memcpy(to, run, length);
        m_residue = static_cast<uint8_t>(m_residue ^ ztreader::XorOfBytes(to, length));
    }

    // Payload and check byte of the largest frame the receiver keeps. Not cleared: only the
    // first m_count bytes are ever read.
    unsigned char m_store[CTCLprotocol::kFrameStoreSize];
    unsigned m_count = 0;
    uint8_t m_residue = 0;
    bool m_dle = false;
    bool m_overflow = false;
};

#endif
