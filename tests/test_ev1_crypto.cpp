// The EV1 crypto seam (CipherBackend.h) and the session's MAC chain and CRC32, on published
// known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CipherBackend.h"
#include "Session.h"
#include "TestBytes.h"

using ztcrypto::Cipher;
using zttest::Bytes;
using zttest::Hex;

namespace {

Bytes Cmac(Cipher cipher, const Bytes &key, const Bytes &message, const Bytes &start = {}) {
    ztcrypto::Cmac cmac;
    Bytes mac(ztcrypto::BlockSize(cipher));
    EXPECT_TRUE(cmac.Begin(cipher, key.data(), start.empty() ? nullptr : start.data()));
    EXPECT_TRUE(cmac.Update(message.data(), message.size()));
    EXPECT_TRUE(cmac.Finish(mac.data()));
    return mac;
}

struct CmacCase {
    const char *name;
    Cipher cipher;
    const char *key;
    const char *message;
    const char *mac;
};

// NIST SP 800-38B, Appendix D (D.1 AES-128; D.4 three-key and two-key TDEA), all four message
// lengths of each, as the NIST CMAC example values give them.
constexpr const char *kAesKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char *kThreeKey = "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5";
constexpr const char *kTwoKey = "4cf15134a2850dd58a3d10ba80570d38";
constexpr const char *kAesMessage =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const CmacCase kCmacCases[] = {
    {"aes_empty", Cipher::Aes128, kAesKey, "", "bb1d6929e95937287fa37d129b756746"},
    {"aes_16", Cipher::Aes128, kAesKey, "6bc1bee22e409f96e93d7e117393172a",
     "070a16b46b4d4144f79bdd9dd04a287c"},
    {"aes_40", Cipher::Aes128, kAesKey,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
     "dfa66747de9ae63030ca32611497c827"},
    {"aes_64", Cipher::Aes128, kAesKey, kAesMessage, "51f0bebf7e3b9d92fc49741779363cfe"},
    {"3k_empty", Cipher::ThreeKeyTripleDes, kThreeKey, "", "b7a688e122ffaf95"},
    {"3k_8", Cipher::ThreeKeyTripleDes, kThreeKey, "6bc1bee22e409f96", "8e8f293136283797"},
    {"3k_20", Cipher::ThreeKeyTripleDes, kThreeKey, "6bc1bee22e409f96e93d7e117393172aae2d8a57",
     "743ddbe0ce2dc2ed"},
    {"3k_32", Cipher::ThreeKeyTripleDes, kThreeKey,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51", "33e6b1092400eae5"},
    {"2k_empty", Cipher::TwoKeyTripleDes, kTwoKey, "", "bd2ebf9a3ba00361"},
    {"2k_8", Cipher::TwoKeyTripleDes, kTwoKey, "6bc1bee22e409f96", "4ff2ab813c53ce83"},
    {"2k_20", Cipher::TwoKeyTripleDes, kTwoKey, "6bc1bee22e409f96e93d7e117393172aae2d8a57",
     "62dd1b471902bd4e"},
    {"2k_32", Cipher::TwoKeyTripleDes, kTwoKey,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51", "31b1e431dabc4eb8"},
};

TEST(Ev1Crypto, CmacKnownAnswers) {
    for (const CmacCase &c : kCmacCases) {
        EXPECT_EQ(Hex(c.mac), Cmac(c.cipher, Hex(c.key), Hex(c.message))) << c.name;
    }
}

TEST(Ev1Crypto, CmacFedInPiecesEqualsOneUpdate) {
    const Bytes key = Hex(kAesKey);
    const Bytes message = Hex(kAesMessage);
    ztcrypto::Cmac cmac;
    ASSERT_TRUE(cmac.Begin(Cipher::Aes128, key.data(), nullptr));
    for (size_t at = 0; at < message.size(); at += 7) {
        const size_t piece = message.size() - at < 7 ? message.size() - at : 7;
        ASSERT_TRUE(cmac.Update(message.data() + at, piece));
    }
    Bytes mac(16);
    ASSERT_TRUE(cmac.Finish(mac.data()));
    EXPECT_EQ(Hex("51f0bebf7e3b9d92fc49741779363cfe"), mac);
}

// A chain that starts at a MAC is the standard CBC-MAC chain from there: starting the 64-byte
// message's MAC from the CBC state after its first block must equal the MAC of the other three
// blocks from that state, which is the same CMAC.
TEST(Ev1Crypto, CmacFromAStartingChainContinuesTheChain) {
    const Bytes key = Hex(kAesKey);
    const Bytes message = Hex(kAesMessage);
    Bytes afterFirst(message.begin(), message.begin() + 16);
    ASSERT_TRUE(
        ztcrypto::EncryptBlock(Cipher::Aes128, key.data(), afterFirst.data(), afterFirst.data()));
    const Bytes rest(message.begin() + 16, message.end());
    EXPECT_EQ(Hex("51f0bebf7e3b9d92fc49741779363cfe"), Cmac(Cipher::Aes128, key, rest, afterFirst));
}

// A context keyed once serves every MAC after it: each known answer twice from the same
// context, fed in pieces of every size up to two blocks (pieces that end on, before and after
// a block's end), and a chain started at a value without any schedule built for it.
TEST(Ev1Crypto, KeyedContextServesEveryMacAndChain) {
    for (const CmacCase &c : kCmacCases) {
        SCOPED_TRACE(c.name);
        const Bytes key = Hex(c.key);
        const Bytes message = Hex(c.message);
        ztcrypto::KeyedCipher keyed;
        ASSERT_TRUE(keyed.SetKey(c.cipher, key.data()));
        const size_t block = ztcrypto::BlockSize(c.cipher);
        for (size_t piece = 1; piece <= 2 * block; ++piece) {
            ztcrypto::Cmac cmac;
            ASSERT_TRUE(cmac.Begin(keyed, nullptr));
            for (size_t at = 0; at < message.size(); at += piece) {
                const size_t n = message.size() - at < piece ? message.size() - at : piece;
                ASSERT_TRUE(cmac.Update(message.data() + at, n));
            }
            Bytes mac(block);
            ASSERT_TRUE(cmac.Finish(mac.data()));
            ASSERT_EQ(Hex(c.mac), mac) << "pieces of " << piece;
        }
    }
    const Bytes key = Hex(kAesKey);
    const Bytes message = Hex(kAesMessage);
    ztcrypto::KeyedCipher keyed;
    ASSERT_TRUE(keyed.SetKey(Cipher::Aes128, key.data()));
    Bytes afterFirst(message.begin(), message.begin() + 16);
    ASSERT_TRUE(keyed.EncryptBlock(afterFirst.data(), afterFirst.data()));
    ztcrypto::Cmac cmac;
    ASSERT_TRUE(cmac.Begin(keyed, afterFirst.data()));
    ASSERT_TRUE(cmac.Update(message.data() + 16, message.size() - 16));
    Bytes mac(16);
    ASSERT_TRUE(cmac.Finish(mac.data()));
    EXPECT_EQ(Hex("51f0bebf7e3b9d92fc49741779363cfe"), mac);
    keyed.Clear();
    EXPECT_FALSE(cmac.Begin(keyed, nullptr)) << "a cleared context keys nothing";
    EXPECT_FALSE(keyed.EncryptBlock(afterFirst.data(), afterFirst.data()));
}

// A session reuses its two MACs for every exchange: a MAC begun from zero after one that
// finished, and after one dropped part-way, must start from a clean chain and held block.
TEST(Ev1Crypto, CmacReusedAfterFinishAndResetStartsClean) {
    for (const CmacCase &c : kCmacCases) {
        SCOPED_TRACE(c.name);
        const Bytes key = Hex(c.key);
        const Bytes message = Hex(c.message);
        ztcrypto::KeyedCipher keyed;
        ASSERT_TRUE(keyed.SetKey(c.cipher, key.data()));
        const Bytes other = Hex("00112233445566778899aabbccddeeff0123456789");
        Bytes mac(ztcrypto::BlockSize(c.cipher));
        ztcrypto::Cmac cmac;
        for (int round = 0; round < 3; ++round) {
            // Rounds 0 and 1 leave a MAC finished, round 2 one dropped with bytes held and
            // chained.
            ASSERT_TRUE(cmac.Begin(keyed, other.data()));
            ASSERT_TRUE(cmac.Update(other.data(), other.size()));
            if (round == 2) {
                cmac.Reset();
            } else {
                ASSERT_TRUE(cmac.Finish(mac.data()));
            }
            ASSERT_TRUE(cmac.Begin(keyed, nullptr));
            ASSERT_TRUE(cmac.Update(message.data(), message.size()));
            ASSERT_TRUE(cmac.Finish(mac.data()));
            EXPECT_EQ(Hex(c.mac), mac) << "round " << round;
        }
    }
}

// CBC through a keyed context run by run is the one-call CBC over the whole (NIST SP 800-38A
// F.2.1 and F.2.2, AES-128), both ways, in place and not.
TEST(Ev1Crypto, KeyedCbcOverRunsContinuesTheChain) {
    const Bytes key = Hex(kAesKey);
    const Bytes cipherText =
        Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    ztcrypto::KeyedCipher keyed;
    ASSERT_TRUE(keyed.SetKey(Cipher::Aes128, key.data()));
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes message = Hex(kAesMessage);
    Bytes out(64);
    ASSERT_TRUE(keyed.CbcEncrypt(iv.data(), message.data(), out.data(), 16));
    Bytes rest(message.begin() + 16, message.end());
    ASSERT_TRUE(keyed.CbcEncrypt(iv.data(), rest.data(), rest.data(), rest.size()));
    std::copy(rest.begin(), rest.end(), out.begin() + 16);
    EXPECT_EQ(cipherText, out);
    EXPECT_EQ(Bytes(cipherText.end() - 16, cipherText.end()), iv);
    Bytes back = cipherText;
    Bytes start = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(keyed.CbcDecrypt(start.data(), back.data(), back.data(), 48));
    ASSERT_TRUE(keyed.CbcDecrypt(start.data(), back.data() + 48, back.data() + 48, 16));
    EXPECT_EQ(message, back);
    EXPECT_FALSE(keyed.CbcEncrypt(iv.data(), back.data(), back.data(), 15)) << "whole blocks only";
}

// CBC on a non-weak key of each cipher, against NIST SP 800-38A F.2.1 (AES-128) and the
// three-key TDEA chain of NIST SP 800-67's example key; the zero keys of the card are weak for
// DES, where enciphering and deciphering agree and a swapped direction would go unnoticed.
TEST(Ev1Crypto, CbcKnownAnswersAndRoundTrips) {
    const Bytes key = Hex(kAesKey);
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    Bytes data = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    ASSERT_TRUE(ztcrypto::CbcEncrypt(Cipher::Aes128, key.data(), iv.data(), data.data(),
                                     data.data(), data.size()));
    EXPECT_EQ(Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"), data);
    EXPECT_EQ(Hex("5086cb9b507219ee95db113a917678b2"), iv) << "the IV is the last ciphertext";
    Bytes back = data;
    Bytes start = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(ztcrypto::CbcDecrypt(Cipher::Aes128, key.data(), start.data(), back.data(),
                                     back.data(), back.size()));
    EXPECT_EQ(Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"), back);
    EXPECT_EQ(Hex("5086cb9b507219ee95db113a917678b2"), start);

    for (Cipher cipher : {Cipher::TwoKeyTripleDes, Cipher::ThreeKeyTripleDes}) {
        const Bytes desKey = Hex(kThreeKey);
        Bytes desIv(8, 0);
        Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a");
        Bytes cipherText = plain;
        ASSERT_TRUE(ztcrypto::CbcEncrypt(cipher, desKey.data(), desIv.data(), cipherText.data(),
                                         cipherText.data(), cipherText.size()));
        EXPECT_NE(plain, cipherText);
        Bytes zero(8, 0);
        Bytes decrypted = cipherText;
        ASSERT_TRUE(
            ztcrypto::DecryptBlock(cipher, desKey.data(), cipherText.data(), decrypted.data()));
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8),
                  Bytes(decrypted.begin(), decrypted.begin() + 8));
        ASSERT_TRUE(ztcrypto::CbcDecrypt(cipher, desKey.data(), zero.data(), cipherText.data(),
                                         cipherText.data(), cipherText.size()));
        EXPECT_EQ(plain, cipherText);
    }
    // NIST SP 800-67 Rev. 2, the TDEA example with keying option 1 (first block).
    const Bytes exampleKey = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    Bytes block = Hex("5468652071756663");
    ASSERT_TRUE(ztcrypto::EncryptBlock(Cipher::ThreeKeyTripleDes, exampleKey.data(), block.data(),
                                       block.data()));
    EXPECT_EQ(Hex("A826FD8CE53B855F"), block);
}

// Both directions of each triple-DES cipher on a key that is not weak, from outside this code:
// two-key CBC as a real card's ISO authentication shows it (the python-desfire tests' log of
// the key 00 10 20 31 ... 80: the card's challenge deciphered from a zero IV, the host's answer
// enciphered on from the challenge's ciphertext, the card's proof deciphered on from there),
// and the three-key block of NIST SP 800-67's example deciphered back.
TEST(Ev1Crypto, TripleDesBothWaysOnNonWeakKeys) {
    const Bytes key = Hex("00102031405060708090A0B0B0A09080");
    Bytes iv(8, 0);
    Bytes data = Hex("B2955799 26155AE3");
    ASSERT_TRUE(ztcrypto::CbcDecrypt(Cipher::TwoKeyTripleDes, key.data(), iv.data(), data.data(),
                                     data.data(), data.size()));
    EXPECT_EQ(Hex("BCD82997 47332DAF"), data);
    data = Hex("530E3D90F7A201C4 D829974733 2DAFBC");
    ASSERT_TRUE(ztcrypto::CbcEncrypt(Cipher::TwoKeyTripleDes, key.data(), iv.data(), data.data(),
                                     data.data(), data.size()));
    EXPECT_EQ(Hex("70F349740C945DAE 159BA9FEDBCC461A"), data);
    data = Hex("B8FD7FE56B241FC4");
    ASSERT_TRUE(ztcrypto::CbcDecrypt(Cipher::TwoKeyTripleDes, key.data(), iv.data(), data.data(),
                                     data.data(), data.size()));
    EXPECT_EQ(Hex("0E3D90F7A201C453"), data);

    const Bytes exampleKey = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    Bytes block = Hex("A826FD8CE53B855F");
    ASSERT_TRUE(ztcrypto::DecryptBlock(Cipher::ThreeKeyTripleDes, exampleKey.data(), block.data(),
                                       block.data()));
    EXPECT_EQ(Hex("5468652071756663"), block);
}

TEST(Ev1Crypto, Crc32IsTheCardsWithoutFinalInversion) {
    // The check value of CRC-32 over "123456789" is CBF43926; without the final inversion the
    // register holds its complement.
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x340BC6D9u, ztcard::Session::Crc32(digits.data(), digits.size()));
    // A real card's AES key change: "CRC Crypto: 0x6BE6C6D2" over command, key number, the new
    // key and its version (the communication examples below).
    const Bytes changeKey = Hex("C400 00102030405060708090A0B0B0A09080 10");
    EXPECT_EQ(0x6BE6C6D2u, ztcard::Session::Crc32(changeKey.data(), changeKey.size()));
    // CRC-32 of the pangram is 414FA339 (the usual check value beside 123456789): 43 bytes,
    // five steps of eight and a short end, whole and from every split into two pieces.
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const Bytes pangram(fox.begin(), fox.end());
    EXPECT_EQ(~0x414FA339u, ztcard::Session::Crc32(pangram.data(), pangram.size()));
    for (size_t split = 0; split <= pangram.size(); ++split) {
        const uint32_t front = ztcard::Session::Crc32(pangram.data(), split);
        EXPECT_EQ(~0x414FA339u,
                  ztcard::Session::Crc32(pangram.data() + split, pangram.size() - split, front))
            << "split at " << split;
    }
}

// Public DESFire EV1 communication examples (a PN532 debug log of real cards, republished with
// the python-desfire and Arduino DESFire projects): an AES session key right after
// authentication, GetKeyVersion(0) and its answer 0x10 with the card's CMAC.
//   TX CMAC:  25 7F C5 38 61 8A 94 4A 3A 20 96 7B 6F 31 43 48   over 64 00
//   Response: 00 10 8A 8F A3 6F 55 CD 21 0D
//   RX CMAC:  8A 8F A3 6F 55 CD 21 0D D8 05 46 58 AC 70 D9 9A   over 10 00
TEST(Ev1Crypto, SessionMacChainOfARealExchange) {
    ztcard::Session session;
    const Bytes key = Hex("90F7A201910368 45EC63DECD544B9931");
    session.BeginEv1(ztcard::SessionKind::Ev1Aes, key.data());
    Bytes mac(16);
    const Bytes command = Hex("6400");
    ASSERT_TRUE(session.Mac(command.data(), command.size(), mac.data()));
    EXPECT_EQ(Hex("257FC538618A944A3A20967B6F314348"), mac);
    const Bytes answer = Hex("1000");
    ASSERT_TRUE(session.Mac(answer.data(), answer.size(), mac.data()));
    EXPECT_EQ(Hex("8A8FA36F55CD210DD8054658AC70D99A"), mac);
}

}  // namespace
