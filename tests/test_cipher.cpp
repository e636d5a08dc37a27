// The enciphered commands: their frames and the answers they accept against a scripted
// encoder, and against the simulated card that the card really applies what they send.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "ActivatedCard.h"
#include "AllocationCounter.h"
#include "CardState.h"
#include "ScriptedCard.h"
#include "Session.h"
#include "SessionEnds.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

using Key = std::array<unsigned char, 16>;

// Test keys of no public source (the factory key is sixteen zero bytes); what the card makes
// of the enciphered blocks is worked out by the simulated card, and their plaintexts are
// checked byte for byte in test_crc.cpp.
constexpr Key kFactoryKey = {};
constexpr Key kTripleDesKey = {0x3a, 0x91, 0x04, 0x7c, 0x5e, 0xd2, 0x88, 0x16,
                               0xc4, 0x0b, 0x6f, 0x21, 0x97, 0xe5, 0x3d, 0x58};
constexpr Key kSingleDesKey = {0x5c, 0x27, 0x9e, 0x41, 0x08, 0xb3, 0x6d, 0xf0,
                               0x5c, 0x27, 0x9e, 0x41, 0x08, 0xb3, 0x6d, 0xf0};

class ScriptedCipher : public zttest::ScriptedCard<> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedCard::SetUp());
        OpenSession();
    }
    // The session an authentication with kTripleDesKey leaves, without its exchanges.
    static void OpenSession() {
        ztcard::Object().CardSession.BeginLegacy(ztcard::SessionKind::LegacyTripleDes,
                                                 kTripleDesKey.data(), 0x30412211, 0x10412211);
    }
    void TearDown() override {
        ztcard::Object().CardSession.End();
        ScriptedCard::TearDown();
    }

    const Key newKey = kSingleDesKey;
};

TEST_F(ScriptedCipher, Frames) {
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    ASSERT_EQ(1, card.ChangeKeySettings(0x0F));
    Bytes payload = LastSentPayload();
    ASSERT_EQ(11u, payload.size());
    EXPECT_EQ((Bytes{0x52, 0x09, 0x54}), Bytes(payload.begin(), payload.begin() + 3));
    EXPECT_NE((Bytes{0x0F, 0x09, 0xA9, 0, 0, 0, 0, 0}), Bytes(payload.begin() + 3, payload.end()));
    EXPECT_EQ(11, ztcard::Object().SendLength);

    zttest::ScriptFrame({0x00, 0x01, 0x00});
    ASSERT_EQ(1, card.ChangeKey(0x0D, newKey.data(), kFactoryKey.data()));
    payload = LastSentPayload();
    ASSERT_EQ(28u, payload.size());
    EXPECT_EQ((Bytes{0x52, 0x1A, 0xC4, 0x0D}), Bytes(payload.begin(), payload.begin() + 4));
    EXPECT_EQ(28, ztcard::Object().SendLength);

    zttest::ScriptFrame({0x00, 0x03, 0x00, 0x00, 0x00});
    ASSERT_EQ(1, card.ChangeFileSettings(0x07, 0x03, 0xEEEE));
    payload = LastSentPayload();
    ASSERT_EQ(12u, payload.size());
    EXPECT_EQ((Bytes{0x52, 0x0A, 0x5F, 0x07}), Bytes(payload.begin(), payload.begin() + 4));
    EXPECT_EQ(12, ztcard::Object().SendLength);
}

