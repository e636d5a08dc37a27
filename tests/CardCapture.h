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

// "DESFire EV1 Communication Examples", a PN532 debug log of real EV1 cards published by their
// author with his Arduino DESFire library and with the RFDoorLock project (sotechcllc/
// RFDoorLock, Desfire EV1 Communication Examples.htm), and replayed in the python-desfire
// tests: AES authentication with key 10 18 20 ... 88 and RndA 40 E7 D2 71 ..., then the whole
// life of file 5 (80 bytes, plain communication): created, listed, its settings read, written
// in two pieces, read in two and deleted, each answer with the card's CMAC.
inline const char *const kCapturedAesKey = "10182028303840485058606870788088";
inline const char *const kCapturedAesRndA = "40E7D27174CBA675E8EFBAB99C530E3D";
inline const std::vector<CapturedExchange> kCapturedAesAuthentication = {
    {"AA 00", "AF B3 51 CB 24 65 D4 F3 3A C6 27 FD 6E 87 A1 68 F2"},
    {"AF 04 4B 6C AC 34 3A 08 65 89 51 49 64 9C A8 DD E1 F5 AC 4E C6 7B D2 08 90 0A F0 2F 04 "
     "9E 05 F0 B0",
     "00 A2 EE 14 4B 10 12 FB EB 7B 2F 11 13 2D 95 A4 54"},
};
inline const std::vector<CapturedExchange> kCapturedAesFileLife = {
    {"CD 05 00 11 00 50 00 00", "00 A7 53 16 AD 15 96 B9 53"},
    {"6F", "00 05 2D 5F F6 7F FE C9 D2 D3"},
    {"F5 05", "00 00 00 11 00 50 00 00 2A AC 75 17 02 4E 09 DC"},
    {"3D 05 00 00 00 34 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 "
     "16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33",
     "00 76 5C 9D AA 50 EC B6 2F"},
    {"3D 05 34 00 00 1C 00 00 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 "
     "4A 4B 4C 4D 4E 4F",
     "00 3E 0A ED 98 6B 8B 0F 37"},
    {"BD 05 00 00 00 30 00 00",
     "00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C "
     "1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 4C 65 F1 F8 42 26 2B AC"},
    {"BD 05 30 00 00 20 00 00",
     "00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B 4C "
     "4D 4E 4F F0 22 05 CF 91 3C 03 C9"},
    {"DF 05", "00 1B EF 0D 32 B6 D1 D7 F9"},
};

}  // namespace zttest

#endif
