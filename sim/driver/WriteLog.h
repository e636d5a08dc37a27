// What the host wrote to one simulated device: every byte in order, and where each FT_Write
// call's bytes begin, so that a test can read back a request byte for byte.
#ifndef ZT_SIM_WRITE_LOG_H
#define ZT_SIM_WRITE_LOG_H

namespace ztsim {

class WriteLog {
  public:
    WriteLog() = default;
    WriteLog(const WriteLog &) = delete;
    WriteLog &operator=(const WriteLog &) = delete;

    void Clear();
    // One FT_Write call that took `length` bytes (0 included: the call is counted).
    void Add(const unsigned char *bytes, unsigned length);
    // Every byte since the last clear; returns the total count (which may exceed capacity and
    // what the log keeps).
    unsigned Bytes(unsigned char *out, unsigned capacity) const;
    // The bytes of the index-th write; returns its length (0 past the end).
    unsigned Write(unsigned index, unsigned char *out, unsigned capacity) const;
    unsigned WriteCount() const { return m_writeCount; }

  private:
    static constexpr unsigned kLogBytes = 512 * 1024;
    static constexpr unsigned kLogWrites = 16384;

    struct Record {
        unsigned start;
        unsigned length;
    };

    // Left uninitialised: only what a test writes is ever touched.
    unsigned char m_bytes[kLogBytes];
    unsigned m_total = 0;
    Record m_writes[kLogWrites];
    unsigned m_writeCount = 0;
};

}  // namespace ztsim

#endif
