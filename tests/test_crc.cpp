// The CRCs against published values, and the plaintexts that the enciphered commands build
// around them, recovered from the frames the encoder receives.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "CardState.h"
#include "Crc.h"
#include "ScriptedCard.h"
#include "Session.h"
#include "SimCardHost.h"
#include "SimLink.h"
#include "ZTDESFireProtocol.h"

using zttest::Bytes;
using zttest::Sim;

namespace {

Bytes Crc16(const Bytes &data, uint16_t initial, uint16_t polynomial) {
    const unsigned char init[2] = {static_cast<unsigned char>(initial & 0xFF),
                                   static_cast<unsigned char>(initial >> 8)};
    const unsigned char poly[2] = {static_cast<unsigned char>(polynomial & 0xFF),
                                   static_cast<unsigned char>(polynomial >> 8)};
    Bytes result{0xEE, 0xEE};
    ztcard::CalcCrc16(data.data(), data.size(), init, poly, result.data());
    return result;
}

Bytes CrcA(const Bytes &data) {
    Bytes result{0xEE, 0xEE};
    ztcard::CalcIso14443ACrc(data.data(), data.size(), result.data());
    return result;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        for (unsigned char byte : part) {
            out.push_back(byte);
        }
    }
    return out;
}

Bytes Text(const char *text) {
    return Bytes(text, text + std::strlen(text));
}

struct CrcAnswer {
    const char *source;
    Bytes data;
    Bytes crc;  // low byte first
};

// CRC_A from ISO/IEC 14443-3 (annex B) and the check value of the public catalogue of
// parametrised CRC algorithms; each row names its source.
TEST(Crc, CrcAKnownAnswers) {
    const CrcAnswer answers[] = {
        {"ISO/IEC 14443-3 Annex B, CRC_A example 1", {0x00, 0x00}, {0xA0, 0x1E}},
        {"ISO/IEC 14443-3 Annex B, CRC_A example 2", {0x12, 0x34}, {0x26, 0xCF}},
        {"Catalogue of parametrised CRC algorithms, CRC-16/ISO-IEC-14443-3-A check",
         Text("123456789"),
         {0x05, 0xBF}},
        {"worked out here: no data leaves the initial value 0x6363 of ISO/IEC 14443-3",
         {},
         {0x63, 0x63}},
    };
    for (const CrcAnswer &answer : answers) {
        EXPECT_EQ(CrcA(answer.data), answer.crc) << answer.source;
    }
}

// The general routine under other initial values and polynomials: CRC_B from ISO/IEC 14443-3
// (annex B) and check values of the catalogue of parametrised CRC algorithms. CRC_B differs
// from this routine by a final complement, which is applied here.
TEST(Crc, GeneralRoutineTakesInitialValueAndPolynomial) {
    struct Case {
        const char *source;
        Bytes data;
        uint16_t initial;
        uint16_t polynomial;
        bool complement;
        Bytes crc;
    } cases[] = {
        {"ISO/IEC 14443-3 Annex B, CRC_B example 1",
         {0x00, 0x00, 0x00},
         0xFFFF,
         0x8408,
         true,
         {0xCC, 0xC6}},
        {"ISO/IEC 14443-3 Annex B, CRC_B example 2",
         {0x0F, 0xAA, 0xFF},
         0xFFFF,
         0x8408,
         true,
         {0xFC, 0xD1}},
        {"ISO/IEC 14443-3 Annex B, CRC_B example 3",
         {0x0A, 0x12, 0x34, 0x56},
         0xFFFF,
         0x8408,
         true,
         {0x2C, 0xF6}},
        {"Catalogue of parametrised CRC algorithms, CRC-16/KERMIT check",
         Text("123456789"),
         0x0000,
         0x8408,
         false,
         {0x89, 0x21}},
        {"Catalogue of parametrised CRC algorithms, CRC-16/MODBUS check",
         Text("123456789"),
         0xFFFF,
         0xA001,
         false,
         {0x37, 0x4B}},
    };
    for (const Case &c : cases) {
        Bytes crc = Crc16(c.data, c.initial, c.polynomial);
        if (c.complement) {
            crc[0] = static_cast<unsigned char>(~crc[0]);
            crc[1] = static_cast<unsigned char>(~crc[1]);
        }
        EXPECT_EQ(crc, c.crc) << c.source;
    }
}

TEST(Crc, NullResultIsAllowed) {
    const unsigned char data[] = {0x12, 0x34};
    const unsigned char init[] = {0x63, 0x63};
    const unsigned char poly[] = {0x08, 0x84};
    ztcard::CalcCrc16(data, sizeof data, init, poly, nullptr);
    ztcard::CalcIso14443ACrc(data, sizeof data, nullptr);
}

// --- plaintexts of the enciphered commands ---------------------------------------------------

using Block = std::array<unsigned char, 8>;

// Undoes the host's send chain the way the card does, P(n) = E(C(n)) XOR C(n-1): the card
// enciphers what the host made by deciphering, E(K1) D(K2) E(K1) being single DES under a
// single-DES session key's equal halves.
Bytes CardDecipher(const Bytes &cryptogram) {
    zthost::Key sessionKey{};
    std::memcpy(sessionKey.data(), ztcard::Object().SessionKey, sessionKey.size());
    Bytes plaintext(cryptogram.size());
    Block previous{};
    for (size_t at = 0; at + 8 <= cryptogram.size(); at += 8) {
        Block block{};
        zthost::HostEncipher(sessionKey, cryptogram.data() + at, block.data());
        for (size_t i = 0; i < 8; ++i) {
            plaintext[at + i] = block[i] ^ previous[i];
        }
        std::memcpy(previous.data(), cryptogram.data() + at, 8);
    }
    return plaintext;
}

