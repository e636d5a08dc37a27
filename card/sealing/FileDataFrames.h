// The frames of a file-data transfer in the file's communication mode, shared by every command
// that moves file data in the ReadData and WriteData layout (standard and backup data files,
// record files): the command, the file number, then two 3-byte fields (offset and length, or
// record number and record count), then the data as FileDataSealing makes them, 52 bytes
// behind the header and 59 in each continuation frame; and the answers that are secured data
// in a single frame (a value, the card's UID). Nothing here allocates.
#ifndef ZT_CARD_FILE_DATA_FRAMES_H
#define ZT_CARD_FILE_DATA_FRAMES_H

#include "CTCLprotocol.h"
#include "FileDataSealing.h"

namespace ztcard {

// Command, file number and the two 3-byte fields.
constexpr unsigned kTransferHeaderBytes = 8;
constexpr unsigned long kMaxTransferField = 0xFFFFFF;

// The opening bytes of a transfer as the card reads them (kTransferHeaderBytes at header).
void TransferHeader(unsigned char command, unsigned char fileNo, unsigned long first,
                    unsigned long second, unsigned char *header);

// Sends `length` bytes of data at `offset` of file fileNo in `mode`. The card must hold
// every frame but the last one back (0xAF) and accept the last with 0x00.
// GetLastTransferred counts the data bytes the card has taken. 1, or 0 with the outcome
// recorded.
int SendFileData(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo, CommMode mode,
                 unsigned long offset, unsigned long length, const unsigned char *data);

// Asks for data with the fields first and second and takes the answer's frames into
// `receiver`, begun by the caller for the data it expects; the data are proved before this
// returns 1, and cleared from the receiver's buffer on any failure.
int ReceiveFileData(CTCLprotocol &protocol, unsigned char command, unsigned char fileNo,
                    unsigned long first, unsigned long second, SecureReceiver &receiver);

// Sends the command begun in the command buffer and takes its answer, the whole of
// `receiver`'s stream in one frame behind the status, into `receiver`, begun by the caller.
// 1 once the data are proved, or 0 with the outcome recorded.
int ReceiveOneFrame(CTCLprotocol &protocol, SecureReceiver &receiver);

}  // namespace ztcard

#endif