TEST_F(ScriptedCipher, AnswerLengths) {
    struct Case {
        const char *name;
        Bytes answer;
        int keySettings;  // result of ChangeKeySettings and of ChangeKey
        int fileSettings;
    } cases[] = {
        {"status only", {0x00, 0x01, 0x00}, 1, 1},
        {"status and two bytes", {0x00, 0x03, 0x00, 0x00, 0x00}, 0, 1},
        {"length 2", {0x00, 0x02, 0x00, 0x00}, 0, 0},
        {"card refuses", {0x00, 0x01, 0xAE}, 0, 0},
        {"card refuses with length 3", {0x00, 0x03, 0x9D, 0x00, 0x00}, 0, 0},
        {"card wants more", {0x00, 0x01, 0xAF}, 0, 0},
        {"reader status 1", {0x01, 0x01, 0x00}, 0, 0},
        {"reader status 1, length 3", {0x01, 0x03, 0x00, 0x00, 0x00}, 0, 0},
    };
    // An answer of the wrong length ends the session (ZT_E_ANSWER), as one that refuses does
    // not: each command gets a session of its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zttest::ScriptFrame(c.answer);
        OpenSession();
        EXPECT_EQ(c.keySettings, card.ChangeKeySettings(0x0F));
        EXPECT_EQ(card.GetLastErrorCode() != ZT_E_ANSWER, ztcard::Object().CardSession.IsLegacy());
        zttest::ScriptFrame(c.answer);
        OpenSession();
        EXPECT_EQ(c.keySettings, card.ChangeKey(0, newKey.data(), nullptr));
        zttest::ScriptFrame(c.answer);
        OpenSession();
        EXPECT_EQ(c.fileSettings, card.ChangeFileSettings(1, 0x00, 0xEEEE));
    }
}

TEST_F(ScriptedCipher, LinkFailures) {
    EXPECT_EQ(0, card.ChangeKeySettings(0x0F));
    EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
    zttest::ScriptBackInStep();
    Sim().sim_corrupt_checksum(0, 1);
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    EXPECT_EQ(0, card.ChangeKey(0, newKey.data(), nullptr));
    EXPECT_EQ(-6, ztcard::Object().LastExchangeResult);
    zttest::ScriptFrame({0x00, 0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(1, card.ChangeFileSettings(1, 0x00, 0xEEEE));
    EXPECT_EQ(5, ztcard::Object().LastExchangeResult);
}

TEST_F(ScriptedCipher, UnansweredCommandsWaitEightPointTwoFiveSeconds) {
    constexpr uint32_t kCommandWaitMs = 150 * 55;
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"ChangeKeySettings", [&] { return card.ChangeKeySettings(0x0F); }},
        {"ChangeKey", [&] { return card.ChangeKey(1, newKey.data(), kFactoryKey.data()); }},
        {"ChangeFileSettings", [&] { return card.ChangeFileSettings(1, 0x00, 0xEEEE); }},
    };
    bool timedOut = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // After a time-out the link first finds its way back into step; the encoder answers
        // that at once, so it costs a few readings.
        if (timedOut) zttest::ScriptBackInStep();
        clock.Set(0);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(-5, ztcard::Object().LastExchangeResult);
        EXPECT_GE(clock.Now(), kCommandWaitMs);
        EXPECT_LT(clock.Now(), kCommandWaitMs + 10);
        timedOut = true;
    }
}

// Before any authentication there is no cipher word: the commands refuse rather than put the
// parameters, a new key among them, on the link in clear.
TEST_F(ScriptedCipher, NothingIsSentBeforeAnyAuthentication) {
    ztcard::Object().CardSession.End();
    EXPECT_EQ(0, card.ChangeKeySettings(0x0F));
    EXPECT_EQ(0, card.ChangeKey(0, newKey.data(), nullptr));
    EXPECT_EQ(0, card.ChangeKey(1, newKey.data(), kFactoryKey.data()));
    EXPECT_EQ(0, card.ChangeFileSettings(1, 0x00, 0xEEEE));
    EXPECT_EQ(0u, Sim().sim_write_count(0));
}

// --- against the simulated card -----------------------------------------------------------------

constexpr uint32_t kPiccLevel = 0;
unsigned char kApplication[3] = {0x01, 0x02, 0x03};
constexpr uint32_t kApplicationId = 0x030201;

Key CardKey(uint32_t aid, unsigned keyNo) {
    Key key{};
    EXPECT_EQ(1, Sim().sim_card_get_key(0, aid, keyNo, key.data()));
    return key;
}

class ModelCipher : public zttest::ActivatedCard<::testing::TestWithParam<Key>> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ActivatedCard::SetUp());
        masterKey = GetParam();
        ASSERT_EQ(1, Sim().sim_card_set_key(0, kPiccLevel, 0, masterKey.data()));
    }

    Key masterKey;
};

