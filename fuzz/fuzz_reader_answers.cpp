// The answer handling of every encoder command, DLE-framed and header-framed: the answers
// come from the fuzz input through the drop-in driver in scripted mode.
// Input: the command (one byte), a fixed stretch of argument bytes, then the answers in the
// form ztfuzz::ScriptAnswers reads. Outputs are heap buffers of exactly the documented room;
// a failed command must leave them as they were.
#include <cstdint>
#include <cstring>
#include <string>

#include "CTCLprotocol.h"
#include "FuzzSupport.h"

using ztfuzz::Bytes;
using ztfuzz::Check;
using ztfuzz::Output;

namespace {

constexpr unsigned kMaxAnswers = 4;
constexpr std::size_t kArgumentBytes = 96;
constexpr std::size_t kReaderTextRoom = 510;
constexpr std::size_t kReaderTextMsgRoom = 1013;
constexpr std::size_t kMultiPartRoom = 65535;

CTCLprotocol *g_protocol = nullptr;

// A key or value text of 0 to 39 characters (the limits are 1 to 32).
std::string Text(ztfuzz::Input &input) {
    const Bytes bytes = input.Take(input.Byte() % 40);
    return std::string(bytes.begin(), bytes.end());
}

void CheckUntouchedOnFailure(int result, const Output &output, const char *what) {
    if (result == 0) {
        Check(output.Untouched(), what);
    }
}

// The returned text must end inside memory the library owns; reading it up to its zero is
// what a caller does.
void ReadText(const char *text) {
    if (text != nullptr) {
        volatile std::size_t length = std::strlen(text);
        static_cast<void>(length);
    }
}

void CheckTerminated(const Output &output, const char *what) {
    Check(std::memchr(output.data(), 0, output.size()) != nullptr, what);
}

void Run(unsigned command, ztfuzz::Input &input) {
    CTCLprotocol &protocol = *g_protocol;
    switch (command) {
        case 0:
            protocol.BeginActivation(input.Byte());
            break;
        case 1: {
            const unsigned mask = input.Byte();
            Output atqa(2), sak(1), uid(10), uidLength(1);
            const int result = protocol.GetActivationData(
                (mask & 1) ? nullptr : atqa.data(), (mask & 2) ? nullptr : sak.data(),
                (mask & 4) ? nullptr : uid.data(), (mask & 8) ? nullptr : uidLength.data());
            CheckUntouchedOnFailure(result, atqa, "GetActivationData wrote on failure");
            CheckUntouchedOnFailure(result, sak, "GetActivationData wrote on failure");
            CheckUntouchedOnFailure(result, uid, "GetActivationData wrote on failure");
            CheckUntouchedOnFailure(result, uidLength, "GetActivationData wrote on failure");
            break;
        }
        case 2: {
            const unsigned mask = input.Byte();
            Output ats(255), atsLength(1);
            const int result = protocol.ReadAts((mask & 1) ? nullptr : ats.data(),
                                                (mask & 2) ? nullptr : atsLength.data());
            CheckUntouchedOnFailure(result, ats, "ReadAts wrote on failure");
            CheckUntouchedOnFailure(result, atsLength, "ReadAts wrote on failure");
            break;
        }
        case 3:
            protocol.SetOptionByte(input.Byte());
            break;
        case 4: {
            const unsigned char bits = input.Byte();
            // Exactly the bytes that the bit count covers, at most 32.
            Output data((bits + 7u) / 8u < 32u ? (bits + 7u) / 8u : 32u);
            protocol.TransmitBits(data.data(), bits);
            break;
        }
        case 5: {
            Output twelve(12);
            const int result = protocol.ReadTwelveBytes(input.Byte(), twelve.data());
            CheckUntouchedOnFailure(result, twelve, "ReadTwelveBytes wrote on failure");
            break;
        }
        case 6:
            protocol.Command45();
            break;
        case 7:
            protocol.CommandE0();
            break;
        case 8: {
            const std::string key = Text(input);
            const std::string value = Text(input);
            protocol.SetKeyValue(key.c_str(), value.c_str());
            break;
        }
        case 9:
            ReadText(protocol.GetKeyValue(Text(input).c_str()));
            break;
        case 10: {
            Output text(kReaderTextRoom);
            const int result = protocol.GetReaderText(reinterpret_cast<char *>(text.data()));
            CheckUntouchedOnFailure(result, text, "GetReaderText wrote on failure");
            if (result == 1) {
                CheckTerminated(text, "GetReaderText left its text unterminated");
            }
            break;
        }
        case 11: {
            const unsigned char b1 = input.Byte();
            const unsigned char b2 = input.Byte();
            const unsigned char b3 = input.Byte();
            const uint16_t w1 = input.Word();
            const uint16_t w2 = input.Word();
            Output output(kMultiPartRoom), count(sizeof(uint16_t));
            const int result = protocol.ReadMultiPart(b1, b2, b3, w1, w2, output.data(),
                                                      reinterpret_cast<uint16_t *>(count.data()));
            Check(result == CTCLprotocol::kMultiPartDone || result == RX_TIMEOUT ||
                      result == RX_BAD_CHECKSUM || (result > 0 && result < 256 && result != 0x80),
                  "ReadMultiPart result out of range");
            break;
        }
        case 12:
            protocol.BeginActivationMsg(input.Byte());
            break;
        case 13: {
            const std::string key = Text(input);
            const std::string value = Text(input);
            protocol.SetKeyValueMsg(key.c_str(), value.c_str());
            break;
        }
        case 14:
            ReadText(protocol.GetKeyValueMsg(Text(input).c_str()));
            break;
        case 15:
            protocol.CommandE0Msg();
            break;
        case 16:
            protocol.SetOptionByteMsg(input.Byte());
            break;
        default: {
            Output text(kReaderTextMsgRoom);
            const int result = protocol.GetReaderTextMsg(reinterpret_cast<char *>(text.data()));
            CheckUntouchedOnFailure(result, text, "GetReaderTextMsg wrote on failure");
            if (result == 1) {
                CheckTerminated(text, "GetReaderTextMsg left its text unterminated");
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::UseFakeClock(250);
    g_protocol = new CTCLprotocol();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ztfuzz::Input input(data, size);
    const unsigned command = input.Byte() % 18;
    ztfuzz::OpenScripted([] { return g_protocol->ConnectDevice(CString(L"ZT000001"), 1); });
    Bytes arguments = input.Take(kArgumentBytes);
    ztfuzz::Input argumentInput(arguments.data(), arguments.size());
    ztfuzz::ScriptAnswers(input, kMaxAnswers);
    Run(command, argumentInput);
    return 0;
}
