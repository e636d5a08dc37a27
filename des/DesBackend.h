// The one seam between our DES code and the crypto library beneath it. Keys are 8 bytes;
// parity bits are ignored and weak keys are accepted (the card's factory key is all zeros).
#ifndef ZT_DES_BACKEND_H
#define ZT_DES_BACKEND_H

namespace ztdes {

void DesEncryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8);
void DesDecryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8);

}  // namespace ztdes

#endif
