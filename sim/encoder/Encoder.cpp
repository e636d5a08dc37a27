#include "Encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Card.h"

namespace ztsim {

namespace {

constexpr unsigned char kMessageType = 0x6B;
constexpr unsigned kHeaderLength = 10;
// The longest request the host can build is a command code, a length byte and 255 parameter
// bytes; anything longer is a broken stream, not a request.
constexpr unsigned kMaxRequest = 2 + 255;
// Room for the unescaped request and its check byte.
constexpr unsigned kFrameStore = kMaxRequest + 1;
constexpr unsigned kMaxAnswerPayload = 2 + 255;

// The encoder's command codes.
constexpr unsigned char kBeginActivation = 0x4E;
constexpr unsigned char kGetActivationData = 0x50;
constexpr unsigned char kReadAts = 0x51;
constexpr unsigned char kCardExchange = 0x52;
constexpr unsigned char kSetOptionByte = 0x54;
constexpr unsigned char kTransmitBits = 0x55;
constexpr unsigned char kReadTwelveBytes = 0x60;
constexpr unsigned char kCommand45 = 0x45;
constexpr unsigned char kCommandE0 = 0xE0;
constexpr unsigned char kSetKeyValue = 0xE1;
constexpr unsigned char kGetKeyValue = 0xE2;
constexpr unsigned char kGetReaderText = 0x4F;
constexpr unsigned char kReadMultiPart = 0xF0;

// ISO 14443-3: ATQA bits 7-6 of the first byte give the UID size; a DESFire EV1 answers
// xx 03 (least significant byte first on the link) and SAK 0x20 (ISO 14443-4 compliant).
constexpr unsigned char kAtqaSecondByte = 0x03;
constexpr unsigned char kSak = 0x20;
// An ATS as a DESFire EV1 gives it: TL 6, T0 0x75 (FSCI 5, TA TB TC present), TA 0x77,
// TB 0x81, TC 0x02, one historical byte 0x80.
constexpr unsigned char kAts[] = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

constexpr unsigned kMaxKeyValueText = 32;
constexpr unsigned kTwelve = 12;
constexpr unsigned kMultiPartParameters = 7;

unsigned char AtqaFirstByte(unsigned uidLength) {
    switch (uidLength) {
        case 4:
            return 0x04;
        case 10:
            return 0x84;
        default:
            return 0x44;
    }
}

// A setting of 0 or 1; anything else is named on stderr and counts as the default (0).
bool FlagSetting(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    if (std::strcmp(value, "1") == 0) {
        return true;
    }
    if (std::strcmp(value, "0") != 0) {
        std::fprintf(stderr, "ztsim: %s=\"%s\" is not 0 or 1; using 0\n", name, value);
    }
    return false;
}

enum class Phase { Hunting, HuntingAfterDle, Frame, Header, Body };

}  // namespace

namespace {

// One request's answers, in the framing the request came in.
class Replier {
  public:
    Replier(AnswerSink &sink, const unsigned char *header, unsigned char *message)
        : m_sink(sink), m_header(header), m_message(message) {}

    void Answer(const unsigned char *payload, unsigned length) {
        if (m_header == nullptr) {
            m_sink.DleAnswer(payload, length);
            return;
        }
        // The answer's header echoes the request's type, slot and sequence.
        std::memcpy(m_message, m_header, kHeaderLength);
        m_message[1] = static_cast<unsigned char>(length >> 24);
        m_message[2] = static_cast<unsigned char>(length >> 16);
        m_message[3] = static_cast<unsigned char>(length >> 8);
        m_message[4] = static_cast<unsigned char>(length);
        std::memcpy(m_message + kHeaderLength, payload, length);
        m_sink.MessageAnswer(m_message, kHeaderLength + length);
    }

  private:
    AnswerSink &m_sink;
    const unsigned char *m_header;
    unsigned char *m_message;
};

}  // namespace

struct Encoder::State {
    Card card;
    bool cardPresent = true;
    bool cardActive = false;
    // Data byte of a later card answer that arrives flipped (-1: none), and how many card
    // answers pass unchanged before it.
    int flipAt = -1;
    unsigned flipAfter = 0;
    // What every card answer passes through on its way to the host (null: nothing).
    CardAnswerFilter filter = nullptr;
    void *filterContext = nullptr;

