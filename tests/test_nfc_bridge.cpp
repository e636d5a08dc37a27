// The PN532 that tools/nfc-bridge plays, over the simulated encoder through the usual driver
// loading. Frames and answers after NXP's PN532 User Manual (UM0701-02): the frame layout of
// section 6.2.1 and its GetFirmwareVersion example, the commands of chapter 7.
#include <gtest/gtest.h>

#include <vector>

#include "EncoderCardLink.h"
#include "Pn532Emulator.h"
#include "Pn532Frames.h"
#include "SimLink.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nfcbridge::FrameKind;

// What a factory-fresh simulated card shows at activation: ATQA 0x0344 (second byte first, as
// the chip prints it), SAK 0x20, its 7-byte UID and its ATS.
const Bytes kListedCard = {0x4B, 0x01, 0x01, 0x03, 0x44, 0x20, 0x07, 0x04, 0x5A, 0x3B,
                           0x12, 0xC4, 0x80, 0x01, 0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
const Bytes kUid = {0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01};

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Pn532Frames, TheHostsFramesAreCutAsTheyComeWhateverPrecedesThem) {
    nfcbridge::Pn532FrameReader reader;
    // The wake-up bytes, GetFirmwareVersion, an ACK, a frame whose length checksum is wrong,
    // a NACK, then SAMConfiguration split over two writes.
    const Bytes stream = {0x55, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD4,
                          0x02, 0x2A, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00,
                          0xFF, 0x02, 0xFD, 0xD4, 0x02, 0x2A, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD4, 0x14, 0x01};
    reader.Feed(stream.data(), stream.size());
    nfcbridge::HostFrame frame;
    std::vector<FrameKind> kinds;
    std::vector<Bytes> bodies;
    while (reader.Next(frame)) {
        kinds.push_back(frame.kind);
        bodies.push_back(frame.body);
    }
    // The SAMConfiguration frame still lacks its checksum and postamble.
    const Bytes rest = {0x17, 0x00};
    reader.Feed(rest.data(), rest.size());
    while (reader.Next(frame)) {
        kinds.push_back(frame.kind);
        bodies.push_back(frame.body);
    }
    // The broken frame is skipped from its start code on, so the bytes behind it are read
    // again: they hold no further start code before the NACK.
    const std::vector<FrameKind> expected = {FrameKind::kCommand, FrameKind::kAck,
                                             FrameKind::kBroken, FrameKind::kNack,
                                             FrameKind::kCommand};
    EXPECT_EQ(expected, kinds);
    ASSERT_EQ(5u, bodies.size());
    EXPECT_EQ(Bytes{0x02}, bodies[0]);
    EXPECT_EQ((Bytes{0x14, 0x01}), bodies[4]);
}

TEST(Pn532Frames, AnswersAreNormalFramesUpTo254BytesAndExtendedBeyond) {
    // The manual's own example: the answer to GetFirmwareVersion of a PN532 1.6.
    EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0x06, 0xFA, 0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0xE8, 0x00}),
              nfcbridge::AnswerFrame({0x03, 0x32, 0x01, 0x06, 0x07}));
    EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}), nfcbridge::AckFrame());
    EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00}),
              nfcbridge::SyntaxErrorFrame());

    // 299 bytes and the TFI: LEN FF FF, then 01 2C and their checksum D3.
    const Bytes body(299, 0x11);
    const Bytes frame = nfcbridge::AnswerFrame(body);
    ASSERT_EQ(8u + 300u + 2u, frame.size());
    EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x2C, 0xD3, 0xD5}),
              Bytes(frame.begin(), frame.begin() + 9));
    // The chip's frame read back as the host reads it.
    nfcbridge::Pn532FrameReader reader;
    Bytes asHost = frame;
    asHost[8] = nfcbridge::kHostToChip;
    unsigned sum = nfcbridge::kHostToChip + 299u * 0x11;
    asHost[frame.size() - 2] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
    reader.Feed(asHost.data(), asHost.size());
    nfcbridge::HostFrame read;
    ASSERT_TRUE(reader.Next(read));
    EXPECT_EQ(FrameKind::kCommand, read.kind);
    EXPECT_EQ(body, read.body);
}

class BridgedCard : public ::testing::Test {
  protected:
    void SetUp() override {
        zttest::Sim().sim_reset();
        ASSERT_EQ("", link.Open(""));
    }
    Bytes Ask(const Bytes &command) { return chip.Answer(command); }

    nfcbridge::EncoderCardLink link;
    nfcbridge::Pn532Emulator chip{link};
};

