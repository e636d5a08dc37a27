// The rest of the encoder's own command set, DLE-framed: option byte, bit transmission, the
// twelve-byte read, the two bare commands, the key/value store, the reader's text and the block
// read whose answer comes in several frames.
#include <cstring>

#include "CTCLprotocol.h"
#include "CommandText.h"
#include "EncoderCommandCodes.h"

unsigned char KeyValueAnswer[CTCLprotocol::kAnswerBufferSize] = {};
unsigned char KeyValueAnswerMsg[CTCLprotocol::kAnswerBufferSize] = {};

namespace {

// Waits in units of 55 ms.
constexpr unsigned char kShortWait = 10;      // 0.55 s
constexpr unsigned char kLongWait = 50;       // 2.75 s
constexpr unsigned char kReaderTextWait = 5;  // 0.275 s

// Answer fields.
constexpr unsigned kStatusAt = 0;
constexpr unsigned kDataLengthAt = 1;
constexpr unsigned kDataAt = 2;

// TransmitBits: code, count of the bytes after it, bit count, then the data. Its request buffer
// holds 32 bytes, so 29 data bytes (232 bits) are the most it can carry.
constexpr unsigned kTransmitRequestSize = 32;
constexpr unsigned kTransmitHeaderSize = 3;
constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kMaxTransmitBits = (kTransmitRequestSize - kTransmitHeaderSize) * kBitsPerByte;

constexpr unsigned kTwelveBytes = 12;

// ReadMultiPart: reader status of a frame after which more follow.
constexpr unsigned char kMoreFrames = 0x80;
constexpr unsigned char kMultiPartParameters = 7;
constexpr uint32_t kMaxMultiPartTotal = 0xFFFF;

// Every receive failure is negative; a frame's length never is.
bool LinkFailed(int16_t result) {
    return result < 0;
}

unsigned char HighByte(uint16_t value) {
    return static_cast<unsigned char>(value >> 8);
}
unsigned char LowByte(uint16_t value) {
    return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

int CTCLprotocol::SetOptionByte(unsigned char value) {
    const unsigned char request[] = {encoder::kSetOptionByte, 1, value};
    return RunStatusCommand(request, sizeof request, kShortWait);
}

int CTCLprotocol::TransmitBits(const unsigned char *data, unsigned char bitCount) {
    // More bits than the request buffer holds are refused rather than written past it.
    if (bitCount > kMaxTransmitBits) {
        return 0;
    }
    const unsigned dataBytes = (bitCount + kBitsPerByte - 1) / kBitsPerByte;
    unsigned char request[kTransmitRequestSize];
    request[0] = encoder::kTransmitBits;
    request[1] = static_cast<unsigned char>(dataBytes + 1);
    request[2] = bitCount;
    if (dataBytes > 0) {
        std::memcpy(request + kTransmitHeaderSize, data, dataBytes);
    }
    return RunStatusCommand(request, static_cast<int16_t>(kTransmitHeaderSize + dataBytes),
                            kLongWait);
}

int CTCLprotocol::ReadTwelveBytes(unsigned char value, unsigned char *output) {
    const unsigned char request[] = {encoder::kReadTwelveBytes, 1, value};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunCommand(request, sizeof request, kLongWait, answer);
    if (!CommandSucceeded(result, answer) || !AnswerHolds(result, kDataAt + kTwelveBytes)) {
        return 0;
    }
    std::memcpy(output, answer + kDataAt, kTwelveBytes);
    return 1;
}

int CTCLprotocol::Command45() {
    const unsigned char request[] = {encoder::kCommand45, 0};
    return RunStatusCommand(request, sizeof request, kLongWait);
}

int CTCLprotocol::CommandE0() {
    const unsigned char request[] = {encoder::kCommandE0, 0};
    return RunStatusCommand(request, sizeof request, kShortWait);
}

int CTCLprotocol::SetKeyValue(const char *key, const char *value) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormPair(key, value) || !text.RequestLengths(0, lengths)) {
        return 0;
    }
    unsigned char request[CommandText::kMaxPairRequest];
    text.WriteRequest(encoder::kSetKeyValue, lengths, request);
    return RunStatusCommand(request, lengths.total, kShortWait);
}

