// Per-card keys derived from one master key as NXP's application note AN10922 describes:
// the public functions ZTDiversifyKey and ZTDiversificationInput (ZTDESFireProtocol.h) and
// their C forms run on these. Each diversified key is the CMAC, under the master key, of a
// constant byte and the card's diversification input, padded to exactly two cipher blocks.
#ifndef ZT_CARD_KEY_DIVERSIFICATION_H
#define ZT_CARD_KEY_DIVERSIFICATION_H

#include <cstddef>

#include "ztdesfire.h"

namespace ztcard {

// The longest diversification input of each key type: two cipher blocks less the constant.
constexpr std::size_t kAesDiversificationInputLimit = ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX;
constexpr std::size_t kDesDiversificationInputLimit = ZTDESFIRE_DIVERSIFY_DES_INPUT_MAX;

// The limit for keyType (ZT_KEY_AES, ZT_KEY_DES, ZT_KEY_3K3DES), 0 for any other type.
std::size_t DiversificationInputLimit(unsigned char keyType);

// The length of a key of keyType, 0 for any other type.
std::size_t DiversifiedKeyLength(unsigned char keyType);

}  // namespace ztcard

#endif
