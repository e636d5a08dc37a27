// The header-framed twins of six encoder commands. Each message takes a sequence value only
// once it is certain to be written, so a request refused for its text leaves the counter alone.
#include "CTCLprotocol.h"
#include "CommandText.h"

namespace {

constexpr unsigned char kBeginActivation = 0x4E;
constexpr unsigned char kSetOptionByte = 0x54;
constexpr unsigned char kCommandE0 = 0xE0;
constexpr unsigned char kSetKeyValue = 0xE1;
constexpr unsigned char kGetKeyValue = 0xE2;
constexpr unsigned char kGetReaderText = 0x4F;

// Fields of a header-framed answer: the DLE answer's fields, after the header.
constexpr unsigned kDataAt = CTCLprotocol::kHeaderSize + 2;

// BeginActivation sends a zero byte before its value.
constexpr unsigned char kBeginActivationParameters = 2;

// Command code and parameter count ahead of the text in a key request's body.
constexpr unsigned kTextRequestOverhead = 2;

}  // namespace

int CTCLprotocol::BeginActivationMsg(unsigned char value) {
    const unsigned char body[] = {kBeginActivation, kBeginActivationParameters, 0x00, value};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::SetKeyValueMsg(const char *key, const char *value) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormPair(key, value) || !text.RequestLengths(kHeaderSize, lengths)) {
        return 0;
    }
    unsigned char body[kTextRequestOverhead + CommandText::kMaxPairSize];
    text.WriteRequest(kSetKeyValue, lengths, body);
    return RunStatusMessage(body, lengths.body);
}

const char *CTCLprotocol::GetKeyValueMsg(const char *key) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormKey(key) || !text.RequestLengths(kHeaderSize, lengths)) {
        return nullptr;
    }
    unsigned char body[kTextRequestOverhead + CommandText::kMaxCharacters + 1];
    text.WriteRequest(kGetKeyValue, lengths, body);
    const int16_t result = RunBodyMessage(body, lengths.body, KeyValueAnswerMsg);
    if (!MessageSucceeded(result, KeyValueAnswerMsg) || !AnswerHolds(result, kDataAt)) {
        return nullptr;
    }
    // An answer that fills the whole buffer without a zero leaves no room for one: handing it
    // out would let the caller read past the buffer.
    if (!CommandText::TerminateAnswerText(KeyValueAnswerMsg, kDataAt,
                                          static_cast<std::size_t>(result),
                                          sizeof KeyValueAnswerMsg)) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(KeyValueAnswerMsg + kDataAt);
}

int CTCLprotocol::CommandE0Msg() {
    const unsigned char body[] = {kCommandE0, 0};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::SetOptionByteMsg(unsigned char value) {
    const unsigned char body[] = {kSetOptionByte, 1, value};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::GetReaderTextMsg(char *output) {
    const unsigned char body[] = {kGetReaderText, 0};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunBodyMessage(body, sizeof body, answer);
    if (!MessageSucceeded(result, answer) || !AnswerHolds(result, kDataAt)) {
        return 0;
    }
    CommandText::CopyAnswerText(answer, kDataAt, static_cast<std::size_t>(result), output);
    return 1;
}
