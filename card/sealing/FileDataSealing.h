// Secure messaging of file data: what a command's data become on the way to the card, and what
// the card's data must prove on the way back, by the file's communication mode and the session
// that is open. One place for every command that moves file data (standard, backup, value and
// record files), so that each command stays a short sequence of frames.
//
//                 legacy session (0x0A)                 EV1 session (0x1A, 0xAA)
//   plain     out the data as they are                  the data; the command's CMAC advances
//                                                       the IV (the exchange does that)
//             in  the data as they are                  the data, then 8 bytes of the CMAC over
//                                                       data and status
//   MAC       out the data, then 4 bytes of the DES     the data, then 8 bytes of the CMAC over
//                 CBC MAC over the data                 header and data (the IV becomes it)
//             in  the same from the card                as for plain
//   enciphered    data, CRC16 (CRC_A) over the data,    data, CRC32 over header and data (out)
//                 zero padding to 8 bytes, through the  or over data and status (in), padding
//                 DES engine's send chain (out) or      to the cipher's block, CBC under the
//                 deciphered block by block (in)        session key from the IV (both ways)
//
// An EV2 session (AuthenticateEV2First) seals as its secure messaging has it (Ev2Crypto.h):
// plain data travel without any MAC; MACed ones with the truncated MAC of the command code,
// counter, TI, the rest of the header and the data (out), or of the status, counter, TI and
// data (in); enciphered ones padded with 0x80 00..00 and enciphered from the IV of the counter,
// with the same MAC over the ciphertext behind them.
//
// Enciphered parameters (a new key, key or file settings: ParameterSealing.h) take the
// enciphered form as data do, with a new key's own CRC behind the CRC of the parameters, and in
// an EV2 session the command's MAC left to the exchange.
//
// "header" is the command as the card reads it before the data: the command code and its
// parameters (0x3D, file number, offset, length for WriteData). A legacy session covers the
// data alone; an EV1 session covers the header too.
//
// Padding: data going out are padded with zeros. Data coming in are padded with zeros when the
// command named their length, and with 0x80 and zeros when it asked for "everything" (a read of
// length 0), where the card marks where the data end.
//
// Both halves work on a stream, a piece at a time, so that a transfer of any length needs no
// buffer of its own: the outgoing half reads the caller's data as frames are filled, and the
// incoming half writes the data into the caller's buffer as frames arrive, which the caller
// must not use before Finish has proved them (until then some may not have arrived yet). Nothing
// here allocates; key material and plaintext held between pieces are wiped when the object goes.
#ifndef ZT_CARD_FILE_DATA_SEALING_H
#define ZT_CARD_FILE_DATA_SEALING_H

#include <cstdint>

#include "CipherBackend.h"
#include "Session.h"

namespace ztcard {

// The communication modes of file data, as the file's communication settings name them.
enum class CommMode : unsigned char { Plain = 0x00, Maced = 0x01, Enciphered = 0x03 };

// The mode of a communication settings byte: 0x00 and 0x02 plain, 0x01 MAC, 0x03 enciphered.
// false for a byte with other bits set.
bool CommModeOf(unsigned char commSettings, CommMode *mode);

// The most bytes secure messaging adds to data: an 8-byte MAC, or a CRC32 with padding to a
// 16-byte block (4 + 16).
constexpr unsigned kMostSecuringBytes = 20;

// The legacy session's MAC: DES (two-key triple DES for a triple-DES session) CBC encipherment
// from a zero chain over the data padded with zeros to whole blocks (one zero block for no
// data), whose last block's first four bytes are sent. The card forms it with its forward
// cipher, so this takes the cipher itself rather than the engine's decipher primitive.
class LegacyMac {
  public:
    static constexpr unsigned kSize = 4;

    LegacyMac() = default;
    LegacyMac(const LegacyMac &) = delete;
    LegacyMac &operator=(const LegacyMac &) = delete;
    ~LegacyMac();

    // Starts over under the legacy session key, which the session alone holds and schedules.
    void Begin();
    bool Update(const unsigned char *data, unsigned long length);
    bool Finish(unsigned char *mac4);

  private:
    bool Keyed();
    bool Flush();

    // The session's schedule, asked for at the first block after Begin, so that a receive
    // that never MACs under it builds none.
    const ztcrypto::KeyedCipher *m_keyed = nullptr;
    // The chain, with the block being gathered XORed into it as its bytes come.
    unsigned char m_block[8] = {};
    unsigned m_held = 0;
    bool m_any = false;
};

// The most ciphertext a send makes ahead in one run: a frame and more, so that most frames
// cost no call of the cipher at all.
constexpr unsigned kSendCipherRun = 128;

// Outgoing data. Usage: Begin, then Take the stream's bytes in order, frame by frame, and send
// the first frame's exchange with ExchangeChain().
class SecureSender {
  public:
    SecureSender() = default;
    SecureSender(const SecureSender &) = delete;
    SecureSender &operator=(const SecureSender &) = delete;
    ~SecureSender();

