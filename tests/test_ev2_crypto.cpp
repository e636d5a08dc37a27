// The EV2 secure messaging's cryptography (Ev2Crypto.h) on the worked examples of the public
// application notes, as public test code replays them.
#include <gtest/gtest.h>

#include <string>

#include "Ev2Crypto.h"
#include "TestBytes.h"

using zttest::Bytes;
using zttest::Hex;

namespace {

namespace ev2 = ztcard::ev2;

struct AuthCase {
    const char *name;
    const char *rndA;
    const char *encryptedRndB;
    const char *answer;
    const char *proof;
    const char *ti;
    const char *encKey;
    const char *macKey;
};

// EV2First with the all-zero AES key, LenCap 0 (PCDcap2 and PDcap2 all zero).
// an12196_6_6, an12196_6_10: AN12196 rev 2.0 sections 6.6 and 6.10, as replayed in
//   icedevml/nfc-ev2-crypto, test_ev2.py (test_auth1, test_auth2).
// an12343_t16: AN12343 rev 1.1 table 16, as replayed in the public C++ host test
//   ev3_security_test.cpp ("AN12343 table 16 First mutual authentication").
const AuthCase kAuthCases[] = {
    {"an12196_6_6", "13C5DB8A5930439FC3DEF9A4C675360F", "A04C124213C186F22399D33AC2A30215",
     "35C3E05A752E0144BAC0DE51C1F22C56B34408A23D8AEA266CAB947EA8E0118D",
     "3FA64DB5446D1F34CD6EA311167F5E4985B89690C04A05F17FA7AB2F08120663", "9D00C4DF",
     "1309C877509E5A215007FF0ED19CA564", "4C6626F5E72EA694202139295C7A7FC7"},
    {"an12196_6_10", "B98F4C50CF1C2E084FD150E33992B048", "B875CEB0E66A6C5CD00898DC371F92D1",
     "FF0306E47DFBC50087C4D8A78E88E62DE1E8BE457AA477C707E2F0874916A8B1",
     "0CC9A8094A8EEA683ECAAC5C7BF20584206D0608D477110FC6B3D5D3F65C3A6A", "7614281A",
     "7A93D6571E4B180FCA6AC90C9A7488D4", "FC4AF159B62E549B5812394CAB1918CC"},
    {"an12343_t16", "B04D0787C93EE0CC8CACC8E86F16C6FE", "24677DDBD46349E623798FD729006E79",
     "3B50445F21D21D77D500794DEB245E5A754F5F901844259F4C9B31A5C7335ACD",
     "04C6DBD67417ED0D31DDDE4D2E3FFAC2B4B074F638EEF7FFF9254963B65C7759", "8CF141F3",
     "63DC07286289A7A6C0334CA31C314A04", "774F26743ECE6AF5033B6AE8522946F6"},
};

class Ev2Authentication : public testing::TestWithParam<AuthCase> {};

TEST_P(Ev2Authentication, BothStepsAndTheSessionKeys) {
    const AuthCase &c = GetParam();
    const Bytes key(16, 0);
    const Bytes rndA = Hex(c.rndA);
    Bytes rndB(16);
    Bytes answer(ev2::kChallengeAnswerSize);
    ASSERT_TRUE(ev2::AnswerChallenge(key.data(), Hex(c.encryptedRndB).data(), rndA.data(),
                                     rndB.data(), answer.data()));
    EXPECT_EQ(answer, Hex(c.answer));

    const Bytes noCapabilities(ev2::kCapabilitySize, 0);
    ev2::FirstProof proof{};
    ASSERT_TRUE(ev2::CheckFirstProof(key.data(), Hex(c.proof).data(), rndA.data(),
                                     noCapabilities.data(), &proof));
    EXPECT_EQ(Bytes(proof.ti, proof.ti + 4), Hex(c.ti));
    EXPECT_EQ(Bytes(proof.pdCap2, proof.pdCap2 + 6), noCapabilities);

    Bytes enc(16), mac(16);
    ASSERT_TRUE(
        ev2::DeriveSessionKeys(key.data(), rndA.data(), rndB.data(), enc.data(), mac.data()));
    EXPECT_EQ(enc, Hex(c.encKey));
    EXPECT_EQ(mac, Hex(c.macKey));
}

TEST_P(Ev2Authentication, AProofWithAnyBitChangedIsRefused) {
    const AuthCase &c = GetParam();
    const Bytes key(16, 0);
    const Bytes noCapabilities(ev2::kCapabilitySize, 0);
    const Bytes good = Hex(c.proof);
    // A bit in the block with RndA', and one in the block with the capabilities.
    for (const size_t at : {size_t{5}, size_t{31}}) {
        Bytes proof = good;
        proof[at] ^= 0x01;
        ev2::FirstProof out{};
        EXPECT_FALSE(ev2::CheckFirstProof(key.data(), proof.data(), Hex(c.rndA).data(),
                                          noCapabilities.data(), &out))
            << at;
    }
    // A PCDcap2 other than the one the card echoes.
    Bytes otherCapabilities(ev2::kCapabilitySize, 0);
    otherCapabilities[0] = 0x01;
    ev2::FirstProof out{};
    EXPECT_FALSE(ev2::CheckFirstProof(key.data(), good.data(), Hex(c.rndA).data(),
                                      otherCapabilities.data(), &out));
}

INSTANTIATE_TEST_SUITE_P(Notes, Ev2Authentication, testing::ValuesIn(kAuthCases),
                         [](const testing::TestParamInfo<AuthCase> &info) {
                             return std::string(info.param.name);
                         });

// The non-first proof is E(RndA') alone under the key from a zero IV; the AN12343 table-16
// RndA rotated, enciphered under the zero key, as the same public C++ host test builds it.
TEST(Ev2Authentication, NonFirstProof) {
    const Bytes key(16, 0);
    const Bytes rndA = Hex("B04D0787C93EE0CC8CACC8E86F16C6FE");
    Bytes proof = Hex("4D0787C93EE0CC8CACC8E86F16C6FEB0");
    unsigned char iv[16] = {};
    ASSERT_TRUE(ztcrypto::CbcEncrypt(ztcrypto::Cipher::Aes128, key.data(), iv, proof.data(),
                                     proof.data(), proof.size()));
    EXPECT_TRUE(ev2::CheckNonFirstProof(key.data(), proof.data(), rndA.data()));
    proof[15] ^= 0x80;
    EXPECT_FALSE(ev2::CheckNonFirstProof(key.data(), proof.data(), rndA.data()));
}

// One command of a session: what goes on the wire after the header, and its MAC.
struct CommandCase {
    const char *name;
    const char *encKey;
    const char *macKey;
    const char *ti;
    uint16_t counter;
    unsigned char command;
    const char *header;
    const char *data;  // before padding and encipherment
    bool full;         // the data go enciphered
    const char *wireData;
    const char *mac;
};

const std::string k25Bytes22(50, '2');

// an12196_5_3: AN12196 rev 2.0 section 5.3 (GetFileSettings, MACed), as replayed in
//   icedevml/nfc-ev2-crypto, test_ev2.py test_mac1.
// an12196_6_12, an12196_7_3: sections 6.12 (WriteData, full) and 7.3 (GetCardUID, full), the
//   same file's test_full2 and test_full3.
// an12196_t26: AN12196 rev 2.0 table 26 (ChangeKey of the authenticated key 0, CmdCtr 3), as
//   replayed in drusifer/ntag424_sdm_provisioner, tests/test_crypto_components.py.
// an12343_t40: AN12343 rev 1.1 table 40 (ChangeKey of key 0, CmdCtr 0), the same file.
// an12343_t23 .. t26: AN12343 rev 1.1 tables 23 and 24 (WriteData and ReadData, MACed) and
//   25 and 26 (the same, full), as replayed in the public C++ host test ev3_security_test.cpp.
const CommandCase kCommandCases[] = {
    {"an12196_5_3", "00000000000000000000000000000000", "8248134A386E86EB7FAF54A52E536CB6",
     "7A21085E", 0, 0xF5, "02", "", false, "", "6597A457C8CD442C"},
    {"an12196_6_12", "7A93D6571E4B180FCA6AC90C9A7488D4", "FC4AF159B62E549B5812394CAB1918CC",
     "7614281A", 0, 0x8D, "030000000A0000", "0102030405060708090A", true,
     "6B5E6804909962FC4E3FF5522CF0F843", "6C0C53315B9C73AA"},
    {"an12196_7_3", "2B4D963C014DC36F24F69A50A394F875", "379D32130CE61705DD5FD8C36B95D764",
     "DF055522", 0, 0x51, "", "", false, "", "8E2C155ADDA99BE3"},
    {"an12196_t26", "4CF3CB41A22583A61E89B158D252FC53", "5529860B2FC5FB6154B7F28361D30BF9",
     "7614281A", 3, 0xC4, "00", "5004BF991F408672B1EF00F08F9E864701", true,
     "C0EB4DEEFEDDF0B513A03A95A75491818580503190D4D05053FF75668A01D6FD", "A6610234BDED6432"},
    {"an12343_t40", "E156C8522F7C8DC82B0C99BA847DE723", "45D50C1570000D2F173DF949288E3CAD",
     "94297F4D", 0, 0xC4, "00", "0123456789012345678901234567890100", true,
     "BF5400DC97A1FBD65BE870716D6F11F8161BB4CA472856DB94AB94B2EC1A13E6", "27CE07CF56C11091"},
    {"an12343_t23", "C4C9F2A734F32967FAC80A0F37C764F0", "9366FA195EB566F5BD2BAD4020B83002",
     "E2D3AF69", 0, 0x8D, "00000000190000", k25Bytes22.c_str(), false, k25Bytes22.c_str(),
     "68F2C28C575A1628"},
    {"an12343_t24", "C4C9F2A734F32967FAC80A0F37C764F0", "9366FA195EB566F5BD2BAD4020B83002",
     "E2D3AF69", 1, 0xAD, "00000000300000", "", false, "", "0D9BE191D5960834"},
    {"an12343_t25", "FFBCFE1F41840A09C9A88D0A4B10DF05", "37E7234B11BEBEFDE41A8F290090EF80",
     "CD73D8E5", 0, 0x8D, "00000000190000", k25Bytes22.c_str(), true,
     "D7446FBC912580C0A65E738D28B609E43ADBB8FB2B4CA68744D1BBEBB37EBD32", "700ADF7BB9F62A6C"},
    {"an12343_t26", "FFBCFE1F41840A09C9A88D0A4B10DF05", "37E7234B11BEBEFDE41A8F290090EF80",
     "CD73D8E5", 1, 0xAD, "00000000300000", "", false, "", "7CF94F122B3DB05F"},
};

class Ev2Command : public testing::TestWithParam<CommandCase> {};

TEST_P(Ev2Command, WireDataAndMac) {
    const CommandCase &c = GetParam();
    ev2::Ev2Keys keys;
    keys.Begin(Hex(c.encKey).data(), Hex(c.macKey).data(), Hex(c.ti).data(), c.counter);
    Bytes data = Hex(c.data);
    if (c.full) {
        const size_t length = data.size();
        data.resize(ev2::PaddedLength(length));
        ev2::Pad(data.data(), length);
        ASSERT_TRUE(keys.EncipherCommandData(data.data(), data.size()));
    }
    EXPECT_EQ(data, Hex(c.wireData));

    ztcrypto::Cmac cmac;
    const Bytes header = Hex(c.header);
    Bytes mac(ev2::kMacSize);
    ASSERT_TRUE(keys.StartCommandMac(cmac, c.command));
    ASSERT_TRUE(cmac.Update(header.data(), header.size()));
    ASSERT_TRUE(cmac.Update(data.data(), data.size()));
    ASSERT_TRUE(ev2::Ev2Keys::FinishMac(cmac, mac.data()));
    EXPECT_EQ(mac, Hex(c.mac));
}

INSTANTIATE_TEST_SUITE_P(Notes, Ev2Command, testing::ValuesIn(kCommandCases),
                         [](const testing::TestParamInfo<CommandCase> &info) {
                             return std::string(info.param.name);
                         });

// One answer of a session: its data as they came, the MAC behind them, and what they say.
struct AnswerCase {
    const char *name;
    const char *encKey;
    const char *macKey;
    const char *ti;
    uint16_t counter;  // of the command answered (its answer's is one more)
    const char *wireData;
    const char *mac;
    bool full;
    const char *plain;
};

const std::string k48Bytes = k25Bytes22 + std::string(46, '0');

// The answers to the commands above, from the same sources.
const AnswerCase kAnswerCases[] = {
    {"an12196_5_3", "00000000000000000000000000000000", "8248134A386E86EB7FAF54A52E536CB6",
     "7A21085E", 0, "0040EEEE000100D1FE001F00004400004400002000006A0000", "2A474282E7A47986", false,
     "0040EEEE000100D1FE001F00004400004400002000006A0000"},
    {"an12196_6_12", "7A93D6571E4B180FCA6AC90C9A7488D4", "FC4AF159B62E549B5812394CAB1918CC",
     "7614281A", 0, "", "C26D236E4A7C046D", false, ""},
    {"an12196_7_3", "2B4D963C014DC36F24F69A50A394F875", "379D32130CE61705DD5FD8C36B95D764",
     "DF055522", 0, "70756055688505B52A5E26E59E329CD6", "595F672298EA41B7", true, "04958CAA5C5E80"},
    {"an12343_t23", "C4C9F2A734F32967FAC80A0F37C764F0", "9366FA195EB566F5BD2BAD4020B83002",
     "E2D3AF69", 0, "", "0820F68898C2A7F1", false, ""},
    {"an12343_t24", "C4C9F2A734F32967FAC80A0F37C764F0", "9366FA195EB566F5BD2BAD4020B83002",
     "E2D3AF69", 1, k48Bytes.c_str(), "A49A44222D926666", false, k48Bytes.c_str()},
    {"an12343_t25", "FFBCFE1F41840A09C9A88D0A4B10DF05", "37E7234B11BEBEFDE41A8F290090EF80",
     "CD73D8E5", 0, "", "B9A534A7A73EE0DD", false, ""},
    {"an12343_t26", "FFBCFE1F41840A09C9A88D0A4B10DF05", "37E7234B11BEBEFDE41A8F290090EF80",
     "CD73D8E5", 1,
     "8848D0F9B9FD4495770C89925B2A85C7274D350FA9029C484D43804886662DC4"
     "2D7F40A6D7A415E4A71EFF79EB8E5721AC3BF1CAAFE8EB2CAA2DC162E67A97A3",
     "8ED7888F22B3A587", true, k48Bytes.c_str()},
};

class Ev2Answer : public testing::TestWithParam<AnswerCase> {};

TEST_P(Ev2Answer, MacAndData) {
    const AnswerCase &c = GetParam();
    ev2::Ev2Keys keys;
    keys.Begin(Hex(c.encKey).data(), Hex(c.macKey).data(), Hex(c.ti).data(), c.counter);
    keys.Advance();
    Bytes data = Hex(c.wireData);
    ztcrypto::Cmac cmac;
    Bytes mac(ev2::kMacSize);
    ASSERT_TRUE(keys.StartAnswerMac(cmac, 0x00));
    ASSERT_TRUE(cmac.Update(data.data(), data.size()));
    ASSERT_TRUE(ev2::Ev2Keys::FinishMac(cmac, mac.data()));
    EXPECT_EQ(mac, Hex(c.mac));
    if (c.full) {
        ASSERT_TRUE(keys.DecipherAnswerData(data.data(), data.size()));
        size_t plain = 0;
        ASSERT_TRUE(ev2::Unpadded(data.data(), data.size(), &plain));
        data.resize(plain);
    }
    EXPECT_EQ(data, Hex(c.plain));
}

INSTANTIATE_TEST_SUITE_P(Notes, Ev2Answer, testing::ValuesIn(kAnswerCases),
                         [](const testing::TestParamInfo<AnswerCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(Ev2Padding, WholeBlocksGainAWholeBlockAndBadPaddingIsRefused) {
    EXPECT_EQ(ev2::PaddedLength(0), 16u);
    EXPECT_EQ(ev2::PaddedLength(15), 16u);
    EXPECT_EQ(ev2::PaddedLength(16), 32u);
    EXPECT_EQ(ev2::PaddedLength(17), 32u);

    Bytes block(32, 0xEE);
    ev2::Pad(block.data(), 16);
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()), Hex("80000000000000000000000000000000"));
    size_t plain = 99;
    ASSERT_TRUE(ev2::Unpadded(block.data(), block.size(), &plain));
    EXPECT_EQ(plain, 16u);

    struct {
        const char *name;
        Bytes data;
    } refused[] = {
        {"no 0x80", Bytes(16, 0)},
        {"a byte after 0x80", Hex("EE800000000000000000000000000001")},
        {"0x80 before the last block", zttest::Cat(Hex("80"), Bytes(31, 0))},
        {"not whole blocks", Hex("EE80")},
        {"nothing", {}},
    };
    for (const auto &c : refused) {
        EXPECT_FALSE(ev2::Unpadded(c.data.data(), c.data.size(), &plain)) << c.name;
    }
}

TEST(Ev2Counter, TheLastCounterIsNeverSentAndEndWipes) {
    const Bytes key(16, 0x11);
    const Bytes ti = Hex("01020304");
    ev2::Ev2Keys keys;
    EXPECT_FALSE(keys.CanSend());
    keys.Begin(key.data(), key.data(), ti.data(), 0xFFFE);
    EXPECT_TRUE(keys.CanSend());
    keys.Advance();
    EXPECT_EQ(keys.Counter(), 0xFFFF);
    EXPECT_FALSE(keys.CanSend());

    // A non-first authentication keeps the counter and TI.
    keys.Rekey(key.data(), key.data());
    EXPECT_EQ(keys.Counter(), 0xFFFF);
    EXPECT_EQ(Bytes(keys.Ti(), keys.Ti() + 4), ti);

    keys.End();
    EXPECT_FALSE(keys.Active());
    ztcrypto::Cmac cmac;
    EXPECT_FALSE(keys.StartCommandMac(cmac, 0x51));
    Bytes block(16);
    EXPECT_FALSE(keys.EncipherCommandData(block.data(), block.size()));
}

}  // namespace
