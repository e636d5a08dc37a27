#include "CombinedDesOperation.h"

#include <cstring>

#include "DesBackend.h"
#include "SecureRandom.h"

namespace {

constexpr unsigned kBlockSize = 8;
constexpr unsigned kSecondKeyAt = 8;

constexpr uint32_t kPrimitiveBits = 0x0FFFFFFF;
constexpr uint32_t kSingleDes = 0x51;
constexpr uint32_t kTwoKeyTripleDes = 0x412211;

constexpr uint32_t kReceiveFlags = 0x10000000;
constexpr uint32_t kSendChainStartFlags = 0x30000000;
constexpr uint32_t kSendChainNextFlags = 0x20000000;

enum class Direction { Receive, SendChainStart, SendChainNext };

struct Operation {
    bool known;
    bool tripleDes;
    Direction direction;
};

Operation Decode(uint32_t word) {
    Operation operation{false, false, Direction::Receive};
    const uint32_t primitive = word & kPrimitiveBits;
    if (primitive != kSingleDes && primitive != kTwoKeyTripleDes) {
        return operation;
    }
    switch (word & ~kPrimitiveBits) {
        case kReceiveFlags:
            operation.direction = Direction::Receive;
            break;
        case kSendChainStartFlags:
            operation.direction = Direction::SendChainStart;
            break;
        case kSendChainNextFlags:
            operation.direction = Direction::SendChainNext;
            break;
        default:
            return operation;
    }
    operation.known = true;
    operation.tripleDes = primitive == kTwoKeyTripleDes;
    return operation;
}

// The last cryptogram of a send chain, for callers that chain without a buffer of their own.
// It only ever holds output that goes to the card, so it is no secret. A chain runs within
// one call on one thread, and threads that drive encoders at once each run their own chains,
// so each thread has its own.
thread_local unsigned char g_chain[kBlockSize];

// Decipherment in both directions: the card enciphers what the host deciphers, which is how
// the card's native DES processing fits a card that only has an encipher unit. The block is
// left as it was when the crypto library fails.
bool Primitive(bool tripleDes, const unsigned char *key, unsigned char *block) {
    unsigned char first[kBlockSize];
    unsigned char second[kBlockSize];
    bool done = ztdes::DesDecryptBlock(key, block, first);
    if (done && tripleDes) {
        done = ztdes::DesEncryptBlock(key + kSecondKeyAt, first, second) &&
               ztdes::DesDecryptBlock(key, second, first);
    }
    if (done) {
        std::memcpy(block, first, kBlockSize);
    }
    platform::SecureZero(first, sizeof first);
    platform::SecureZero(second, sizeof second);
    return done;
}

}  // namespace

extern "C" ZT_DES_API int CombinedDesOperation(unsigned char *output, const unsigned char *input,
                                               unsigned char *chaining, const unsigned char *key,
                                               uint32_t reserved, uint32_t operation) {
    static_cast<void>(reserved);
    const Operation decoded = Decode(operation);
    if (!decoded.known || output == nullptr || key == nullptr) {
        return -1;
    }

    unsigned char block[kBlockSize];
    std::memcpy(block, input != nullptr ? input : output, kBlockSize);

    if (decoded.direction != Direction::Receive) {
        const unsigned char *chainValue = chaining;
        if (chainValue == nullptr && decoded.direction == Direction::SendChainNext) {
            chainValue = g_chain;
        }
        if (chainValue != nullptr) {
            for (unsigned i = 0; i < kBlockSize; ++i) {
                block[i] ^= chainValue[i];
            }
        }
    }

    if (!Primitive(decoded.tripleDes, key, block)) {
        platform::SecureZero(block, sizeof block);
        return -1;
    }

    if (decoded.direction != Direction::Receive) {
        std::memcpy(g_chain, block, kBlockSize);
        if (chaining != nullptr) {
            std::memcpy(chaining, block, kBlockSize);
        }
    }
    std::memcpy(output, block, kBlockSize);
    platform::SecureZero(block, sizeof block);
    return 0;
}
