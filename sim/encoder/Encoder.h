// The simulated encoder of one device: takes the bytes the host writes, recognises complete
// requests (DLE-framed or header-framed), answers the encoder's own commands and passes card
// exchanges to the simulated card in its field.
//
// The driver owns one Encoder per device and hands it every byte written; answers come back
// through an AnswerSink, and the driver queues them on the line (with latency and faults
// applied). One request may bring several answers (the block read); the encoder sends them
// back to back, as a real one does.
// Nothing here allocates after construction, so that a host's exchanges cost no memory.
#ifndef ZT_SIM_ENCODER_H
#define ZT_SIM_ENCODER_H

namespace ztsim {

// What a test may put between the card and the host: it may change the answer in place, in
// room for capacity bytes, and returns the length it leaves there. The driver's control of the
// same shape hands it on.
using CardAnswerFilter = unsigned (*)(void *context, unsigned char *answer, unsigned length,
                                      unsigned capacity);

class AnswerSink {
  public:
    // Payload of a DLE-framed answer (reader status, count, data); the driver frames it.
    virtual void DleAnswer(const unsigned char *payload, unsigned length) = 0;
    // A complete header-framed answer message, header included.
    virtual void MessageAnswer(const unsigned char *message, unsigned length) = 0;

  protected:
    ~AnswerSink() = default;
};

class Card;

class Encoder {
  public:
    // Reader statuses of the answers (0 is success, 0x80 "more frames follow").
    static constexpr unsigned char kStatusOk = 0x00;
    // No card answered: the field is empty, or the card was not activated.
    static constexpr unsigned char kStatusNoCard = 0x01;
    // The request's parameter count or parameters do not fit the command.
    static constexpr unsigned char kStatusBadParameters = 0x03;
    static constexpr unsigned char kStatusUnknownCommand = 0x04;
    // The key/value store is full.
    static constexpr unsigned char kStatusStoreFull = 0x05;
    // GetKeyValue for a key that was never set.
    static constexpr unsigned char kStatusNoSuchKey = 0x06;
    static constexpr unsigned char kStatusMoreFrames = 0x80;

    // The DLE framing of requests and answers: DLE STX, payload with DLE doubled, XOR check
    // byte, DLE ETX. The driver frames the answers, the encoder parses the requests.
    static constexpr unsigned char kDle = 0x10;
    static constexpr unsigned char kStx = 0x02;
    static constexpr unsigned char kEtx = 0x03;

    // The encoder's texts and the block read's memory.
    static constexpr unsigned kMemorySize = 4096;
    static constexpr unsigned kMultiPartFrameData = 48;
    static constexpr const char *kReaderText = "ZT Card Encoder 2.10";
    static constexpr unsigned kMaxKeyValues = 32;

    Encoder();
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Encoder state cleared, a factory-fresh card present in the field, no card file.
    void Reset();
    // Applies the ZTSIM_* settings that concern the card (device 0 only for the card file).
    void ApplyEnvironment(int device);
    // Bytes the host wrote, in order; a request may arrive split over several writes.
    void HostBytes(const unsigned char *bytes, unsigned length, AnswerSink &sink);
    // The device was purged or reset: a partly received request is forgotten.
    void DropPartialRequest();

    void SetCardPresent(bool present);
    // The card answer after the next `after` ones arrives with the lowest bit of its data byte
    // `index` (0: the first after its status) flipped, if it has one; -1 cancels.
    void FlipCardAnswerByte(unsigned after, int index);
    // Every later card answer passes through filter (null: none); see SimControl.h.
    void SetCardAnswerFilter(CardAnswerFilter filter, void *context);
    bool CardPresent() const;
    Card &GetCard();

    // Faults, each counted from the moment it is set; a negative count clears it.
    // The card leaves the field once it has answered `frames` more card frames: the next card
    // frame, and every activation after it, find no card.
    void RemoveCardAfter(int frames);
    // The card stops answering once it has answered `frames` more card frames: card frames are
    // answered with "no card answered" until the card is activated again.
    void MuteCardAfter(int frames);
    // The encoder restarts when `requests` more requests have been answered: the request after
    // them is lost, the card in the field is reset (it must be activated again, and its
    // authentication is gone). The key/value store, kept in the encoder's settings, stays.
    void ResetAfter(int requests);

  private:
    struct State;
    State *m_state;  // allocated once, in the constructor
};

}  // namespace ztsim

#endif
