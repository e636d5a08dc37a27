// The encoder's serial protocol: DLE framing with an XOR check byte, header framing, receive
// deadlines, the encoder's own commands, and listing and opening encoders.
//
// A request payload is command code, parameter count L, L parameters; an answer payload is
// reader status (0 success), data count, data. Every operation runs on the calling thread and
// polls the port until its answer is complete or its wait (units of 55 ms) has run out.
#ifndef ZT_CTCLPROTOCOL_H
#define ZT_CTCLPROTOCOL_H

#include <atomic>
#include <cstdint>

#include "FairLock.h"
#include "LinkReport.h"
#include "LinkResync.h"
#include "ZTHostStrings.h"

class CUSBCom;

// The sequence number of the next encoder message, counted over every link of the process.
extern std::atomic<uint8_t> MessageSequence;

// Receive results below zero.
constexpr int16_t RX_TIMEOUT = -5;        // no complete frame before the deadline
constexpr int16_t RX_BAD_CHECKSUM = -6;   // complete frame, wrong check byte (or malformed)
constexpr int16_t RX_NO_LINK = -7;        // nothing sent: no driver, or no device open
constexpr int16_t RX_SEND_FAILED = -8;    // the driver failed the write, or took part of it
constexpr int16_t RX_DRIVER_FAILED = -9;  // the driver failed a queue poll or a read in the wait

// Module-wide sequence counter of header-framed requests: 0 at load, shared by every object,
// wraps from 255 to 0.
class CTCLprotocol {
  public:
    static constexpr unsigned char DLE = 0x10;
    static constexpr unsigned char STX = 0x02;
    static constexpr unsigned char ETX = 0x03;
    static constexpr uint32_t kWaitUnitMs = 55;
    static constexpr unsigned kReadChunkSize = 1024;
    static constexpr unsigned kFrameStoreSize = 512;
    static constexpr unsigned kMaxPayload = 257;
    static constexpr unsigned kSendBufferSize = 520;
    static constexpr unsigned kHeaderSize = 10;
    static constexpr unsigned char kMessageType = 0x6B;
    static constexpr unsigned kAnswerBufferSize = 1024;
    // Result of ReadMultiPart when every frame arrived.
    static constexpr int kMultiPartDone = 0x9000;

    // Creates and binds the port (no device is opened).
    CTCLprotocol();
    CTCLprotocol(const CTCLprotocol &) = delete;
    CTCLprotocol &operator=(const CTCLprotocol &) = delete;
    // Closes the device and releases the port.
    virtual ~CTCLprotocol();

    // Card objects that share this protocol object count themselves here; the last one to
    // leave destroys it.
    void AddOwner() { ++m_owners; }
    unsigned ReleaseOwner() { return --m_owners; }
    // The link's turns: one request at a time goes over it, in the order callers came. The
    // owner count and everything below are used only while holding a turn.
    platform::FairLock &Turn() { return m_turn; }
    // Why the link's last request failed.
    const LinkReport &LastLinkFailure() const { return m_lastFailure; }
    // How long each frame received from now on is waited for, in milliseconds, in place of the
    // request's own wait; 0 (as made): each request's own. The card object whose turn it is
    // sets its own setting at the start of each call.
    void SetAnswerWait(uint32_t milliseconds) { m_answerWaitMs = milliseconds; }

    // --- framing --------------------------------------------------------------------------

    // One request and its answer: fails at once, sending nothing, with RX_NO_LINK when no
    // device is open, and with RX_SEND_FAILED when the write failed or went out short (the line
    // then drained), instead of waiting out a receive that cannot succeed. Otherwise as
    // SendFrame then ReceiveFrame. Every failure is described in LastLinkFailure().
    int16_t Request(const unsigned char *payload, int16_t length, unsigned char wait,
                    unsigned char *destination);
    // The sending half of Request: 0 when the frame went out, else RX_NO_LINK or
    // RX_SEND_FAILED as there.
    int16_t SendRequest(const unsigned char *payload, int16_t length);
    // The driver is loaded with every entry point bound.
    bool DriverBound() const;
    // A device is open on the link (also one whose open sequence failed after the open).
    bool DeviceOpen() const;

    // Frames the payload (0 to 257 bytes) and writes it in one write. 1 when all of it went.
    int SendFrame(const unsigned char *payload, int16_t length);
    // Waits up to `wait` units for one DLE frame; copies its payload into destination (room
    // for 511 bytes) only when the check byte is right. Returns the payload length,
    // RX_TIMEOUT or RX_BAD_CHECKSUM.
    int16_t ReceiveFrame(unsigned char wait, unsigned char *destination);
    // Writes a complete header-framed message as it stands.
    int SendMessage(const unsigned char *message, uint16_t length);
    // Waits up to `wait` units for one header-framed message into destination (1024 bytes).
    // Returns its length, header included, or RX_TIMEOUT.
    int16_t ReceiveMessage(unsigned char wait, unsigned char *destination);