    // Prepares `length` bytes at `data` for `mode` under the open session; `data` is read
    // again by Take, so it must stay in place until the last Take. A MAC is computed here (in
    // an EV1 session the IV becomes it); encipherment happens block by block in Take. false,
    // with the outcome recorded, when the mode needs a session and none is open
    // (ZT_E_NO_SESSION) or the crypto library failed.
    bool Begin(CommMode mode, const unsigned char *header, unsigned headerLength,
               const unsigned char *data, unsigned long length);
    // Enciphered parameters (ParameterSealing.h): as Begin in the enciphered mode, with the CRC
    // of newKey (newKeyLength bytes; none when null), in the session's CRC, behind that of the
    // parameters, inside the encipherment. In an EV2 session the stream ends with the
    // ciphertext: the exchange puts the command's MAC behind it (ExchangeChain says so).
    bool BeginParameters(const unsigned char *header, unsigned headerLength,
                         const unsigned char *data, unsigned long length,
                         const unsigned char *newKey, unsigned newKeyLength);
    // Bytes of the whole stream.
    unsigned long Length() const { return m_streamLength; }
    // The next `count` bytes of the stream into `out`. false (outcome recorded) past the end
    // or when the crypto library failed.
    bool Take(unsigned char *out, unsigned long count);
    // How the exchange that opens the command passes the EV1 MAC chain: a plain command lets
    // the exchange MAC it; a secured one has advanced the IV itself.
    Chain ExchangeChain() const;

  private:
    bool BeginStream(CommMode mode, const unsigned char *header, unsigned headerLength,
                     const unsigned char *data, unsigned long length);
    // The CRC of a new key behind the parameters' own at m_seal + at, in the session's CRC;
    // its length.
    unsigned PutNewKeyCrc(unsigned at);
    // The next run of cipher blocks into m_cipher, at most kSendCipherRun bytes.
    bool MakeCipherRun();
    bool EncipherRun(unsigned char *blocks, unsigned long length);
    bool TakeCipher(unsigned char *out, unsigned long count);
    bool BeginEv2(const unsigned char *header, unsigned headerLength);
    void CopyPlain(unsigned long at, unsigned char *out, unsigned long count) const;

    CommMode m_mode = CommMode::Plain;
    bool m_ev1 = false;
    // Enciphered parameters: the new key whose CRC follows, and whether the exchange MACs the
    // command (EV2).
    const unsigned char *m_newKey = nullptr;
    unsigned m_newKeyLength = 0;
    bool m_exchangeMacs = false;
    // An EV2 session: where the ciphertext ends and its MAC begins in the stream, the MAC
    // being formed over the ciphertext, the CBC chain, and the MAC once formed.
    bool m_ev2 = false;
    unsigned long m_cipherEnd = 0;
    ztcrypto::Cmac m_ev2Cmac;
    unsigned char m_ev2Iv[ztcrypto::kAesBlockSize] = {};
    unsigned char m_ev2Mac[kMacSize] = {};
    const unsigned char *m_data = nullptr;
    unsigned long m_length = 0;
    unsigned long m_streamLength = 0;
    unsigned long m_taken = 0;
    unsigned m_block = 8;
    // What follows the data in the stream (MAC) or in the plaintext (CRC).
    unsigned char m_seal[ztcrypto::kMaxBlockSize] = {};
    unsigned m_sealLength = 0;
    // Encipherment: a run of cipher blocks made ahead of the frames, how much of it is made
    // and how much taken (equal when it is used up); the legacy chain.
    unsigned char m_cipher[kSendCipherRun] = {};
    unsigned m_cipherMade = 0;
    unsigned m_cipherTaken = 0;
    unsigned long m_plainAt = 0;
    unsigned char m_chain[8] = {};
    uint32_t m_word = 0;
};

// The most ciphertext a receive gathers and deciphers in one run in its own buffer (the blocks
// that reach past the data, and all of a legacy session's).
constexpr unsigned kReceiveCipherRun = 128;
// The most ciphertext of an EV1 or EV2 read gathered before it is deciphered into the
// caller's buffer (the blocks that lie wholly inside the data).
constexpr unsigned kReceivePlacedRun = 512;

// Incoming data. Usage: Begin, send the request with ExchangeChain(), Take every frame's data
// in order, then Finish with the card's last status. On any failure call Abandon (Finish does
// it itself), which clears what was written to the caller's buffer.
class SecureReceiver {
  public:
    SecureReceiver() = default;
    SecureReceiver(const SecureReceiver &) = delete;
    SecureReceiver &operator=(const SecureReceiver &) = delete;
    ~SecureReceiver();

