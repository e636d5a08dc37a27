// ZT DESFire card library: programs MIFARE DESFire cards through a USB card encoder.
//
// Every method runs one complete operation on the calling thread and returns 1 for success
// or 0 for failure (ConnectDevice alone returns the driver's status, 0 for success). Outputs
// are written only when an operation succeeds; ReadData is the one exception and says so.
// All card objects of a process share the command buffers and the session of the last
// authentication, so a process runs one operation at a time, on any number of objects.
#ifndef ZT_DESFIRE_PROTOCOL_H
#define ZT_DESFIRE_PROTOCOL_H

#include "ZTHostStrings.h"

class CTCLprotocol;

class ZTDESFIRE_API CZTDESFireProtocol {
public:
    // Creates the link to the encoder and binds the USB driver library; opens no device.
    CZTDESFireProtocol();
    // Shares the source's encoder link; the link closes when the last sharer is destroyed.
    CZTDESFireProtocol(const CZTDESFireProtocol &source);
    virtual ~CZTDESFireProtocol();

    // Authenticates with card key keyNo using the 16-byte key (equal halves: single DES,
    // otherwise two-key triple DES) and keeps the session key for the enciphered commands.
    // On failure the previous session key stays.
    int Authenticate(unsigned char keyNo, const unsigned char *key);

    // Changes the selected application's key settings, enciphered under the session key.
    int ChangeKeySettings(unsigned char keySettings);

    // Reads the selected application's key settings and number of keys (one byte each).
    int GetKeySettings(unsigned char *keySettings, unsigned char *keyCount);

    // Changes key keyNo to newKey (16 bytes), enciphered under the session key. oldKey (16
    // bytes, or null) is the key's current value; it is needed when changing a key other than
    // the one authenticated, and then keyNo must not be 0.
    int ChangeKey(unsigned char keyNo, const unsigned char *newKey, const unsigned char *oldKey);

    // Deletes the application whose identifier is the low 24 bits of aid.
    int DeleteApplication(unsigned long aid);

    // Lists the file numbers of the selected application: ids receives up to capacity bytes,
    // count (1 byte) their number. More files than capacity is a failure.
    int GetFileIDs(unsigned char capacity, unsigned char *ids, unsigned char *count);

    // Deletes file fileNo of the selected application.
    int DeleteFileW(unsigned char fileNo);

    // Formats the card: every application and file is deleted.
    int FormatPICC();

    // Activates a card in the field. atqa: 2 bytes; uid: up to 10 bytes; uidLength: 1 byte;
    // sak: 1 byte. Any pointer may be null; that field is then not delivered.
    int ActivateIdle(unsigned char *atqa, unsigned char *uid, unsigned char *uidLength,
                     unsigned char *sak);

    // Delivers the card's answer to select: ats up to 255 bytes, atsLength 1 byte. Either
    // pointer may be null.
    int GetAts(unsigned char *ats, unsigned char *atsLength);

    // Creates application aid (3 bytes, least significant first) with the key settings and
    // number of keys given.
    int CreateApplication(unsigned char *aid, unsigned char keySettings, unsigned char keyCount);

    // Selects application aid (3 bytes, least significant first; 00 00 00 is the card level).
    int SelectApplication(unsigned char *aid);

    // Reads a file's settings: fileType 1 byte, commSettings 1 byte, accessRights 2 bytes and
    // fileSize 3 bytes, both least significant first as the card sends them.
    int GetFileSettings(unsigned char fileNo, unsigned char *fileType, unsigned char *commSettings,
                        unsigned char *accessRights, unsigned char *fileSize);

    // Changes a file's communication settings and access rights, enciphered under the session
    // key.
    int ChangeFileSettings(unsigned char fileNo, unsigned char commSettings,
                           unsigned short accessRights);

    // Creates a standard data file of fileSize bytes (at most 0xFFFFFF) in the selected
    // application.
    int CreateStdDataFile(unsigned char fileNo, unsigned char commSettings,
                          unsigned short accessRights, unsigned long fileSize);

    // Reads length bytes (at most 0xFFFFFF; 0: the card's first frame, up to 254 bytes) from
    // offset into buffer, which must hold length bytes (254 for length 0); count receives the
    // number of bytes delivered. Plain files only (commSettings 0 or 2); for other settings
    // the bytes are read and delivered but the result is 0. A failure part-way leaves the
    // bytes of the frames received before it in buffer and count.
    int ReadData(unsigned char fileNo, unsigned char commSettings, unsigned long offset,
                 unsigned long length, unsigned char *buffer, unsigned long *count);

    // Writes length bytes (at most 0xFFFFFF) of data at offset. Plain files only
    // (commSettings 0 or 2; anything else is refused without traffic).
    int WriteData(unsigned char fileNo, unsigned char commSettings, unsigned long offset,
                  unsigned long length, const unsigned char *data);

    // Appends one entry "description (SN:serial)" per attached encoder to list.
    int ListDevices(CStringList &list);

    // Opens the encoder named by device (a serial number with flags 1, a description with
    // flags 2) and prepares the link. Returns 0 on success, else the driver's status.
    int ConnectDevice(CString device, unsigned long flags);

    CZTDESFireProtocol &operator=(const CZTDESFireProtocol &source);

private:
    void CalcCrc16(const unsigned char *data, unsigned long length,
                   const unsigned char *initialValue, const unsigned char *polynomial,
                   unsigned char *result);
    void CalcIso14443ACrc(const unsigned char *data, unsigned long length,
                          unsigned char *result);

    CTCLprotocol *m_pProtocol;
};

#endif
