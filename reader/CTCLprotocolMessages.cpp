// The header-framed twins of six encoder commands. Each message takes a sequence value only
// once it is certain to be written, so a request refused for its text leaves the counter alone.
#include <cstring>

#include "CTCLprotocol.h"
#include "CommandText.h"

namespace {

constexpr unsigned char kBeginActivation = 0x4E;
constexpr unsigned char kSetOptionByte = 0x54;
constexpr unsigned char kCommandE0 = 0xE0;
constexpr unsigned char kSetKeyValue = 0xE1;
constexpr unsigned char kGetKeyValue = 0xE2;
constexpr unsigned char kGetReaderText = 0x4F;

// Every header-framed command waits 10 units (0.55 s), also where its DLE-framed twin waits
// longer or shorter.
constexpr unsigned char kMessageWait = 10;

// Fields of a header-framed answer: the DLE answer's fields, after the header.
constexpr unsigned kBodyAt = CTCLprotocol::kHeaderSize;
constexpr unsigned kDataAt = kBodyAt + 2;

// BeginActivation sends a zero byte before its value.
constexpr unsigned char kBeginActivationParameters = 2;

bool Holds(int16_t result, unsigned bytes) {
    return result >= 0 && static_cast<unsigned>(result) >= bytes;
}

}  // namespace

int CTCLprotocol::BeginActivationMsg(unsigned char value) {
    const unsigned char body[] = {kBeginActivation, kBeginActivationParameters, 0x00, value};
    unsigned char message[kHeaderSize + sizeof body];
    BuildMessageHeader(message, sizeof body);
    std::memcpy(message + kBodyAt, body, sizeof body);
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunMessage(message, sizeof message, kMessageWait, answer);
    return MessageSucceeded(result, answer) ? 1 : 0;
}

int CTCLprotocol::SetKeyValueMsg(const char *key, const char *value) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormPair(key, value) || !text.RequestLengths(kHeaderSize, lengths)) {
        return 0;
    }
    unsigned char message[kDataAt + CommandText::kMaxPairSize];
    BuildMessageHeader(message, lengths.body);
    message[kBodyAt] = kSetKeyValue;
    message[kBodyAt + 1] = lengths.parameters;
    std::memcpy(message + kDataAt, text.Bytes(), text.Size());
    unsigned char answer[kAnswerBufferSize];
    const int16_t result =
        RunMessage(message, static_cast<uint16_t>(lengths.total), kMessageWait, answer);
    return MessageSucceeded(result, answer) ? 1 : 0;
}

const char *CTCLprotocol::GetKeyValueMsg(const char *key) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormKey(key) || !text.RequestLengths(kHeaderSize, lengths)) {
        return nullptr;
    }
    unsigned char message[kDataAt + CommandText::kMaxCharacters + 1];
    BuildMessageHeader(message, lengths.body);
    message[kBodyAt] = kGetKeyValue;
    message[kBodyAt + 1] = lengths.parameters;
    std::memcpy(message + kDataAt, text.Bytes(), text.Size());
    const int16_t result =
        RunMessage(message, static_cast<uint16_t>(lengths.total), kMessageWait, KeyValueAnswerMsg);
    if (!MessageSucceeded(result, KeyValueAnswerMsg) || !Holds(result, kDataAt)) {
        return nullptr;
    }
    // The caller reads the value as a zero-terminated text, so one that arrived without its
    // zero is terminated after the received bytes. An answer that fills the whole buffer
    // leaves no room for the zero: handing it out would let the caller read past the buffer.
    const auto received = static_cast<std::size_t>(result);
    if (kDataAt + CommandText::AnswerTextLength(KeyValueAnswerMsg, kDataAt, received) == received) {
        if (received >= sizeof KeyValueAnswerMsg) {
            return nullptr;
        }
        KeyValueAnswerMsg[received] = '\0';
    }
    return reinterpret_cast<const char *>(KeyValueAnswerMsg + kDataAt);
}

int CTCLprotocol::CommandE0Msg() {
    const unsigned char body[] = {kCommandE0, 0};
    unsigned char message[kHeaderSize + sizeof body];
    BuildMessageHeader(message, sizeof body);
    std::memcpy(message + kBodyAt, body, sizeof body);
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunMessage(message, sizeof message, kMessageWait, answer);
    return MessageSucceeded(result, answer) ? 1 : 0;
}

int CTCLprotocol::SetOptionByteMsg(unsigned char value) {
    const unsigned char body[] = {kSetOptionByte, 1, value};
    unsigned char message[kHeaderSize + sizeof body];
    BuildMessageHeader(message, sizeof body);
    std::memcpy(message + kBodyAt, body, sizeof body);
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunMessage(message, sizeof message, kMessageWait, answer);
    return MessageSucceeded(result, answer) ? 1 : 0;
}

int CTCLprotocol::GetReaderTextMsg(char *output) {
    const unsigned char body[] = {kGetReaderText, 0};
    unsigned char message[kHeaderSize + sizeof body];
    BuildMessageHeader(message, sizeof body);
    std::memcpy(message + kBodyAt, body, sizeof body);
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunMessage(message, sizeof message, kMessageWait, answer);
    if (!MessageSucceeded(result, answer) || !Holds(result, kDataAt)) {
        return 0;
    }
    // Only received bytes are copied, and the copy is always terminated.
    const std::size_t length =
        CommandText::AnswerTextLength(answer, kDataAt, static_cast<std::size_t>(result));
    std::memcpy(output, answer + kDataAt, length);
    output[length] = '\0';
    return 1;
}
