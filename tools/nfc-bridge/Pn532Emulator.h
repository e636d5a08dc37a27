// The commands of an NXP PN532 as a host library drives it in reader (initiator) mode, answered
// over a CardLink. Command codes, parameters and answers follow the PN532 User Manual (NXP
// UM0701-02), chapter 7; only 106 kbps type A targets are listed, one at a time.
#ifndef ZT_NFC_BRIDGE_PN532_EMULATOR_H
#define ZT_NFC_BRIDGE_PN532_EMULATOR_H

#include <map>
#include <vector>

#include "CardLink.h"

namespace nfcbridge {

class Pn532Emulator {
  public:
    explicit Pn532Emulator(CardLink &link) : m_link(link) {}
    // The answer body (answer code and data, without TFI) to one command body; an empty
    // result asks for the syntax error frame.
    std::vector<unsigned char> Answer(const std::vector<unsigned char> &command);
    // A host has let go of the line: no target is selected any more.
    void Reset();

  private:
    std::vector<unsigned char> ListPassiveTarget(const std::vector<unsigned char> &command);
    std::vector<unsigned char> DataExchange(const std::vector<unsigned char> &command);
    std::vector<unsigned char> GeneralStatus() const;

    CardLink &m_link;
    // The field goes off: a card in it loses power and, with it, a random identifier.
    void FieldOff();

    bool m_targetSelected = false;
    ActivatedCard m_card;
    // A card was listed since the field last came on. A card that stays powered keeps the
    // identifier it answered with, also a random one, which it draws as it powers up in the
    // field (as NXP describes the random ID of its DESFire cards; no source here says more).
    // The encoder's activation may draw a new one each time, so a listing in the same field
    // shows the card as first listed.
    bool m_listedInThisField = false;
    // The chip's registers as the host last wrote them (reads of others give 0).
    std::map<unsigned, unsigned char> m_registers;
};

}  // namespace nfcbridge

#endif
