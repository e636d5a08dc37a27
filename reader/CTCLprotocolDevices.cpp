// Listing the attached encoders and opening one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CTCLprotocol.h"
#include "CUSBCom.h"
#include "LinkReport.h"
#include "TextConversion.h"
#include "WireTrace.h"

namespace {

// Link settings applied after an encoder is opened.
constexpr unsigned char kOptionValue = 0x12;
constexpr unsigned char kLatencyMs = 1;
constexpr unsigned long kUsbInTransferSize = 320;
constexpr unsigned long kUsbOutTransferSize = 0;
constexpr unsigned long kReadTimeoutMs = 300;
constexpr unsigned long kWriteTimeoutMs = 300;
// Every answer of the encoder ends with DLE ETX: with ETX as the bridge's event character, the
// bridge sends an answer on as soon as its last byte is in, instead of holding the last, short
// packet until the latency timer runs out. An ETX inside a payload only sends part of an answer
// early, which the receive takes as it takes any packet. No error character is wanted.
constexpr unsigned char kEventCharacter = CTCLprotocol::ETX;
// The driver's open flags are a 32-bit word.
constexpr uint64_t kMostOpenFlags = 0xFFFFFFFFu;

// The driver fills one entry per encoder attached when it lists, not per encoder it counted a
// moment before, and it does not stop at the table's null slot: an encoder plugged in between
// the count and the listing would be written past a table sized for the count. The tables get
// this many entries beyond the count; a USB host controller addresses at most 127 devices.
constexpr uint32_t kSpareEntries = 127;
// Encoders that keep coming and going through every attempt leave the listing failed.
constexpr unsigned kListingAttempts = 4;

// One listing table: a buffer for each of `entries` devices and a null slot after the last,
// as the driver expects.
class ListingTable {
  public:
    ListingTable(std::size_t entries, unsigned bufferSize)
        : m_bufferSize(bufferSize),
          m_storage(entries * bufferSize, '\0'),
          m_slots(entries + 1, nullptr) {
        for (std::size_t i = 0; i < entries; ++i) {
            m_slots[i] = &m_storage[i * bufferSize];
        }
    }
    void *Slots() { return m_slots.data(); }
    // The entry as narrow text; always terminated, whatever the driver left in the buffer.
    const char *Text(uint32_t index) {
        char *text = m_slots[index];
        text[m_bufferSize - 1] = '\0';
        return text;
    }

  private:
    unsigned m_bufferSize;
    std::vector<char> m_storage;
    std::vector<char *> m_slots;
};

// Enables the event character. The link works without it, only slower, so a driver that lacks
// FT_SetChars or refuses it is named in the trace and the open goes on.
void EnableEventCharacter(CUSBCom &port) {
    if (!port.HasSetChars()) {
        WireTrace::Note("note: the driver has no FT_SetChars; answers wait for the latency timer");
        return;
    }
    const int status = port.SetChars(kEventCharacter, true, 0, false);
    if (status != 0 && WireTrace::On()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "note: FT_SetChars failed with driver status %d; answers wait for the "
                      "latency timer",
                      status);
        WireTrace::Note(text);
    }
}

}  // namespace

int CTCLprotocol::ListingFailed(int status) const {
    if (m_pPort->IsBound()) {
        m_lastFailure.Note(LinkFault::kDriver);
        m_lastFailure.driverStatus = status;
    } else {
        m_lastFailure.Note(LinkFault::kNoDriver);
    }
    return 0;
}

int CTCLprotocol::ListDevices(CStringList &list) {
    for (unsigned attempt = 0; attempt < kListingAttempts; ++attempt) {
        uint32_t devices = 0;
        int status = m_pPort->ListDevices(&devices, nullptr, ftd2xx::kListNumberOnly);
        if (status != 0) {
            return ListingFailed(status);
        }
        const std::size_t room = static_cast<std::size_t>(devices) + kSpareEntries;
        ListingTable descriptions(room, ftd2xx::kDescriptionSize);
        ListingTable serials(room, ftd2xx::kSerialNumberSize);
        uint32_t described = devices;
        status = m_pPort->ListDevices(descriptions.Slots(), &described,
                                      ftd2xx::kListAll | ftd2xx::kOpenByDescription);
        if (status != 0) {
            return ListingFailed(status);
        }
        uint32_t numbered = devices;
        status = m_pPort->ListDevices(serials.Slots(), &numbered,
                                      ftd2xx::kListAll | ftd2xx::kOpenBySerialNumber);
        if (status != 0) {
            return ListingFailed(status);
        }
        // An encoder that came or went between the two listings may have shifted the order,
        // so descriptions and serial numbers would no longer pair up; more entries than the
        // tables hold were never stored. Either way the listing is taken again.
        if (described != numbered || described > room) {
            continue;
        }
        for (uint32_t i = 0; i < described; ++i) {
            CString description(descriptions.Text(i));
            description.TrimRight();
            CString serial(serials.Text(i));
            serial.TrimRight();
            list.AddTail(description + L" (SN:" + serial + L")");
        }
        return 1;
    }
    // Every call succeeded, but the driver's answers never settled: a driver failure all the
    // same, with no status of its own to report.
    return ListingFailed(static_cast<int>(ftd2xx::kOk));
}

bool CTCLprotocol::IdentifierRepresentable(const CString &device) {
    std::string narrow;
    return platform::WideToNarrow(device.GetString(), narrow);
}

bool CTCLprotocol::FlagsRepresentable(unsigned long flags) {
    // Widened first: where unsigned long has 32 bits every value passes.
    return static_cast<uint64_t>(flags) <= kMostOpenFlags;
}

int CTCLprotocol::ConnectDevice(CString device, unsigned long flags) {
    // An identifier the code page cannot hold names no device; the driver would get a null
    // pointer for it, so it is refused as the driver refuses a bad argument, and the driver is
    // not called at all. Flags the driver's 32 bits cannot hold likewise.
    std::string narrow;
    if (!FlagsRepresentable(flags) || !platform::WideToNarrow(device.GetString(), narrow)) {
        return static_cast<int>(ftd2xx::kInvalidParameter);
    }
    // Opening again on an open port would leak the first handle and leave a retry after a
    // failed setup step no chance of succeeding, since the bridge is still held.
    if (m_pPort->IsDeviceOpen()) {
        m_pPort->Close();
    }
    // A new handle starts with the driver's own timeouts, not the ones set on the last.
    m_readTimeoutSet = false;
    int status = m_pPort->OpenEx(&narrow[0], flags);
    if (status != 0) {
        return status;
    }
    // A fresh handle: what the last one still waited for is purged below with the rest.
    m_answerOverdue = false;
    m_drainPutOff = false;

    // The encoder is told its option byte right after the open; its answer does not matter.
    SetOptionByte(kOptionValue);

    if ((status = m_pPort->ResetDevice()) != 0) return status;
    if ((status = m_pPort->Purge(ftd2xx::kPurgeRx)) != 0) return status;
    if ((status = m_pPort->SetLatencyTimer(kLatencyMs)) != 0) return status;
    EnableEventCharacter(*m_pPort);
    if ((status = m_pPort->SetUSBParameters(kUsbInTransferSize, kUsbOutTransferSize)) != 0) {
        return status;
    }
    if ((status = m_pPort->SetTimeouts(kReadTimeoutMs, kWriteTimeoutMs)) != 0) return status;
    m_readTimeoutSet = true;
    return 0;
}
