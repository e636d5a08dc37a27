// AN10922 key diversification: the published vectors of each key type, both paths of the
// note's padding, the argument checks of both interfaces, and per-card keys on the simulated
// card from its real UID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ActivatedCard.h"
#include "AllocationCounter.h"
#include "CardState.h"
#include "CipherBackend.h"
#include "Session.h"
#include "SimLink.h"
#include "TestBytes.h"
#include "ZTDESFireProtocol.h"
#include "ztdesfire.h"

using zttest::Bytes;
using zttest::Hex;
using zttest::Sim;

namespace {

struct Vector {
    const char *source;
    unsigned char keyType;
    const char *master;
    const char *input;
    const char *key;
};

// The note's worked examples, AN10922 rev. 2.0: section 2.2.1 (AES-128), 2.4.1 (two-key triple
// DES) and 2.5.1 (three-key triple DES), as the test suites of libfreefare
// (test/test_mifare_key_deriver.c) and libSpookyAction (test "AES KDF", "3K3DES KDF") replay
// them. Input: the UID 04 78 2E 21 80 1D 80, the application 30 42 F5 and the system identifier
// "NXP Abu", cut to the type's limit. The two-key input fills its blocks (the unpadded path);
// the other two are padded. The DES results carry the master key's version 0x55 in their
// first 8 low bits (and 0xAA in the second 8 of the two-key one).
// AN10957 (pages 13-14), as libfreefare replays it: an input of one byte of UID length and six
// of UID, so short that a plain CMAC would pad it to one block.
const Vector kPublished[] = {
    {"AN10922 2.2.1", ZT_KEY_AES, "00112233445566778899AABBCCDDEEFF",
     "04782E21801D80 3042F5 4E585020416275", "A8DD63A3B89D54B37CA802473FDA9175"},
    {"AN10922 2.4.1", ZT_KEY_DES, "00112233445566778899AABBCCDDEEFF",
     "04782E21801D80 3042F5 4E58502041", "16F9587D9E8910C96B9649D007107DD6"},
    {"AN10922 2.5.1", ZT_KEY_3K3DES, "00112233445566778899AABBCCDDEEFF0102030405060708",
     "04782E21801D80 3042F5 4E5850", "2E0DD03774D3FA9B5705AB0BDA91CA0B55B8E07FCDBF10EC"},
    {"AN10957 p. 13-14", ZT_KEY_AES, "F3F93776 98707B68 8EAF84AB E39E3791", "04DEADBEEFFEED",
     "0BB408BAFF98B6EE9F2E1585777F6A51"},
};

Bytes Diversify(unsigned char keyType, const Bytes &master, const Bytes &input) {
    Bytes key(master.size(), 0xEE);
    EXPECT_EQ(ZT_OK, ZTDiversifyKey(keyType, master.data(), input.data(),
                                    static_cast<unsigned long>(input.size()), key.data()));
    return key;
}

// A plain CMAC of constant || input, as a careless implementation of the note would make it.
Bytes PlainCmac(ztcrypto::Cipher cipher, const Bytes &key, unsigned char constant,
                const Bytes &input) {
    const Bytes message = zttest::Cat({constant}, input);
    Bytes mac(ztcrypto::BlockSize(cipher));
    ztcrypto::Cmac cmac;
    EXPECT_TRUE(cmac.Begin(cipher, key.data(), nullptr));
    EXPECT_TRUE(cmac.Update(message.data(), message.size()));
    EXPECT_TRUE(cmac.Finish(mac.data()));
    return mac;
}

TEST(Diversification, PublishedVectorsOfEachKeyType) {
    for (const Vector &v : kPublished) {
        SCOPED_TRACE(v.source);
        const Bytes master = Hex(v.master), input = Hex(v.input);
        Bytes key(master.size(), 0xEE);
        zttest::AllocationCounter counter;
        ASSERT_EQ(ZT_OK, ZTDiversifyKey(v.keyType, master.data(), input.data(),
                                        static_cast<unsigned long>(input.size()), key.data()));
        EXPECT_EQ(0u, counter.Count()) << "diversifying allocates nothing";
        EXPECT_EQ(Hex(v.key), key);
    }
}

// The note builds the input from the card's UID, the application and a system identifier.
TEST(Diversification, TheInputHelperBuildsTheNotesInput) {
    const Bytes uid = Hex("04782E21801D80"), aid = Hex("3042F5");
    const std::string system = "NXP Abu";
    unsigned char input[ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX];
    unsigned char length = 0;
    ASSERT_EQ(ZT_OK, ZTDiversificationInput(ZT_KEY_AES, uid.data(), 7, aid.data(),
                                            reinterpret_cast<const unsigned char *>(system.data()),
                                            7, input, &length));
    EXPECT_EQ(Hex(kPublished[0].input), Bytes(input, input + length));
    // Seven bytes of system identifier make 17, beyond the DES kinds' 15: refused, untouched.
    length = 0;
    EXPECT_EQ(ZT_E_ARGUMENT,
              ZTDiversificationInput(ZT_KEY_DES, uid.data(), 7, aid.data(),
                                     reinterpret_cast<const unsigned char *>(system.data()), 7,
                                     input, &length));
    EXPECT_EQ(0, length);
    ASSERT_EQ(ZT_OK, ZTDiversificationInput(ZT_KEY_3K3DES, uid.data(), 7, aid.data(),
                                            reinterpret_cast<const unsigned char *>(system.data()),
                                            3, input, &length));
    EXPECT_EQ(Hex(kPublished[2].input), Bytes(input, input + length));
    EXPECT_EQ(ZT_OK, ZTDiversificationInput(ZT_KEY_AES, uid.data(), 4, aid.data(), nullptr, 0,
                                            input, &length));
    EXPECT_EQ(7, length);
    EXPECT_EQ(ZT_E_ARGUMENT, ZTDiversificationInput(ZT_KEY_AES, uid.data(), 5, aid.data(), nullptr,
                                                    0, input, &length))
        << "no UID has 5 bytes";
}

// Only a message (constant and input) of exactly two blocks is a plain CMAC; every shorter
// one is padded across both blocks and finished with the second subkey. A plain CMAC of the
// AN10957 input is what libfreefare's flag AN10922_FLAG_EMULATE_ISSUE_91 reproduces of an
// early fault of its own: 721E2C01E81AF85D815633969CEA2607.
TEST(Diversification, OnlyAFullMessageIsAPlainCmac) {
    using ztcrypto::Cipher;
    const Bytes aesKey = Hex(kPublished[3].master);
    const Bytes shortInput = Hex(kPublished[3].input);
    EXPECT_EQ(Hex("721E2C01E81AF85D815633969CEA2607"),
              PlainCmac(Cipher::Aes128, aesKey, 0x01, shortInput));
    EXPECT_NE(PlainCmac(Cipher::Aes128, aesKey, 0x01, shortInput),
              Diversify(ZT_KEY_AES, aesKey, shortInput));

    // Full: 31 bytes after the constant for AES, 15 for DES. Padded: one byte less, and (for
    // AES) 16 after the constant, one block and one more byte, which a plain CMAC also pads.
    const Bytes full = zttest::Pattern(31, 7);
    EXPECT_EQ(PlainCmac(Cipher::Aes128, aesKey, 0x01, full), Diversify(ZT_KEY_AES, aesKey, full));
    for (std::size_t length : {1u, 14u, 15u, 16u, 30u}) {
        SCOPED_TRACE(length);
        const Bytes input(full.begin(), full.begin() + static_cast<long>(length));
        const Bytes plain = PlainCmac(Cipher::Aes128, aesKey, 0x01, input);
        EXPECT_EQ(length >= 16, plain == Diversify(ZT_KEY_AES, aesKey, input));
    }

    const Bytes desKey = Hex(kPublished[1].master);
    const Bytes desFull(full.begin(), full.begin() + 15);
    const Bytes desKey3 = Hex(kPublished[2].master);
    const Bytes two = Diversify(ZT_KEY_DES, desKey, desFull);
    const Bytes three = Diversify(ZT_KEY_3K3DES, desKey3, desFull);
    // The MACs' low bits give way to the key version: compare the others.
    const auto high = [](Bytes b) {
        for (unsigned char &c : b) c &= 0xFE;
        return b;
    };
    EXPECT_EQ(high(zttest::Cat(PlainCmac(Cipher::TwoKeyTripleDes, desKey, 0x21, desFull),
                               PlainCmac(Cipher::TwoKeyTripleDes, desKey, 0x22, desFull))),
              high(two));
    const Bytes mac1 = PlainCmac(Cipher::ThreeKeyTripleDes, desKey3, 0x31, desFull);
    const Bytes rest = zttest::Cat(PlainCmac(Cipher::ThreeKeyTripleDes, desKey3, 0x32, desFull),
                                   PlainCmac(Cipher::ThreeKeyTripleDes, desKey3, 0x33, desFull));
    EXPECT_EQ(high(mac1), high(Bytes(three.begin(), three.begin() + 8)));
    EXPECT_EQ(rest, Bytes(three.begin() + 8, three.end())) << "beyond the version, the MACs";
}

// The DES kinds take the master key's version, whatever the MACs' low bits were.
TEST(Diversification, DesResultsKeepTheMasterKeysVersion) {
    Bytes master = zttest::Pattern(24, 3);
    const unsigned char version = 0xC3;
    for (unsigned i = 0; i < 8; ++i) {
        master[i] = static_cast<unsigned char>((master[i] & 0xFE) | ((version >> (7 - i)) & 1));
    }
    const Bytes input = Hex("04112233445566 010203");
    for (unsigned char type : {ZT_KEY_DES, ZT_KEY_3K3DES}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Bytes key = Diversify(
            type, Bytes(master.begin(), master.begin() + (type == ZT_KEY_DES ? 16 : 24)), input);
        unsigned char first = 0, second = 0;
        for (unsigned i = 0; i < 8; ++i) {
            first = static_cast<unsigned char>(first << 1 | (key[i] & 1));
            second = static_cast<unsigned char>(second << 1 | (key[8 + i] & 1));
        }
        EXPECT_EQ(version, first);
        if (type == ZT_KEY_DES) {
            EXPECT_EQ(static_cast<unsigned char>(~version), second);
        }
    }
}

// Wrong types, lengths and missing pointers are refused, the output untouched; the output may
// be the master key's own storage.
TEST(Diversification, RefusesWhatItCannotDiversify) {
    const Bytes master = Hex(kPublished[2].master);
    const Bytes input = zttest::Pattern(32, 5);
    struct Case {
        const char *name;
        unsigned char keyType;
        const unsigned char *master;
        const unsigned char *input;
        unsigned long length;
    } const cases[] = {
        {"single-DES type code of no kind", 0x20, master.data(), input.data(), 8},
        {"AES type with its flag bit only", 0xC0, master.data(), input.data(), 8},
        {"empty input", ZT_KEY_AES, master.data(), input.data(), 0},
        {"AES input of 32 bytes", ZT_KEY_AES, master.data(), input.data(), 32},
        {"two-key input of 16 bytes", ZT_KEY_DES, master.data(), input.data(), 16},
        {"three-key input of 16 bytes", ZT_KEY_3K3DES, master.data(), input.data(), 16},
        {"no master key", ZT_KEY_AES, nullptr, input.data(), 8},
        {"no input", ZT_KEY_AES, master.data(), nullptr, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key(24, 0xEE);
        EXPECT_EQ(ZT_E_ARGUMENT,
                  ZTDiversifyKey(c.keyType, c.master, c.input, c.length, key.data()));
        EXPECT_EQ(Bytes(24, 0xEE), key);
    }
    EXPECT_EQ(ZT_E_ARGUMENT, ZTDiversifyKey(ZT_KEY_AES, master.data(), input.data(), 8, nullptr));

    Bytes inPlace = Hex(kPublished[0].master);
    const Bytes noteInput = Hex(kPublished[0].input);
    ASSERT_EQ(ZT_OK, ZTDiversifyKey(ZT_KEY_AES, inPlace.data(), noteInput.data(),
                                    static_cast<unsigned long>(noteInput.size()), inPlace.data()));
    EXPECT_EQ(Hex(kPublished[0].key), inPlace);
}

// The C forms check the lengths C callers pass beside each buffer.
TEST(Diversification, TheCInterfaceChecksEveryLength) {
    const Bytes master = Hex(kPublished[2].master);
    const Bytes input = Hex(kPublished[2].input);
    uint8_t key[24] = {};
    EXPECT_EQ(ZT_E_ARGUMENT, ztdesfire_DiversifyKey(ZT_KEY_3K3DES, master.data(), 16, input.data(),
                                                    input.size(), key, sizeof key));
    EXPECT_EQ(ZT_E_ARGUMENT, ztdesfire_DiversifyKey(ZT_KEY_3K3DES, master.data(), 24, input.data(),
                                                    input.size(), key, 23));
    EXPECT_EQ(ZT_E_ARGUMENT, ztdesfire_DiversifyKey(ZT_KEY_AES, master.data(), 16, input.data(),
                                                    static_cast<size_t>(1) << 32 | 8, key, 16))
        << "a length beyond 32 bits is not cut to 8";
    ASSERT_EQ(ZT_OK, ztdesfire_DiversifyKey(ZT_KEY_3K3DES, master.data(), 24, input.data(),
                                            input.size(), key, sizeof key));
    EXPECT_EQ(Hex(kPublished[2].key), Bytes(key, key + 24));

    const Bytes uid = Hex("04782E21801D80"), aid = Hex("3042F5");
    const uint8_t system[] = {'N', 'X', 'P'};
    uint8_t out[31];
    size_t length = 0;
    EXPECT_EQ(ZT_E_ARGUMENT,
              ztdesfire_DiversificationInput(ZT_KEY_DES, uid.data(), 7, aid.data(), 2, system, 3,
                                             out, sizeof out, &length));
    EXPECT_EQ(ZT_E_ARGUMENT, ztdesfire_DiversificationInput(ZT_KEY_DES, uid.data(), 7, aid.data(),
                                                            3, system, 3, out, 12, &length));
    EXPECT_EQ(ZT_E_ARGUMENT,
              ztdesfire_DiversificationInput(ZT_KEY_DES, uid.data(), 7 + 256, aid.data(), 3, system,
                                             3, out, sizeof out, &length));
    ASSERT_EQ(ZT_OK, ztdesfire_DiversificationInput(ZT_KEY_DES, uid.data(), 7, aid.data(), 3,
                                                    system, 3, out, 13, &length));
    EXPECT_EQ(Hex(kPublished[2].input), Bytes(out, out + length));
}

// --- per-card keys on the simulated card ---------------------------------------------------

struct KeyKind {
    const char *name;
    unsigned char keyType;
    unsigned char keyLength;
};

class DiversifiedOnTheCard : public zttest::ActivatedCard<::testing::TestWithParam<KeyKind>> {
  protected:
    void TearDown() override {
        ztcard::Object().CardSession.End();
        Sim().sim_card_random_uid(0, 0);
        zttest::ActivatedCard<::testing::TestWithParam<KeyKind>>::TearDown();
    }

    int Authenticate(unsigned char keyNo, const unsigned char *key) {
        return GetParam().keyType == ZT_KEY_AES
                   ? card.AuthenticateAES(keyNo, key)
                   : card.AuthenticateISO(keyNo, key, GetParam().keyLength);
    }
};

// A card that shows a random identifier: its real UID in an EV1 session, the application's key
// 1 diversified from it and changed with ChangeKeyEx, then authenticated with the derived key
// (and refused the master key itself).
TEST_P(DiversifiedOnTheCard, ARoundTripThroughChangeKeyEx) {
    const KeyKind kind = GetParam();
    Sim().sim_card_random_uid(0, 1);
    unsigned char atqa[2], shown[10], shownLength = 0, sak = 0;
    ASSERT_EQ(1, card.ActivateIdle(atqa, shown, &shownLength, &sak));
    ASSERT_EQ(4, shownLength);

    const unsigned char zero[24] = {};
    ASSERT_EQ(1, card.AuthenticateISO(0, zero, 16));
    unsigned char aid[3] = {0x56, 0x34, 0x12};
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, kind.keyType));
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, Authenticate(0, zero));
    unsigned char uid[7], uidLength = 0;
    ASSERT_EQ(1, card.GetCardUID(uid, &uidLength));

    const Bytes master = zttest::Pattern(kind.keyLength, 11);
    const unsigned char system[] = {0x5A, 0x54, 0x01};
    unsigned char input[31], inputLength = 0;
    ASSERT_EQ(ZT_OK, ZTDiversificationInput(kind.keyType, uid, uidLength, aid, system,
                                            sizeof system, input, &inputLength));
    unsigned char key[24];
    ASSERT_EQ(ZT_OK, ZTDiversifyKey(kind.keyType, master.data(), input, inputLength, key));
    ASSERT_EQ(1, card.ChangeKeyEx(1, kind.keyType, key, 0x21, zero));

    EXPECT_EQ(0, Authenticate(1, master.data())) << "the card holds its own key, not the master";
    EXPECT_EQ(0xAE, card.GetLastCardStatus());
    ASSERT_EQ(1, Authenticate(1, key));
    unsigned char version = 0;
    ASSERT_EQ(1, card.GetKeyVersion(1, &version));
    EXPECT_EQ(0x21, version);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, DiversifiedOnTheCard,
                         ::testing::Values(KeyKind{"Aes", ZT_KEY_AES, 16},
                                           KeyKind{"TwoKey", ZT_KEY_DES, 16},
                                           KeyKind{"ThreeKey", ZT_KEY_3K3DES, 24}),
                         [](const ::testing::TestParamInfo<KeyKind> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
