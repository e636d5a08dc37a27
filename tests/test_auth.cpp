// Authentication: the two exchanges byte for byte against a scripted encoder, every way the
// card's answers can be refused, and the real challenge exchange against the simulated card.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "ActivatedCard.h"
#include "CardState.h"
#include "ScriptedCard.h"
#include "SecureRandom.h"
#include "SimCardHost.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

using Block = std::array<unsigned char, 8>;
using Key = std::array<unsigned char, 16>;

// Test keys and challenges of no public source: every expected byte of the exchange is worked
// out here with the DES backend (CardEncipher below), itself checked against FIPS 81 and NIST
// SP 800-67 known answers in test_des.cpp.
constexpr Key kSingleDesKey = {0x3a, 0x91, 0x04, 0x7c, 0x5e, 0xd2, 0x88, 0x16,
                               0x3a, 0x91, 0x04, 0x7c, 0x5e, 0xd2, 0x88, 0x16};
constexpr Key kTripleDesKey = {0x3a, 0x91, 0x04, 0x7c, 0x5e, 0xd2, 0x88, 0x16,
                               0xc4, 0x0b, 0x6f, 0x21, 0x97, 0xe5, 0x3d, 0x58};
constexpr Block kHostChallenge = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
constexpr Block kCardChallenge = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

// --- an injected random source ----------------------------------------------------------------

unsigned g_draws = 0;
bool g_randomWorks = true;

bool KnownChallenge(unsigned char *out, size_t length) {
    ++g_draws;
    for (size_t i = 0; i < length; ++i) {
        out[i] = kHostChallenge[i % kHostChallenge.size()];
    }
    return g_randomWorks;
}

// --- the card's side of the arithmetic ---------------------------------------------------------

// The card enciphers where the host deciphers: E(K1) D(K2) E(K1), which is single DES when the
// halves are equal. It serves both ways: what the card sends, and how it reads what came.
Block CardEncipher(const Key &key, const unsigned char *in) {
    Block out{};
    zthost::HostEncipher(key, in, out.data());
    return out;
}

Block RotateLeft(const Block &block) {
    Block out{};
    for (size_t i = 0; i < block.size(); ++i) {
        out[i] = block[(i + 1) % block.size()];
    }
    return out;
}

Bytes Answer(unsigned char cardStatus, const Block &block) {
    Bytes answer{0x00, 0x09, cardStatus};
    for (unsigned char byte : block) {
        answer.push_back(byte);
    }
    return answer;
}

Bytes FirstAnswer(const Key &key) {
    return Answer(0xAF, CardEncipher(key, kCardChallenge.data()));
}

Bytes SecondAnswer(const Key &key, const Block &proof) {
    return Answer(0x00, CardEncipher(key, proof.data()));
}

std::array<unsigned char, 16> SessionKeyNow() {
    std::array<unsigned char, 16> key{};
    std::memcpy(key.data(), ztcard::Object().SessionKey, key.size());
    return key;
}

const std::array<unsigned char, 16> kEarlierSession = {1, 2,  3,  4,  5,  6,  7,  8,
                                                       9, 10, 11, 12, 13, 14, 15, 16};

// The key kinds and the cipher words each one sets for the enciphered commands.
struct KeyWords {
    const char *name;
    const Key &key;
    uint32_t send;
    uint32_t receive;
};

class ScriptedAuthentication : public zttest::ScriptedCard<> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedCard::SetUp());
        g_draws = 0;
        g_randomWorks = true;
        platform::SetRandomSourceForTesting(KnownChallenge);
        std::memcpy(ztcard::Object().SessionKey, kEarlierSession.data(), kEarlierSession.size());
        ztcard::Object().SendCipherWord = 0;
        ztcard::Object().ReceiveCipherWord = 0;
    }
    void TearDown() override { platform::SetRandomSourceForTesting(nullptr); }

    void ExpectFailedWithoutSession() { EXPECT_EQ(SessionKeyNow(), kEarlierSession); }
};

