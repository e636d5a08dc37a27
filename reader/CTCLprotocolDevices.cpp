// Listing the attached encoders and opening one.
#include <string>
#include <vector>

#include "CTCLprotocol.h"
#include "CUSBCom.h"
#include "LinkReport.h"
#include "TextConversion.h"

namespace {

// Link settings applied after an encoder is opened.
constexpr unsigned char kOptionValue = 0x12;
constexpr unsigned char kLatencyMs = 1;
constexpr unsigned long kUsbInTransferSize = 320;
constexpr unsigned long kUsbOutTransferSize = 0;
constexpr unsigned long kReadTimeoutMs = 300;
constexpr unsigned long kWriteTimeoutMs = 300;

// One listing table: a buffer per device and a null slot after the last, as the driver
// expects. Sized from the driver's device count, so any number of encoders is listed.
class ListingTable {
  public:
    ListingTable(uint32_t devices, unsigned bufferSize)
        : m_bufferSize(bufferSize),
          m_storage(static_cast<size_t>(devices) * bufferSize, '\0'),
          m_slots(static_cast<size_t>(devices) + 1, nullptr) {
        for (uint32_t i = 0; i < devices; ++i) {
            m_slots[i] = &m_storage[static_cast<size_t>(i) * bufferSize];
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

}  // namespace

int CTCLprotocol::ListingFailed(int status) const {
    if (m_pPort->IsBound()) {
        LastLinkFailure.Note(LinkFault::kDriver);
        LastLinkFailure.driverStatus = status;
    } else {
        LastLinkFailure.Note(LinkFault::kNoDriver);
    }
    return 0;
}

int CTCLprotocol::ListDevices(CStringList &list) {
    uint32_t devices = 0;
    int status = m_pPort->ListDevices(&devices, nullptr, ftd2xx::kListNumberOnly);
    if (status != 0) {
        return ListingFailed(status);
    }
    ListingTable descriptions(devices, ftd2xx::kDescriptionSize);
    ListingTable serials(devices, ftd2xx::kSerialNumberSize);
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
    // A device plugged in between the calls may raise the count the driver reports; only the
    // buffers that exist are read.
    uint32_t entries = devices;
    if (described < entries) entries = described;
    if (numbered < entries) entries = numbered;
    for (uint32_t i = 0; i < entries; ++i) {
        CString description(descriptions.Text(i));
        description.TrimRight();
        CString serial(serials.Text(i));
        serial.TrimRight();
        list.AddTail(description + L" (SN:" + serial + L")");
    }
    return 1;
}

int CTCLprotocol::ConnectDevice(CString device, unsigned long flags) {
    // An identifier the code page cannot hold names no device; the driver would get a null
    // pointer for it, so it is refused as the driver refuses a bad argument, and the driver is
    // not called at all.
    std::string narrow;
    if (!platform::WideToNarrow(device.GetString(), narrow)) {
        return static_cast<int>(ftd2xx::kInvalidParameter);
    }
    // Opening again on an open port would leak the first handle and leave a retry after a
    // failed setup step no chance of succeeding, since the bridge is still held.
    if (m_pPort->IsDeviceOpen()) {
        m_pPort->Close();
    }
    int status = m_pPort->OpenEx(&narrow[0], flags);
    if (status != 0) {
        return status;
    }

    // The encoder is told its option byte right after the open; its answer does not matter.
    SetOptionByte(kOptionValue);

    if ((status = m_pPort->ResetDevice()) != 0) return status;
    if ((status = m_pPort->Purge(ftd2xx::kPurgeRx)) != 0) return status;
    if ((status = m_pPort->SetLatencyTimer(kLatencyMs)) != 0) return status;
    if ((status = m_pPort->SetUSBParameters(kUsbInTransferSize, kUsbOutTransferSize)) != 0) {
        return status;
    }
    if ((status = m_pPort->SetTimeouts(kReadTimeoutMs, kWriteTimeoutMs)) != 0) return status;
    return 0;
}
