// The simulated EV2 and EV3 cards' EV2 authentication and secure messaging, driven with raw
// command bytes. The host side is the library's EV2 cryptography (Ev2Crypto.h), itself held to
// the application notes' worked examples in test_ev2_crypto.cpp, so that the card is checked
// against a host that was checked against published values rather than against itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Card.h"
#include "Ev2Crypto.h"
#include "TestBytes.h"

namespace {

namespace ev2 = ztcard::ev2;
using ztsim::Card;
using zttest::Bytes;
using zttest::Cat;
using zttest::Hex;

constexpr unsigned char kOk = 0x00;
constexpr unsigned char kIllegalCommand = 0x1C;
constexpr unsigned char kIntegrityError = 0x1E;
constexpr unsigned char kLengthError = 0x7E;
constexpr unsigned char kPermissionDenied = 0x9D;
constexpr unsigned char kAuthenticationError = 0xAE;
constexpr unsigned char kMore = 0xAF;

constexpr unsigned char kPlain = 0x00;
constexpr unsigned char kMaced = 0x01;
constexpr unsigned char kFull = 0x03;

enum class Mode { Plain, Mac, Full };

Bytes U24(uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16)};
}

// The host's side of an EV2 session over any card link.
class Ev2Host {
  public:
    using Link = std::function<Bytes(const Bytes &)>;
    explicit Ev2Host(Link link) : m_link(std::move(link)) {}

    // The card's answer to the last step, or to the refusal; true once authenticated.
    bool First(unsigned char keyNo, const Bytes &key, const Bytes &pcdCap2 = {}) {
        Bytes command{0x71, keyNo, static_cast<unsigned char>(pcdCap2.size())};
        command.insert(command.end(), pcdCap2.begin(), pcdCap2.end());
        Bytes echo = pcdCap2;
        echo.resize(ev2::kCapabilitySize, 0);
        return Authenticate(command, key, true, echo);
    }
    bool NonFirst(unsigned char keyNo, const Bytes &key) {
        return Authenticate({0x77, keyNo}, key, false, {});
    }

    // One command: `header` in clear, `data` as `sent` has them, the answer as `answered`
    // has it. Returns the answer (status first) with its MAC checked and stripped and its data
    // deciphered; *intact is false when the answer's MAC or padding does not hold.
    Bytes Command(unsigned char code, const Bytes &header, const Bytes &data, Mode sent,
                  Mode answered, bool *intact = nullptr) {
        bool ignored = true;
        bool &sound = intact != nullptr ? *intact : ignored;
        sound = true;
        Bytes wire = data;
        if (sent == Mode::Full && !data.empty()) {
            wire.resize(ev2::PaddedLength(data.size()));
            ev2::Pad(wire.data(), data.size());
            EXPECT_TRUE(keys.EncipherCommandData(wire.data(), wire.size()));
        }
        Bytes command = Cat(Cat({code}, header), wire);
        if (sent != Mode::Plain) {
            command = Cat(command, CommandMac(code, Cat(header, wire)));
        }
        lastCommand = command;
        keys.Advance();
        Bytes answer = Gather(command);
        if (answer[0] != kOk) {
            keys.End();
            return answer;
        }
        if (answered == Mode::Plain) {
            return answer;
        }
        return Unseal(answer, answered == Mode::Full, &sound);
    }

    // The answer's MAC and data checked as the host would check them at the current counter.
    Bytes Unseal(const Bytes &answer, bool full, bool *intact) {
        *intact = answer.size() >= 1 + ev2::kMacSize;
        if (!*intact) {
            return answer;
        }
        Bytes data(answer.begin() + 1, answer.end() - ev2::kMacSize);
        const Bytes mac(answer.end() - ev2::kMacSize, answer.end());
        ztcrypto::Cmac cmac;
        Bytes expected(ev2::kMacSize);
        EXPECT_TRUE(keys.StartAnswerMac(cmac, answer[0]));
        EXPECT_TRUE(cmac.Update(data.data(), data.size()));
        EXPECT_TRUE(ev2::Ev2Keys::FinishMac(cmac, expected.data()));
        *intact = expected == mac;
        if (*intact && full) {
            size_t plain = 0;
            *intact = keys.DecipherAnswerData(data.data(), data.size()) &&
                      ev2::Unpadded(data.data(), data.size(), &plain);
            data.resize(plain);
        }
        return Cat({answer[0]}, data);
    }

