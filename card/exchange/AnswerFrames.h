// The one gatherer of answers that come in several frames. The card holds the rest of a long
// answer back behind the status 0xAF and sends the next frame when asked with a continuation;
// every command whose answer may run over frames (listings, file data, records, the version)
// hands the frames to a FrameSink of its own and leaves the asking to GatherAnswer, which
// also refuses a frame that promises more and brings nothing (a card that answered so for
// ever would hold the caller), runs the stop check between frames, and finds the card's MAC
// where it straddles frames: the card frames data and MAC as one string, so in a session that
// checks the answer's MAC its start may end a frame before the last. Nothing here allocates.
#ifndef ZT_CARD_ANSWER_FRAMES_H
#define ZT_CARD_ANSWER_FRAMES_H

#include "CTCLprotocol.h"
#include "Session.h"

namespace ztcard {

// What a command does with the frames of its answer. Every member but Take has the form most
// commands need.
class FrameSink {
  public:
    static constexpr unsigned long kUnknownLength = ~0UL;

    // The data the answer brings before the card's MAC, when the command knows it and the
    // session MACs the answer: a frame that holds more and runs past it by less than a MAC
    // carries the MAC's start, which is then kept from Take. kUnknownLength otherwise.
    virtual unsigned long Expected() const { return kUnknownLength; }
    // One frame's data (the card's MAC stripped by the session); `more`: the card holds more.
    // false, with the outcome recorded, ends the gathering.
    virtual bool Take(const unsigned char *data, unsigned count, bool more) = 0;
    // Whether to ask for another frame, after all frames so far were taken: when the card
    // holds more.
    virtual bool WantsMore(bool more) const { return more; }
    // For the stop check between frames (GoOn): how far the answer is. false: no check.
    virtual bool Progress(unsigned long *done, unsigned long *total) const {
        (void)done;
        (void)total;
        return false;
    }
    // After the last frame: the last `count` bytes taken were the start of the card's MAC.
    // false, with the outcome recorded, when the command cannot give them back (by default
    // every command can not: the answer is not of the form asked for).
    virtual bool DropMacStart(unsigned count);
    // The gathering failed on a frame that did not pass (the outcome recorded): what was taken
    // may need clearing. Not called when Take or DropMacStart refused.
    virtual void Abandon() {}

  protected:
    FrameSink() = default;
    FrameSink(const FrameSink &) = delete;
    FrameSink &operator=(const FrameSink &) = delete;
    ~FrameSink() = default;
};

// Sends the command begun in CommandBuffer (the exchange through the session as `chain`
// says), then asks for frame after frame while the sink wants more, each in `wait`. Every
// frame must be delivered with the status 0x00 or 0xAF. 1 once the sink has taken the whole
// answer, or 0 with the outcome recorded.
int GatherAnswer(CTCLprotocol &protocol, unsigned char wait, Chain chain, FrameSink &sink);

}  // namespace ztcard

#endif