    // Request parser.
    Phase phase = Phase::Hunting;
    bool escape = false;
    unsigned collected = 0;
    unsigned bodyLength = 0;
    unsigned char header[kHeaderLength] = {};
    unsigned char frame[kFrameStore] = {};

    // Key/value store of 0xE1/0xE2; texts with their zeros.
    char keys[kMaxKeyValues][kMaxKeyValueText + 1] = {};
    char values[kMaxKeyValues][kMaxKeyValueText + 1] = {};
    unsigned keyValueCount = 0;

    unsigned char memory[kMemorySize] = {};

    // Faults: counts left before the card leaves, before it falls silent, before the encoder
    // restarts (negative: none), and whether the card has fallen silent.
    int removeAfter = -1;
    int muteAfter = -1;
    int resetAfter = -1;
    bool cardMute = false;

    // The answer being built, and the message around it for header-framed requests.
    unsigned char answer[kMaxAnswerPayload] = {};
    unsigned char message[kHeaderLength + kMaxAnswerPayload] = {};

    // One complete request: code, parameter count, parameters; routed through kCommands.
    void Handle(const unsigned char *request, unsigned length, Replier &reply);
    // Every command's handler: the request's parameters and their count. Declared through one
    // type so that the command table holds them all alike.
    using Command = void(const unsigned char *parameters, unsigned count, Replier &reply);
    Command BeginActivation, GetActivationData, ReadAts, CardExchange, SetOptionByte;
    Command TransmitBits, ReadTwelveBytes, NoParameters, SetKeyValue, GetKeyValue;
    Command GetReaderText, ReadMultiPart;
    struct Entry {
        unsigned char code;
        Command State::*handler;
    };
    static const Entry kCommands[];
    // A complete request as it arrives: lost to a restart of the encoder, or handled.
    void Request(const unsigned char *request, unsigned length, Replier &reply);
    // Counts a card frame against the card's faults; false when the card answers no more.
    bool CardFrame();
    // Whether a card was activated in the field; answers "no card" when not.
    bool CardAnswers(Replier &reply) const;
};

Encoder::Encoder() : m_state(new State()) {
    Reset();
}
Encoder::~Encoder() {
    delete m_state;
}

void Encoder::Reset() {
    State &s = *m_state;
    s.card.ForgetFile();
    s.card.Factory();
    s.card.SetGeneration(Card::Generation::Ev1);
    s.card.SetRandomUid(false);
    s.cardPresent = true;
    s.cardActive = false;
    s.keyValueCount = 0;
    s.removeAfter = s.muteAfter = s.resetAfter = -1;
    s.cardMute = false;
    s.flipAt = -1;
    s.filter = nullptr;
    s.filterContext = nullptr;
    // A recognisable pattern for the block read: address-dependent, never all zero.
    for (unsigned i = 0; i < kMemorySize; ++i) {
        s.memory[i] = static_cast<unsigned char>((i * 7 + (i >> 8)) ^ 0xA5);
    }
    DropPartialRequest();
}

void Encoder::ApplyEnvironment(int device) {
    if (FlagSetting("ZTSIM_EMPTY_FIELD")) {
        SetCardPresent(false);
    }
    if (FlagSetting("ZTSIM_RANDOM_UID")) {
        m_state->card.SetRandomUid(true);
    }
    const char *generation = std::getenv("ZTSIM_CARD_VERSION");
    if (generation != nullptr && generation[0] != '\0') {
        Card::Generation parsed = Card::Generation::Ev1;
        if (Card::ParseGeneration(generation, &parsed)) {
            m_state->card.SetGeneration(parsed);
        } else if (device == 0) {
            std::fprintf(stderr,
                         "ztsim: ZTSIM_CARD_VERSION=\"%s\" is not EV1, EV2 or EV3; using EV1\n",
                         generation);
        }
    }
    if (device == 0) {
        // A file that cannot be used is named by the card itself, in one line.
        m_state->card.UseFile(std::getenv("ZTSIM_CARD_FILE"), "ZTSIM_CARD_FILE");
    }
}

void Encoder::FlipCardAnswerByte(unsigned after, int index) {
    m_state->flipAt = index;
    m_state->flipAfter = after;
}

void Encoder::SetCardAnswerFilter(CardAnswerFilter filter, void *context) {
    m_state->filter = filter;
    m_state->filterContext = context;
}

void Encoder::DropPartialRequest() {
    m_state->phase = Phase::Hunting;
    m_state->escape = false;
    m_state->collected = 0;
}

void Encoder::SetCardPresent(bool present) {
    if (present != m_state->cardPresent) {
        // A card that leaves the field forgets its selection and authentication; one that
        // enters it is idle until activated.
        m_state->card.Activate();
    }
    m_state->cardPresent = present;
    if (!present) {
        m_state->cardActive = false;
    }
}

void Encoder::RemoveCardAfter(int frames) {
    m_state->removeAfter = frames;
}

void Encoder::MuteCardAfter(int frames) {
    m_state->muteAfter = frames;
}

void Encoder::ResetAfter(int requests) {
    m_state->resetAfter = requests;
}

bool Encoder::CardPresent() const {
    return m_state->cardPresent;
}
Card &Encoder::GetCard() {
    return m_state->card;
}

namespace {

void Status(Replier &reply, unsigned char status) {
    const unsigned char payload[] = {status, 0};
    reply.Answer(payload, sizeof payload);
}

// A command that takes a fixed number of parameter bytes refuses any other number.
bool CountFits(unsigned count, unsigned expected, Replier &reply) {
    if (count != expected) {
        Status(reply, Encoder::kStatusBadParameters);
        return false;
    }
    return true;
}

// A zero-terminated text as the answer's data, its zero included.
void AnswerText(Replier &reply, unsigned char *answer, const char *text) {
    const unsigned size = static_cast<unsigned>(std::strlen(text)) + 1;
    answer[1] = static_cast<unsigned char>(size);
    std::memcpy(answer + 2, text, size);
    reply.Answer(answer, 2 + size);
}

// Length of a zero-terminated text of 1 to 32 characters that fills `length` bytes exactly,
// or 0 when it is not one.
unsigned TextLength(const unsigned char *text, unsigned length, unsigned maxCharacters) {
    if (length < 2 || text[length - 1] != 0) {
        return 0;
    }
    const unsigned characters = length - 1;
    if (characters > maxCharacters || std::memchr(text, 0, characters) != nullptr) {
        return 0;
    }
    return characters;
}

}  // namespace

bool Encoder::State::CardAnswers(Replier &reply) const {
    if (!cardPresent || !cardActive) {
        Status(reply, Encoder::kStatusNoCard);
        return false;
    }
    return true;
}

bool Encoder::State::CardFrame() {
    if (removeAfter == 0) {
        removeAfter = -1;
        // Out of the field: its selection and authentication go with it.
        card.Activate();
        cardPresent = false;
        cardActive = false;
    } else if (removeAfter > 0) {
        --removeAfter;
    }
    if (muteAfter == 0) {
        muteAfter = -1;
        cardMute = true;
    } else if (muteAfter > 0) {
        --muteAfter;
    }
    return cardPresent && cardActive && !cardMute;
}

void Encoder::State::Request(const unsigned char *request, unsigned length, Replier &reply) {
    if (resetAfter == 0) {
        // The encoder restarts instead of answering: what it was doing is lost, and the field
        // goes off, so the card starts over idle.
        resetAfter = -1;
        phase = Phase::Hunting;
        escape = false;
        collected = 0;
        cardActive = false;
        cardMute = false;
        card.Activate();
        return;
    }
    if (resetAfter > 0) {
        --resetAfter;
    }
    Handle(request, length, reply);
}

// The encoder's commands, each with the request's parameters and their count; the request's
// length already matches its count.
const Encoder::State::Entry Encoder::State::kCommands[] = {
    {kBeginActivation, &State::BeginActivation},
    {kGetActivationData, &State::GetActivationData},
    {kReadAts, &State::ReadAts},
    {kCardExchange, &State::CardExchange},
    {kSetOptionByte, &State::SetOptionByte},
    {kTransmitBits, &State::TransmitBits},
    {kReadTwelveBytes, &State::ReadTwelveBytes},
    {kCommand45, &State::NoParameters},
    {kCommandE0, &State::NoParameters},
    {kSetKeyValue, &State::SetKeyValue},
    {kGetKeyValue, &State::GetKeyValue},
    {kGetReaderText, &State::GetReaderText},
    {kReadMultiPart, &State::ReadMultiPart},
};

void Encoder::State::Handle(const unsigned char *request, unsigned length, Replier &reply) {
    if (length < 2 || request[1] != length - 2) {
        Status(reply, Encoder::kStatusBadParameters);
        return;
    }
    answer[0] = Encoder::kStatusOk;
    answer[1] = 0;
    for (const Entry &entry : kCommands) {
        if (entry.code == request[0]) {
            (this->*entry.handler)(request + 2, request[1], reply);
            return;
        }
    }
    Status(reply, Encoder::kStatusUnknownCommand);
}

void Encoder::State::BeginActivation(const unsigned char *, unsigned count, Replier &reply) {
    if (count != 2) {
        Status(reply, Encoder::kStatusBadParameters);
    } else if (!cardPresent) {
        Status(reply, Encoder::kStatusNoCard);
    } else {
        // Request, anticollision, select and RATS: the card starts over at its card level,
        // without authentication (and answers again if it had fallen silent).
        card.Activate();
        cardActive = true;
        cardMute = false;
        Status(reply, Encoder::kStatusOk);
    }
}

void Encoder::State::GetActivationData(const unsigned char *, unsigned count, Replier &reply) {
    if (!CountFits(count, 0, reply) || !CardAnswers(reply)) {
        return;
    }
    const unsigned uidLength = card.ActivationUidLength();
    answer[1] = static_cast<unsigned char>(4 + uidLength);
    answer[2] = AtqaFirstByte(uidLength);
    answer[3] = kAtqaSecondByte;
    answer[4] = kSak;
    answer[5] = static_cast<unsigned char>(uidLength);
    std::memcpy(answer + 6, card.ActivationUid(), uidLength);
    reply.Answer(answer, 6 + uidLength);
}

void Encoder::State::ReadAts(const unsigned char *, unsigned count, Replier &reply) {
    if (!CountFits(count, 0, reply) || !CardAnswers(reply)) {
        return;
    }
    answer[1] = sizeof kAts;
    std::memcpy(answer + 2, kAts, sizeof kAts);
    reply.Answer(answer, 2 + sizeof kAts);
}

void Encoder::State::CardExchange(const unsigned char *parameters, unsigned count, Replier &reply) {
    if (count == 0) {
        Status(reply, Encoder::kStatusBadParameters);
        return;
    }
    if (!CardAnswers(reply)) {
        return;
    }
    if (!CardFrame()) {
        // Gone from the field, or silent: the encoder hears no answer from the card.
        Status(reply, Encoder::kStatusNoCard);
        return;
    }
    unsigned cardAnswer = card.Exchange(parameters, count, answer + 2);
    // The flip a test asked for: one data byte of a card answer changed on the air, under a
    // check byte that is right for what arrives.
    if (flipAt >= 0 && flipAfter-- == 0) {
        if (cardAnswer > 1 + static_cast<unsigned>(flipAt)) {
            answer[3 + flipAt] ^= 0x01;
        }
        flipAt = -1;
    }
    if (filter != nullptr) {
        constexpr unsigned kRoom = kMaxAnswerPayload - 2;
        const unsigned changed = filter(filterContext, answer + 2, cardAnswer, kRoom);
        cardAnswer = changed < kRoom ? changed : kRoom;
    }
    answer[1] = static_cast<unsigned char>(cardAnswer);
    reply.Answer(answer, 2 + cardAnswer);
}

void Encoder::State::SetOptionByte(const unsigned char *, unsigned count, Replier &reply) {
    // Taken and acknowledged; nothing the simulator models depends on the option.
    if (CountFits(count, 1, reply)) {
        Status(reply, Encoder::kStatusOk);
    }
}

void Encoder::State::TransmitBits(const unsigned char *parameters, unsigned count, Replier &reply) {
    const unsigned bits = count >= 1 ? parameters[0] : 0;
    if (count < 1 || count - 1 != (bits + 7) / 8) {
        Status(reply, Encoder::kStatusBadParameters);
    } else if (!cardPresent) {
        Status(reply, Encoder::kStatusNoCard);
    } else {
        Status(reply, Encoder::kStatusOk);
    }
}

void Encoder::State::ReadTwelveBytes(const unsigned char *parameters, unsigned count,
                                     Replier &reply) {
    if (!CountFits(count, 1, reply)) {
        return;
    }
    const unsigned start = parameters[0] * kTwelve;
    answer[1] = kTwelve;
    for (unsigned i = 0; i < kTwelve; ++i) {
        answer[2 + i] = memory[(start + i) % Encoder::kMemorySize];
    }
    reply.Answer(answer, 2 + kTwelve);
}

void Encoder::State::NoParameters(const unsigned char *, unsigned count, Replier &reply) {
    Status(reply, count == 0 ? Encoder::kStatusOk : Encoder::kStatusBadParameters);
}

void Encoder::State::SetKeyValue(const unsigned char *parameters, unsigned count, Replier &reply) {
    const unsigned characters = TextLength(parameters, count, 2 * kMaxKeyValueText + 1);
    const char *text = reinterpret_cast<const char *>(parameters);
    const char *equals =
        characters > 0 ? static_cast<const char *>(std::memchr(text, '=', characters)) : nullptr;
    const unsigned keyLength = equals != nullptr ? static_cast<unsigned>(equals - text) : 0;
    const unsigned valueLength = characters - keyLength - 1;
    if (equals == nullptr || keyLength == 0 || keyLength > kMaxKeyValueText || valueLength == 0 ||
        valueLength > kMaxKeyValueText) {
        Status(reply, Encoder::kStatusBadParameters);
        return;
    }
    unsigned slot = 0;
    while (slot < keyValueCount && (std::strlen(keys[slot]) != keyLength ||
                                    std::memcmp(keys[slot], text, keyLength) != 0)) {
        ++slot;
    }
    if (slot == keyValueCount) {
        if (keyValueCount == Encoder::kMaxKeyValues) {
            Status(reply, Encoder::kStatusStoreFull);
            return;
        }
        ++keyValueCount;
        std::memcpy(keys[slot], text, keyLength);
        keys[slot][keyLength] = '\0';
    }
    std::memcpy(values[slot], equals + 1, valueLength);
    values[slot][valueLength] = '\0';
    Status(reply, Encoder::kStatusOk);
}

void Encoder::State::GetKeyValue(const unsigned char *parameters, unsigned count, Replier &reply) {
    const unsigned keyLength = TextLength(parameters, count, kMaxKeyValueText);
    if (keyLength == 0) {
        Status(reply, Encoder::kStatusBadParameters);
        return;
    }
    for (unsigned slot = 0; slot < keyValueCount; ++slot) {
        if (std::strlen(keys[slot]) == keyLength &&
            std::memcmp(keys[slot], parameters, keyLength) == 0) {
            AnswerText(reply, answer, values[slot]);
            return;
        }
    }
    Status(reply, Encoder::kStatusNoSuchKey);
}

void Encoder::State::GetReaderText(const unsigned char *, unsigned count, Replier &reply) {
    if (CountFits(count, 0, reply)) {
        AnswerText(reply, answer, Encoder::kReaderText);
    }
}

void Encoder::State::ReadMultiPart(const unsigned char *parameters, unsigned count,
                                   Replier &reply) {
    if (!CountFits(count, kMultiPartParameters, reply)) {
        return;
    }
    // w1 is the start address in the encoder's memory and w2 the number of bytes; the three
    // byte parameters select nothing in this encoder.
    const unsigned address = (parameters[0] << 8) | parameters[1];
    unsigned remaining = (parameters[2] << 8) | parameters[3];
    // The encoder's memory is all there is to read: a range past its end is refused before any
    // frame goes out, as a real encoder refuses an address it lacks.
    if (address > Encoder::kMemorySize || remaining > Encoder::kMemorySize - address) {
        Status(reply, Encoder::kStatusBadParameters);
        return;
    }
    unsigned position = address;
    do {
        const unsigned part =
            remaining < Encoder::kMultiPartFrameData ? remaining : Encoder::kMultiPartFrameData;
        remaining -= part;
        answer[0] = remaining > 0 ? Encoder::kStatusMoreFrames : Encoder::kStatusOk;
        answer[1] = static_cast<unsigned char>(part);
        for (unsigned i = 0; i < part; ++i) {
            answer[2 + i] = memory[position + i];
        }
        position += part;
        reply.Answer(answer, 2 + part);
    } while (remaining > 0);
}

void Encoder::HostBytes(const unsigned char *bytes, unsigned length, AnswerSink &sink) {
    State &s = *m_state;
    if (s.card.Unusable()) {
        // Its card file is damaged: better no answer than one from a card that is not the one
        // the file holds, whose changes would never be kept.
        return;
    }
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        switch (s.phase) {
            case Phase::Hunting:
                // Between requests the encoder waits for DLE STX or a message header; other
                // bytes are line noise.
                if (byte == kDle) {
                    s.phase = Phase::HuntingAfterDle;
                } else if (byte == kMessageType) {
                    s.header[0] = byte;
                    s.collected = 1;
                    s.phase = Phase::Header;
                }
                break;

            case Phase::HuntingAfterDle:
                if (byte == kStx) {
                    s.phase = Phase::Frame;
                    s.escape = false;
                    s.collected = 0;
                } else {
                    s.phase = byte == kDle ? Phase::HuntingAfterDle : Phase::Hunting;
                }
                break;

            case Phase::Frame:
                if (s.escape) {
                    s.escape = false;
                    if (byte == kEtx) {
                        s.phase = Phase::Hunting;
                        // Nothing collected, or a wrong check byte: the encoder drops the frame
                        // and the host runs into its deadline.
                        if (s.collected == 0) {
                            break;
                        }
                        const unsigned payload = s.collected - 1;
                        unsigned char check = 0;
                        for (unsigned k = 0; k < payload; ++k) {
                            check ^= s.frame[k];
                        }
                        if (check == s.frame[payload]) {
                            Replier reply(sink, nullptr, s.message);
                            s.Request(s.frame, payload, reply);
                        }
                        break;
                    }
                    if (byte == kStx) {
                        // A new frame began before this one ended: the old one is lost.
                        s.collected = 0;
                        break;
                    }
                    if (byte != kDle) {
                        s.phase = Phase::Hunting;
                        break;
                    }
                } else if (byte == kDle) {
                    s.escape = true;
                    break;
                }
                if (s.collected == kFrameStore) {
                    s.phase = Phase::Hunting;
                    break;
                }
                s.frame[s.collected++] = byte;
                break;

            case Phase::Header:
                s.header[s.collected++] = byte;
                if (s.collected == kHeaderLength) {
                    const unsigned long body = (static_cast<unsigned long>(s.header[1]) << 24) |
                                               (static_cast<unsigned long>(s.header[2]) << 16) |
                                               (static_cast<unsigned long>(s.header[3]) << 8) |
                                               s.header[4];
                    if (body < 2 || body > kMaxRequest) {
                        s.phase = Phase::Hunting;
                        break;
                    }
                    s.bodyLength = static_cast<unsigned>(body);
                    s.collected = 0;
                    s.phase = Phase::Body;
                }
                break;

            case Phase::Body:
                s.frame[s.collected++] = byte;
                if (s.collected == s.bodyLength) {
                    s.phase = Phase::Hunting;
                    Replier reply(sink, s.header, s.message);
                    s.Request(s.frame, s.bodyLength, reply);
                }
                break;
        }
    }
}

}  // namespace ztsim
