// The encoder's further commands and their header-framed twins: request bytes, waits, answer
// fields, the key/value text rules, the block read over several frames, and the sequence
// counter of header-framed messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CTCLprotocol.h"
#include "CommandText.h"
#include "FakeClock.h"
#include "Guarded.h"
#include "ScriptedCard.h"
#include "SimLink.h"

using zttest::Bytes;
using zttest::Guarded;
using zttest::Sim;

namespace {

constexpr unsigned char kStatusFailed = 0x6A;
constexpr unsigned char kStatusMore = 0x80;
constexpr uint16_t kCountCanaryForModel = 0xBEEF;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Text(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// A header-framed message as the encoder and the host lay it out: type, body length most
// significant byte first, slot 0, sequence, three reserved zeros, body.
Bytes Message(const Bytes &body, unsigned char sequence = 0) {
    const auto length = static_cast<uint32_t>(body.size());
    Bytes message{0x6B,
                  static_cast<unsigned char>(length >> 24),
                  static_cast<unsigned char>(length >> 16),
                  static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length),
                  0x00,
                  sequence,
                  0x00,
                  0x00,
                  0x00};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// An answer frame of the block read: status, data count, data.
Bytes Part(unsigned char status, const Bytes &data) {
    return Concat({{status, static_cast<unsigned char>(data.size())}, data});
}

// Data of `length` bytes that never holds a DLE, so its frame has a known size.
Bytes PartData(std::size_t length, unsigned char seed) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<unsigned char>(0x20 + (seed + i) % 0x50);
    }
    return data;
}

class ReaderCommands : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(protocol)); }

    // Runs `operation` against a silent encoder and tells how many wait units passed before
    // it gave up: with one wait unit per tick reading, the deadline costs one reading to set
    // and one per unit to run out.
    unsigned WaitUnitsUsed(const std::function<void()> &operation) {
        clock.SetStep(CTCLprotocol::kWaitUnitMs);
        const uint64_t before = clock.Readings();
        operation();
        const uint64_t readings = clock.Readings() - before;
        clock.SetStep(1);
        return static_cast<unsigned>(readings - 1);
    }

    zttest::FakeClock clock{1};
    CTCLprotocol protocol;
};

// --- request bytes, waits and the status rule, for every command ---------------------------

struct CommandCase {
    const char *name;
    bool headerFramed;
    // 1 when the command reports success.
    std::function<int(CTCLprotocol &)> run;
    // DLE payload, or body of the header-framed message.
    Bytes request;
    unsigned char wait;
    // Payload or body of an answer that succeeds.
    Bytes answer;
};

unsigned char g_output[1024];
uint16_t g_count;
const Bytes kBits = PartData(29, 1);

// Requests as the encoder's command table lays them out.
const std::vector<CommandCase> &CommandCases() {
    static const std::vector<CommandCase> cases = {
        {"SetOptionByte",
         false,
         [](CTCLprotocol &p) { return p.SetOptionByte(0x12); },
         {0x54, 0x01, 0x12},
         10,
         {0x00, 0x00}},
        {"TransmitBits 0",
         false,
         [](CTCLprotocol &p) { return p.TransmitBits(kBits.data(), 0); },
         {0x55, 0x01, 0x00},
         50,
         {0x00, 0x00}},
        {"TransmitBits 8",
         false,
         [](CTCLprotocol &p) { return p.TransmitBits(kBits.data(), 8); },
         {0x55, 0x02, 0x08, kBits[0]},
         50,
         {0x00, 0x00}},
        {"TransmitBits 9",
         false,
         [](CTCLprotocol &p) { return p.TransmitBits(kBits.data(), 9); },
         {0x55, 0x03, 0x09, kBits[0], kBits[1]},
         50,
         {0x00, 0x00}},
        {"TransmitBits 232",
         false,
         [](CTCLprotocol &p) { return p.TransmitBits(kBits.data(), 232); },
         Concat({{0x55, 0x1E, 0xE8}, kBits}),
         50,
         {0x00, 0x00}},
        {"ReadTwelveBytes",
         false,
         [](CTCLprotocol &p) { return p.ReadTwelveBytes(0x07, g_output); },
         {0x60, 0x01, 0x07},
         50,
         Concat({{0x00, 0x0C}, PartData(12, 3)})},
        {"Command45",
         false,
         [](CTCLprotocol &p) { return p.Command45(); },
         {0x45, 0x00},
         50,
         {0x00, 0x00}},
        {"CommandE0",
         false,
         [](CTCLprotocol &p) { return p.CommandE0(); },
         {0xE0, 0x00},
         10,
         {0x00, 0x00}},
        {"SetKeyValue",
         false,
         [](CTCLprotocol &p) { return p.SetKeyValue("k", "v"); },
         {0xE1, 0x04, 'k', '=', 'v', 0x00},
         10,
         {0x00, 0x00}},
        {"GetKeyValue",
         false,
         [](CTCLprotocol &p) { return p.GetKeyValue("k") != nullptr ? 1 : 0; },
         {0xE2, 0x02, 'k', 0x00},
         10,
         {0x00, 0x02, 'v', 0x00}},
        {"GetReaderText",
         false,
         [](CTCLprotocol &p) { return p.GetReaderText(reinterpret_cast<char *>(g_output)); },
         {0x4F, 0x00},
         5,
         {0x00, 0x03, 'Z', 'T', 0x00}},
        {"ReadMultiPart",
         false,
         [](CTCLprotocol &p) {
             return p.ReadMultiPart(0xB1, 0xB2, 0xB3, 0x1234, 0xABCD, g_output, &g_count) ==
                            CTCLprotocol::kMultiPartDone
                        ? 1
                        : 0;
         },
         {0xF0, 0x07, 0x12, 0x34, 0xAB, 0xCD, 0xB1, 0xB2, 0xB3},
         50,
         {0x00, 0x01, 0x55}},
        {"BeginActivationMsg",
         true,
         [](CTCLprotocol &p) { return p.BeginActivationMsg(0x32); },
         {0x4E, 0x02, 0x00, 0x32},
         10,
         {0x00, 0x00}},
        {"SetKeyValueMsg",
         true,
         [](CTCLprotocol &p) { return p.SetKeyValueMsg("k", "v"); },
         {0xE1, 0x04, 'k', '=', 'v', 0x00},
         10,
         {0x00, 0x00}},
        {"GetKeyValueMsg",
         true,
         [](CTCLprotocol &p) { return p.GetKeyValueMsg("k") != nullptr ? 1 : 0; },
         {0xE2, 0x02, 'k', 0x00},
         10,
         {0x00, 0x02, 'v', 0x00}},
        {"CommandE0Msg",
         true,
         [](CTCLprotocol &p) { return p.CommandE0Msg(); },
         {0xE0, 0x00},
         10,
         {0x00, 0x00}},
        {"SetOptionByteMsg",
         true,
         [](CTCLprotocol &p) { return p.SetOptionByteMsg(0x12); },
         {0x54, 0x01, 0x12},
         10,
         {0x00, 0x00}},
        {"GetReaderTextMsg",
         true,
         [](CTCLprotocol &p) { return p.GetReaderTextMsg(reinterpret_cast<char *>(g_output)); },
         {0x4F, 0x00},
         10,
         {0x00, 0x03, 'Z', 'T', 0x00}},
    };
    return cases;
}

