// The encoder's command codes. A DLE-framed command and its header-framed twin send the same
// code, so every file that builds requests takes it from here.
#ifndef ZT_ENCODER_COMMAND_CODES_H
#define ZT_ENCODER_COMMAND_CODES_H

namespace encoder {

constexpr unsigned char kCommand45 = 0x45;
constexpr unsigned char kBeginActivation = 0x4E;
constexpr unsigned char kGetReaderText = 0x4F;
constexpr unsigned char kGetActivationData = 0x50;
constexpr unsigned char kReadAts = 0x51;
// Carries a card command to the card in the field and brings back its answer.
constexpr unsigned char kCardExchange = 0x52;
constexpr unsigned char kSetOptionByte = 0x54;
constexpr unsigned char kTransmitBits = 0x55;
constexpr unsigned char kReadTwelveBytes = 0x60;
constexpr unsigned char kCommandE0 = 0xE0;
constexpr unsigned char kSetKeyValue = 0xE1;
constexpr unsigned char kGetKeyValue = 0xE2;
constexpr unsigned char kReadMultiPart = 0xF0;

// BeginActivation sends a zero byte before its value.
constexpr unsigned char kBeginActivationParameters = 2;

}  // namespace encoder

#endif
