// A correct EV2 card in an EV2 session whose answers are changed after the authentication: the
// AES session's target (fuzz_aes_session.cpp) with the card and the session of EV2. The rule
// is the same for every answer the session MACs: a call that succeeds in the open session
// delivers the card's true contents, and an answer that cannot be verified ends the session.
#define ZT_FUZZ_EV2 1
#include "fuzz_aes_session.cpp"
