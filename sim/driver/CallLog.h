// The driver's call log: one line per driver call, as a test reads it back. Runs of identical
// consecutive lines (polls of an empty queue) are kept once with " x<count>" appended, so that a
// host polling for seconds leaves a log a test can still read.
#ifndef ZT_SIM_CALL_LOG_H
#define ZT_SIM_CALL_LOG_H

namespace ztsim {

class CallLog {
  public:
    // The longest line kept, its terminator included.
    static constexpr unsigned kLineBytes = 256;

    CallLog() { Clear(); }
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;

    void Clear();
    void Add(const char *line);
    // Copies the text, always terminated when capacity > 0; returns the whole text's length.
    unsigned Copy(char *out, unsigned capacity) const;

  private:
    static constexpr unsigned kLogBytes = 1024 * 1024;

    void Append(const char *text, unsigned length);

    // Left uninitialised beyond its length.
    char m_text[kLogBytes];
    unsigned m_length = 0;
    // The last line, without its repeat count, and where it starts in the log.
    char m_lastLine[kLineBytes] = {};
    unsigned m_lastLineStart = 0;
    unsigned m_lastLineRepeats = 0;
};

}  // namespace ztsim

#endif