    Bytes CommandMac(unsigned char code, const Bytes &rest) const {
        ztcrypto::Cmac cmac;
        Bytes mac(ev2::kMacSize);
        EXPECT_TRUE(keys.StartCommandMac(cmac, code));
        EXPECT_TRUE(cmac.Update(rest.data(), rest.size()));
        EXPECT_TRUE(ev2::Ev2Keys::FinishMac(cmac, mac.data()));
        return mac;
    }

    // A command in frames of the card's size, the answer's frames joined (status of the last).
    Bytes Gather(const Bytes &command) {
        constexpr size_t kFirstFrame = 60;
        constexpr size_t kNextFrame = 59;
        size_t at = std::min(command.size(), kFirstFrame);
        Bytes answer = m_link(Bytes(command.begin(), command.begin() + at));
        while (answer[0] == kMore && at < command.size()) {
            const size_t n = std::min(command.size() - at, kNextFrame);
            answer = m_link(Cat({0xAF}, Bytes(command.begin() + at, command.begin() + at + n)));
            at += n;
        }
        Bytes joined = answer;
        while (answer[0] == kMore) {
            answer = m_link({0xAF});
            joined.insert(joined.end(), answer.begin() + 1, answer.end());
            joined[0] = answer[0];
        }
        return joined;
    }

    ev2::Ev2Keys keys;
    Bytes lastCommand;
    Bytes pdCap2;

  private:
    bool Authenticate(const Bytes &command, const Bytes &key, bool first, const Bytes &echo) {
        const Bytes rndA = Hex("00112233445566778899AABBCCDDEEFF");
        const Bytes challenge = m_link(command);
        if (challenge.size() != 17 || challenge[0] != kMore) {
            keys.End();
            return false;
        }
        Bytes rndB(16), reply(32);
        EXPECT_TRUE(ev2::AnswerChallenge(key.data(), challenge.data() + 1, rndA.data(), rndB.data(),
                                         reply.data()));
        const Bytes proof = m_link(Cat({0xAF}, reply));
        Bytes enc(16), mac(16);
        EXPECT_TRUE(
            ev2::DeriveSessionKeys(key.data(), rndA.data(), rndB.data(), enc.data(), mac.data()));
        if (proof[0] != kOk) {
            keys.End();
            return false;
        }
        if (first) {
            ev2::FirstProof checked{};
            if (proof.size() != 33 || !ev2::CheckFirstProof(key.data(), proof.data() + 1,
                                                            rndA.data(), echo.data(), &checked)) {
                return false;
            }
            keys.Begin(enc.data(), mac.data(), checked.ti);
            pdCap2.assign(checked.pdCap2, checked.pdCap2 + ev2::kCapabilitySize);
            return true;
        }
        if (proof.size() != 17 ||
            !ev2::CheckNonFirstProof(key.data(), proof.data() + 1, rndA.data())) {
            return false;
        }
        keys.Rekey(enc.data(), mac.data());
        return true;
    }

    Link m_link;
};

const Bytes kZeroKey(16, 0);
constexpr uint32_t kAid = 0x00E202;

class SimEv2 : public ::testing::TestWithParam<Card::Generation> {
  protected:
    void SetUp() override {
        card.SetGeneration(GetParam());
        // An application with three AES keys (all zero) and files of every mode, each
        // readable and writable with key 0 alone.
        ASSERT_EQ(kOk, Plain(Cat(Cat({0xCA}, U24(kAid)), {0x0F, 0x83}))[0]);
        ASSERT_EQ(kOk, Plain(Cat({0x5A}, U24(kAid)))[0]);
        for (const auto &file :
             {std::pair<unsigned char, unsigned char>{1, kPlain}, {2, kMaced}, {3, kFull}}) {
            ASSERT_EQ(kOk, Plain(Cat({0xCD, file.first, file.second, 0x00, 0x00}, U24(128)))[0]);
        }
        // A value file in full mode, from 0 to 1000, at 100.
        Bytes value = {0xCC, 4, kFull, 0x00, 0x00};
        for (const uint32_t v : {0u, 1000u, 100u}) {
            value = Cat(value,
                        {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), 0, 0});
        }
        ASSERT_EQ(kOk, Plain(Cat(value, {0x00}))[0]);
    }

    Bytes Plain(const Bytes &command) {
        unsigned char answer[Card::kMaxAnswer + 8];
        const unsigned length =
            card.Exchange(command.data(), static_cast<unsigned>(command.size()), answer);
        EXPECT_LE(length, Card::kMaxAnswer);
        return Bytes(answer, answer + length);
    }

    Card card;
    Ev2Host host{[this](const Bytes &command) { return Plain(command); }};
};