TEST_F(BridgedCard, ListingActivatesTheCardAndASelectNamesItsUidAsOnTheAir) {
    EXPECT_EQ(kListedCard, Ask({0x4A, 0x01, 0x00}));
    // A 7-byte UID named with the cascade tag before its first level, and bare.
    EXPECT_EQ(kListedCard, Ask(Cat({0x4A, 0x01, 0x00, 0x88}, kUid)));
    EXPECT_EQ(kListedCard, Ask(Cat({0x4A, 0x01, 0x00}, kUid)));
    struct Case {
        const char *what;
        Bytes command;
        Bytes answer;
    };
    const Case cases[] = {
        {"another UID",
         {0x4A, 0x01, 0x00, 0x88, 0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x02},
         {0x4B, 0x00}},
        {"type B at 106 kbps", {0x4A, 0x01, 0x03, 0x00}, {0x4B, 0x00}},
        {"FeliCa at 212 kbps", {0x4A, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}, {0x4B, 0x00}},
        {"no MaxTg", {0x4A}, {}},
        {"three targets", {0x4A, 0x03, 0x00}, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.answer, Ask(c.command)) << c.what;
    }
}

TEST_F(BridgedCard, ExchangesGoToTheSelectedCardOnly) {
    const Bytes wrappedGetVersion = {0x40, 0x01, 0x90, 0x60, 0x00, 0x00, 0x00};
    EXPECT_EQ((Bytes{0x41, 0x27}), Ask(wrappedGetVersion));  // nothing selected yet
    ASSERT_EQ(kListedCard, Ask({0x4A, 0x01, 0x00}));
    const Bytes answer = Ask(wrappedGetVersion);
    // Status 0, the first seven bytes of the card's version (NXP, DESFire) and 91 AF.
    ASSERT_EQ(2u + 7u + 2u, answer.size());
    EXPECT_EQ((Bytes{0x41, 0x00, 0x04, 0x01}), Bytes(answer.begin(), answer.begin() + 4));
    EXPECT_EQ((Bytes{0x91, 0xAF}), Bytes(answer.end() - 2, answer.end()));
    EXPECT_EQ((Bytes{0x41, 0x27}), Ask({0x40, 0x02, 0x90, 0x60, 0x00, 0x00, 0x00}));
    // Released, the target takes no exchange until it is listed again.
    EXPECT_EQ((Bytes{0x53, 0x00}), Ask({0x52, 0x00}));
    EXPECT_EQ((Bytes{0x41, 0x27}), Ask(wrappedGetVersion));
}

TEST_F(BridgedCard, ARandomIdentifierLastsAsLongAsTheField) {
    zttest::Sim().sim_card_random_uid(0, 1);
    const Bytes first = Ask({0x4A, 0x01, 0x00});
    ASSERT_EQ(3u + 2u + 1u + 1u + 4u + 6u, first.size());  // a single-size UID
    const Bytes uid(first.begin() + 7, first.begin() + 11);
    // Deselected and listed again, also by its UID: the card kept its power and its identifier.
    EXPECT_EQ((Bytes{0x45, 0x00}), Ask({0x44, 0x00}));
    EXPECT_EQ(first, Ask({0x4A, 0x01, 0x00}));
    EXPECT_EQ(first, Ask(Cat({0x4A, 0x01, 0x00}, uid)));
    // The field off and on again: a new identifier is drawn.
    EXPECT_EQ(Bytes{0x33}, Ask({0x32, 0x01, 0x00}));
    EXPECT_EQ(Bytes{0x33}, Ask({0x32, 0x01, 0x01}));
    const Bytes next = Ask({0x4A, 0x01, 0x00});
    ASSERT_EQ(first.size(), next.size());
    EXPECT_NE(uid, Bytes(next.begin() + 7, next.begin() + 11));
}

TEST_F(BridgedCard, AFreshCardComesFromTheSimulatorsOwnControl) {
    ASSERT_TRUE(link.CanMakeCardFresh());
    ASSERT_EQ(kListedCard, Ask({0x4A, 0x01, 0x00}));
    // CreateApplication 0x112233 on the factory card (its settings let anyone create).
    EXPECT_EQ((Bytes{0x41, 0x00, 0x00}), Ask({0x40, 0x01, 0xCA, 0x33, 0x22, 0x11, 0x0F, 0x01}));
    EXPECT_EQ(1, zttest::Sim().sim_card_has_application(0, 0x112233));
    ASSERT_TRUE(link.MakeCardFresh());
    EXPECT_EQ(0, zttest::Sim().sim_card_has_application(0, 0x112233));
}

}  // namespace
