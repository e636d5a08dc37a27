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

// What eight bit steps of the CRC_A polynomial do to each low byte of the register, so that
// CRC_A takes one table step a byte. Other polynomials keep the bit steps.
struct CrcATable {
    uint16_t step[256];
    constexpr CrcATable() : step() {
        const uint16_t polynomial =
            static_cast<uint16_t>(kCrcAPolynomial[0] | kCrcAPolynomial[1] << 8);
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t crc = static_cast<uint16_t>(byte);
            for (int bit = 0; bit < 8; ++bit) {
                crc = static_cast<uint16_t>((crc & 1u) != 0 ? (crc >> 1) ^ polynomial : crc >> 1);
            }
            step[byte] = crc;
        }
    }
};
constexpr CrcATable kCrcATable;

uint16_t BitSteps(uint16_t crc, const unsigned char *data, unsigned long length,
                  uint16_t reflectedPolynomial) {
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
    return crc;
}

uint16_t TableSteps(uint16_t crc, const unsigned char *data, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcATable.step[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}
}  // namespace

void CalcCrc16(const unsigned char *data, unsigned long length, const unsigned char *initialValue,
               const unsigned char *polynomial, unsigned char *result) {
    if (result == nullptr) {
        return;
    }
    uint16_t crc = LowFirst(initialValue);
    const uint16_t reflectedPolynomial = LowFirst(polynomial);
    crc = reflectedPolynomial == LowFirst(kCrcAPolynomial)
              ? TableSteps(crc, data, length)
              : BitSteps(crc, data, length, reflectedPolynomial);
    result[0] = static_cast<unsigned char>(crc & 0xFF);
    result[1] = static_cast<unsigned char>(crc >> 8);
}

void CalcIso14443ACrc(const unsigned char *data, unsigned long length, unsigned char *result) {
    CalcCrc16(data, length, kCrcAInitialValue, kCrcAPolynomial, result);
}

}  // namespace ztcard