TEST_P(SimEv2, FirstAuthenticationEchoesTheCapabilitiesAndStartsTheCounter) {
    ASSERT_TRUE(host.First(0, kZeroKey, Hex("A1A2A3")));
    EXPECT_EQ(host.pdCap2, Bytes(6, 0));
    EXPECT_EQ(card.AuthenticatedKey(), 0);
    EXPECT_EQ(host.keys.Counter(), 0);
    // GetKeySettings in MAC mode: its MAC checked, the answer's verified, the counter on.
    bool intact = false;
    EXPECT_EQ(host.Command(0x45, {}, {}, Mode::Mac, Mode::Mac, &intact), Hex("00 0F 83"));
    EXPECT_TRUE(intact);
    EXPECT_EQ(host.keys.Counter(), 1);
}

TEST_P(SimEv2, EveryFileModeWritesAndReadsBack) {
    ASSERT_TRUE(host.First(0, kZeroKey));
    // Long enough for frames on both sides: the MAC and padding cross frame edges.
    const Bytes data = zttest::Pattern(100, 3);
    const Bytes rangeHeader = Cat(U24(0), U24(100));
    struct {
        unsigned char fileNo;
        Mode mode;
    } files[] = {{1, Mode::Plain}, {2, Mode::Mac}, {3, Mode::Full}};
    for (const auto &f : files) {
        bool intact = false;
        const Bytes header = Cat({f.fileNo}, rangeHeader);
        EXPECT_EQ(host.Command(0x3D, header, data, f.mode,
                               f.mode == Mode::Plain ? Mode::Plain : Mode::Mac, &intact),
                  Bytes{kOk})
            << int(f.fileNo);
        EXPECT_TRUE(intact);
        const Bytes read = host.Command(
            0xBD, header, {}, f.mode == Mode::Plain ? Mode::Plain : Mode::Mac, f.mode, &intact);
        EXPECT_EQ(read, Cat({kOk}, data)) << int(f.fileNo);
        EXPECT_TRUE(intact);
    }
    // Two commands for each file: plain ones move the counter too.
    EXPECT_EQ(host.keys.Counter(), 6);
    Bytes stored(100);
    ASSERT_EQ(card.FileData(kAid, 3, stored.data(), 100), 128);
    EXPECT_EQ(stored, data);
}

TEST_P(SimEv2, ValuesAndTheCardUidInFullMode) {
    ASSERT_TRUE(host.First(0, kZeroKey));
    EXPECT_EQ(host.Command(0x0C, {4}, Hex("19000000"), Mode::Full, Mode::Mac), Bytes{kOk});
    EXPECT_EQ(host.Command(0xC7, {}, {}, Mode::Mac, Mode::Mac), Bytes{kOk});
    EXPECT_EQ(host.Command(0x6C, {4}, {}, Mode::Mac, Mode::Full), Hex("00 7D000000"));
    const Bytes uid = host.Command(0x51, {}, {}, Mode::Mac, Mode::Full);
    ASSERT_EQ(uid.size(), 8u);
    EXPECT_EQ(Bytes(uid.begin() + 1, uid.end()), Bytes(card.Uid(), card.Uid() + 7));
}

TEST_P(SimEv2, ChangeKeyOfAnotherKeyAndOfTheAuthenticatedOne) {
    ASSERT_TRUE(host.First(0, kZeroKey));
    const Bytes newKey = Hex("5004BF991F408672B1EF00F08F9E8647");
    // Key 1: XORed with the old key (zero), its version, the new key's CRC32.
    uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : newKey) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    const Bytes crcBytes{static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                         static_cast<unsigned char>(crc >> 16),
                         static_cast<unsigned char>(crc >> 24)};
    bool intact = false;
    EXPECT_EQ(
        host.Command(0xC4, {1}, Cat(Cat(newKey, {0x01}), crcBytes), Mode::Full, Mode::Mac, &intact),
        Bytes{kOk});
    EXPECT_TRUE(intact);
    unsigned char stored[16];
    ASSERT_TRUE(card.GetKey(kAid, 1, stored));
    EXPECT_EQ(Bytes(stored, stored + 16), newKey);
    // Key 0, the authenticated one: the card answers without a MAC and the session is over.
    EXPECT_EQ(host.Command(0xC4, {0}, Cat(newKey, {0x01}), Mode::Full, Mode::Plain), Bytes{kOk});
    EXPECT_EQ(card.AuthenticatedKey(), -1);
    ASSERT_TRUE(card.GetKey(kAid, 0, stored));
    EXPECT_EQ(Bytes(stored, stored + 16), newKey);
    EXPECT_TRUE(host.First(0, newKey));
}

