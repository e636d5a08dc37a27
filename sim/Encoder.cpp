#include "Encoder.h"

namespace ztsim {

struct Encoder::State {
    bool cardPresent = true;
};

Encoder::Encoder() : m_state(new State()) {}
Encoder::~Encoder() { delete m_state; }

void Encoder::Reset() { m_state->cardPresent = true; }
void Encoder::ApplyEnvironment(int) {}
void Encoder::HostBytes(const unsigned char *, unsigned, AnswerSink &) {}
void Encoder::DropPartialRequest() {}
void Encoder::SetCardPresent(bool present) { m_state->cardPresent = present; }
bool Encoder::CardPresent() const { return m_state->cardPresent; }

}  // namespace ztsim
