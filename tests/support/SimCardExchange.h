// One command to a simulated card object, as the tests of the card's own answers send it.
#ifndef ZT_TEST_SIM_CARD_EXCHANGE_H
#define ZT_TEST_SIM_CARD_EXCHANGE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Card.h"

namespace zthost {

// The card's whole answer to `command`: at least its status byte and never longer than the
// card's longest answer. The buffer is filled first, so that no earlier answer shows through
// where the card wrote less than it reported.
inline std::vector<unsigned char> SendToCard(ztsim::Card &card,
                                             const std::vector<unsigned char> &command) {
    unsigned char answer[ztsim::Card::kMaxAnswer + 8];
    std::memset(answer, 0xCC, sizeof answer);
    const unsigned length =
        card.Exchange(command.data(), static_cast<unsigned>(command.size()), answer);
    EXPECT_GE(length, 1u);
    EXPECT_LE(length, ztsim::Card::kMaxAnswer);
    return std::vector<unsigned char>(answer, answer + length);
}

}  // namespace zthost

#endif