TEST_F(ReaderCommands, EachCommandSendsItsRequestAndSucceedsOnStatusZero) {
    for (const CommandCase &c : CommandCases()) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        const uint8_t sequence = MessageSequence;
        if (c.headerFramed) {
            zttest::ScriptRaw(Message(c.answer));
        } else {
            zttest::ScriptFrame(c.answer);
        }
        EXPECT_EQ(1, c.run(protocol));
        ASSERT_EQ(1u, Sim().sim_write_count(0));
        if (c.headerFramed) {
            EXPECT_EQ(Message(c.request, sequence), zttest::WriteAt(0));
            EXPECT_EQ(static_cast<uint8_t>(sequence + 1), MessageSequence);
        } else {
            EXPECT_EQ(zttest::DleFrame(c.request), zttest::WriteAt(0));
            EXPECT_EQ(sequence, MessageSequence);
        }
    }
}

TEST_F(ReaderCommands, NoCommandTakesHeapMemory) {
    // Every answer is scripted before counting; results are judged after it, because a failing
    // expectation allocates its message.
    const std::vector<CommandCase> &cases = CommandCases();
    for (const CommandCase &c : cases) {
        if (c.headerFramed) {
            zttest::ScriptRaw(Message(c.answer));
        } else {
            zttest::ScriptFrame(c.answer);
        }
    }
    int results[32] = {};
    ASSERT_LE(cases.size(), sizeof results / sizeof results[0]);
    std::size_t allocations = 0;
    {
        zttest::AllocationCounter counter;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            results[i] = cases[i].run(protocol);
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(0u, allocations);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(1, results[i]) << cases[i].name;
    }
}

TEST_F(ReaderCommands, ExamplesOnTheWire) {
    // The option byte that the open procedure also sends, and a header-framed request.
    zttest::ScriptFrame({0x00, 0x00});
    EXPECT_EQ(1, protocol.SetOptionByte(0x12));
    EXPECT_EQ((Bytes{0x10, 0x02, 0x54, 0x01, 0x12, 0x47, 0x10, 0x03}), zttest::WriteAt(0));

    const uint8_t s = MessageSequence;
    EXPECT_EQ(0, protocol.SetOptionByteMsg(0x12));
    EXPECT_EQ((Bytes{0x6B, 0x00, 0x00, 0x00, 0x03, 0x00, s, 0x00, 0x00, 0x00, 0x54, 0x01, 0x12}),
              zttest::WriteAt(1));
}

TEST_F(ReaderCommands, EachCommandWaitsItsOwnTime) {
    for (const CommandCase &c : CommandCases()) {
        SCOPED_TRACE(c.name);
        // A fresh handle for each: after a time-out the next request would first bring the
        // link back into step.
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(protocol));
        int result = -1;
        EXPECT_EQ(c.wait, WaitUnitsUsed([&] { result = c.run(protocol); }));
        EXPECT_EQ(0, result);
    }
}

