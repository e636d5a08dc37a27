#include "CommandText.h"

#include <boost/numeric/conversion/cast.hpp>
#include <cstring>

namespace {
constexpr unsigned char kSeparator = '=';
}  // namespace

std::size_t CommandText::Measure(const char *text) {
    std::size_t length = 0;
    while (length <= kMaxCharacters && text[length] != '\0') {
        ++length;
    }
    return length;
}

bool CommandText::FormPair(const char *key, const char *value) {
    m_size = 0;
    const std::size_t keyLength = Measure(key);
    const std::size_t valueLength = Measure(value);
    if (keyLength == 0 || keyLength > kMaxCharacters || valueLength == 0 ||
        valueLength > kMaxCharacters) {
        return false;
    }
    std::memcpy(m_text, key, keyLength);
    m_text[keyLength] = kSeparator;
    std::memcpy(m_text + keyLength + 1, value, valueLength);
    m_text[keyLength + 1 + valueLength] = '\0';
    m_size = keyLength + 1 + valueLength + 1;
    return true;
}

bool CommandText::FormKey(const char *key) {
    m_size = 0;
    const std::size_t keyLength = Measure(key);
    if (keyLength == 0 || keyLength > kMaxCharacters) {
        return false;
    }
    std::memcpy(m_text, key, keyLength);
    m_text[keyLength] = '\0';
    m_size = keyLength + 1;
    return true;
}

bool CommandText::RequestLengths(std::size_t before, Lengths &lengths) const noexcept {
    try {
        lengths.parameters = NarrowToByte(m_size);
        lengths.body = NarrowToByte(m_size + kRequestOverhead);
        lengths.total = NarrowToFrameLength(before + m_size + kRequestOverhead);
    } catch (const boost::numeric::bad_numeric_cast &) {
        return false;
    }
    return true;
}

uint8_t CommandText::NarrowToByte(std::size_t length) {
    return boost::numeric_cast<uint8_t>(length);
}

int16_t CommandText::NarrowToFrameLength(std::size_t length) {
    return boost::numeric_cast<int16_t>(length);
}

std::size_t CommandText::AnswerTextLength(const unsigned char *answer, std::size_t from,
                                          std::size_t received) {
    std::size_t length = 0;
    while (from + length < received && answer[from + length] != '\0') {
        ++length;
    }
    return length;
}

std::size_t CommandText::WriteRequest(unsigned char code, const Lengths &lengths,
                                      unsigned char *request) const {
    request[0] = code;
    request[1] = lengths.parameters;
    std::memcpy(request + kRequestOverhead, m_text, m_size);
    return kRequestOverhead + m_size;
}

void CommandText::CopyAnswerText(const unsigned char *answer, std::size_t from,
                                 std::size_t received, char *output) {
    const std::size_t length = AnswerTextLength(answer, from, received);
    std::memcpy(output, answer + from, length);
    output[length] = '\0';
}

bool CommandText::TerminateAnswerText(unsigned char *answer, std::size_t from, std::size_t received,
                                      std::size_t capacity) {
    if (from + AnswerTextLength(answer, from, received) < received) {
        return true;  // its own zero arrived with it
    }
    if (received >= capacity) {
        return false;
    }
    answer[received] = '\0';
    return true;
}