TEST_P(SimEv2, NonFirstKeepsTheTransactionAndTheCounter) {
    EXPECT_EQ(Plain({0x77, 0x00}), Bytes{kPermissionDenied});
    ASSERT_TRUE(host.First(0, kZeroKey));
    ASSERT_EQ(host.Command(0x45, {}, {}, Mode::Mac, Mode::Mac)[0], kOk);
    const Bytes ti(host.keys.Ti(), host.keys.Ti() + 4);
    ASSERT_TRUE(host.NonFirst(2, kZeroKey));
    EXPECT_EQ(card.AuthenticatedKey(), 2);
    EXPECT_EQ(Bytes(host.keys.Ti(), host.keys.Ti() + 4), ti);
    // The counter went on from 1: a command MACed at 1 under the new keys holds.
    bool intact = false;
    EXPECT_EQ(host.Command(0x45, {}, {}, Mode::Mac, Mode::Mac, &intact)[0], kOk);
    EXPECT_TRUE(intact);
    EXPECT_EQ(host.keys.Counter(), 2);
}

// What breaks the session, on the card's side and the host's alike.
TEST_P(SimEv2, AWrongMacOrCounterEndsTheSession) {
    struct Case {
        const char *name;
        std::function<Bytes(Ev2Host &)> command;
    };
    const Case cases[] = {
        {"a bit of the MAC",
         [](Ev2Host &h) {
             Bytes c = Cat({0x45}, h.CommandMac(0x45, {}));
             c.back() ^= 0x01;
             return c;
         }},
        {"the counter one ahead",
         [](Ev2Host &h) {
             h.keys.Advance();
             return Cat({0x45}, h.CommandMac(0x45, {}));
         }},
        {"no MAC", [](Ev2Host &) { return Bytes{0x45}; }},
        {"a plain read of a MACed file",
         [](Ev2Host &) {
             return Cat(Cat({0xBD, 2}, U24(0)), U24(4));
         }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(host.First(0, kZeroKey)) << c.name;
        const Bytes answer = Plain(c.command(host));
        EXPECT_EQ(answer.size(), 1u) << c.name;
        EXPECT_TRUE(answer[0] == kIntegrityError || answer[0] == kLengthError) << c.name;
        EXPECT_EQ(card.AuthenticatedKey(), -1) << c.name;
    }
}

TEST_P(SimEv2, AReplayedAnswerDoesNotVerify) {
    ASSERT_TRUE(host.First(0, kZeroKey));
    const Bytes command = Cat({0x45}, host.CommandMac(0x45, {}));
    host.keys.Advance();
    const Bytes first = Plain(command);
    bool intact = false;
    host.Unseal(first, false, &intact);
    ASSERT_TRUE(intact);
    // The same answer again, where the next command's answer belongs.
    const Bytes second = Cat({0x45}, host.CommandMac(0x45, {}));
    host.keys.Advance();
    ASSERT_EQ(Plain(second)[0], kOk);
    host.Unseal(first, false, &intact);
    EXPECT_FALSE(intact);
}

TEST_P(SimEv2, AuthenticationRefusals) {
    EXPECT_EQ(Plain({0x71, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}), Bytes{kLengthError});
    EXPECT_EQ(Plain({0x71, 0x00, 0x01}), Bytes{kLengthError});
    // The card level of a factory card has a DES key.
    ASSERT_EQ(Plain({0x5A, 0, 0, 0}), Bytes{kOk});
    EXPECT_EQ(Plain({0x71, 0x00, 0x00}), Bytes{kAuthenticationError});
    ASSERT_EQ(Plain(Cat({0x5A}, U24(kAid))), Bytes{kOk});
    EXPECT_FALSE(host.First(0, Bytes(16, 0x55)));
    EXPECT_EQ(card.AuthenticatedKey(), -1);
}

INSTANTIATE_TEST_SUITE_P(Generations, SimEv2,
                         testing::Values(Card::Generation::Ev2, Card::Generation::Ev3),
                         [](const testing::TestParamInfo<Card::Generation> &info) {
                             return info.param == Card::Generation::Ev2 ? "Ev2" : "Ev3";
                         });

TEST(SimEv1Generation, KnowsNoEv2Authentication) {
    Card card;
    unsigned char answer[Card::kMaxAnswer];
    const unsigned char first[] = {0x71, 0x00, 0x00};
    ASSERT_EQ(card.Exchange(first, sizeof first, answer), 1u);
    EXPECT_EQ(answer[0], kIllegalCommand);
}

}  // namespace
