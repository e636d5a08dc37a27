#include "Crc.h"

#include <cstdint>

namespace ztcard {

namespace {
constexpr unsigned char kCrcAInitialValue[kCrcSize] = {0x63, 0x63};
// x^16 + x^12 + x^5 + 1 with its bits reversed, as a reflected CRC shifts right.
constexpr unsigned char kCrcAPolynomial[kCrcSize] = {0x08, 0x84};

uint16_t LowFirst(const unsigned char *bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
}  // namespace

void CalcCrc16(const unsigned char *data, unsigned long length, const unsigned char *initialValue,
               const unsigned char *polynomial, unsigned char *result) {
    if (result == nullptr) {
        return;
    }
    uint16_t crc = LowFirst(initialValue);
    const uint16_t reflectedPolynomial = LowFirst(polynomial);
    for (unsigned long i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = (crc & 1u) != 0;
            crc = static_cast<uint16_t>(crc >> 1);
            if (carry) {
                crc ^= reflectedPolynomial;
            }
        }
    }
    result[0] = static_cast<unsigned char>(crc & 0xFF);
    result[1] = static_cast<unsigned char>(crc >> 8);
}

void CalcIso14443ACrc(const unsigned char *data, unsigned long length, unsigned char *result) {
    CalcCrc16(data, length, kCrcAInitialValue, kCrcAPolynomial, result);
}

}  // namespace ztcard
