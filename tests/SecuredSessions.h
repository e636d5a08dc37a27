// The sessions that the tests of file data in their own communication mode open, each on an
// application of its own on the simulated card, and what the card then sends for a number of
// data bytes in each mode.
#ifndef ZT_TEST_SECURED_SESSIONS_H
#define ZT_TEST_SECURED_SESSIONS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "SimLink.h"
#include "ZTDESFireProtocol.h"

namespace zttest {

// Long enough for every key type; the shorter ones read the first bytes.
inline const unsigned char kZeroKey[24] = {};
inline const unsigned char kTripleDesKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// How a test opens a session on the application: its key type, the key its key 0 is given
// (null: the new application's zero key), the authentication, and the cipher block that
// encipherment pads to.
struct SessionKind {
    const char *name;
    unsigned char keyType;
    const unsigned char *key;
    std::function<int(CZTDESFireProtocol &)> authenticate;
    bool ev1;
    unsigned block;
};
inline const SessionKind kLegacyDes{
    "legacy DES", ZT_KEY_DES,
    nullptr,      [](CZTDESFireProtocol &c) { return c.Authenticate(0, kZeroKey); },
    false,        8};
inline const SessionKind kLegacyTripleDes{
    "legacy two-key triple DES",
    ZT_KEY_DES,
    kTripleDesKey,
    [](CZTDESFireProtocol &c) { return c.Authenticate(0, kTripleDesKey); },
    false,
    8};
inline const SessionKind kEv1TwoKey{
    "EV1 two-key triple DES",
    ZT_KEY_DES,
    kTripleDesKey,
    [](CZTDESFireProtocol &c) { return c.AuthenticateISO(0, kTripleDesKey, 16); },
    true,
    8};
inline const SessionKind kEv1ThreeKey{
    "EV1 three-key triple DES",
    ZT_KEY_3K3DES,
    nullptr,
    [](CZTDESFireProtocol &c) { return c.AuthenticateISO(0, kZeroKey, 24); },
    true,
    8};
inline const SessionKind kEv1Aes{
    "EV1 AES", ZT_KEY_AES,
    nullptr,   [](CZTDESFireProtocol &c) { return c.AuthenticateAES(0, kZeroKey); },
    true,      16};
inline const SessionKind *const kSessions[] = {&kLegacyDes, &kLegacyTripleDes, &kEv1TwoKey,
                                               &kEv1ThreeKey, &kEv1Aes};

struct ModeCase {
    const char *name;
    unsigned char mode;
};
inline const ModeCase kModes[] = {
    {"plain", ZT_COMM_PLAIN}, {"MAC", ZT_COMM_MAC}, {"enciphered", ZT_COMM_ENCIPHERED}};

// A factory card in the field, activated, with application `aid` (two keys of the session's
// type, key 0 the session's key) selected and the session open on it.
inline void OpenSessionOnNewApplication(CZTDESFireProtocol &card, const SessionKind &session,
                                        unsigned char aid[3]) {
    Sim().sim_card_factory(0);
    unsigned char atqa[2], uid[10], uidLength, sak;
    ASSERT_EQ(1, card.ActivateIdle(atqa, uid, &uidLength, &sak));
    ASSERT_EQ(1, card.Authenticate(0, kZeroKey));
    ASSERT_EQ(1, card.CreateApplicationEx(aid, 0x0F, 2, session.keyType));
    if (session.key != nullptr) {
        const uint32_t number = aid[0] | aid[1] << 8 | aid[2] << 16;
        ASSERT_EQ(1, Sim().sim_card_set_key(0, number, 0, session.key));
    }
    ASSERT_EQ(1, card.SelectApplication(aid));
    ASSERT_EQ(1, session.authenticate(card)) << card.GetLastErrorText();
}

// The bytes the card sends for `length` data bytes: the data, then a MAC (an EV1 session MACs
// plain data too), or the CRC, the end marker of a read of everything (`marked`), and zeros
// to the cipher's block.
inline unsigned long StreamLength(const SessionKind &session, unsigned char mode,
                                  unsigned long length, bool marked = false) {
    if (mode == ZT_COMM_ENCIPHERED) {
        const unsigned long sealed = length + (session.ev1 ? 4 : 2) + (marked ? 1 : 0);
        return (sealed + session.block - 1) / session.block * session.block;
    }
    if (mode == ZT_COMM_MAC || session.ev1) {
        return length + (session.ev1 ? 8 : 4);
    }
    return length;
}

}  // namespace zttest

#endif
