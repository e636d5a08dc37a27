// The key and settings changes in each session's form, shared by the methods that reach them:
// ChangeKey and ChangeKeyEx both change keys; the legacy methods take the EV1 form inside an
// EV1 session. Each runs the whole command and judges the answer (recording the outcome).
#ifndef ZT_CARD_KEY_AND_SETTINGS_CHANGES_H
#define ZT_CARD_KEY_AND_SETTINGS_CHANGES_H

class CTCLprotocol;

namespace ztcard {

// The legacy form: a 16-byte key enciphered with the DES engine under the legacy session key,
// XORed with the old key and with a second CRC when oldKey is given and keyNo is not 0.
int LegacyChangeKey(CTCLprotocol &protocol, unsigned char keyNo, const unsigned char *newKey,
                    const unsigned char *oldKey);
// The legacy form for a key of any type: keyLength bytes of newKey (16, or 24 for three-key
// DES), the version byte after them when versionByte (AES), and keyNumberByte as it goes to
// the card (the caller adds the card level's key-type bits). XORed with oldKey and with a
// second CRC when oldKey is given and the key number is not 0.
int LegacyChangeKeyOfType(CTCLprotocol &protocol, unsigned char keyNumberByte,
                          const unsigned char *newKey, unsigned keyLength, bool versionByte,
                          unsigned char keyVersion, const unsigned char *oldKey);

// The EV1 forms, enciphered under the EV1 session key from the session's IV, with the CRC32
// over the command code, the bytes sent in clear and the plaintext.
// keyNumberByte goes to the card as it is (the caller adds the card level's key-type bits);
// keyType (ZT_KEY_*) gives the key's length and, for AES, that keyVersion travels as a byte
// of its own (for the DES kinds the version is in the key bytes already). oldKey null: the
// authenticated key is changed, which ends the session.
int Ev1ChangeKey(CTCLprotocol &protocol, unsigned char keyNumberByte, unsigned char keyType,
                 const unsigned char *newKey, unsigned char keyVersion,
                 const unsigned char *oldKey);
int Ev1ChangeKeySettings(CTCLprotocol &protocol, unsigned char keySettings);
int Ev1ChangeFileSettings(CTCLprotocol &protocol, unsigned char fileNo, unsigned char commSettings,
                          unsigned short accessRights);

}  // namespace ztcard

#endif
