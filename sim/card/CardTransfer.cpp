#include "CardTransfer.h"

#include <cstring>

#include "CardDirectory.h"
#include "CardSession.h"
#include "CardTransactions.h"

namespace ztsim {

namespace {

// Command, file number, offset and length (three bytes each) open a read or a write.
constexpr unsigned kTransferHeader = 8;

}  // namespace

unsigned char CardTransfer::BeginTransfer(const unsigned char *command, unsigned rightShift,
                                          bool wholeFileWhenZero) {
    if (m_directory.AtCardLevel()) {
        return kPermissionDenied;
    }
    const unsigned fileNo = command[1];
    const FileRecord *const found = m_directory.SelectedFile(fileNo);
    if (found == nullptr) {
        return kFileNotFound;
    }
    const FileRecord &file = *found;
    // ReadData and WriteData serve the data files; values and records have commands of their
    // own.
    if (!IsDataFile(file)) {
        return kParameterError;
    }
    const Access access = m_directory.DataAccess(file, rightShift, kReadWriteShift);
    if (access == Access::Never) {
        return kPermissionDenied;
    }
    if (access == Access::NotAuthenticated) {
        return kAuthenticationError;
    }
    const uint32_t offset = Get24(command + 2);
    uint32_t count = Get24(command + 5);
    if (count == 0 && !wholeFileWhenZero) {
        return kLengthError;
    }
    if (offset > file.size || count > file.size - offset) {
        return kBoundaryError;
    }
    // A read of length 0 asks for everything from the offset to the end of the file.
    if (count == 0) {
        count = file.size - offset;
    }
    Aim(CardDirectory::ProtectionOf(file, access), fileNo, offset, count,
        file.type == kBackupDataFile ? WriteTarget::BackupMirror : WriteTarget::Contents);
    return kOk;
}

void CardTransfer::Aim(Protection protection, unsigned fileNo, uint32_t offset, uint32_t length,
                       WriteTarget target) {
    m_protection = protection;
    m_file = fileNo;
    m_offset = offset;
    m_length = length;
    m_streamPosition = 0;
    m_markEnd = false;
    m_writeTarget = target;
}

unsigned CardTransfer::ReadData(const unsigned char *command, unsigned length,
                                unsigned char *answer) {
    // Outside an EV2 session the header is the whole command; in one a MAC may follow it.
    if (length < kTransferHeader || (!m_session.Ev2() && length != kTransferHeader)) {
        return Status(answer, kLengthError);
    }
    const unsigned char refusal = BeginTransfer(command, kReadShift, true);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    // In an EV2 session the command carries its MAC unless the file travels plain.
    const unsigned char check =
        m_session.CheckReadCommand(command, length, kTransferHeader, m_protection);
    if (check == kIntegrityError) {
        return m_session.IntegrityFault(answer);
    }
    if (check != kOk) {
        return Status(answer, check);
    }
    const uint32_t count = m_length;
    std::memcpy(
        m_stream,
        m_directory.Contents().memory + m_directory.Selected().files[m_file].dataOffset + m_offset,
        count);
    // Asked for the rest of the file, the card marks where the data end in the padding: 0x80,
    // then zeros, in a legacy session as in an EV1 one (the sources are named beside the
    // host's check, card/SecureMessaging.cpp).
    return StartRead(count, m_protection, Get24(command + 5) == 0, kFrameData, answer);
}

unsigned CardTransfer::StartRead(uint32_t count, Protection protection, bool markEnd,
                                 unsigned frameData, unsigned char *answer) {
    m_protection = protection;
    m_markEnd = markEnd;
    m_streamLength = m_session.SealStream(m_stream, count, m_protection, m_markEnd);
    m_streamPosition = 0;
    m_frameData = frameData;
    m_kind = Kind::Read;
    return SendReadFrame(answer);
}

unsigned CardTransfer::SendReadFrame(unsigned char *answer) {
    unsigned count = m_streamLength - m_streamPosition;
    if (count > m_frameData) {
        count = m_frameData;
    }
    std::memcpy(answer + 1, m_stream + m_streamPosition, count);
    m_streamPosition += count;
    if (m_streamPosition < m_streamLength) {
        answer[0] = kAdditionalFrame;
    } else {
        answer[0] = kOk;
        m_kind = Kind::None;
    }
    return 1 + count;
}

unsigned CardTransfer::WriteData(const unsigned char *command, unsigned length,
                                 unsigned char *answer) {
    if (length < kTransferHeader) {
        return Status(answer, kLengthError);
    }
    const unsigned char refusal = BeginTransfer(command, kWriteShift, false);
    if (refusal != kOk) {
        return Status(answer, refusal);
    }
    return StartWrite(command, kTransferHeader, length, answer);
}

unsigned CardTransfer::StartWrite(const unsigned char *command, unsigned headerLength,
                                  unsigned length, unsigned char *answer) {
    const unsigned char *data = command + headerLength;
    const unsigned count = length - headerLength;
    const unsigned kept = headerLength < sizeof m_writeHeader ? headerLength : sizeof m_writeHeader;
    std::memcpy(m_writeHeader, command, kept);
    m_streamLength = m_session.BeginSecuredWrite(m_length, m_protection);
    m_kind = Kind::Write;
    return TakeWriteData(data, count, answer);
}

unsigned CardTransfer::TakeWriteData(const unsigned char *data, unsigned count,
                                     unsigned char *answer) {
    if (count > m_streamLength - m_streamPosition) {
        m_kind = Kind::None;
        return Status(answer, kLengthError);
    }
    std::memcpy(m_stream + m_streamPosition, data, count);
    m_streamPosition += count;
    if (m_streamPosition < m_streamLength) {
        return Status(answer, kAdditionalFrame);
    }
    return CommitWrite(answer);
}

unsigned CardTransfer::CommitWrite(unsigned char *answer) {
    m_kind = Kind::None;
    if (!m_session.WriteIntact(m_writeHeader, sizeof m_writeHeader, m_stream, m_length,
                               m_streamLength, m_protection)) {
        return m_session.IntegrityFault(answer);
    }
    switch (m_writeTarget) {
        case WriteTarget::BackupMirror:
            m_transactions.WriteBackup(m_file, m_offset, m_stream, m_length);
            return Status(answer, kOk);
        case WriteTarget::NewRecord:
            m_transactions.WriteNewRecord(m_file, m_offset, m_stream, m_length);
            return Status(answer, kOk);
        case WriteTarget::Contents:
        default: {
            const FileRecord &file = m_directory.Selected().files[m_file];
            std::memcpy(m_directory.Contents().memory + file.dataOffset + m_offset, m_stream,
                        m_length);
            m_directory.Changed();
            return Status(answer, kOk);
        }
    }
}

}  // namespace ztsim