TEST_F(ScriptedAuthentication, SucceedsWithBothKeyKinds) {
    const KeyWords cases[] = {
        {"single DES", kSingleDesKey, 0x30000051, 0x10000051},
        {"two-key triple DES", kTripleDesKey, 0x30412211, 0x10412211},
    };
    for (const KeyWords &c : cases) {
        SCOPED_TRACE(c.name);
        Sim().sim_clear_log();
        g_draws = 0;
        zttest::ScriptFrame(FirstAnswer(c.key));
        zttest::ScriptFrame(SecondAnswer(c.key, RotateLeft(kHostChallenge)));
        ASSERT_EQ(1, card.Authenticate(0x05, c.key.data()));

        EXPECT_EQ(c.send, ztcard::Object().SendCipherWord);
        EXPECT_EQ(c.receive, ztcard::Object().ReceiveCipherWord);
        EXPECT_EQ(1u, g_draws);
        ASSERT_EQ(2u, Sim().sim_write_count(0));
        EXPECT_EQ(zttest::WriteAt(0), zttest::DleFrame({0x52, 0x02, 0x0A, 0x05}));

        // The card reads the second frame as one chain: A = card(C1), B' = card(C2) XOR C1.
        const Bytes second = SentPayload(1);
        ASSERT_EQ(19u, second.size());
        EXPECT_EQ((Bytes{0x52, 0x11, 0xAF}), Bytes(second.begin(), second.begin() + 3));
        EXPECT_EQ(CardEncipher(c.key, second.data() + 3), kHostChallenge);
        Block rotatedCardChallenge = CardEncipher(c.key, second.data() + 11);
        for (size_t i = 0; i < 8; ++i) {
            rotatedCardChallenge[i] ^= second[3 + i];
        }
        EXPECT_EQ(rotatedCardChallenge, RotateLeft(kCardChallenge));

        const std::array<unsigned char, 16> expected = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1,
                                                        0xB2, 0xB3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                        0xB4, 0xB5, 0xB6, 0xB7};
        EXPECT_EQ(SessionKeyNow(), expected);
    }
}

// A single differing byte, even the last, makes the key two-key triple DES. The words become
// the session's only once the card has proved the key: an attempt that fails (here a silent
// encoder) leaves none, so no enciphered command can go out under them.
TEST_F(ScriptedAuthentication, WordsFollowTheKeyOnlyOnceTheCardProvesIt) {
    Key almostEqual = kSingleDesKey;
    almostEqual[15] ^= 0x01;
    const KeyWords cases[] = {
        {"equal halves", kSingleDesKey, 0x30000051, 0x10000051},
        {"halves differ in byte 15", almostEqual, 0x30412211, 0x10412211},
        {"all zero", Key{}, 0x30000051, 0x10000051},
    };
    for (const KeyWords &c : cases) {
        SCOPED_TRACE(c.name);
        ztcard::Object().SendCipherWord = 0;
        ztcard::Object().ReceiveCipherWord = 0;
        EXPECT_EQ(0, card.Authenticate(0, c.key.data()));
        EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
        EXPECT_EQ(0u, ztcard::Object().SendCipherWord);
        EXPECT_EQ(0u, ztcard::Object().ReceiveCipherWord);
        EXPECT_EQ(0u, g_draws);
        // The time-out puts the link out of step: the encoder answers the search first.
        zttest::ScriptBackInStep();
        zttest::ScriptFrame(FirstAnswer(c.key));
        zttest::ScriptFrame(SecondAnswer(c.key, RotateLeft(kHostChallenge)));
        ASSERT_EQ(1, card.Authenticate(0, c.key.data()));
        EXPECT_EQ(c.send, ztcard::Object().SendCipherWord);
        EXPECT_EQ(c.receive, ztcard::Object().ReceiveCipherWord);
        EXPECT_EQ(1, card.EndSession());
        g_draws = 0;
    }
}

