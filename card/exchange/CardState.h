// The card state of one card object: its command and response buffers, its session (the
// legacy session key and cipher words as well as the EV1 session), the outcome of its last
// operation, and the link it talks over. Every card object has its own, so that objects on
// different encoders never see each other's session or outcome; the buffers carry every
// exchange, so no card command needs memory of its own.
//
// The card commands reach the state of the object they run on through Object(): the frame of
// every call (card/ApiCall.h) binds its object's state to the calling thread for the call's
// length, and gives the binding back when the call ends.
#ifndef ZT_CARD_STATE_H
#define ZT_CARD_STATE_H

#include <cassert>
#include <cstdint>

#include "Session.h"
#include "ZTDESFireProtocol.h"

class CTCLprotocol;
class CZTDESFireProtocol;

namespace ztcard {

constexpr unsigned kCommandBufferSize = 260;
constexpr unsigned kResponseBufferSize = 512;

// DES works on 8-byte blocks; every key is 16 bytes, two equal halves for single DES.
constexpr unsigned kCipherBlockSize = 8;
constexpr unsigned kKeySize = 16;
constexpr unsigned kSessionKeySize = kKeySize;
// Set in every cipher word: the block starts a chain. Later blocks of one chain go without it.
constexpr uint32_t kChainStartBit = 0x10000000;

static_assert(kSessionKeySize == kLegacyKeySize, "the session keeps the legacy key");

// Room for the one line that GetLastErrorText gives.
constexpr unsigned kOutcomeTextSize = 160;

// The outcome of an object's last operation: what GetLastErrorCode and its companions report.
struct Outcome {
    int code = 0;  // ZT_OK
    unsigned char cardStatus = 0;
    unsigned char readerStatus = 0;
    int driverStatus = 0;
    // Data bytes a transfer moved before it ended (WriteData, ReadData).
    unsigned long transferred = 0;
};

class CardObject {
  public:
    explicit CardObject(CTCLprotocol *link) : m_pProtocol(link) {}
    CardObject(const CardObject &) = delete;
    CardObject &operator=(const CardObject &) = delete;
    ~CardObject() { WipeSession(); }

    // The link to the encoder; shared with the copies of the object that made this one.
    CTCLprotocol *m_pProtocol;

    // Payload of the next frame to the encoder.
    unsigned char CommandBuffer[kCommandBufferSize] = {};
    // Payload of the last frame from the encoder; bytes past it keep what earlier answers left.
    unsigned char ResponseBuffer[kResponseBufferSize] = {};
    unsigned char SendLength = 0;
    int16_t LastExchangeResult = 0;

    // Whether the card has its card level selected (after activation and after selecting
    // 00 00 00), where a change of the card master key names the new key's type in the key
    // number byte.
    bool CardLevelSelected = true;

    // The session of the last authentication, of either kind (Session.h).
    Session CardSession;
    // The legacy session's key and DES operation words, as the legacy commands name them; the
    // session holds them, so that whatever ends it wipes them too.
    unsigned char (&SessionKey)[kSessionKeySize] = CardSession.LegacyKey();
    uint32_t &SendCipherWord = CardSession.LegacySendWord();
    uint32_t &ReceiveCipherWord = CardSession.LegacyReceiveWord();

    // The object's settings for its calls, which its copies do not share. Per-object settings
    // of later calls (a transfer's progress report among them) belong here too.
    // How long each answer of a card command (and each step of activation) is waited for, in
    // milliseconds; 0: the built-in waits (SetAnswerTimeout).
    uint32_t AnswerTimeoutMs = 0;
    // Told after each frame of a multi-frame transfer (SetProgressCallback); null: nobody.
    ZTProgressCallback Progress = nullptr;
    void *ProgressContext = nullptr;

    Outcome LastOutcome;
    // The line GetLastErrorText hands out, valid until the object's next operation.
    char OutcomeLine[kOutcomeTextSize] = {};

    // Clears the session (key, cipher words and EV1 session) and both buffers, whose last
    // contents may be a cryptogram that the session key deciphers, in a way the compiler may
    // not drop. Every piece of session state belongs here, so that ending a session leaves
    // nothing of it behind.
    void WipeSession();
};

namespace detail {
inline thread_local CardObject *t_bound = nullptr;
}  // namespace detail

// The state of the object whose call runs on this thread.
inline CardObject &Object() {
    assert(detail::t_bound != nullptr);
    return *detail::t_bound;
}

// Tells the object's progress callback, if it has one, that `done` of `total` bytes of a
// transfer have gone; false when the host asks to stop before the next frame.
inline bool GoOn(unsigned long done, unsigned long total) {
    const CardObject &object = Object();
    return object.Progress == nullptr || object.Progress(done, total, object.ProgressContext) == 0;
}

// The link of the object whose call runs on this thread.
inline CTCLprotocol &Link() {
    return *Object().m_pProtocol;
}

// Binds an object's state to the calling thread while it lives, and gives back the binding
// that was there before. The frame of every call holds one; tests that look into an object's
// state between calls hold one too (BoundObject(card)).
class BoundObject {
  public:
    explicit BoundObject(CardObject &object) : m_previous(detail::t_bound) {
        detail::t_bound = &object;
    }
    explicit BoundObject(const CZTDESFireProtocol &card);
    ~BoundObject() { detail::t_bound = m_previous; }
    BoundObject(const BoundObject &) = delete;
    BoundObject &operator=(const BoundObject &) = delete;

  private:
    CardObject *m_previous;
};

// What the card object holds, for the few places outside its members that need it (the call
// frame, the C interface, tests).
CardObject &StateOf(const CZTDESFireProtocol &card);

}  // namespace ztcard

#endif
