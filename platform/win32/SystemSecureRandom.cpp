#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <cstddef>

namespace platform {

namespace {
// BCryptGenRandom takes a 32-bit count; longer requests go in pieces of this size.
constexpr size_t kLargestRequest = 0x40000000u;
}  // namespace

bool SystemSecureRandom(unsigned char *out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const size_t piece = length - filled < kLargestRequest ? length - filled : kLargestRequest;
        const NTSTATUS status = BCryptGenRandom(nullptr, out + filled, static_cast<ULONG>(piece),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            return false;
        }
        filled += piece;
    }
    return true;
}

}  // namespace platform
