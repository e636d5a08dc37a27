// Texts that travel in the encoder's commands: the key and value texts of its key/value store,
// the lengths of the requests that carry them, and zero-terminated texts in its answers.
#ifndef ZT_COMMAND_TEXT_H
#define ZT_COMMAND_TEXT_H

#include <cstddef>
#include <cstdint>

#include "CTCLprotocol.h"

// Answers of GetKeyValue and GetKeyValueMsg, whose results point into them. Shared by every
// object, zero at load and never cleared.
extern unsigned char KeyValueAnswer[CTCLprotocol::kAnswerBufferSize];
extern unsigned char KeyValueAnswerMsg[CTCLprotocol::kAnswerBufferSize];

class CommandText {
  public:
    // The encoder's store takes keys and values of 1 to 32 characters.
    static constexpr std::size_t kMaxCharacters = 32;
    // key, "=", value and the terminating zero.
    static constexpr std::size_t kMaxPairSize = 2 * kMaxCharacters + 2;
    // Command code and parameter count ahead of the text in a request's body.
    static constexpr std::size_t kRequestOverhead = 2;
    // Room for the body of a request carrying a pair, and one carrying a key alone.
    static constexpr std::size_t kMaxPairRequest = kRequestOverhead + kMaxPairSize;
    static constexpr std::size_t kMaxKeyRequest = kRequestOverhead + kMaxCharacters + 1;

    // Length fields of one request carrying the formed text as its parameters.
    struct Lengths {
        uint8_t parameters;  // the text, its zero included
        uint8_t body;        // command code, parameter count and the text
        int16_t total;       // what is written: the body after `before` bytes of header
    };

    // Forms key "=" value and its zero. false, with nothing formed, when either text is empty
    // or longer than 32 characters; longer texts are not scanned past their 33rd character.
    bool FormPair(const char *key, const char *value);
    // Forms the key and its zero, under the same rule.
    bool FormKey(const char *key);

    const unsigned char *Bytes() const { return m_text; }
    // Bytes formed, the terminating zero included.
    std::size_t Size() const { return m_size; }

    // Narrows the formed text's lengths for a request with `before` bytes ahead of its body.
    // The character limits keep every length far inside its field, so the range test never
    // fires; should it ever, the key operation is refused here, before any traffic and before
    // a sequence value is taken, because no exception may leave the library.
    bool RequestLengths(std::size_t before, Lengths &lengths) const noexcept;

    // Range-tested narrowing into a length byte or a signed 16-bit frame length: throws
    // boost::numeric::positive_overflow when the value does not fit.
    static uint8_t NarrowToByte(std::size_t length);
    static int16_t NarrowToFrameLength(std::size_t length);

    // Writes a request that carries the formed text: code, the parameter count of `lengths`,
    // the text with its zero. Returns the bytes written (lengths.body).
    std::size_t WriteRequest(unsigned char code, const Lengths &lengths,
                             unsigned char *request) const;

    // Length of the text that starts at answer[from], up to its terminating zero or, when the
    // received bytes hold none, up to the end of what was received.
    static std::size_t AnswerTextLength(const unsigned char *answer, std::size_t from,
                                        std::size_t received);
    // Copies the text that starts at answer[from] to output, taking only received bytes, and
    // always terminates the copy: a text that lacks its zero cannot run on into stale buffer
    // contents or past the caller's buffer.
    static void CopyAnswerText(const unsigned char *answer, std::size_t from, std::size_t received,
                               char *output);
    // Makes the text that starts at answer[from] end inside what was received: a text that
    // arrived without its zero gets one right after the received bytes, so that a caller
    // reading it as a zero-terminated text does not run on into what earlier answers left in
    // the buffer. false when the answer fills all `capacity` bytes and leaves no room for it.
    static bool TerminateAnswerText(unsigned char *answer, std::size_t from, std::size_t received,
                                    std::size_t capacity);

  private:
    // Characters of a text, counting no further than one past the limit.
    static std::size_t Measure(const char *text);

    unsigned char m_text[kMaxPairSize] = {};
    std::size_t m_size = 0;
};

#endif
