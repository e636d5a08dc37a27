// What tests of the simulated card need on the host's side: the card's native DES processing,
// worked out here with the DES backend alone so that the card is checked against an
// independent host rather than against its own routines, and the card file as plain text.
#ifndef ZT_TEST_SIM_CARD_HOST_H
#define ZT_TEST_SIM_CARD_HOST_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DesBackend.h"
#include "TestBytes.h"

namespace zthost {

using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, 16>;

const Key kZeroKey{};
// FIPS 81 appendix B key in both halves: single DES.
const Key kSingleDesKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                        0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Key kTripleDesKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A name for each of the three keys above, for parameterised tests.
inline std::string KeyName(const Key &key) {
    return key == kZeroKey        ? "FactoryKey"
           : key == kSingleDesKey ? "SingleDes"
           : key == kTripleDesKey ? "TwoKeyTripleDes"
                                  : "OtherKey";
}

// Two-key triple DES (NIST SP 800-67, keying option 2), single DES when both halves are equal.
inline void HostDecipher(const Key &key, const unsigned char *in, unsigned char *out) {
    unsigned char a[8], b[8];
    ztdes::DesDecryptBlock(key.data(), in, a);
    ztdes::DesEncryptBlock(key.data() + 8, a, b);
    ztdes::DesDecryptBlock(key.data(), b, out);
}

inline void HostEncipher(const Key &key, const unsigned char *in, unsigned char *out) {
    unsigned char a[8], b[8];
    ztdes::DesEncryptBlock(key.data(), in, a);
    ztdes::DesDecryptBlock(key.data() + 8, a, b);
    ztdes::DesEncryptBlock(key.data(), b, out);
}

// The host's send chain of the legacy command set: Cn = D(Pn XOR Cn-1), C0 = 0.
inline Bytes HostSendChain(const Key &key, const Bytes &plain) {
    Bytes out(plain.size());
    unsigned char chain[8] = {};
    for (size_t block = 0; block + 8 <= plain.size(); block += 8) {
        unsigned char mixed[8];
        for (int i = 0; i < 8; ++i) mixed[i] = plain[block + i] ^ chain[i];
        HostDecipher(key, mixed, chain);
        std::memcpy(&out[block], chain, 8);
    }
    return out;
}

// What the card sent as a CBC encipherment: Pn = D(Cn) XOR Cn-1.
inline Bytes HostReceiveChain(const Key &key, const Bytes &cipher) {
    Bytes out(cipher.size());
    unsigned char previous[8] = {};
    for (size_t block = 0; block + 8 <= cipher.size(); block += 8) {
        HostDecipher(key, &cipher[block], &out[block]);
        for (int i = 0; i < 8; ++i) out[block + i] ^= previous[i];
        std::memcpy(previous, &cipher[block], 8);
    }
    return out;
}

// The legacy MAC: the first four bytes of the last block of a CBC encipherment over the data
// padded with zeros.
inline Bytes HostMac(const Key &key, const Bytes &data) {
    unsigned char chain[8] = {};
    size_t position = 0;
    do {
        unsigned char mixed[8];
        for (int i = 0; i < 8; ++i, ++position)
            mixed[i] = chain[i] ^ (position < data.size() ? data[position] : 0);
        HostEncipher(key, mixed, chain);
    } while (position < data.size());
    return Bytes(chain, chain + 4);
}

// CRC_A of ISO/IEC 14443-3 (initial 0x6363, reflected polynomial 0x8408), low byte first.
inline Bytes HostCrcA(const Bytes &data) {
    uint16_t crc = 0x6363;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return {static_cast<unsigned char>(crc & 0xFF), static_cast<unsigned char>(crc >> 8)};
}

using zttest::Cat;

inline Bytes PadTo8(Bytes data) {
    while (data.size() % 8 != 0) data.push_back(0);
    return data;
}

inline Bytes RotateLeft(const Bytes &in) {
    Bytes out(in.begin() + 1, in.end());
    out.push_back(in[0]);
    return out;
}

// Three bytes, least significant first: how the card reads identifiers, offsets and lengths.
inline Bytes U24(uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16)};
}

// ChangeKey's plaintext for the authenticated key itself: the new key, its CRC, zeros.
inline Bytes PlainKeyForm(const Key &newKey) {
    const Bytes key(newKey.begin(), newKey.end());
    return PadTo8(Cat(key, HostCrcA(key)));
}

// ChangeKey's plaintext for any other key: new XOR old, its CRC, the new key's CRC, zeros.
inline Bytes XorKeyForm(const Key &newKey, const Key &oldKey) {
    Bytes mixed(16);
    for (int i = 0; i < 16; ++i) mixed[i] = newKey[i] ^ oldKey[i];
    return PadTo8(Cat(Cat(mixed, HostCrcA(mixed)), HostCrcA(Bytes(newKey.begin(), newKey.end()))));
}

// The native handshake (0x0A, then 0xAF) as a host runs it with host challenge `a`.
// `card` sends one native command and returns the card's status and data. Returns whether
// the card accepted the key and proved it holds it too; the session key, as the host uses it
// (A0..3 B0..3 A4..7 B4..7, or the first half twice under a single-DES key), in *session.
template <typename CardExchange>
bool NativeAuthenticate(CardExchange card, unsigned char keyNo, const Key &key, const Bytes &a,
                        Key *session = nullptr) {
    const Bytes first = card(Bytes{0x0A, keyNo});
    if (first.size() != 9 || first[0] != 0xAF) return false;
    Bytes b(8);
    HostDecipher(key, &first[1], b.data());
    const Bytes second = card(Cat({0xAF}, HostSendChain(key, Cat(a, RotateLeft(b)))));
    if (second.size() != 9 || second[0] != 0x00) return false;
    Bytes r(8);
    HostDecipher(key, &second[1], r.data());
    if (r != RotateLeft(a)) return false;
    if (session != nullptr) {
        const bool single = std::memcmp(key.data(), key.data() + 8, 8) == 0;
        Key s{};
        std::memcpy(&s[0], &a[0], 4);
        std::memcpy(&s[4], &b[0], 4);
        std::memcpy(&s[8], single ? &a[0] : &a[4], 4);
        std::memcpy(&s[12], single ? &b[0] : &b[4], 4);
        *session = s;
    }
    return true;
}

// The whole of a file as text; empty when it cannot be read.
inline std::string ReadTextFile(const std::string &path) {
    std::string text;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

inline bool WriteTextFile(const std::string &path, const std::string &text) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace zthost

#endif
