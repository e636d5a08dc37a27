// Frame layout after the PN532 User Manual (NXP UM0701-02), section 6.2.1.
#include "Pn532Frames.h"

#include <algorithm>

namespace nfcbridge {

namespace {

constexpr unsigned char kPreamble = 0x00;
constexpr unsigned char kStart0 = 0x00;
constexpr unsigned char kStart1 = 0xFF;
constexpr unsigned char kPostamble = 0x00;
constexpr unsigned char kErrorByte = 0x7F;
// A normal frame's LEN counts TFI and data in one byte.
constexpr size_t kLongestNormal = 0xFF - 1;
constexpr size_t kNoStart = static_cast<size_t>(-1);

unsigned char Checksum(const unsigned char *bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

// Where the next start code begins, or npos.
size_t FindStart(const std::vector<unsigned char> &bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == kStart0 && bytes[i + 1] == kStart1) {
            return i;
        }
    }
    return kNoStart;
}

}  // namespace

void Pn532FrameReader::Feed(const unsigned char *bytes, size_t count) {
    m_pending.insert(m_pending.end(), bytes, bytes + count);
}

bool Pn532FrameReader::Next(HostFrame &frame) {
    const size_t start = FindStart(m_pending);
    if (start == kNoStart) {
        // Keep a last 00 that may begin a start code.
        if (!m_pending.empty() && m_pending.back() == kStart0) {
            m_pending.erase(m_pending.begin(), m_pending.end() - 1);
        } else {
            m_pending.clear();
        }
        return false;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(start));
    // 00 FF LEN LCS at the least.
    if (m_pending.size() < 4) {
        return false;
    }
    const unsigned char len = m_pending[2];
    const unsigned char lcs = m_pending[3];
    size_t bodyAt = 4;
    size_t length = len;
    if (len == 0x00 && lcs == 0xFF) {
        frame.kind = FrameKind::kAck;
        frame.body.clear();
        m_pending.erase(m_pending.begin(), m_pending.begin() + 4);
        return true;
    }
    if (len == 0xFF && lcs == 0x00) {
        frame.kind = FrameKind::kNack;
        frame.body.clear();
        m_pending.erase(m_pending.begin(), m_pending.begin() + 4);
        return true;
    }
    if (len == 0xFF && lcs == 0xFF) {
        // Extended: LENM LENL LCS follow.
        if (m_pending.size() < 7) {
            return false;
        }
        length = (static_cast<size_t>(m_pending[4]) << 8) | m_pending[5];
        bodyAt = 7;
        if (Checksum(&m_pending[4], 2) != m_pending[6]) {
            frame.kind = FrameKind::kBroken;
            m_pending.erase(m_pending.begin(), m_pending.begin() + 2);
            return true;
        }
    } else if (static_cast<unsigned char>(len + lcs) != 0) {
        frame.kind = FrameKind::kBroken;
        m_pending.erase(m_pending.begin(), m_pending.begin() + 2);
        return true;
    }
    // TFI and data, DCS.
    if (m_pending.size() < bodyAt + length + 1) {
        return false;
    }
    const unsigned char *body = &m_pending[bodyAt];
    const bool sound = length >= 1 && body[0] == kHostToChip &&
                       Checksum(body, length) == m_pending[bodyAt + length];
    frame.kind = sound ? FrameKind::kCommand : FrameKind::kBroken;
    frame.body.assign(sound ? body + 1 : body, body + length);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(bodyAt + length + 1));
    return true;
}

std::vector<unsigned char> AckFrame() {
    return {kPreamble, kStart0, kStart1, 0x00, 0xFF, kPostamble};
}

std::vector<unsigned char> AnswerFrame(const std::vector<unsigned char> &body) {
    std::vector<unsigned char> data;
    data.reserve(body.size() + 1);
    data.push_back(kChipToHost);
    data.insert(data.end(), body.begin(), body.end());
    // Preamble, start code, the longest length field (0xFF 0xFF, two bytes, their checksum),
    // the data, their checksum and the postamble: made room for once. The bytes go in one by
    // one, which GCC 12 does not misjudge as it does an insert of a list into a vector that
    // grows (a false -Warray-bounds in Release builds).
    constexpr std::size_t kMostFraming = 3 + 5 + 2;
    std::vector<unsigned char> frame;
    frame.reserve(data.size() + kMostFraming);
    frame.push_back(kPreamble);
    frame.push_back(kStart0);
    frame.push_back(kStart1);
    if (data.size() <= kLongestNormal) {
        const auto len = static_cast<unsigned char>(data.size());
        frame.push_back(len);
        frame.push_back(static_cast<unsigned char>(0x100 - len));
    } else {
        const unsigned char lengths[] = {static_cast<unsigned char>(data.size() >> 8),
                                         static_cast<unsigned char>(data.size())};
        frame.push_back(0xFF);
        frame.push_back(0xFF);
        frame.push_back(lengths[0]);
        frame.push_back(lengths[1]);
        frame.push_back(Checksum(lengths, sizeof lengths));
    }
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(Checksum(data.data(), data.size()));
    frame.push_back(kPostamble);
    return frame;
}

std::vector<unsigned char> SyntaxErrorFrame() {
    return {kPreamble, kStart0, kStart1, 0x01, 0xFF, kErrorByte, Checksum(&kErrorByte, 1),
            kPostamble};
}

}  // namespace nfcbridge