TEST_P(ModelCipher, ChangeTheMasterKeyThenAuthenticateWithIt) {
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    const Key next = masterKey == kTripleDesKey ? kSingleDesKey : kTripleDesKey;
    ASSERT_EQ(1, card.ChangeKey(0, next.data(), nullptr));
    EXPECT_EQ(CardKey(kPiccLevel, 0), next);
    EXPECT_EQ(0, card.Authenticate(0, masterKey.data()));
    EXPECT_EQ(1, card.Authenticate(0, next.data()));
    EXPECT_EQ(0, Sim().sim_card_auth_key(0));
}

// The card applies the new settings: read back through the library, and acted on. Without
// bit 0 the master key can no longer be changed.
TEST_P(ModelCipher, ChangeKeySettings) {
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0E));
    EXPECT_EQ(0x0E, Sim().sim_card_key_settings(0, kPiccLevel));
    unsigned char settings = 0;
    unsigned char keyCount = 0;
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
    EXPECT_EQ(0x0E, settings);

    EXPECT_EQ(0, card.ChangeKey(0, kTripleDesKey.data(), nullptr));
    EXPECT_EQ(CardKey(kPiccLevel, 0), masterKey);
    // Bit 3 is still set, so the settings themselves stay changeable.
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    ASSERT_EQ(1, card.ChangeKeySettings(0x0F));
    ASSERT_EQ(1, card.GetKeySettings(&settings, &keyCount));
    EXPECT_EQ(0x0F, settings);
}

// Key 1 of an application, changed while authenticated with key 0, goes in the XOR form.
TEST_P(ModelCipher, ChangeAnotherKeyOfAnApplication) {
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    ASSERT_EQ(1, card.CreateApplication(kApplication, 0x0F, 2));
    ASSERT_EQ(1, card.SelectApplication(kApplication));
    ASSERT_EQ(1, card.Authenticate(0, kFactoryKey.data()));
    ASSERT_EQ(1, card.ChangeKey(1, masterKey.data(), kFactoryKey.data()));
    EXPECT_EQ(CardKey(kApplicationId, 1), masterKey);
    EXPECT_EQ(1, card.Authenticate(1, masterKey.data()));
    EXPECT_EQ(1, Sim().sim_card_auth_key(0));
}

TEST_P(ModelCipher, ChangeFileSettings) {
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    ASSERT_EQ(1, card.CreateApplication(kApplication, 0x0F, 1));
    ASSERT_EQ(1, card.SelectApplication(kApplication));
    // Change right 0: the change needs the application's key 0, so it goes enciphered.
    ASSERT_EQ(1, card.CreateStdDataFile(4, 0x00, 0xEEE0, 32));
    ASSERT_EQ(1, card.Authenticate(0, kFactoryKey.data()));
    ASSERT_EQ(1, card.ChangeFileSettings(4, 0x01, 0x1230));
    unsigned comm = 0;
    unsigned rights = 0;
    uint32_t size = 0;
    ASSERT_EQ(1, Sim().sim_card_file_settings(0, kApplicationId, 4, &comm, &rights, &size));
    EXPECT_EQ(0x01u, comm);
    EXPECT_EQ(0x1230u, rights);
    EXPECT_EQ(32u, size);

    unsigned char fileType = 0xFF;
    unsigned char commSettings = 0xFF;
    unsigned char accessRights[2] = {};
    unsigned char fileSize[3] = {};
    ASSERT_EQ(1, card.GetFileSettings(4, &fileType, &commSettings, accessRights, fileSize));
    EXPECT_EQ(0x01, commSettings);
    EXPECT_EQ(0x30, accessRights[0]);
    EXPECT_EQ(0x12, accessRights[1]);

    // Enciphered under anything but the card's session key, the block fails the card's CRC
    // check and the settings stay as they are.
    ztcard::Object().SessionKey[0] ^= 0x80;
    EXPECT_EQ(0, card.ChangeFileSettings(4, 0x00, 0xEEE0));
    ASSERT_EQ(1, card.GetFileSettings(4, &fileType, &commSettings, accessRights, fileSize));
    EXPECT_EQ(0x01, commSettings);
    EXPECT_EQ(0x30, accessRights[0]);
    EXPECT_EQ(0x12, accessRights[1]);
}

