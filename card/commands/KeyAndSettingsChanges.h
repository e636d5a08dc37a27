// The key change shared by the methods that reach it: ChangeKey and ChangeKeyEx both change
// keys, in the form of whichever session is open (ParameterSealing.h). It runs the whole
// command and judges the answer (recording the outcome).
#ifndef ZT_CARD_KEY_AND_SETTINGS_CHANGES_H
#define ZT_CARD_KEY_AND_SETTINGS_CHANGES_H

class CTCLprotocol;

namespace ztcard {

// ChangeKey (0xC4): keyNumberByte as it goes to the card (the caller adds the card level's
// key-type bits), keyLength bytes of newKey (16, or 24 for three-key DES), and for an AES key
// (versionByte) its version as a byte of its own; for the DES kinds the version is in the key
// bytes already. oldKey, when given, is the current value of another key than the
// authenticated one; without it the authenticated key changes.
int ChangeKeyOfType(CTCLprotocol &protocol, unsigned char keyNumberByte,
                    const unsigned char *newKey, unsigned keyLength, bool versionByte,
                    unsigned char keyVersion, const unsigned char *oldKey);

}  // namespace ztcard

#endif
