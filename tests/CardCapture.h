// Conversations of real cards, replayed through the scripted encoder: each exchange as its
// capture shows it, the card bytes the host sent and the card's answer, in hex. The encoder
// frames both in its own card-exchange command, which these helpers add and take off.
#ifndef ZT_TEST_CARD_CAPTURE_H
#define ZT_TEST_CARD_CAPTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "ScriptedCard.h"
#include "SimLink.h"
#include "TestBytes.h"

namespace zttest {

struct CapturedExchange {
    const char *sent;    // card bytes, command first
    const char *answer;  // status first
};

// The encoder's card exchange: its command code on the way out, its success status on the way
// back, each followed by the count of card bytes.
constexpr unsigned char kCardExchangeCommand = 0x52;
constexpr unsigned char kEncoderOk = 0x00;

// Queues the encoder's answer to each exchange in turn.
inline void ScriptAnswers(const std::vector<CapturedExchange> &exchanges) {
    for (const CapturedExchange &exchange : exchanges) {
        const Bytes answer = Hex(exchange.answer);
        Bytes payload{kEncoderOk, static_cast<unsigned char>(answer.size())};
        payload.insert(payload.end(), answer.begin(), answer.end());
        ScriptFrame(payload);
    }
}

// Every write since the log was cleared carried the captured card bytes, one exchange each,
// in order.
inline void ExpectSentAsCaptured(const std::vector<CapturedExchange> &exchanges) {
    ASSERT_EQ(exchanges.size(), Sim().sim_write_count(0));
    for (unsigned i = 0; i < exchanges.size(); ++i) {
        const Bytes sent = Hex(exchanges[i].sent);
        Bytes payload{kCardExchangeCommand, static_cast<unsigned char>(sent.size())};
        payload.insert(payload.end(), sent.begin(), sent.end());
        EXPECT_EQ(payload, FramePayload(WriteAt(i)))
            << "exchange " << i << ": " << exchanges[i].sent;
    }
}

}  // namespace zttest

#endif