    int WriteAll(const unsigned char *bytes, int16_t length);
    // Takes whatever is queued, at most 1024 bytes, into chunk. 1 when bytes came; 0 when none
    // did, also when the driver failed (PollLine tells that apart).
    int PollReceive(unsigned char *chunk, uint16_t &count);
    int ReadOneByte(unsigned char *destination);
    int PurgeReceive();
    void StartDeadline(uint32_t milliseconds);
    int DeadlinePassed() const;
    static uint8_t XorBytes(const unsigned char *bytes, uint16_t length);
    static uint32_t ReadU32BE(const unsigned char *bytes);

    // --- card activation -------------------------------------------------------------------

    int BeginActivation(unsigned char value);
    // Any pointer may be null. uid receives as many bytes as the answer's UID length (at most
    // 10).
    int GetActivationData(unsigned char *atqa, unsigned char *sak, unsigned char *uid,
                          unsigned char *uidLength);
    // Either pointer may be null. ats receives as many bytes as the answer's count (at most
    // 255).
    int ReadAts(unsigned char *ats, unsigned char *atsLength);

    // --- further encoder commands ------------------------------------------------------------

    int SetOptionByte(unsigned char value);
    // Sends bitCount bits of data (at most 232 bits, 29 bytes); a larger count is refused
    // without traffic.
    int TransmitBits(const unsigned char *data, unsigned char bitCount);
    // output receives 12 bytes; an answer that does not carry all twelve fails.
    int ReadTwelveBytes(unsigned char value, unsigned char *output);
    int Command45();
    int CommandE0();
    // Key and value: zero-terminated texts of 1 to 32 characters.
    int SetKeyValue(const char *key, const char *value);
    // Returns the value text (valid until the next GetKeyValue of any object), or null (also
    // for an answer without status and count). The text ends at its zero or at the end of the
    // received answer, where a zero is put.
    const char *GetKeyValue(const char *key);
    // output receives the reader's text, always terminated (a zero is added when the answer
    // carries none): room for 510 bytes. An answer without status and count fails.
    int GetReaderText(char *output);
    // Requests a block that comes back in several frames; output receives their data in
    // order (room for 65535 bytes covers every answer), count its length. Returns
    // kMultiPartDone, a failing reader status, RX_TIMEOUT or RX_BAD_CHECKSUM (or, sending
    // nothing or failing the write, RX_NO_LINK or RX_SEND_FAILED as Request). RX_BAD_CHECKSUM
    // also stands for a frame shorter than its status, count and counted data, and for a frame
    // whose data would take the total past 65535, which the count cannot hold: that frame is
    // not stored, and the line is drained as after a wrong check byte, so that frames still
    // coming are not taken for the next answer. A failure in the first frame leaves output
    // and count untouched; after that, the data of the frames before the failing one stays
    // and count counts it.
    int ReadMultiPart(unsigned char b1, unsigned char b2, unsigned char b3, uint16_t w1,
                      uint16_t w2, unsigned char *output, uint16_t *count);

    // Header-framed variants.
    int BeginActivationMsg(unsigned char value);
    int SetKeyValueMsg(const char *key, const char *value);
    // As GetKeyValue; also null when an answer without a zero fills its whole buffer.
    const char *GetKeyValueMsg(const char *key);
    int CommandE0Msg();
    int SetOptionByteMsg(unsigned char value);
    // output: room for 1013 bytes (the text of a whole answer and its terminating zero); the
    // copy is always terminated, as for GetReaderText.
    int GetReaderTextMsg(char *output);

    // --- encoders ------------------------------------------------------------------------------

    // Appends "description (SN:serial)" for each attached encoder. 1 on success; on failure
    // the list is left as it was.
    int ListDevices(CStringList &list);
    // Opens the encoder and sets the link up. 0 on success, else the failing step's status;
    // an identifier that the code page cannot represent, or flags wider than the driver's 32,
    // give the driver's FT_INVALID_PARAMETER without any driver call.
    int ConnectDevice(CString device, unsigned long flags);
    // Whether the identifier has a narrow form in the code page, as the driver needs it.
    static bool IdentifierRepresentable(const CString &device);
    // Whether the flags reach the driver unchanged: it takes 32 bits, and an unsigned long of
    // 64 cut to them could ask for another kind of open.
    static bool FlagsRepresentable(unsigned long flags);

    // The link is ready for a request: a bound driver and an open device. When it is not, the
    // reason is noted in LastLinkFailure().
    bool LinkReady() const;

  private:
    // What one poll of the line found.
    enum class Poll { kNothing, kBytes, kDriverFailed };
    // Search for the encoder's own answer after a receive gave up: the longest wait of the
    // encoder's own commands (2.75 s). An encoder stalled longer makes the request fail as out
    // of step, without being sent, and the next request searches on.
    static constexpr unsigned char kResyncWait = 50;

