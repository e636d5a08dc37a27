// The one seam between our DES code and the crypto library beneath it. Keys are 8 bytes;
// parity bits are ignored and weak keys are accepted (the card's factory key is all zeros).
// in8 and out8 may be the same block. false when the crypto library failed; out8 is then left
// as it was.
#ifndef ZT_DES_BACKEND_H
#define ZT_DES_BACKEND_H

namespace ztdes {

bool DesEncryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8);
bool DesDecryptBlock(const unsigned char *key8, const unsigned char *in8, unsigned char *out8);

}  // namespace ztdes

#endif
