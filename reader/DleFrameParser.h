// One received DLE frame, unescaped as its bytes arrive. There is no hunt for the start of a
// frame: bytes before DLE STX are collected like payload, so stray bytes on the line make the
// check byte fail rather than vanish silently.
//
// Header-only: it runs on every byte of every answer, inside the receive loop, and is kept
// where the compiler can fold it into that loop.
#ifndef ZT_DLE_FRAME_PARSER_H
#define ZT_DLE_FRAME_PARSER_H

#include <cstdint>

#include "CTCLprotocol.h"

class DleFrameParser {
  public:
    // Takes `count` bytes in order; true once DLE ETX has been taken, and the bytes after it
    // are left alone. `taken` receives how many bytes were taken, DLE ETX included, so that a
    // caller can keep the rest. A DLE at the end of the block pairs with the first byte of the
    // next one.
    bool Feed(const unsigned char *bytes, unsigned count, unsigned &taken) {
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char byte = bytes[i];
            if (m_dle) {
                m_dle = false;
                if (byte == CTCLprotocol::STX) {
                    continue;
                }
                if (byte == CTCLprotocol::ETX) {
                    taken = i + 1;
                    return true;
                }
                // DLE DLE is one data byte; DLE and anything else keeps the byte alone.
                Collect(byte);
            } else if (byte == CTCLprotocol::DLE) {
                m_dle = true;
            } else {
                Collect(byte);
            }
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
    void Collect(unsigned char byte) {
        // A frame larger than any answer can be is malformed; nothing is stored past the end.
        if (m_count == CTCLprotocol::kFrameStoreSize) {
            m_overflow = true;
            return;
        }
        m_store[m_count++] = byte;
        m_residue = static_cast<uint8_t>(m_residue ^ byte);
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