TEST_F(ReaderCommands, AFailingStatusOrAnEmptyAnswerFailsEveryCommand) {
    for (const CommandCase &c : CommandCases()) {
        SCOPED_TRACE(c.name);
        Bytes failing = c.answer;
        failing[0] = kStatusFailed;
        for (const Bytes &answer : {failing, Bytes{}}) {
            if (c.headerFramed) {
                zttest::ScriptRaw(Message(answer));
            } else {
                zttest::ScriptFrame(answer);
            }
            EXPECT_EQ(0, c.run(protocol)) << "answer of " << answer.size() << " bytes";
        }
    }
}

TEST_F(ReaderCommands, TransmitBitsBeyondTheRequestBufferIsRefusedWithoutTraffic) {
    const Bytes data(32, 0xA5);
    for (unsigned bits : {233u, 240u, 255u}) {
        EXPECT_EQ(0, protocol.TransmitBits(data.data(), static_cast<unsigned char>(bits))) << bits;
    }
    EXPECT_EQ(0u, Sim().sim_write_count(0));
}

// --- answer fields --------------------------------------------------------------------------

TEST_F(ReaderCommands, ReadTwelveBytesDeliversAnswerBytesTwoToThirteen) {
    const Bytes twelve = PartData(12, 9);
    Guarded output(12);
    zttest::ScriptFrame(Concat({{0x00, 0x0C}, twelve}));
    ASSERT_EQ(1, protocol.ReadTwelveBytes(0x01, output.data()));
    EXPECT_EQ(twelve, Bytes(output.bytes.begin(), output.bytes.begin() + 12));
    EXPECT_TRUE(output.UntouchedFrom(12));

    // One byte short: the twelfth was never received.
    Guarded untouched(12);
    zttest::ScriptFrame(Concat({{0x00, 0x0C}, PartData(11, 9)}));
    EXPECT_EQ(0, protocol.ReadTwelveBytes(0x01, untouched.data()));
    EXPECT_TRUE(untouched.Untouched());
}

struct ReaderTextCase {
    const char *name;
    Bytes data;        // answer bytes after status and count
    std::string text;  // what the caller gets, its zero not counted
};

const ReaderTextCase kReaderTextCases[] = {
    {"terminated", Concat({Text("ZT-ENC 1.0"), {0x00}}), "ZT-ENC 1.0"},
    // Bytes after the zero are not the text's.
    {"bytes after the zero", Concat({Text("AB"), {0x00}, Text("XYZ")}), "AB"},
    {"no zero in the answer", Text("ABCDEF"), "ABCDEF"},
    {"empty", {}, ""},
};

TEST_F(ReaderCommands, GetReaderTextCopiesOnlyWhatArrivedAndAlwaysTerminates) {
    for (const ReaderTextCase &c : kReaderTextCases) {
        SCOPED_TRACE(c.name);
        for (bool headerFramed : {false, true}) {
            Guarded output(c.text.size() + 1);
            const Bytes answer =
                Concat({{0x00, static_cast<unsigned char>(c.data.size())}, c.data});
            int result = 0;
            if (headerFramed) {
                zttest::ScriptRaw(Message(answer));
                result = protocol.GetReaderTextMsg(output.text());
            } else {
                zttest::ScriptFrame(answer);
                result = protocol.GetReaderText(output.text());
            }
            ASSERT_EQ(1, result) << (headerFramed ? "header-framed" : "DLE-framed");
            EXPECT_EQ(c.text, std::string(output.text()));
            EXPECT_TRUE(output.UntouchedFrom(c.text.size() + 1));
        }
    }
}

TEST_F(ReaderCommands, ReaderTextAnswersWithoutTheirCountByteFail) {
    Guarded output(4);
    zttest::ScriptFrame({0x00});
    EXPECT_EQ(0, protocol.GetReaderText(output.text()));
    zttest::ScriptRaw(Message({0x00}));
    EXPECT_EQ(0, protocol.GetReaderTextMsg(output.text()));
    EXPECT_TRUE(output.Untouched());
}

TEST_F(ReaderCommands, TheLongestReaderTextsFitTheDocumentedBuffers) {
    // A DLE frame carries at most 511 payload bytes, a header-framed answer 1024 bytes.
    Guarded dle(510);
    zttest::ScriptFrame(Concat({{0x00, 0xFF}, PartData(509, 0)}));
    ASSERT_EQ(1, protocol.GetReaderText(dle.text()));
    EXPECT_EQ(509u, std::strlen(dle.text()));
    EXPECT_TRUE(dle.UntouchedFrom(510));

    Guarded message(1013);
    zttest::ScriptRaw(Message(Concat({{0x00, 0xFF}, PartData(1012, 0)})));
    ASSERT_EQ(1, protocol.GetReaderTextMsg(message.text()));
    EXPECT_EQ(1012u, std::strlen(message.text()));
    EXPECT_TRUE(message.UntouchedFrom(1013));
}

// --- the key/value texts ----------------------------------------------------------------------