TEST_P(ModelCipher, NoHeapAllocation) {
    ASSERT_EQ(1, card.Authenticate(0, masterKey.data()));
    zttest::AllocationCounter counter;
    EXPECT_EQ(1, card.ChangeKeySettings(0x0F));
    EXPECT_EQ(1, card.ChangeKey(0, masterKey.data(), nullptr));
    EXPECT_EQ(1, card.Authenticate(0, masterKey.data()));
    card.ChangeFileSettings(1, 0x00, 0xEEEE);
    EXPECT_EQ(0u, counter.Count());
}

// The session key and the cryptogram of the last ChangeKey, still in the command buffer,
// would together give away the new key: ending the session leaves nothing of either, and the
// object that stays has nothing to encipher under.
TEST(SessionWipe, EndSessionAndTheLastObjectLeaveNoSessionBehind) {
    const auto allZero = [](const void *memory, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(memory);
        return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
    };
    const auto sessionGone = [&] {
        return allZero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey) &&
               ztcard::Object().SendCipherWord == 0 && ztcard::Object().ReceiveCipherWord == 0 &&
               allZero(ztcard::Object().CommandBuffer, sizeof ztcard::Object().CommandBuffer) &&
               allZero(ztcard::Object().ResponseBuffer, sizeof ztcard::Object().ResponseBuffer);
    };
    for (const zttest::SessionEndCase &c : zttest::kSessionEnds) {
        SCOPED_TRACE(c.name);
        zttest::FakeClock clock{1};
        auto card = std::make_unique<CZTDESFireProtocol>();
        ASSERT_NO_FATAL_FAILURE(zttest::ConnectAndActivate(*card));
        ASSERT_EQ(1, Sim().sim_card_set_key(0, kPiccLevel, 0, kTripleDesKey.data()));
        ASSERT_EQ(1, card->Authenticate(0, kTripleDesKey.data()));
        ASSERT_EQ(1, card->ChangeKey(0, kSingleDesKey.data(), nullptr));
        {
            const ztcard::BoundObject bound(*card);
            ASSERT_FALSE(allZero(ztcard::Object().SessionKey, sizeof ztcard::Object().SessionKey));
        }

        std::unique_ptr<CZTDESFireProtocol> copy;
        CZTDESFireProtocol &stays = zttest::EndSessionBy(c.end, card, copy);
        {
            const ztcard::BoundObject bound(stays);
            EXPECT_TRUE(sessionGone());
        }
        // Nothing is left to encipher under: the command refuses without traffic.
        Sim().sim_clear_log();
        EXPECT_EQ(0, stays.ChangeKeySettings(0x0F));
        EXPECT_EQ(ZT_E_NO_SESSION, stays.GetLastErrorCode());
        EXPECT_EQ(0u, Sim().sim_write_count(0));
    }
}

// An object's state is wiped as it goes, before its memory is given back: session key, cipher
// words, EV1 key and IV, and both buffers.
TEST(SessionWipe, AnObjectsStateIsWipedAsItGoes) {
    alignas(ztcard::CardObject) unsigned char storage[sizeof(ztcard::CardObject)];
    auto *object = new (storage) ztcard::CardObject(nullptr);
    std::fill(std::begin(object->SessionKey), std::end(object->SessionKey), 0xA5);
    object->SendCipherWord = 0x30412211;
    object->ReceiveCipherWord = 0x10412211;
    std::fill(std::begin(object->CommandBuffer), std::end(object->CommandBuffer), 0xA5);
    std::fill(std::begin(object->ResponseBuffer), std::end(object->ResponseBuffer), 0xA5);
    const Bytes aesKey(16, 0xA5);
    object->CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, aesKey.data());
    object->~CardObject();
    const Bytes secret(4, 0xA5);
    EXPECT_EQ(storage + sizeof storage,
              std::search(storage, storage + sizeof storage, secret.begin(), secret.end()));
}

INSTANTIATE_TEST_SUITE_P(MasterKeys, ModelCipher,
                         ::testing::Values(kFactoryKey, kSingleDesKey, kTripleDesKey),
                         [](const ::testing::TestParamInfo<Key> &info) {
                             return info.param == kFactoryKey     ? std::string("FactoryKey")
                                    : info.param == kSingleDesKey ? std::string("SingleDes")
                                                                  : std::string("TripleDes");
                         });

}  // namespace
