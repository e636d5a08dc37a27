// Scripted answers of one simulated device: in scripted mode each completed write releases the
// next of them instead of an answer of the encoder model. Fixed in size, as the line is.
#ifndef ZT_SIM_SCRIPT_H
#define ZT_SIM_SCRIPT_H

namespace ztsim {

class Script {
  public:
    struct Entry {
        unsigned char *bytes;
        unsigned length;
        // A payload that is framed when it is released (so that a check-byte fault set after
        // scripting still applies), or raw bytes as they stand.
        bool framed;
    };

    Script() = default;
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    void Clear();
    // Adds an answer at the end; a full script drops it with a line on stderr.
    void Add(const unsigned char *bytes, unsigned length, bool framed);
    // Takes the next answer; false when none is left. The bytes stay valid until the next Add.
    bool Next(Entry &entry);

  private:
    static constexpr unsigned kScriptBytes = 256 * 1024;
    static constexpr unsigned kScriptAnswers = 2048;

    struct Stored {
        unsigned start;
        unsigned length;
        bool framed;
    };

    // Left uninitialised: only what a test scripts is ever touched.
    unsigned char m_bytes[kScriptBytes];
    unsigned m_used = 0;
    Stored m_entries[kScriptAnswers];
    unsigned m_head = 0;
    unsigned m_count = 0;
};

}  // namespace ztsim

#endif
