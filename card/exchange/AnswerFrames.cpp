#include "AnswerFrames.h"

#include "CardExchange.h"
#include "CardState.h"
#include "Outcome.h"

namespace ztcard {

bool FrameSink::DropMacStart(unsigned count) {
    (void)count;
    return Fail(ZT_E_ANSWER) != 0;
}

int GatherAnswer(CTCLprotocol &protocol, unsigned char wait, Chain chain, FrameSink &sink) {
    const unsigned long expected = sink.Expected();
    unsigned long taken = 0;
    // MAC bytes kept from the sink at the end of a frame that held more; only one frame may
    // end so, the last before the rest of the MAC.
    unsigned kept = 0;
    bool macBegun = false;
    int16_t result = Exchange(protocol, wait, chain);
    for (;;) {
        const bool more = Delivered(result) && CardStatus() == kCardMoreFrames;
        if (!AcceptedLength(result, kStatusOnly, kLongestAnswer,
                            more ? kCardMoreFrames : kCardOk)) {
            sink.Abandon();
            return 0;
        }
        unsigned frameData = AnswerLength() - kStatusOnly;
        // Taking nothing leaves the sink as it was, so it can be asked now whether the
        // gathering would go on.
        if (frameData == 0 && sink.WantsMore(more)) {
            sink.Abandon();
            return Fail(ZT_E_ANSWER);
        }
        if (expected != FrameSink::kUnknownLength && more) {
            const unsigned long remaining = expected - taken;
            if (frameData > remaining && frameData - remaining < kMacSize) {
                if (macBegun) {
                    sink.Abandon();
                    return Fail(ZT_E_ANSWER);
                }
                macBegun = true;
                kept = static_cast<unsigned>(frameData - remaining);
                frameData = static_cast<unsigned>(remaining);
            }
        }
        if (!sink.Take(Object().ResponseBuffer + kCardDataAt, frameData, more)) {
            return 0;
        }
        taken += frameData;
        if (!sink.WantsMore(more)) {
            break;
        }
        // Without a progress callback there is nobody to ask, and the sink need not count.
        unsigned long done = 0;
        unsigned long total = 0;
        if (Object().Progress != nullptr && sink.Progress(&done, &total) && !GoOn(done, total)) {
            sink.Abandon();
            return Fail(ZT_E_STOPPED);
        }
        BeginCardCommand(kContinuation, kCommandOnly);
        result = Exchange(protocol, wait, chain);
    }
    // The MAC's start that came at the end of earlier frames and was taken as data.
    const unsigned macStart = Object().CardSession.MacInEarlierFrames();
    if (macStart > kept && !sink.DropMacStart(macStart - kept)) {
        return 0;
    }
    return 1;
}

}  // namespace ztcard