// Test keys of no public source, one of each kind; the expected plaintexts below are worked out
// here with the CRC_A of ISO/IEC 14443-3 (CRC_A of 0x0F is 09 A9, of 03 EE EE is 89 37, of
// sixteen zero bytes is 37 49, low byte first).
struct Session {
    const char *name;
    bool tripleDes;
    uint32_t sendWord;
    const char *key;
};

const Session kSessions[] = {
    {"single DES session", false, 0x30000051,
     "\x3a\x91\x04\x7c\x5e\xd2\x88\x16"
     "\x3a\x91\x04\x7c\x5e\xd2\x88\x16"},
    {"two-key triple-DES session", true, 0x30412211,
     "\x3a\x91\x04\x7c\x5e\xd2\x88\x16"
     "\xc4\x0b\x6f\x21\x97\xe5\x3d\x58"},
};

class EncipheredPlaintext : public zttest::ScriptedCard<::testing::TestWithParam<Session>> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedCard::SetUp());
        const uint32_t sendWord = GetParam().sendWord;
        ztcard::Object().CardSession.BeginLegacy(
            sendWord == 0x30000051 ? ztcard::SessionKind::LegacyDes
                                   : ztcard::SessionKind::LegacyTripleDes,
            reinterpret_cast<const unsigned char *>(GetParam().key), sendWord,
            sendWord & ~0x20000000u);
    }
    void TearDown() override { ztcard::Object().CardSession.End(); }

    // Deciphers the cryptogram of the last frame written, which starts at payload offset
    // `cryptogramAt`.
    Bytes SentPlaintext(size_t cryptogramAt) {
        const Bytes payload = LastSentPayload();
        EXPECT_GT(payload.size(), cryptogramAt);
        return CardDecipher(Bytes(payload.begin() + cryptogramAt, payload.end()));
    }
};

TEST_P(EncipheredPlaintext, ChangeKeySettings) {
    zttest::ScriptFrame({0x00, 0x01, 0x00});
    ASSERT_EQ(1, card.ChangeKeySettings(0x0F));
    EXPECT_EQ(SentPlaintext(3), (Bytes{0x0F, 0x09, 0xA9, 0, 0, 0, 0, 0}));
}

TEST_P(EncipheredPlaintext, ChangeFileSettingsPutsTheCrcInsideTheBlock) {
    zttest::ScriptFrame({0x00, 0x03, 0x00, 0x00, 0x00});
    ASSERT_EQ(1, card.ChangeFileSettings(0x02, 0x03, 0xEEEE));
    EXPECT_EQ(SentPlaintext(4), (Bytes{0x03, 0xEE, 0xEE, 0x89, 0x37, 0x00, 0x00, 0x00}));

    zttest::ScriptFrame({0x00, 0x03, 0x00, 0x00, 0x00});
    ASSERT_EQ(1, card.ChangeFileSettings(0x02, 0x01, 0x1234));
    EXPECT_EQ(SentPlaintext(4),
              Cat({{0x01, 0x34, 0x12}, CrcA({0x01, 0x34, 0x12}), Bytes(3, 0x00)}));
}

TEST_P(EncipheredPlaintext, ChangeKeyForms) {
    const Bytes newKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    const Bytes oldKey{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xF0};
    Bytes difference(16);
    for (size_t i = 0; i < 16; ++i) {
        difference[i] = newKey[i] ^ oldKey[i];
    }
    const Bytes newKeyCrc = CrcA(newKey);
    const Bytes plain = Cat({newKey, newKeyCrc, Bytes(6, 0x00)});
    const Bytes xorForm = Cat({difference, CrcA(difference), newKeyCrc, Bytes(4, 0x00)});
    const Bytes sameKeyXorForm = Cat({Bytes(16, 0x00), {0x37, 0x49}, newKeyCrc, Bytes(4, 0x00)});

    struct Case {
        const char *name;
        unsigned char keyNo;
        const unsigned char *oldKey;
        const Bytes &plaintext;
    } cases[] = {
        {"key 0 goes whole even with an old key", 0, oldKey.data(), plain},
        {"key 0 without an old key", 0, nullptr, plain},
        {"key 1 without an old key goes whole", 1, nullptr, plain},
        {"key 1 with an old key goes XORed", 1, oldKey.data(), xorForm},
        {"key 13 with an old key goes XORed", 13, oldKey.data(), xorForm},
        {"old key equal to the new key", 1, newKey.data(), sameKeyXorForm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zttest::ScriptFrame({0x00, 0x01, 0x00});
        ASSERT_EQ(1, card.ChangeKey(c.keyNo, newKey.data(), c.oldKey));
        EXPECT_EQ(SentPlaintext(4), c.plaintext);
    }
}

INSTANTIATE_TEST_SUITE_P(BothKeyKinds, EncipheredPlaintext, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<Session> &info) {
                             return std::string(info.param.tripleDes ? "TripleDes" : "SingleDes");
                         });

}  // namespace