class KeyValueTexts : public ReaderCommands {
  protected:
    const std::string k32 = std::string(32, 'K');
    const std::string v32 = std::string(32, 'V');
    const std::string k33 = std::string(33, 'K');
};

TEST_F(KeyValueTexts, TheLongestKeyAndValueTravel) {
    const Bytes text = Concat({Text(k32 + "=" + v32), {0x00}});
    zttest::ScriptFrame({0x00, 0x00});
    ASSERT_EQ(1, protocol.SetKeyValue(k32.c_str(), v32.c_str()));
    const Bytes payload = Concat({{0xE1, 66}, text});
    ASSERT_EQ(68u, payload.size());
    EXPECT_EQ(zttest::DleFrame(payload), zttest::WriteAt(0));

    const uint8_t s = MessageSequence;
    zttest::ScriptRaw(Message({0x00, 0x00}));
    ASSERT_EQ(1, protocol.SetKeyValueMsg(k32.c_str(), v32.c_str()));
    EXPECT_EQ(Message(payload, s), zttest::WriteAt(1));
    EXPECT_EQ(78u, zttest::WriteAt(1).size());

    zttest::ScriptFrame({0x00, 0x01, 'x', 0x00});
    ASSERT_NE(nullptr, protocol.GetKeyValue(k32.c_str()));
    EXPECT_EQ(zttest::DleFrame(Concat({{0xE2, 33}, Text(k32), {0x00}})), zttest::WriteAt(2));
}

TEST_F(KeyValueTexts, EmptyOrOverlongTextsAreRefusedWithoutTrafficOrSequenceValue) {
    const struct {
        std::string key, value;
    } pairs[] = {{"", "v"},  {"k", ""},
                 {k33, "v"}, {"k", std::string(33, 'V')},
                 {k33, k33}, {std::string(1000, 'K'), "v"}};
    const uint8_t sequence = MessageSequence;
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.key.size());
        SCOPED_TRACE(pair.value.size());
        EXPECT_EQ(0, protocol.SetKeyValue(pair.key.c_str(), pair.value.c_str()));
        EXPECT_EQ(0, protocol.SetKeyValueMsg(pair.key.c_str(), pair.value.c_str()));
    }
    for (const std::string &key : {std::string(), k33}) {
        EXPECT_EQ(nullptr, protocol.GetKeyValue(key.c_str()));
        EXPECT_EQ(nullptr, protocol.GetKeyValueMsg(key.c_str()));
    }
    EXPECT_EQ(0u, Sim().sim_write_count(0));
    EXPECT_EQ(sequence, MessageSequence);
}

TEST_F(KeyValueTexts, NarrowingWouldRaisePositiveOverflowOutsideItsField) {
    EXPECT_EQ(255, CommandText::NarrowToByte(255));
    EXPECT_THROW(CommandText::NarrowToByte(256), boost::numeric::positive_overflow);
    EXPECT_EQ(32767, CommandText::NarrowToFrameLength(32767));
    EXPECT_THROW(CommandText::NarrowToFrameLength(32768), boost::numeric::positive_overflow);

    // Within the limits every length lands far inside its field.
    CommandText text;
    ASSERT_TRUE(text.FormPair(k32.c_str(), v32.c_str()));
    CommandText::Lengths lengths{};
    ASSERT_TRUE(text.RequestLengths(CTCLprotocol::kHeaderSize, lengths));
    EXPECT_EQ(66, lengths.parameters);
    EXPECT_EQ(68, lengths.body);
    EXPECT_EQ(78, lengths.total);
}

TEST_F(KeyValueTexts, GetKeyValuePointsIntoTheSharedAnswerBuffers) {
    zttest::ScriptFrame(Concat({{0x00, 0x05}, Text("blue"), {0x00}}));
    const char *value = protocol.GetKeyValue("colour");
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(reinterpret_cast<const char *>(KeyValueAnswer + 2), value);
    EXPECT_STREQ("blue", value);

    zttest::ScriptRaw(Message(Concat({{0x00, 0x04}, Text("red"), {0x00}})));
    const char *messageValue = protocol.GetKeyValueMsg("colour");
    ASSERT_NE(nullptr, messageValue);
    EXPECT_EQ(reinterpret_cast<const char *>(KeyValueAnswerMsg + 12), messageValue);
    EXPECT_STREQ("red", messageValue);
    // Each variant has its own buffer.
    EXPECT_STREQ("blue", value);
}

TEST_F(KeyValueTexts, AValueWithoutItsZeroEndsWhereTheAnswerEnds) {
    // A longer earlier value is still in the shared buffer behind the new one.
    zttest::ScriptFrame(Concat({{0x00, 0x09}, Text("ABCDEFGH"), {0x00}}));
    ASSERT_NE(nullptr, protocol.GetKeyValue("k"));
    zttest::ScriptFrame(Concat({{0x00, 0x03}, Text("XYZ")}));
    const char *value = protocol.GetKeyValue("k");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("XYZ", value);

    zttest::ScriptRaw(Message(Concat({{0x00, 0x09}, Text("ABCDEFGH"), {0x00}})));
    ASSERT_NE(nullptr, protocol.GetKeyValueMsg("k"));
    zttest::ScriptRaw(Message(Concat({{0x00, 0x03}, Text("XYZ")})));
    const char *messageValue = protocol.GetKeyValueMsg("k");
    ASSERT_NE(nullptr, messageValue);
    EXPECT_STREQ("XYZ", messageValue);
}

