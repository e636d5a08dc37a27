// The frames of an NXP PN532 on its high-speed UART, as the PN532 User Manual (NXP UM0701-02,
// section 6.2.1) lays them out: preamble 00, start code 00 FF, length LEN and its checksum LCS
// (LEN + LCS = 0), the frame identifier TFI (D4 host to chip, D5 chip to host), the data, their
// checksum DCS (TFI + data + DCS = 0) and the postamble 00. A length of FF FF announces the
// extended frame (two length bytes, most significant first, then their checksum); 00 FF is the
// ACK frame and FF 00 the NACK frame.
#ifndef ZT_NFC_BRIDGE_PN532_FRAMES_H
#define ZT_NFC_BRIDGE_PN532_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nfcbridge {

constexpr unsigned char kHostToChip = 0xD4;
constexpr unsigned char kChipToHost = 0xD5;

// What the reader of the host's bytes found.
enum class FrameKind {
    kCommand,  // a normal or extended information frame: TFI D4 and the command's bytes
    kAck,      // the host's ACK, which aborts the command in progress
    kNack,     // the host asks for the last answer again
    kBroken,   // a frame whose checksums do not hold or whose identifier is not D4
};

struct HostFrame {
    FrameKind kind = FrameKind::kBroken;
    std::vector<unsigned char> body;  // command code and parameters (TFI taken off)
};

// Gathers the bytes the host writes and cuts them into frames. Anything before a start code
// (the wake-up bytes 55 55 00 ... that a host sends to a sleeping chip among them) is skipped.
class Pn532FrameReader {
  public:
    void Feed(const unsigned char *bytes, size_t count);
    // Takes the next whole frame off the front; false while none is complete.
    bool Next(HostFrame &frame);

  private:
    std::vector<unsigned char> m_pending;
};

// The chip's frames.
std::vector<unsigned char> AckFrame();
// An information frame with TFI D5 around `body` (answer code and data); normal up to 254
// bytes with the TFI, extended beyond.
std::vector<unsigned char> AnswerFrame(const std::vector<unsigned char> &body);
// The error frame of an application-level error (a command the chip does not know or whose
// parameters are wrong): a normal frame carrying the single byte 7F.
std::vector<unsigned char> SyntaxErrorFrame();

}  // namespace nfcbridge

#endif
