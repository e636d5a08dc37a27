// The simulated encoder of one device: takes the bytes the host writes, recognises complete
// requests (DLE-framed or header-framed), answers the encoder's own commands and passes card
// exchanges to the simulated card in its field.
//
// The driver owns one Encoder per device and hands it every byte written; answers come back
// through an AnswerSink, and the driver queues them (with latency and faults applied).
// Nothing here allocates after construction, so that a host's exchanges cost no memory.
#ifndef ZT_SIM_ENCODER_H
#define ZT_SIM_ENCODER_H

namespace ztsim {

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
    Encoder();
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Encoder state cleared, a factory-fresh card present in the field.
    void Reset();
    // Applies the ZTSIM_* settings that concern the card (device 0 only for the card file).
    void ApplyEnvironment(int device);
    // Bytes the host wrote, in order; a request may arrive split over several writes.
    void HostBytes(const unsigned char *bytes, unsigned length, AnswerSink &sink);
    // The device was purged or reset: a partly received request is forgotten.
    void DropPartialRequest();

    void SetCardPresent(bool present);
    bool CardPresent() const;
    Card &GetCard();

private:
    struct State;
    State *m_state;  // allocated once, in the constructor
};

}  // namespace ztsim

#endif
