// The ways a session can end for the library, and one in which it must not: the host ends it,
// the process's last card object goes, or one object goes while a copy of it lives on and keeps
// the session. The tests that look for what a session leaves behind go through all three.
#ifndef ZT_TEST_SESSION_ENDS_H
#define ZT_TEST_SESSION_ENDS_H

#include <gtest/gtest.h>

#include <memory>

#include "ZTDESFireProtocol.h"

namespace zttest {

enum class SessionEnd { kEndSession, kLastObject, kOneOfTwoObjects };

struct SessionEndCase {
    const char *name;
    SessionEnd end;
    bool wiped;  // whether nothing of the session may be left
};
inline const SessionEndCase kSessionEnds[] = {
    {"EndSession", SessionEnd::kEndSession, true},
    {"last object destroyed", SessionEnd::kLastObject, true},
    {"a copy still alive", SessionEnd::kOneOfTwoObjects, false},
};

// Copies *card, then ends as `end` says: the copy destroyed and EndSession called on *card;
// the copy destroyed and then *card; or *card destroyed and the copy kept, which is returned
// (null otherwise): the caller holds it for as long as the copy is to keep the session.
[[nodiscard]] inline std::unique_ptr<CZTDESFireProtocol> EndSessionBy(
    SessionEnd end, std::unique_ptr<CZTDESFireProtocol> &card) {
    auto copy = std::make_unique<CZTDESFireProtocol>(*card);
    if (end != SessionEnd::kOneOfTwoObjects) {
        copy.reset();
    }
    if (end == SessionEnd::kEndSession) {
        EXPECT_EQ(1, card->EndSession());
    } else {
        card.reset();
    }
    return copy;
}

}  // namespace zttest

#endif