const char *CTCLprotocol::GetKeyValue(const char *key) {
    CommandText text;
    CommandText::Lengths lengths;
    if (!text.FormKey(key) || !text.RequestLengths(0, lengths)) {
        return nullptr;
    }
    unsigned char request[CommandText::kMaxKeyRequest];
    text.WriteRequest(encoder::kGetKeyValue, lengths, request);
    const int16_t result = RunCommand(request, lengths.total, kShortWait, KeyValueAnswer);
    if (!CommandSucceeded(result, KeyValueAnswer) || !AnswerHolds(result, kDataAt)) {
        return nullptr;
    }
    // A frame never fills the buffer, so there is always room for a missing zero.
    CommandText::TerminateAnswerText(KeyValueAnswer, kDataAt, static_cast<std::size_t>(result),
                                     sizeof KeyValueAnswer);
    return reinterpret_cast<const char *>(KeyValueAnswer + kDataAt);
}

int CTCLprotocol::GetReaderText(char *output) {
    const unsigned char request[] = {encoder::kGetReaderText, 0};
    unsigned char answer[kAnswerBufferSize];
    const int16_t result = RunCommand(request, sizeof request, kReaderTextWait, answer);
    if (!CommandSucceeded(result, answer) || !AnswerHolds(result, kDataAt)) {
        return 0;
    }
    CommandText::CopyAnswerText(answer, kDataAt, static_cast<std::size_t>(result), output);
    return 1;
}

int CTCLprotocol::ReadMultiPart(unsigned char b1, unsigned char b2, unsigned char b3, uint16_t w1,
                                uint16_t w2, unsigned char *output, uint16_t *count) {
    const unsigned char request[] = {encoder::kReadMultiPart,
                                     kMultiPartParameters,
                                     HighByte(w1),
                                     LowByte(w1),
                                     HighByte(w2),
                                     LowByte(w2),
                                     b1,
                                     b2,
                                     b3};
    // A frame that cannot be used ends the read as a bad check byte does, with the line
    // drained: the frames the encoder still sends after it would otherwise be taken as the
    // answer to the next command.
    const auto refuseFrame = [this]() -> int {
        DrainLine();
        return RX_BAD_CHECKSUM;
    };
    unsigned char answer[kAnswerBufferSize];
    // One chunk for all frames of the answer, so that the start of a frame that arrived with
    // the end of the one before it is not lost.
    ReadChunk chunk;
    int16_t result = SendRequest(request, sizeof request);
    if (result == 0) {
        result = ReceiveFrameFrom(kLongWait, answer, chunk);
    }
    uint32_t total = 0;
    while (true) {
        if (LinkFailed(result)) {
            return result;
        }
        // A frame too short for its status, or for the data its length byte announces, is as
        // unusable as one whose check byte failed.
        if (!AnswerHolds(result, kStatusAt + 1)) {
            return refuseFrame();
        }
        const unsigned char status = answer[kStatusAt];
        if (status != 0 && status != kMoreFrames) {
            return status;
        }
        if (!HoldsCountedData(result, answer, kDataLengthAt)) {
            return refuseFrame();
        }
        const unsigned length = answer[kDataLengthAt];
        // The count is 16 bits wide: a total it cannot hold is refused, keeping the frames that
        // fitted, instead of wrapping and writing the next parts over the first ones. The first
        // frame always fits, so a failing first frame returns before output or count is touched.
        if (total + length > kMaxMultiPartTotal) {
            return refuseFrame();
        }
        if (length > 0) {
            std::memcpy(output + total, answer + kDataAt, length);
        }
        total += length;
        *count = static_cast<uint16_t>(total);
        if (status == 0) {
            return kMultiPartDone;
        }
        // The encoder sends the following frames unasked.
        result = ReceiveFrameFrom(kLongWait, answer, chunk);
    }
}