    // Whether data of `mode` come back as more than themselves under the open session (behind
    // a MAC, or enciphered): plain data do only in an EV1 session, whose card MACs every answer
    // it does not encipher. Data that do not may be read as they are, without a receiver.
    static bool Sealed(CommMode mode);
    // Whether the open session can receive data of `mode`: false, with ZT_E_NO_SESSION
    // recorded, when the mode needs a session and none is open (Begin checks the same).
    static bool Ready(CommMode mode);

    // Expects `length` data bytes in `mode` under the open session, to be written to `out`
    // (room for `length` bytes). markerPadding: the card pads enciphered data with 0x80 and
    // zeros (a read of length 0) rather than zeros alone. false (ZT_E_NO_SESSION recorded)
    // when the mode needs a session and none is open.
    bool Begin(CommMode mode, unsigned long length, bool markerPadding, unsigned char *out);
    // Bytes the card sends: the data and what protects them.
    unsigned long Length() const { return m_streamLength; }
    unsigned long Received() const { return m_received; }
    // How the exchange that asks for the data passes the EV1 MAC chain: the command's CMAC
    // advances the IV, and the answer is checked here.
    Chain ExchangeChain() const;
    // One frame's data. false (ZT_E_ANSWER recorded) when they run past the stream, or when
    // the crypto library failed.
    bool Take(const unsigned char *bytes, unsigned long count);
    // After the last frame, with the card's status: the whole stream arrived and its MAC, or
    // its CRC and padding, hold. Otherwise false, the buffer cleared, and in a session
    // ZT_E_INTEGRITY recorded and the session ended (the card's chain is lost to it).
    bool Finish(unsigned char status);
    // Clears whatever was written to the caller's buffer.
    void Abandon();

  private:
    bool TakePlain(const unsigned char *bytes, unsigned long count);
    bool TakeCipher(const unsigned char *bytes, unsigned long count);
    bool DecipherAndTake(const unsigned char *blocks, unsigned long length);
    bool DecipherPlaced();
    bool SealHolds(unsigned char status);
    bool Ev2SealHolds();
    bool Fails(int code);

    CommMode m_mode = CommMode::Plain;
    bool m_ev1 = false;
    // An EV2 session: as the sender's; the answer's MAC as it came.
    bool m_ev2 = false;
    unsigned long m_cipherEnd = 0;
    unsigned char m_ev2Iv[ztcrypto::kAesBlockSize] = {};
    unsigned char m_ev2Mac[kMacSize] = {};
    unsigned m_ev2MacLength = 0;
    bool m_marker = false;
    unsigned char *m_out = nullptr;
    unsigned long m_length = 0;
    unsigned long m_streamLength = 0;
    unsigned long m_received = 0;
    unsigned long m_plainAt = 0;
    unsigned m_block = 8;
    // The bytes after the data: the MAC as received, or the plaintext's CRC and padding.
    unsigned char m_seal[kMostSecuringBytes + ztcrypto::kMaxBlockSize] = {};
    unsigned m_sealLength = 0;
    // Decipherment: the ciphertext being gathered, a block split over two frames with the
    // frame that completes it, so that a frame's blocks are deciphered in one run; the legacy
    // chain.
    // One block more than a run, so that what a run leaves moves down as one whole block.
    unsigned char m_cipher[kReceiveCipherRun + ztcrypto::kMaxBlockSize] = {};
    unsigned m_cipherHeld = 0;
    // EV1 and EV2: ciphertext of the data's blocks gathered and not yet deciphered, whole
    // blocks and perhaps the start of a block split over two frames; its plaintext goes to
    // m_out at m_plainAt. Ciphertext only, so nothing here needs wiping.
    unsigned char m_run[kReceivePlacedRun + ztcrypto::kMaxBlockSize] = {};
    unsigned long m_placed = 0;
    // Where the blocks that lie wholly inside the data end: those are placed. 0 in a legacy
    // session, which deciphers block by block through the receiver's own buffer.
    unsigned long m_placeEnd = 0;
    unsigned char m_chain[8] = {};
    // The check being formed over the data: legacy MAC or CRC16; EV1 CMAC or CRC32.
    LegacyMac m_legacyMac;
    unsigned char m_crc16[2] = {};
    uint32_t m_crc32 = Session::kCrc32Start;
    ztcrypto::Cmac m_cmac;
};

}  // namespace ztcard

#endif
