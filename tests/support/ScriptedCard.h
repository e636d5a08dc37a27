// A card object on device 0 of the simulated driver with the encoder scripted: every answer the
// library reads is one a test queued. The fixture takes any gtest base, so that parameterised
// suites share it too:
//
//   class Frames : public zttest::ScriptedCard<> {};
//   class Keys : public zttest::ScriptedCard<::testing::TestWithParam<Key>> {};
#ifndef ZT_TEST_SCRIPTED_CARD_H
#define ZT_TEST_SCRIPTED_CARD_H

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

namespace zttest {

// Resets the simulator, scripts the answer to the open sequence's option byte, connects `card`
// and clears the log, so that write 0 is the test's own first frame.
void ConnectToScriptedEncoder(CZTDESFireProtocol &card);

// The payload of a DLE frame as the encoder reads it: doubled DLEs undone, the check byte
// dropped.
Bytes FramePayload(const Bytes &frame);

template <typename Base = ::testing::Test>
class ScriptedCard : public Base {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectToScriptedEncoder(card)); }

    // The payload of write `index` since the connection, and of the last write.
    static Bytes SentPayload(unsigned index) { return FramePayload(WriteAt(index)); }
    static Bytes LastSentPayload() { return SentPayload(Sim().sim_write_count(0) - 1); }

    // Silent answers cost the wait on this clock, not in real time.
    FakeClock clock{1};
    CZTDESFireProtocol card;
};

}  // namespace zttest

#endif
