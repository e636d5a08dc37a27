// The card's exchanges over continuation frames: which one is in progress (an
// authentication's second frame, a read's or a list's further frames, a write's further data,
// the version's parts), and the data transfers themselves, ReadData and WriteData, over one
// stream that holds the data as they travel (with their MAC, or CRC and padding). Where the
// data of a write land is the directory's (the file's contents) or the transaction's (a backup
// file's mirror, a new record). ISO 7816 wrapping of the frames belongs beside these.
#ifndef ZT_SIM_CARD_TRANSFER_H
#define ZT_SIM_CARD_TRANSFER_H

#include <cstdint>

#include "CardCodes.h"
#include "CardContents.h"

namespace ztsim {

class CardDirectory;
class CardSession;
class CardTransactions;

class CardTransfer {
  public:
    // What a continuation frame (0xAF) goes on with.
    enum class Kind { None, Authentication, Read, Write, Version, DfNames };
    // Where the data of a write land: a standard file's contents, a backup file's mirror, or
    // the record the transaction is writing.
    enum class WriteTarget { Contents, BackupMirror, NewRecord };
    // Data bytes in each frame of the answer stream.
    static constexpr unsigned kFrameData = kMaxCardAnswer - 1;

    CardTransfer(CardDirectory &directory, CardSession &session, CardTransactions &transactions)
        : m_directory(directory), m_session(session), m_transactions(transactions) {}
    CardTransfer(const CardTransfer &) = delete;
    CardTransfer &operator=(const CardTransfer &) = delete;

    Kind Current() const { return m_kind; }
    void Set(Kind kind) { m_kind = kind; }

    // The commands.
    unsigned ReadData(const unsigned char *command, unsigned length, unsigned char *answer);
    unsigned WriteData(const unsigned char *command, unsigned length, unsigned char *answer);
    // The continuation of a read (the next frame) and of a write (more data).
    unsigned SendReadFrame(unsigned char *answer);
    unsigned TakeWriteData(const unsigned char *data, unsigned count, unsigned char *answer);

    // For the other parts' streams (the application list, records, a sealed value): room for
    // the whole stream, then a read of its first `count` bytes sealed as `protection` demands,
    // in frames of `frameData` bytes.
    unsigned char *Stream() { return m_stream; }
    unsigned StartRead(uint32_t count, Protection protection, bool markEnd, unsigned frameData,
                       unsigned char *answer);
    // A write after its checks: the file, range and target it writes, then the stream it
    // expects as the protection has it, and the data of the first frame taken. `command` is
    // the whole first frame, `headerLength` bytes of it before the data: an EV1 session's MAC
    // and CRC of a secured write cover them too.
    void Aim(Protection protection, unsigned fileNo, uint32_t offset, uint32_t length,
             WriteTarget target);
    unsigned StartWrite(const unsigned char *command, unsigned headerLength, unsigned length,
                        unsigned char *answer);

  private:
    // The checks both data transfers make before they start (an application selected, the
    // file there, access through one of two rights nibbles, the range inside the file) and the
    // transfer's record. 0 when it may start, else the card's refusal.
    unsigned char BeginTransfer(const unsigned char *command, unsigned rightShift,
                                bool wholeFileWhenZero);
    unsigned CommitWrite(unsigned char *answer);

    CardDirectory &m_directory;
    CardSession &m_session;
    CardTransactions &m_transactions;

    Kind m_kind = Kind::None;
    // Data transfer in progress: the whole stream as it travels (data, and MAC or CRC and
    // padding for secured files), its length and how much of it has gone or arrived.
    Protection m_protection = Protection::Plain;
    unsigned m_file = 0;
    uint32_t m_offset = 0;
    uint32_t m_length = 0;
    unsigned m_streamLength = 0;
    unsigned m_streamPosition = 0;
    unsigned m_frameData = kFrameData;
    // Room for the data and the most any session adds: an EV2 padding block and its MAC.
    unsigned char m_stream[kMemoryBytes + 4 * 8];
    // A read of length 0 (the rest of the file): enciphered data end in 0x80 and zeros.
    bool m_markEnd = false;
    // The header of the write in progress (command code, file number, offset, length).
    unsigned char m_writeHeader[8] = {};
    WriteTarget m_writeTarget = WriteTarget::Contents;
};

}  // namespace ztsim

#endif
