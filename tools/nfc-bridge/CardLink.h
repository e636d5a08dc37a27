// What the emulated chip needs of the card side: one card brought up in the field and its
// exchanges. The encoder behind the bridge is one implementation; a test can give another.
#ifndef ZT_NFC_BRIDGE_CARD_LINK_H
#define ZT_NFC_BRIDGE_CARD_LINK_H

#include <vector>

namespace nfcbridge {

// A card as activation found it (ISO/IEC 14443-3 type A and its answer to select).
struct ActivatedCard {
    unsigned char atqa[2] = {};  // as sent on the air: least significant byte first
    unsigned char sak = 0;
    std::vector<unsigned char> uid;
    std::vector<unsigned char> ats;  // with its length byte TL first; empty when none
};

class CardLink {
  public:
    virtual ~CardLink() = default;
    // Request, anticollision, select and RATS of the card in the field; false when none.
    virtual bool Activate(ActivatedCard &card) = 0;
    // One command to the activated card and its whole answer; false when none came.
    virtual bool Exchange(const std::vector<unsigned char> &command,
                          std::vector<unsigned char> &answer) = 0;
};

}  // namespace nfcbridge

#endif
