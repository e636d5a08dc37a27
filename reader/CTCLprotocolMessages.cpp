// The header-framed twins of six encoder commands. Each message takes a sequence value only
// once it is certain to be written, so a request refused for its text leaves the counter alone.
#include "CTCLprotocol.h"
#include "CommandText.h"
#include "EncoderCommandCodes.h"

namespace {

// Fields of a header-framed answer: the DLE answer's fields, after the header.
constexpr unsigned kDataAt = CTCLprotocol::kHeaderSize + 2;

}  // namespace

int CTCLprotocol::BeginActivationMsg(unsigned char value) {
    const unsigned char body[] = {encoder::kBeginActivation, encoder::kBeginActivationParameters,
                                  0x00, value};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::SetKeyValueMsg(const char *key, const char *value) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormPair(key, value) || !text.RequestLengths(kHeaderSize, lengths)) {
        return 0;
    }
    unsigned char body[CommandText::kMaxPairRequest];
    text.WriteRequest(encoder::kSetKeyValue, lengths, body);
    return RunStatusMessage(body, lengths.body);
}

const char *CTCLprotocol::GetKeyValueMsg(const char *key) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormKey(key) || !text.RequestLengths(kHeaderSize, lengths)) {
        return nullptr;
    }
    unsigned char body[CommandText::kMaxKeyRequest];
    text.WriteRequest(encoder::kGetKeyValue, lengths, body);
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
    const unsigned char body[] = {encoder::kCommandE0, 0};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::SetOptionByteMsg(unsigned char value) {
    const unsigned char body[] = {encoder::kSetOptionByte, 1, value};
    return RunStatusMessage(body, sizeof body);
}

int CTCLprotocol::GetReaderTextMsg(char *output) {
    const unsigned char body[] = {encoder::kGetReaderText, 0};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunBodyMessage(body, sizeof body, answer);
    if (!MessageSucceeded(result, answer) || !AnswerHolds(result, kDataAt)) {
        return 0;
    }
    CommandText::CopyAnswerText(answer, kDataAt, static_cast<std::size_t>(result), output);
    return 1;
}
