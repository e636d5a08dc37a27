#include "EncoderCardLink.h"

#include <cstring>

#include "DeviceListEntry.h"
#include "EncoderCommandCodes.h"
#include "TextConversion.h"
#include "ZTHostStrings.h"

namespace nfcbridge {

namespace {

// The encoder's activation: request, anticollision, select and RATS, as the card library asks
// for it.
constexpr unsigned char kActivationValue = 0x00;
// 8.25 s, in the encoder's units of 55 ms: the longest a card command may take.
constexpr unsigned char kCommandWait = 150;
// Open by serial number.
constexpr unsigned long kOpenBySerial = 1;
// The card exchange's count of card bytes is one byte.
constexpr size_t kLongestCommand = 0xFF;
constexpr char kDriverLibrary[] = "libftd2xx.so";

// The serial number in a listing entry "description (SN:serial)"; empty when it has none.
std::string SerialOf(const std::string &entry) {
    std::size_t start = 0;
    std::size_t count = 0;
    if (!ztreader::FindSerial(entry.c_str(), entry.size(), start, count)) {
        return {};
    }
    return entry.substr(start, count);
}

}  // namespace

std::string EncoderCardLink::Open(const std::string &serial) {
    CStringList encoders;
    if (!m_protocol.ListDevices(encoders) || encoders.IsEmpty()) {
        return "no encoder is attached (is the driver library on the loader's path?)";
    }
    std::string chosen;
    int number = 0;
    for (POSITION at = encoders.GetHeadPosition(); at != nullptr; ++number) {
        std::string entry;
        platform::WideToNarrow(encoders.GetNext(at).GetString(), entry);
        const std::string listed = SerialOf(entry);
        if (serial.empty() || listed == serial) {
            chosen = listed;
            m_deviceNumber = number;
            break;
        }
    }
    if (chosen.empty()) {
        return "no encoder with serial number " + serial + " is attached";
    }
    const int status = m_protocol.ConnectDevice(CString(chosen.c_str()), kOpenBySerial);
    if (status != 0) {
        return "the encoder " + chosen + " did not open (driver status " + std::to_string(status) +
               ")";
    }
    if (m_driver.Load(kDriverLibrary)) {
        m_factory = reinterpret_cast<void (*)(int)>(m_driver.Symbol("sim_card_factory"));
    }
    return {};
}

bool EncoderCardLink::MakeCardFresh() {
    if (m_factory == nullptr) {
        return false;
    }
    m_factory(m_deviceNumber);
    return true;
}

bool EncoderCardLink::Activate(ActivatedCard &card) {
    unsigned char uid[10] = {};
    unsigned char uidLength = 0;
    unsigned char ats[255] = {};
    unsigned char atsLength = 0;
    if (!m_protocol.BeginActivation(kActivationValue) ||
        !m_protocol.GetActivationData(card.atqa, &card.sak, uid, &uidLength)) {
        return false;
    }
    card.uid.assign(uid, uid + uidLength);
    card.ats.clear();
    if (m_protocol.ReadAts(ats, &atsLength)) {
        card.ats.assign(ats, ats + atsLength);
    }
    return true;
}

bool EncoderCardLink::Exchange(const std::vector<unsigned char> &command,
                               std::vector<unsigned char> &answer) {
    if (command.empty() || command.size() > kLongestCommand) {
        return false;
    }
    unsigned char request[2 + kLongestCommand];
    request[0] = encoder::kCardExchange;
    request[1] = static_cast<unsigned char>(command.size());
    std::memcpy(request + 2, command.data(), command.size());
    unsigned char received[CTCLprotocol::kAnswerBufferSize] = {};
    const int16_t result = m_protocol.Request(request, static_cast<int16_t>(2 + command.size()),
                                              kCommandWait, received);
    // Reader status 0, then the count of the card's bytes and the bytes themselves.
    if (result < 2 || received[0] != 0 || 2u + received[1] > static_cast<unsigned>(result)) {
        return false;
    }
    answer.assign(received + 2, received + 2 + received[1]);
    return true;
}

}  // namespace nfcbridge