TEST_F(KeyValueTexts, AnswersTooShortOrTooFullForATerminatedValueFail) {
    zttest::ScriptFrame({0x00});
    EXPECT_EQ(nullptr, protocol.GetKeyValue("k"));
    zttest::ScriptRaw(Message({0x00}));
    EXPECT_EQ(nullptr, protocol.GetKeyValueMsg("k"));
    // A header-framed answer that fills the whole buffer without a zero leaves no room for one.
    zttest::ScriptRaw(Message(Concat({{0x00, 0xFF}, PartData(1012, 0)})));
    EXPECT_EQ(nullptr, protocol.GetKeyValueMsg("k"));
}

// --- the block read over several frames -----------------------------------------------------

// The scripted frames are released together by the one request, back to back on the line as
// the encoder sends them, and a poll takes everything queued.
class BlockRead : public ReaderCommands {
  protected:
    int Read(unsigned char *output, uint16_t *count) {
        return protocol.ReadMultiPart(0x01, 0x02, 0x03, 0x0000, 0x0010, output, count);
    }

    static constexpr uint16_t kCountCanary = 0xBEEF;
};

TEST_F(BlockRead, FramesAreConcatenatedInOrder) {
    const Bytes first = PartData(7, 1), second = PartData(255, 2), last = PartData(3, 3);
    const struct {
        const char *name;
        Bytes wire;
        Bytes expected;
    } cases[] = {
        {"one frame", zttest::DleFrame(Part(0x00, first)), first},
        {"three frames",
         Concat({zttest::DleFrame(Part(kStatusMore, first)),
                 zttest::DleFrame(Part(kStatusMore, second)), zttest::DleFrame(Part(0x00, last))}),
         Concat({first, second, last})},
        {"empty parts",
         Concat({zttest::DleFrame(Part(kStatusMore, {})), zttest::DleFrame(Part(0x00, last))}),
         last},
        // DLE bytes inside the data are undone by the framing.
        {"data with DLE", zttest::DleFrame(Part(0x00, {0x10, 0x10, 0x02})), {0x10, 0x10, 0x02}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        zttest::ScriptRaw(c.wire);
        Guarded output(c.expected.size());
        uint16_t count = kCountCanary;
        EXPECT_EQ(CTCLprotocol::kMultiPartDone, Read(output.data(), &count));
        EXPECT_EQ(c.expected.size(), count);
        EXPECT_EQ(c.expected, Bytes(output.bytes.begin(),
                                    output.bytes.begin() + static_cast<std::ptrdiff_t>(count)));
        EXPECT_TRUE(output.UntouchedFrom(c.expected.size()));
        // One request, the rest of the frames unasked.
        EXPECT_EQ(1u, Sim().sim_write_count(0));
    }
}

// Where a read ends is the line's choice: the end of one frame and the start of the next come
// in one chunk, and a frame's markers, escapes and check byte may be cut anywhere. Reading
// everything at once used to lose every frame after the first (a time-out with data missing).
TEST_F(BlockRead, FramesSurviveEveryCutOfTheLine) {
    const Bytes first = PartData(5, 4), second = PartData(1, 5);
    const Bytes wire =
        Concat({zttest::DleFrame(Part(kStatusMore, first)),
                zttest::DleFrame(Part(kStatusMore, {0x10, 0x03, 0x10, 0x02})),
                zttest::DleFrame(Part(kStatusMore, {})), zttest::DleFrame(Part(0x00, second))});
    const Bytes expected = Concat({first, {0x10, 0x03, 0x10, 0x02}, second});
    const auto readsWhole = [&] {
        zttest::ScriptRaw(wire);
        Guarded output(expected.size());
        uint16_t count = kCountCanary;
        ASSERT_EQ(CTCLprotocol::kMultiPartDone, Read(output.data(), &count));
        EXPECT_EQ(expected.size(), count);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.bytes.begin()));
        EXPECT_TRUE(output.UntouchedFrom(expected.size()));
        EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    };
    // 0: one read takes all frames; n: reads of n bytes, so that a cut falls after every n-th.
    for (unsigned chunk = 0; chunk <= wire.size(); ++chunk) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        Sim().sim_set_read_chunk(0, chunk);
        readsWhole();
    }
    Sim().sim_set_read_chunk(0, 0);
    // One cut, after each byte in turn.
    for (unsigned cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        Sim().sim_set_splits(0, &cut, 1);
        readsWhole();
    }
    Sim().sim_set_splits(0, nullptr, 0);
}

