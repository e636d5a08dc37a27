// A card object on device 0 of the simulated driver with the encoder scripted: every answer the
// library reads is one a test queued. The fixture takes any gtest base, so that parameterised
// suites share it too:
//
//   class Frames : public zttest::ScriptedCard<> {};
//   class Keys : public zttest::ScriptedCard<::testing::TestWithParam<Key>> {};
#ifndef ZT_TEST_SCRIPTED_CARD_H
#define ZT_TEST_SCRIPTED_CARD_H

#include <gtest/gtest.h>

#include "CardState.h"
#include "FakeClock.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

namespace zttest {

// Resets the simulator, scripts the answer to the open sequence's option byte, connects
// `protocol` (a card object, or the encoder layer on its own) and clears the log, so that
// write 0 is the test's own first frame.
template <typename Protocol>
void ConnectToScriptedEncoder(Protocol &protocol) {
    Sim().sim_reset();
    Sim().sim_set_scripted(0, 1);
    ScriptFrame({0x00, 0x00});
    ASSERT_EQ(0, protocol.ConnectDevice(CString(L"ZT000001"), 1));
    Sim().sim_clear_log();
}

// Scripts the encoder's answer to the request with which the link finds its way back into step
// after a receive gave up: its reader text, header-framed under the sequence value that the
// next header-framed message takes. Script it just before the answer of the request that
// follows a time-out.
void ScriptBackInStep(int device = 0);

// The payload of a DLE frame as the encoder reads it: doubled DLEs undone, the check byte
// dropped.
Bytes FramePayload(const Bytes &frame);

template <typename Base = ::testing::Test>
class ScriptedCard : public Base {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectToScriptedEncoder(card)); }
    void TearDown() override { ExpectNoEndlessRead(); }

    // The payload of write `index` since the connection, and of the last write.
    static Bytes SentPayload(unsigned index) { return FramePayload(WriteAt(index)); }
    static Bytes LastSentPayload() { return SentPayload(Sim().sim_write_count(0) - 1); }

    // Silent answers cost the wait on this clock, not in real time.
    FakeClock clock{1};
    CZTDESFireProtocol card;
    // The card's state, which tests look into between calls (ztcard::Object()).
    ztcard::BoundObject bound{card};
};

}  // namespace zttest

#endif
