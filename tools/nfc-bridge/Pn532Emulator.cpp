// Command codes, parameters, answers and status bytes after the PN532 User Manual (NXP
// UM0701-02), chapter 7 ("Commands supported") and its list of error codes.
#include "Pn532Emulator.h"

#include <algorithm>

namespace nfcbridge {

namespace {

constexpr unsigned char kDiagnose = 0x00;
constexpr unsigned char kGetFirmwareVersion = 0x02;
constexpr unsigned char kGetGeneralStatus = 0x04;
constexpr unsigned char kReadRegister = 0x06;
constexpr unsigned char kWriteRegister = 0x08;
constexpr unsigned char kReadGpio = 0x0C;
constexpr unsigned char kWriteGpio = 0x0E;
constexpr unsigned char kSetSerialBaudRate = 0x10;
constexpr unsigned char kSetParameters = 0x12;
constexpr unsigned char kSamConfiguration = 0x14;
constexpr unsigned char kPowerDown = 0x16;
constexpr unsigned char kRfConfiguration = 0x32;
constexpr unsigned char kInDataExchange = 0x40;
constexpr unsigned char kInCommunicateThru = 0x42;
constexpr unsigned char kInDeselect = 0x44;
constexpr unsigned char kInListPassiveTarget = 0x4A;
constexpr unsigned char kInRelease = 0x52;
constexpr unsigned char kInSelect = 0x54;
constexpr unsigned char kInAutoPoll = 0x60;

// GetFirmwareVersion: IC 0x32 (PN532), version 1.6, supporting ISO/IEC 14443 type A and B and
// ISO 18092 (bits 0 to 2), as section 7.2.2 gives them.
constexpr unsigned char kFirmware[] = {0x32, 0x01, 0x06, 0x07};
// Baud rate and modulation of InListPassiveTarget: 106 kbps type A.
constexpr unsigned char kTypeA106 = 0x00;
// The one logical target number this chip hands out.
constexpr unsigned char kTarget = 0x01;
// Status bytes (the manual's error codes).
constexpr unsigned char kStatusOk = 0x00;
constexpr unsigned char kStatusTimeout = 0x01;     // the target did not answer
constexpr unsigned char kStatusOverflow = 0x0E;    // internal buffer overflow
constexpr unsigned char kStatusBadContext = 0x27;  // no target is selected
// RFConfiguration's item for the RF field (section 7.3.1).
constexpr unsigned char kRfFieldItem = 0x01;
// The MI bit of InDataExchange's target byte: more data follows from the host (chaining).
constexpr unsigned char kMoreInformation = 0x40;
// The chip's buffer for an exchange: 262 bytes out, 264 in (section 7.3.8).
constexpr size_t kLongestExchange = 262;
// Its GPIO ports at rest: P3 and P7 pulled high, I0/I1 as the board sets them.
constexpr unsigned char kGpio[] = {0xFF, 0x07, 0x00};

// The UID as the host names it for a select: double and triple size UIDs with the cascade tag
// 0x88 before each cascade level but the last (ISO/IEC 14443-3, anticollision and select;
// UM0701-02, InListPassiveTarget).
std::vector<unsigned char> WithCascadeTags(const std::vector<unsigned char> &uid) {
    constexpr unsigned char kCascadeTag = 0x88;
    std::vector<unsigned char> named;
    size_t at = 0;
    size_t left = uid.size();
    while (left > 4) {
        named.push_back(kCascadeTag);
        named.insert(named.end(), uid.begin() + static_cast<long>(at),
                     uid.begin() + static_cast<long>(at + 3));
        at += 3;
        left -= 3;
    }
    named.insert(named.end(), uid.begin() + static_cast<long>(at), uid.end());
    return named;
}

}  // namespace

void Pn532Emulator::Reset() {
    FieldOff();
}

void Pn532Emulator::FieldOff() {
    m_targetSelected = false;
    m_listedInThisField = false;
}

std::vector<unsigned char> Pn532Emulator::Answer(const std::vector<unsigned char> &command) {
    if (command.empty()) {
        return {};
    }
    const unsigned char code = command[0];
    std::vector<unsigned char> answer = {static_cast<unsigned char>(code + 1)};
    switch (code) {
        case kDiagnose:
            // The communication line test (NumTst 0) echoes its parameters; the other tests
            // report success.
            if (command.size() >= 2 && command[1] == 0x00) {
                answer.insert(answer.end(), command.begin() + 1, command.end());
            } else {
                answer.push_back(kStatusOk);
            }
            return answer;
        case kGetFirmwareVersion:
            answer.insert(answer.end(), std::begin(kFirmware), std::end(kFirmware));
            return answer;
        case kGetGeneralStatus:
            return GeneralStatus();
        case kReadRegister:
            // Addresses as pairs, most significant byte first; one value each.
            for (size_t i = 1; i + 1 < command.size(); i += 2) {
                const unsigned address = (static_cast<unsigned>(command[i]) << 8) | command[i + 1];
                const auto found = m_registers.find(address);
                answer.push_back(found == m_registers.end() ? 0x00 : found->second);
            }
            return answer;
        case kWriteRegister:
            for (size_t i = 1; i + 2 < command.size(); i += 3) {
                m_registers[(static_cast<unsigned>(command[i]) << 8) | command[i + 1]] =
                    command[i + 2];
            }
            return answer;
        case kReadGpio:
            answer.insert(answer.end(), std::begin(kGpio), std::end(kGpio));
            return answer;
        case kRfConfiguration:
            // Item 1, the RF field: configuration data 0 switches it off.
            if (command.size() >= 3 && command[1] == kRfFieldItem && command[2] == 0x00) {
                FieldOff();
            }
            return answer;
        case kWriteGpio:
        case kSetSerialBaudRate:
        case kSetParameters:
        case kSamConfiguration:
            return answer;
        case kPowerDown:
            // The chip sleeps until the host wakes it; the field goes off.
            FieldOff();
            answer.push_back(kStatusOk);
            return answer;
        case kInListPassiveTarget:
            return ListPassiveTarget(command);
        case kInDataExchange:
            return DataExchange(command);
        case kInCommunicateThru:
            // Raw frames (the host's own framing and CRC) cannot go through the encoder's card
            // exchange, which carries whole commands only: the chip hears no answer.
            answer.push_back(kStatusTimeout);
            return answer;
        case kInDeselect:
        case kInRelease:
            m_targetSelected = false;
            answer.push_back(kStatusOk);
            return answer;
        case kInSelect:
            answer.push_back(m_card.uid.empty() ? kStatusBadContext : kStatusOk);
            m_targetSelected = !m_card.uid.empty();
            return answer;
        case kInAutoPoll:
            answer.push_back(0x00);  // no target found
            return answer;
        default:
            return {};
    }
}

std::vector<unsigned char> Pn532Emulator::GeneralStatus() const {
    // Err, Field, NbTg, per target (Tg, BrRx, BrTx, Type), SAM status (section 7.2.3).
    std::vector<unsigned char> answer = {kGetGeneralStatus + 1, kStatusOk,
                                         static_cast<unsigned char>(m_targetSelected ? 1 : 0),
                                         static_cast<unsigned char>(m_targetSelected ? 1 : 0)};
    if (m_targetSelected) {
        answer.insert(answer.end(), {kTarget, 0x00, 0x00, 0x10});  // 106 kbps, ISO 14443-4 A
    }
    answer.push_back(0x00);
    return answer;
}

std::vector<unsigned char> Pn532Emulator::ListPassiveTarget(
    const std::vector<unsigned char> &command) {
    std::vector<unsigned char> answer = {kInListPassiveTarget + 1};
    m_targetSelected = false;
    // MaxTg, BrTy, InitiatorData (for type A: the UID to select, when given).
    if (command.size() < 3 || command[1] < 1 || command[1] > 2) {
        return {};
    }
    ActivatedCard card;
    if (command[2] != kTypeA106 || !m_link.Activate(card)) {
        answer.push_back(0x00);
        return answer;
    }
    // Random identifiers are single size (ISO/IEC 14443-3: UID0 0x08). A single-size card taken
    // out and another put in while the field stays on would show the first one's UID: hosts
    // switch the field off between sessions (libnfc does when it opens and closes a device).
    constexpr size_t kSingleSize = 4;
    if (m_listedInThisField && card.uid.size() == kSingleSize && m_card.uid.size() == kSingleSize) {
        card.uid = m_card.uid;
    }
    const std::vector<unsigned char> wanted(command.begin() + 3, command.end());
    if (!wanted.empty() && wanted != card.uid && wanted != WithCascadeTags(card.uid)) {
        answer.push_back(0x00);
        return answer;
    }
    m_card = card;
    m_targetSelected = true;
    m_listedInThisField = true;
    // NbTg, Tg, SENS_RES (as the manual prints it: the air's second byte first), SEL_RES,
    // NFCIDLength, NFCID1, ATS with its length byte.
    answer.insert(answer.end(), {0x01, kTarget, card.atqa[1], card.atqa[0], card.sak,
                                 static_cast<unsigned char>(card.uid.size())});
    answer.insert(answer.end(), card.uid.begin(), card.uid.end());
    answer.insert(answer.end(), card.ats.begin(), card.ats.end());
    return answer;
}

std::vector<unsigned char> Pn532Emulator::DataExchange(const std::vector<unsigned char> &command) {
    std::vector<unsigned char> answer = {kInDataExchange + 1};
    if (command.size() < 2) {
        return {};
    }
    if (!m_targetSelected || (command[1] & ~kMoreInformation) != kTarget) {
        answer.push_back(kStatusBadContext);
        return answer;
    }
    if ((command[1] & kMoreInformation) != 0 || command.size() - 2 > kLongestExchange) {
        // The bridge hands whole commands to the encoder; chained host data is not taken.
        answer.push_back(kStatusOverflow);
        return answer;
    }
    const std::vector<unsigned char> data(command.begin() + 2, command.end());
    std::vector<unsigned char> cardAnswer;
    if (!m_link.Exchange(data, cardAnswer)) {
        answer.push_back(kStatusTimeout);
        return answer;
    }
    answer.push_back(kStatusOk);
    answer.insert(answer.end(), cardAnswer.begin(), cardAnswer.end());
    return answer;
}

}  // namespace nfcbridge
