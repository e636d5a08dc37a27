// A card object on device 0 of the simulated driver, answered by the simulated encoder and its
// card rather than by a script. The fixture also activates the card, since the encoder passes
// card commands only to a card it has activated; it takes any gtest base, as ScriptedCard does.
#ifndef ZT_TEST_ACTIVATED_CARD_H
#define ZT_TEST_ACTIVATED_CARD_H

#include <gtest/gtest.h>

#include "CardState.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

namespace zttest {

// Resets the simulator (a factory card in the field) and connects `card`.
void ConnectToSimulatedCard(CZTDESFireProtocol &card);
// The same, then activates the card.
void ConnectAndActivate(CZTDESFireProtocol &card);

template <typename Base = ::testing::Test>
class ActivatedCard : public Base {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectAndActivate(card)); }
    void TearDown() override { ExpectNoEndlessRead(); }

    // A card that failed to answer costs its wait on this clock, not in real time.
    FakeClock clock{1};
    CZTDESFireProtocol card;
    // The card's state, which tests look into between calls (ztcard::Object()).
    ztcard::BoundObject bound{card};
};

}  // namespace zttest

#endif