    // PollReceive that tells a failing driver call from an empty queue: the failure and the
    // driver's status are noted in LastLinkFailure().
    Poll PollLine(unsigned char *chunk, uint16_t &count);
    Poll DriverFailed(int status);
    // The chunk a receive polls into, with the bytes of it that no frame has taken yet.
    struct ReadChunk {
        unsigned char bytes[kReadChunkSize];
        uint16_t start = 0;
        uint16_t end = 0;
    };
    // ReceiveFrame over a chunk that outlives it: the chunk's untaken bytes are parsed first,
    // and what follows DLE ETX in the chunk stays there for the next call. The encoder sends
    // the frames of a block read back to back, so the end of one and the start of the next
    // often arrive in one read.
    int16_t ReceiveFrameFrom(unsigned char wait, unsigned char *destination, ReadChunk &chunk);

    // The common shape of an encoder command: send the request DLE-framed, receive one answer
    // into `answer` (1024 bytes) within `wait`. Returns the receive result; the command
    // succeeded when CommandSucceeded holds for it.
    int16_t RunCommand(const unsigned char *request, int16_t length, unsigned char wait,
                       unsigned char *answer);
    // No link failure and reader status 0.
    bool CommandSucceeded(int16_t result, const unsigned char *answer) const;
    // A reader status of 0; any other is noted in LastLinkFailure().
    bool StatusZero(unsigned char status) const;
    // Writes the 10-byte header for a body of `bodyLength` bytes into message, taking the next
    // MessageSequence value. Returns the header length.
    static unsigned BuildMessageHeader(unsigned char *message, uint8_t bodyLength);
    // Success of a header-framed answer: no time-out and reader status 0 at offset 10.
    bool MessageSucceeded(int16_t result, const unsigned char *answer) const;
    // A command whose answer is judged by its status alone: 1 when CommandSucceeded holds.
    int RunStatusCommand(const unsigned char *request, int16_t length, unsigned char wait);
    // A header-framed request: header and body written in one write, the answer received into
    // `answer` (1024 bytes) within the wait that every header-framed command has. Returns the
    // receive result.
    int16_t RunBodyMessage(const unsigned char *body, uint8_t bodyLength, unsigned char *answer);
    // A header-framed command whose answer is judged by its status alone: 1 when
    // MessageSucceeded holds.
    int RunStatusMessage(const unsigned char *body, uint8_t bodyLength);
    // The answer really carried `bytes` bytes: fixed offsets and counts are judged against
    // what arrived, never against what an earlier answer left in the buffer.
    bool AnswerHolds(int16_t result, unsigned bytes) const;
    // The answer really carried its count byte at answer[countAt] and the bytes it counts,
    // which follow it.
    bool HoldsCountedData(int16_t result, const unsigned char *answer, unsigned countAt) const;
    // Reads and discards one byte at a time until a read comes back empty, that is after one
    // read timeout of silence, so that the rest of an unusable answer is not taken for the
    // start of the next one. Before the open sequence has set the read timeout a read may
    // never come back empty (the driver then waits for its byte however long that takes), so
    // the drain is left to the next request, which makes it once the timeout is set.
    void DrainLine();
    // Notes a failed driver listing call (a missing driver, else its status); returns 0.
    int ListingFailed(int status) const;
    // After a write that failed: when part of the frame went out, purges the bridge and drains
    // the line.
    void DrainAfterFailedWrite();
    // Before a request: a drain that was put off until the read timeout was set is made.
    void SettleAfterTimeout();
    // Before a request: when the last receive gave up waiting (or its driver failed), its
    // answer may still be on its way, and would be read as this request's. A header-framed
    // request is sent and the line read until its answer, told by its sequence value, has
    // come; everything before it is dropped. 0 when the link is in step (at once, with nothing
    // sent, when no receive gave up); else RX_TIMEOUT when that answer did not come within
    // kResyncWait (the link is out of step, and the next request asks again), or
    // RX_SEND_FAILED or RX_DRIVER_FAILED when the driver failed, as for a request.
    int16_t BackInStep();

    uint32_t m_deadline;
    CUSBCom *m_pPort;
    unsigned m_owners = 1;
    platform::FairLock m_turn;
    uint32_t m_answerWaitMs = 0;
    mutable LinkReport m_lastFailure;
    // The last failed write took some of its bytes.
    bool m_partialWrite = false;
    // The last receive ran out of time or its driver failed: an answer may still arrive.
    bool m_answerOverdue = false;
    // A drain was put off until the read timeout is set.
    bool m_drainPutOff = false;
    // Where the encoder's late answers stand, and the answer that brings the link back.
    LinkResync m_resync;
    // The open sequence has set the driver's read timeout on the open handle.
    bool m_readTimeoutSet = false;
};

#endif