// Only the frames of one block read belong together: bytes that follow a single answer in its
// chunk are dropped as before, and one block read's leftovers do not reach the next command.
TEST_F(BlockRead, BytesAfterTheLastFrameAreNotKept) {
    const Bytes last = PartData(3, 6);
    zttest::ScriptRaw(
        Concat({zttest::DleFrame(Part(0x00, last)), zttest::DleFrame(Part(kStatusFailed, {}))}));
    Guarded output(last.size());
    uint16_t count = kCountCanary;
    ASSERT_EQ(CTCLprotocol::kMultiPartDone, Read(output.data(), &count));
    EXPECT_EQ(last.size(), count);
    zttest::ScriptFrame({0x00, 0x00});
    EXPECT_EQ(1, protocol.CommandE0());
}

TEST_F(BlockRead, FailuresReturnTheirValueAndKeepWhatArrivedBefore) {
    const Bytes first = PartData(5, 7);
    Bytes badCheck = zttest::DleFrame(Part(0x00, PartData(4, 8)));
    badCheck[badCheck.size() - 3] ^= 0xFF;
    const struct {
        const char *name;
        Bytes wire;
        int result;
        bool countTouched;  // false: the count keeps the caller's value
    } cases[] = {
        {"failing status first", zttest::DleFrame(Part(kStatusFailed, {})), kStatusFailed, false},
        {"silent encoder", {}, RX_TIMEOUT, false},
        {"time-out after a first part", zttest::DleFrame(Part(kStatusMore, first)), RX_TIMEOUT,
         true},
        {"failing status after a first part",
         Concat({zttest::DleFrame(Part(kStatusMore, first)),
                 zttest::DleFrame(Part(kStatusFailed, {}))}),
         kStatusFailed, true},
        {"bad check byte after a first part",
         Concat({zttest::DleFrame(Part(kStatusMore, first)), badCheck}), RX_BAD_CHECKSUM, true},
        // Fields that were never received are not read.
        {"empty frame", zttest::DleFrame({}), RX_BAD_CHECKSUM, false},
        {"status alone", zttest::DleFrame({0x00}), RX_BAD_CHECKSUM, false},
        {"fewer data bytes than counted", zttest::DleFrame({0x00, 0x05, 0x01, 0x02}),
         RX_BAD_CHECKSUM, false},
        {"short frame after a first part",
         Concat({zttest::DleFrame(Part(kStatusMore, first)), zttest::DleFrame({0x00, 0x09, 0x01})}),
         RX_BAD_CHECKSUM, true},
        // What the encoder sends after an unusable frame is drained, not left for the next
        // command to take as its answer.
        {"short frame with more to come",
         Concat({zttest::DleFrame(Part(kStatusMore, first)),
                 zttest::DleFrame({kStatusMore, 0x09, 0x01}),
                 zttest::DleFrame(Part(0x00, PartData(4, 8)))}),
         RX_BAD_CHECKSUM, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.wire.empty()) {
            zttest::ScriptRaw(c.wire);
        }
        Guarded output(first.size());
        uint16_t count = kCountCanary;
        EXPECT_EQ(c.result, Read(output.data(), &count));
        // After a time-out the next request first brings the link back into step.
        if (c.result == RX_TIMEOUT) zttest::ScriptBackInStep();
        if (c.countTouched) {
            EXPECT_EQ(first.size(), count);
            EXPECT_EQ(first, Bytes(output.bytes.begin(), output.bytes.begin() + 5));
            EXPECT_TRUE(output.UntouchedFrom(first.size()));
        } else {
            EXPECT_EQ(kCountCanary, count);
            EXPECT_TRUE(output.Untouched());
        }
        EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    }
}

TEST_F(BlockRead, TheTotalReachesTheCountsLimitButNeverWraps) {
    // 257 frames of 255 bytes fill the 16-bit count exactly; the frame after them cannot be
    // counted, and the one that follows it is drained with it.
    constexpr unsigned kFullFrames = 257;
    constexpr unsigned kMoreFrames = kFullFrames + 2;
    constexpr std::size_t kLimit = 0xFFFF;
    std::vector<Bytes> data;
    for (unsigned i = 0; i < kMoreFrames; ++i) {
        Bytes part = PartData(255, static_cast<unsigned char>(i));
        // Keep the check byte off DLE under either status, so that every frame has one size.
        unsigned char check = 0xFF;
        for (unsigned char byte : part) {
            check ^= byte;
        }
        if ((check & 0x7F) == 0x10) {
            part[0] ^= 0x01;
        }
        data.push_back(part);
    }
    const std::size_t frameSize = zttest::DleFrame(Part(0x00, data[0])).size();
    const auto wire = [&](unsigned frames) {
        Bytes out;
        for (unsigned i = 0; i < frames; ++i) {
            const Bytes frame =
                zttest::DleFrame(Part(i + 1 == frames ? 0x00 : kStatusMore, data[i]));
            EXPECT_EQ(frameSize, frame.size()) << "frame " << i;
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    };
    const Bytes expected = [&] {
        Bytes out;
        for (unsigned i = 0; i < kFullFrames; ++i) {
            out.insert(out.end(), data[i].begin(), data[i].end());
        }
        return out;
    }();
    // Reads of one frame each, as from an encoder slower than the host.
    Sim().sim_set_read_chunk(0, static_cast<unsigned>(frameSize));

    for (unsigned frames : {kFullFrames, kMoreFrames}) {
        SCOPED_TRACE(frames);
        zttest::ScriptRaw(wire(frames));
        Guarded output(kLimit);
        uint16_t count = kCountCanary;
        const int result = Read(output.data(), &count);
        EXPECT_EQ(frames == kFullFrames ? CTCLprotocol::kMultiPartDone : RX_BAD_CHECKSUM, result);
        EXPECT_EQ(kLimit, count);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.bytes.begin()));
        EXPECT_TRUE(output.UntouchedFrom(kLimit));
        EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    }
}

