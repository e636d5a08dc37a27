// The card side of the bridge: the encoder's activation and card exchange over CTCLprotocol,
// which loads the driver library by the usual dynamic path, so that the simulated encoder and a
// real one are driven alike.
#ifndef ZT_NFC_BRIDGE_ENCODER_CARD_LINK_H
#define ZT_NFC_BRIDGE_ENCODER_CARD_LINK_H

#include <string>

#include "CTCLprotocol.h"
#include "CardLink.h"
#include "DynamicLibrary.h"

namespace nfcbridge {

class EncoderCardLink : public CardLink {
  public:
    // Opens the encoder with this serial number, or the first one listed when it is empty.
    // Returns an empty text on success, else why it failed.
    std::string Open(const std::string &serial);
    bool Activate(ActivatedCard &card) override;
    bool Exchange(const std::vector<unsigned char> &command,
                  std::vector<unsigned char> &answer) override;
    // The card in the encoder's field becomes factory-fresh. Only the simulated driver can do
    // that (its control sim_card_factory); a real card keeps its contents, and false is
    // returned.
    bool CanMakeCardFresh() const { return m_factory != nullptr; }
    bool MakeCardFresh();

  private:
    CTCLprotocol m_protocol;
    // The driver library once more: the loader hands back the instance the port bound, whose
    // controls, when it is the simulator, reach the card in this encoder's field.
    platform::DynamicLibrary m_driver;
    void (*m_factory)(int device) = nullptr;
    int m_deviceNumber = 0;
};

}  // namespace nfcbridge

#endif