TEST_F(ScriptedAuthentication, RefusedFirstAnswerEndsTheCallBeforeTheChallenge) {
    const Bytes good = FirstAnswer(kSingleDesKey);
    Bytes shorter(good.begin(), good.end() - 1);
    shorter[1] = 0x08;
    Bytes longer = good;
    longer[1] = 0x0A;
    longer.push_back(0x00);
    struct Case {
        const char *name;
        Bytes answer;
    } cases[] = {
        {"length 8", shorter},
        {"length 10", longer},
        {"length 9 but card status 0x00", Answer(0x00, kCardChallenge)},
        {"card error", {0x00, 0x01, 0xAE}},
        {"reader status 1", {0x01, 0x09, 0xAF, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zttest::ScriptFrame(c.answer);
        Sim().sim_clear_log();
        EXPECT_EQ(0, card.Authenticate(0, kSingleDesKey.data()));
        EXPECT_EQ(1u, Sim().sim_write_count(0));
    }

    SCOPED_TRACE("wrong check byte");
    Sim().sim_corrupt_checksum(0, 1);
    zttest::ScriptFrame(good);
    Sim().sim_clear_log();
    EXPECT_EQ(0, card.Authenticate(0, kSingleDesKey.data()));
    EXPECT_EQ(-6, ztcard::Object().LastExchangeResult);
    EXPECT_EQ(1u, Sim().sim_write_count(0));

    EXPECT_EQ(0u, g_draws);
    ExpectFailedWithoutSession();
}

TEST_F(ScriptedAuthentication, FailingRandomSourceSendsNoSecondFrame) {
    g_randomWorks = false;
    zttest::ScriptFrame(FirstAnswer(kSingleDesKey));
    EXPECT_EQ(0, card.Authenticate(0, kSingleDesKey.data()));
    EXPECT_EQ(1u, g_draws);
    EXPECT_EQ(1u, Sim().sim_write_count(0));
    ExpectFailedWithoutSession();
}

// Both exchanges are card commands: an unanswered one costs 150 units of 55 ms, not the
// shorter wait of the data frames.
TEST_F(ScriptedAuthentication, EachUnansweredExchangeWaitsEightPointTwoFiveSeconds) {
    constexpr uint32_t kCommandWaitMs = 150 * 55;
    for (unsigned answered : {0u, 1u}) {
        SCOPED_TRACE(answered == 0 ? "first exchange" : "second exchange");
        Sim().sim_clear_log();
        // After the first run's time-out the link first finds its way back into step, with one
        // header-framed exchange of its own that the encoder answers at once.
        if (answered == 1) zttest::ScriptBackInStep();
        if (answered == 1) zttest::ScriptFrame(FirstAnswer(kSingleDesKey));
        clock.Set(0);
        EXPECT_EQ(0, card.Authenticate(0, kSingleDesKey.data()));
        EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
        EXPECT_EQ(answered == 0 ? 1u : 3u, Sim().sim_write_count(0));
        // The answered exchanges cost a few clock readings, the silent one its whole wait.
        EXPECT_GE(clock.Now(), kCommandWaitMs);
        EXPECT_LT(clock.Now(), kCommandWaitMs + 20);
    }
    ExpectFailedWithoutSession();
}

TEST_F(ScriptedAuthentication, RefusedSecondAnswerKeepsTheEarlierSession) {
    const Block rotated = RotateLeft(kHostChallenge);
    Block lastByteWrong = rotated;
    lastByteWrong[7] ^= 0x01;
    const Bytes good = SecondAnswer(kTripleDesKey, rotated);
    Bytes wrongLength = good;
    wrongLength[1] = 0x08;
    wrongLength.pop_back();
    struct Case {
        const char *name;
        Bytes answer;
    } cases[] = {
        {"proof wrong in byte 7 only", SecondAnswer(kTripleDesKey, lastByteWrong)},
        {"proof not rotated", SecondAnswer(kTripleDesKey, kHostChallenge)},
        {"proof under another key", SecondAnswer(kSingleDesKey, rotated)},
        {"card status 0xAF", Answer(0xAF, CardEncipher(kTripleDesKey, rotated.data()))},
        {"length 8", wrongLength},
        {"card refuses", {0x00, 0x01, 0xAE}},
        {"reader status 1", {0x01, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zttest::ScriptFrame(FirstAnswer(kTripleDesKey));
        zttest::ScriptFrame(c.answer);
        Sim().sim_clear_log();
        EXPECT_EQ(0, card.Authenticate(1, kTripleDesKey.data()));
        EXPECT_EQ(2u, Sim().sim_write_count(0));
        ExpectFailedWithoutSession();
    }

    SCOPED_TRACE("no second answer");
    zttest::ScriptFrame(FirstAnswer(kTripleDesKey));
    EXPECT_EQ(0, card.Authenticate(1, kTripleDesKey.data()));
    EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
    ExpectFailedWithoutSession();
}

// --- against the simulated card -----------------------------------------------------------------

class ModelAuthentication : public zttest::ActivatedCard<> {};

TEST_F(ModelAuthentication, RightKeySucceedsWrongKeyFails) {
    Key wrongSecondHalf = kTripleDesKey;
    wrongSecondHalf[12] ^= 0x40;
    Key parityFlipped = kTripleDesKey;
    for (unsigned char &byte : parityFlipped) {
        byte ^= 0x01;
    }
    struct Case {
        const char *name;
        Key cardKey;
        Key right;
        Key wrong;
    } cases[] = {
        {"factory key", Key{}, Key{}, kSingleDesKey},
        {"single DES", kSingleDesKey, kSingleDesKey, Key{}},
        {"two-key triple DES", kTripleDesKey, kTripleDesKey, wrongSecondHalf},
        {"two-key triple DES, parity bits do not count", kTripleDesKey, parityFlipped,
         kSingleDesKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, Sim().sim_card_set_key(0, 0, 0, c.cardKey.data()));
        EXPECT_EQ(0, card.Authenticate(0, c.wrong.data()));
        EXPECT_EQ(-1, Sim().sim_card_auth_key(0));
        EXPECT_EQ(1, card.Authenticate(0, c.right.data()));
        EXPECT_EQ(0, Sim().sim_card_auth_key(0));
    }
}

// Each authentication agrees a fresh session key from fresh challenges.
TEST_F(ModelAuthentication, SessionKeysDiffer) {
    ASSERT_EQ(1, card.Authenticate(0, Key{}.data()));
    const auto first = SessionKeyNow();
    ASSERT_EQ(1, card.Authenticate(0, Key{}.data()));
    EXPECT_NE(SessionKeyNow(), first);
}

}  // namespace