// --- against the encoder model ----------------------------------------------------------------

class EncoderModel : public ::testing::Test {
  protected:
    void SetUp() override {
        Sim().sim_reset();
        ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
        Sim().sim_clear_log();
    }

    zttest::FakeClock clock{1};
    CTCLprotocol protocol;
};

TEST_F(EncoderModel, AnswersEveryCommandWithStatusZero) {
    const Bytes bits = PartData(29, 5);
    unsigned char twelve[12] = {};
    const struct {
        const char *name;
        int result;
    } steps[] = {
        {"SetOptionByte", protocol.SetOptionByte(0x12)},
        {"SetOptionByteMsg", protocol.SetOptionByteMsg(0x12)},
        {"TransmitBits 0", protocol.TransmitBits(bits.data(), 0)},
        {"TransmitBits 9", protocol.TransmitBits(bits.data(), 9)},
        {"TransmitBits 232", protocol.TransmitBits(bits.data(), 232)},
        {"ReadTwelveBytes", protocol.ReadTwelveBytes(0x01, twelve)},
        {"Command45", protocol.Command45()},
        {"CommandE0", protocol.CommandE0()},
        {"CommandE0Msg", protocol.CommandE0Msg()},
        {"BeginActivationMsg", protocol.BeginActivationMsg(50)},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(1, step.result) << step.name;
    }
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

TEST_F(EncoderModel, AnEmptyFieldFailsWhatNeedsACard) {
    Sim().sim_card_present(0, 0);
    const Bytes bits = PartData(2, 5);
    EXPECT_EQ(0, protocol.BeginActivationMsg(50));
    EXPECT_EQ(0, protocol.TransmitBits(bits.data(), 9));
    // The encoder's own commands do not need one.
    EXPECT_EQ(1, protocol.CommandE0Msg());
}

TEST_F(EncoderModel, TheKeyValueStoreIsOneForBothFramings) {
    const std::string k32(32, 'K'), v32(32, 'V');
    ASSERT_EQ(1, protocol.SetKeyValue("colour", "blue"));
    const char *value = protocol.GetKeyValue("colour");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("blue", value);

    ASSERT_EQ(1, protocol.SetKeyValueMsg("colour", "red"));
    const char *messageValue = protocol.GetKeyValueMsg("colour");
    ASSERT_NE(nullptr, messageValue);
    EXPECT_STREQ("red", messageValue);
    value = protocol.GetKeyValue("colour");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("red", value);

    ASSERT_EQ(1, protocol.SetKeyValue(k32.c_str(), v32.c_str()));
    messageValue = protocol.GetKeyValueMsg(k32.c_str());
    ASSERT_NE(nullptr, messageValue);
    EXPECT_EQ(v32, messageValue);

    // A key never set is refused by the encoder.
    EXPECT_EQ(nullptr, protocol.GetKeyValue("shape"));
    EXPECT_EQ(nullptr, protocol.GetKeyValueMsg("shape"));
}

TEST_F(EncoderModel, TheReaderTextIsTheSameInBothFramings) {
    char text[510] = {};
    char messageText[1013] = {};
    ASSERT_EQ(1, protocol.GetReaderText(text));
    ASSERT_EQ(1, protocol.GetReaderTextMsg(messageText));
    EXPECT_NE(0u, std::strlen(text));
    EXPECT_STREQ(text, messageText);
}

TEST_F(EncoderModel, TheBlockReadComesInSeveralFramesAndAgreesWithItself) {
    static unsigned char whole[1024], part[1024], held[1024];
    uint16_t wholeCount = 0, partCount = 0, heldCount = 0;
    ASSERT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(0x01, 0x02, 0x03, 0x0000, 1000, whole, &wholeCount));
    EXPECT_EQ(1000u, wholeCount);
    // More frames than one answered the single request.
    EXPECT_EQ(1u, Sim().sim_write_count(0));

    // An encoder that sends each frame only once the host has read the one before it: a read
    // for each of the 21 frames.
    const unsigned reads = Sim().sim_call_count("FT_Read");
    Sim().sim_set_hold_frames(0, 1);
    ASSERT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(0x01, 0x02, 0x03, 0x0000, 1000, held, &heldCount));
    Sim().sim_set_hold_frames(0, 0);
    ASSERT_EQ(1000u, heldCount);
    EXPECT_TRUE(std::equal(held, held + 1000, whole));
    EXPECT_EQ(21u, Sim().sim_call_count("FT_Read") - reads);

    ASSERT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(0x01, 0x02, 0x03, 0x0064, 0x0100, part, &partCount));
    ASSERT_EQ(256u, partCount);
    EXPECT_TRUE(std::equal(part, part + 256, whole + 100));

    // Nothing asked: one frame with no data.
    partCount = kCountCanaryForModel;
    ASSERT_EQ(CTCLprotocol::kMultiPartDone,
              protocol.ReadMultiPart(0x01, 0x02, 0x03, 0x0000, 0x0000, part, &partCount));
    EXPECT_EQ(0u, partCount);
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

