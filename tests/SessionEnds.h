// The ways a session ends for the library, looked at through the object that stays: the host
// ends it, or the object goes while a copy of it (sharing its link) lives on, which never had
// a session of its own. Each object's state is wiped as the object goes (CardState.h; the
// CardObject tests look at that directly). The tests that look for what a session leaves
// behind go through both.
#ifndef ZT_TEST_SESSION_ENDS_H
#define ZT_TEST_SESSION_ENDS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "CardState.h"
#include "ZTDESFireProtocol.h"

namespace zttest {

enum class SessionEnd { kEndSession, kObjectWithACopy };

struct SessionEndCase {
    const char *name;
    SessionEnd end;
};
inline const SessionEndCase kSessionEnds[] = {
    {"EndSession", SessionEnd::kEndSession},
    {"object destroyed, its copy kept", SessionEnd::kObjectWithACopy},
};

// Ends the session of *card as `end` says and returns the object that stays: *card itself
// after EndSession, or a copy of it made before *card was destroyed (card is then null).
[[nodiscard]] inline CZTDESFireProtocol &EndSessionBy(SessionEnd end,
                                                      std::unique_ptr<CZTDESFireProtocol> &card,
                                                      std::unique_ptr<CZTDESFireProtocol> &copy) {
    if (end == SessionEnd::kEndSession) {
        EXPECT_EQ(1, card->EndSession());
        return *card;
    }
    copy = std::make_unique<CZTDESFireProtocol>(*card);
    card.reset();
    return *copy;
}

// Whether `secret` stands anywhere in the session or the exchange buffers of `object`, where a
// session key or a chain's IV would be left behind.
inline bool SessionHolds(const CZTDESFireProtocol &object,
                         const std::vector<unsigned char> &secret) {
    const ztcard::BoundObject bound(object);
    const auto in = [&](const void *memory, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(memory);
        return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
    };
    const ztcard::CardObject &state = ztcard::Object();
    return in(&state.CardSession, sizeof state.CardSession) ||
           in(state.ResponseBuffer, sizeof state.ResponseBuffer) ||
           in(state.CommandBuffer, sizeof state.CommandBuffer);
}

}  // namespace zttest

#endif
