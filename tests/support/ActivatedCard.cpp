#include "ActivatedCard.h"

#include "SimLink.h"

namespace zttest {

void ConnectToSimulatedCard(CZTDESFireProtocol &card) {
    Sim().sim_reset();
    ASSERT_EQ(0, card.ConnectDevice(CString(L"ZT000001"), 1));
}

void ConnectAndActivate(CZTDESFireProtocol &card) {
    ASSERT_NO_FATAL_FAILURE(ConnectToSimulatedCard(card));
    ASSERT_EQ(1, card.ActivateIdle(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace zttest