// An answer that comes after its wait is not taken for the next message's, in header framing
// too: the first answer comes 0.7 s after its request, after the message wait of 0.55 s and
// within the read timeout (0.3 s) that the next message first waits out.
TEST_F(ReaderCommands, ALateMessageAnswerIsNotTakenForTheNextOnes) {
    Sim().sim_late_answer(0, 0, 700);
    zttest::ScriptRaw(Message({kStatusFailed, 0x00}, MessageSequence));
    EXPECT_EQ(0, protocol.CommandE0Msg());
    // The late answer comes first, then the encoder's answer to the request that looks for it.
    zttest::ScriptBackInStep();
    zttest::ScriptRaw(Message({0x00, 0x00}, static_cast<unsigned char>(MessageSequence + 1)));
    EXPECT_EQ(1, protocol.CommandE0Msg());
    EXPECT_EQ(0u, Sim().sim_rx_pending(0));
}

// After a time-out the link looks for the encoder's answer to a request of its own, following
// the encoder's framing from where the receive gave up: card data inside a late frame is never
// taken for that answer, however it is made up, and the rest of a frame that had begun to
// arrive is skipped as a frame's rest.
TEST_F(ReaderCommands, TheSearchAfterATimeOutSkipsLateFramesWhole) {
    const auto rest = [](const Bytes &frame, std::size_t from) {
        return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
    };
    // Card data that reads as the answer sought, sequence value and all.
    const Bytes forged = Message(Concat({{0x00, 0x02}, Text("ok")}), MessageSequence);
    const Bytes lateFrame = zttest::DleFrame(Concat({{0x00, 0x00}, forged}));
    struct Case {
        const char *name;
        Bytes inTime;  // what arrives of the timed-out answer before the wait runs out
        Bytes late;    // what arrives of it later, ahead of the answer sought
    } cases[] = {
        {"late frame holding a forged answer", {}, lateFrame},
        {"frame cut by the time-out", Bytes(lateFrame.begin(), lateFrame.begin() + 5),
         rest(lateFrame, 5)},
        {"frame cut after a DLE", {0x10, 0x02, 0x00, 0x10}, {0x10, 0x10, 0x03}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectToScriptedEncoder(protocol));
        if (c.inTime.empty()) {
            Sim().sim_late_answer(0, 0, 700);
            zttest::ScriptRaw(c.late);
        } else {
            zttest::ScriptRaw(c.inTime);
        }
        EXPECT_EQ(0, protocol.CommandE0());
        // The next request's search: the rest of the late answer comes before the sought one.
        if (!c.inTime.empty()) {
            Sim().sim_stray_bytes(0, c.late.data(), static_cast<unsigned>(c.late.size()));
        }
        zttest::ScriptBackInStep();
        zttest::ScriptFrame({0x00, 0x00});
        EXPECT_EQ(1, protocol.CommandE0());
        EXPECT_EQ(0u, Sim().sim_rx_pending(0));
    }
}

// --- the sequence counter of header-framed messages -------------------------------------------

TEST_F(ReaderCommands, MessageSequenceRunsOverAllObjectsAndWraps) {
    const int second = Sim().sim_add_device("ZT Card Encoder", "ZT000002");
    ASSERT_EQ(1, second);
    Sim().sim_set_scripted(second, 1);
    CTCLprotocol other;
    ASSERT_EQ(0, other.ConnectDevice(CString(L"ZT000002"), 1));
    Sim().sim_clear_log();
    // Unanswered messages give up after their wait, on a clock that makes that quick.
    clock.SetStep(100000);

    const uint8_t start = MessageSequence;
    std::vector<unsigned> seen;
    for (unsigned i = 0; i <= 256; ++i) {
        CTCLprotocol &sender = i % 2 == 0 ? protocol : other;
        EXPECT_EQ(0, sender.CommandE0Msg());
        const Bytes written = zttest::WriteAt(i / 2, i % 2 == 0 ? 0 : second);
        ASSERT_EQ(12u, written.size());
        seen.push_back(written[6]);
    }
    for (unsigned i = 0; i < seen.size(); ++i) {
        EXPECT_EQ((start + i) % 256, seen[i]) << "message " << i;
    }
    EXPECT_EQ(static_cast<uint8_t>(start + 1), MessageSequence);
    EXPECT_NE(seen.end(), std::adjacent_find(seen.begin(), seen.end(), [](unsigned a, unsigned b) {
                  return a == 255 && b == 0;
              }));
}

}  // namespace
