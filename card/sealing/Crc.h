// The 16-bit CRCs the card checks inside enciphered parameters: a general reflected CRC and
// CRC_A of ISO 14443-3 built on it. Values travel least significant byte first.
#ifndef ZT_CARD_CRC_H
#define ZT_CARD_CRC_H

namespace ztcard {

constexpr unsigned kCrcSize = 2;

// Reflected CRC (data taken least significant bit first, no final XOR). initialValue and
// polynomial are 2 bytes each, low byte first; result receives 2 bytes, low byte first, and
// may be null, in which case nothing is written.
void CalcCrc16(const unsigned char *data, unsigned long length, const unsigned char *initialValue,
               const unsigned char *polynomial, unsigned char *result);

// CRC_A of ISO 14443-3 (register 0x6363, polynomial 0x8408). result as for CalcCrc16.
void CalcIso14443ACrc(const unsigned char *data, unsigned long length, unsigned char *result);

}  // namespace ztcard

#endif
