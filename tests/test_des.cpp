// The DES engine and its backend against published known answers, and the engine's chaining,
// in-place and refusal rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "CombinedDesOperation.h"
#include "DesBackend.h"

namespace {

using Block = std::array<unsigned char, 8>;
using Key = std::array<unsigned char, 16>;

constexpr uint32_t kDesSend = 0x30000051;
constexpr uint32_t kDesSendNext = 0x20000051;
constexpr uint32_t kDesReceive = 0x10000051;
constexpr uint32_t kTdeaSend = 0x30412211;
constexpr uint32_t kTdeaSendNext = 0x20412211;
constexpr uint32_t kTdeaReceive = 0x10412211;

template <size_t Size>
std::array<unsigned char, Size> FromHex(const std::string &hex) {
    std::array<unsigned char, Size> bytes{};
    EXPECT_EQ(hex.size(), 2 * Size) << hex;
    for (size_t i = 0; i < Size && 2 * i + 1 < hex.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

Block B(const std::string &hex) {
    return FromHex<8>(hex);
}
Key K(const std::string &hex) {
    return FromHex<16>(hex);
}

Block Engine(uint32_t word, const Key &key, const Block &input, unsigned char *chaining = nullptr) {
    Block output{};
    EXPECT_EQ(CombinedDesOperation(output.data(), input.data(), chaining, key.data(), 0, word), 0);
    return output;
}

Block Xor(const Block &a, const Block &b) {
    Block out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = a[i] ^ b[i];
    }
    return out;
}

struct DesAnswer {
    const char *source;
    const char *key;
    const char *plaintext;
    const char *ciphertext;
};

// Single-DES encipherments from FIPS 81 (appendix B, ECB example) and the known-answer tables
// of NIST SP 800-17. Two rows are worked out here from those: DES ignores the parity bits, so
// the all-zero key acts as the weak key 01..01, and 00 22 44 .. as 01 23 45 ..
const DesAnswer kDesAnswers[] = {
    {"FIPS 81, ECB example, block 1", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"FIPS 81, ECB example, block 2", "0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
    {"FIPS 81, ECB example, block 3", "0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    {"FIPS 81, ECB example, block 1 under its key with every parity bit flipped (worked out here)",
     "0022446688aaccee", "4e6f772069732074", "3fa40e8a984d4815"},
    {"NIST SP 800-17, variable plaintext, round 1", "0101010101010101", "8000000000000000",
     "95f8a5e5dd31d900"},
    {"NIST SP 800-17, variable plaintext, round 1 under the all-zero key (worked out here)",
     "0000000000000000", "8000000000000000", "95f8a5e5dd31d900"},
    {"NIST SP 800-17, variable plaintext, round 2", "0101010101010101", "4000000000000000",
     "dd7f121ca5015619"},
    {"NIST SP 800-17, variable key, round 1", "8001010101010101", "0000000000000000",
     "95a8d72813daa94d"},
    {"NIST SP 800-17, permutation operation", "1046913489980131", "0000000000000000",
     "88d55e54f54c97b4"},
    {"NIST SP 800-17, substitution table", "7ca110454a1a6e57", "01a1d6d039776742",
     "690f5b0d9a26939b"},
    {"NIST SP 800-17, substitution table", "0131d9619dc1376e", "5cd54ca83def57da",
     "7a389d10354bd271"},
    {"NIST SP 800-17, substitution table", "07a1133e4a0b2686", "0248d43806f67172",
     "868ebb51cab4599a"},
};

struct TdeaAnswer {
    const char *source;
    const char *key;  // K1 then K2 (keying option 2: K3 = K1)
    const char *plaintext;
    const char *ciphertext;
};

// Two-key triple-DES decipherments from the NIST CAVP multi-block message test file TECBMMT2
// (NIST SP 800-67, keying option 2); the multi-block rows give their first block only.
const TdeaAnswer kTdeaAnswers[] = {
    {"NIST CAVP TECBMMT2 (SP 800-67 keying option 2), DECRYPT 0",
     "151f10383d6d199b4a763bd54a46a445", "d8da89298878ed7d", "89321ba75ba545db"},
    {"NIST CAVP TECBMMT2, DECRYPT 1, block 1", "e3e93bd05b0b796779491ff8bf1fd65e",
     "d3fa3571b85c4781", "a89a367d0158dc22"},
    {"NIST CAVP TECBMMT2, DECRYPT 2, block 1", "cd3d9bf72f8c8ab5fee67334311ca462",
     "2f2a361c8e145dc0", "7f1fd32b3690054b"},
};

TEST(DesBackend, EnciphersAndDeciphersKnownAnswers) {
    for (const DesAnswer &answer : kDesAnswers) {
        SCOPED_TRACE(answer.source);
        const Block key = B(answer.key);
        const Block plaintext = B(answer.plaintext);
        const Block ciphertext = B(answer.ciphertext);
        Block out{};
        ztdes::DesEncryptBlock(key.data(), plaintext.data(), out.data());
        EXPECT_EQ(out, ciphertext);
        ztdes::DesDecryptBlock(key.data(), ciphertext.data(), out.data());
        EXPECT_EQ(out, plaintext);
    }
}

// Both directions use decipherment; a single-DES word must ignore key bytes 8..15.
TEST(CombinedDesOperation, SingleDesWordsDecipher) {
    for (const DesAnswer &answer : kDesAnswers) {
        SCOPED_TRACE(answer.source);
        Key key{};
        const Block k1 = B(answer.key);
        std::memcpy(key.data(), k1.data(), k1.size());
        std::memset(key.data() + 8, 0xA5, 8);
        EXPECT_EQ(Engine(kDesReceive, key, B(answer.ciphertext)), B(answer.plaintext));
        EXPECT_EQ(Engine(kDesSend, key, B(answer.ciphertext)), B(answer.plaintext));
    }
}

TEST(CombinedDesOperation, TripleDesWordsDecipher) {
    for (const TdeaAnswer &answer : kTdeaAnswers) {
        SCOPED_TRACE(answer.source);
        const Key key = K(answer.key);
        EXPECT_EQ(Engine(kTdeaReceive, key, B(answer.ciphertext)), B(answer.plaintext));
        EXPECT_EQ(Engine(kTdeaSend, key, B(answer.ciphertext)), B(answer.plaintext));
    }
}

// With equal halves two-key triple DES collapses to single DES (SP 800-67), which is why a
// card can hold a single-DES key as a 16-byte key.
TEST(CombinedDesOperation, TripleDesWithEqualHalvesIsSingleDes) {
    for (const DesAnswer &answer : kDesAnswers) {
        SCOPED_TRACE(answer.source);
        const Key key = K(std::string(answer.key) + answer.key);
        EXPECT_EQ(Engine(kTdeaReceive, key, B(answer.ciphertext)), B(answer.plaintext));
    }
}

TEST(CombinedDesOperation, NullInputWorksInPlace) {
    const Key key = K("151f10383d6d199b4a763bd54a46a445");
    for (uint32_t word : {kDesReceive, kDesSend, kTdeaReceive, kTdeaSend}) {
        SCOPED_TRACE(word);
        const Block input = B("89321ba75ba545db");
        Block inPlace = input;
        ASSERT_EQ(CombinedDesOperation(inPlace.data(), nullptr, nullptr, key.data(), 0, word), 0);
        EXPECT_EQ(inPlace, Engine(word, key, input));
        EXPECT_NE(inPlace, input);
    }
}

TEST(CombinedDesOperation, ChainingValueAtChainStart) {
    const Key key = K("0123456789abcdef0123456789abcdef");
    const Block input = B("3fa40e8a984d4815");
    unsigned char zeros[8] = {};
    EXPECT_EQ(Engine(kDesSend, key, input, zeros), Engine(kDesSend, key, input));

    // A non-zero chaining value is XORed in before the primitive, as for every send block.
    const Block initial = B("1234567890abcdef");
    Block chaining = initial;
    EXPECT_EQ(Engine(kDesSend, key, Xor(input, initial), chaining.data()), B("4e6f772069732074"));
}

// Receive words never chain: the card's blocks are deciphered one by one.
TEST(CombinedDesOperation, ReceiveWordsIgnoreChaining) {
    const Key key = K("0123456789abcdef0123456789abcdef");
    Block chaining = B("1234567890abcdef");
    EXPECT_EQ(Engine(kDesReceive, key, B("3fa40e8a984d4815"), chaining.data()),
              B("4e6f772069732074"));
}

class ChainRule : public ::testing::TestWithParam<uint32_t> {};

// Three send blocks as one chain equal three chain starts with the previous output XORed in,
// whether the chain is carried in the caller's buffer or by the engine.
TEST_P(ChainRule, ChainEqualsBlocksWithPreviousOutputXoredIn) {
    const uint32_t start = GetParam();
    const uint32_t next = start & ~0x10000000u;
    const Key key = K("e3e93bd05b0b796779491ff8bf1fd65e");
    const Block p[3] = {B("0011223344556677"), B("8899aabbccddeeff"), B("0123456789abcdef")};

    const Block c1 = Engine(start, key, p[0]);
    const Block c2 = Engine(start, key, Xor(p[1], c1));
    const Block c3 = Engine(start, key, Xor(p[2], c2));

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first chain" : "a second chain starts afresh");
        unsigned char chaining[8] = {};
        EXPECT_EQ(Engine(start, key, p[0], chaining), c1);
        EXPECT_EQ(Engine(next, key, p[1], chaining), c2);
        EXPECT_EQ(Engine(next, key, p[2], chaining), c3);
    }

    SCOPED_TRACE("no chaining buffer");
    EXPECT_EQ(Engine(start, key, p[0]), c1);
    EXPECT_EQ(Engine(next, key, p[1]), c2);
    EXPECT_EQ(Engine(next, key, p[2]), c3);

    SCOPED_TRACE("in place, as the enciphered commands do it");
    unsigned char chaining[8] = {};
    unsigned char message[24];
    for (int i = 0; i < 3; ++i) {
        std::memcpy(message + 8 * i, p[i].data(), 8);
    }
    ASSERT_EQ(CombinedDesOperation(message, nullptr, chaining, key.data(), 0, start), 0);
    ASSERT_EQ(CombinedDesOperation(message + 8, nullptr, chaining, key.data(), 0, next), 0);
    ASSERT_EQ(CombinedDesOperation(message + 16, nullptr, chaining, key.data(), 0, next), 0);
    EXPECT_EQ(0, std::memcmp(message, c1.data(), 8));
    EXPECT_EQ(0, std::memcmp(message + 8, c2.data(), 8));
    EXPECT_EQ(0, std::memcmp(message + 16, c3.data(), 8));
}

INSTANTIATE_TEST_SUITE_P(BothPrimitives, ChainRule, ::testing::Values(kDesSend, kTdeaSend));

TEST(CombinedDesOperation, RefusesUnknownWordsAndLeavesOutputAlone) {
    const Key key{};
    const Block input = B("0123456789abcdef");
    // 0 is what the enciphered commands pass before any authentication.
    const uint32_t unknown[] = {0,          0x00000051, 0x40000051, 0xF0000051,
                                0x30000052, 0x30412212, 0x10412210, 0x00412211,
                                0x30000000, 0x10000000, 0x30412251, 0xB0000051};
    for (uint32_t word : unknown) {
        SCOPED_TRACE(word);
        Block output = B("a5a5a5a5a5a5a5a5");
        unsigned char chaining[8] = {};
        EXPECT_EQ(CombinedDesOperation(output.data(), input.data(), chaining, key.data(), 0, word),
                  -1);
        EXPECT_EQ(output, B("a5a5a5a5a5a5a5a5"));
        EXPECT_EQ(CombinedDesOperation(output.data(), nullptr, nullptr, key.data(), 0, word), -1);
        EXPECT_EQ(output, B("a5a5a5a5a5a5a5a5"));
    }
}

TEST(CombinedDesOperation, RefusesNullOutputOrKey) {
    const Key key{};
    const Block input = B("0123456789abcdef");
    for (uint32_t word :
         {kDesReceive, kDesSend, kDesSendNext, kTdeaReceive, kTdeaSend, kTdeaSendNext}) {
        SCOPED_TRACE(word);
        Block output = B("a5a5a5a5a5a5a5a5");
        unsigned char chaining[8] = {};
        EXPECT_EQ(CombinedDesOperation(output.data(), input.data(), chaining, nullptr, 0, word),
                  -1);
        EXPECT_EQ(output, B("a5a5a5a5a5a5a5a5"));
        EXPECT_EQ(CombinedDesOperation(nullptr, input.data(), chaining, key.data(), 0, word), -1);
        EXPECT_EQ(CombinedDesOperation(nullptr, nullptr, nullptr, key.data(), 0, word), -1);
    }
}

}  // namespace
