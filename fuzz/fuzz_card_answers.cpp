// The answer handling of every exported card method: the encoder's answers to the requests
// of one method come from the fuzz input, through the drop-in driver in scripted mode.
// Input: the method (one byte: its remainder by the number of methods picks it, the quotient
// the session it runs in, none or an EV1 session of each kind), its arguments (a fixed number of
// bytes per method, see below), then the answers in the form ztfuzz::ScriptAnswers reads. Every
// output is a heap buffer of exactly the documented size; a method that fails must leave its
// outputs as they were (ReadData excepted, which keeps the frames before the failure).
#include <cstdint>
#include <cstring>

#include "CardState.h"
#include "FuzzSupport.h"
#include "SecureRandom.h"
#include "Session.h"
#include "ZTDESFireProtocol.h"

using ztfuzz::Bytes;
using ztfuzz::Check;
using ztfuzz::Output;

namespace {

// Enough answers for the longest transfer the arguments below can ask for.
constexpr unsigned kMaxAnswers = 24;
constexpr unsigned kMaxTransfer = 1024;
constexpr unsigned kFirstFrameRoom = 254;
constexpr std::size_t kArgumentBytes = 40;
// Methods 21 to 29 are the backup, value and record file commands and the transactions,
// 30 to 33 the EV1 authentications, CreateApplicationEx and ChangeKeyEx, 34 to 36 the secured
// transfers (ReadDataEx, WriteDataEx) and GetCardUID.
constexpr unsigned kFirstTransactionMethod = 21;
constexpr unsigned kFirstEv1Method = kFirstTransactionMethod + 9;
constexpr unsigned kFirstSecuredMethod = kFirstEv1Method + 4;
constexpr unsigned kMethods = kFirstSecuredMethod + 3;
// A session key for the EV1 sessions the input opens: the answers then run through the MAC
// chain, which nearly every answer fails, and an answer that carries a right MAC (the corpus
// has some) goes on to the command's own rules.
constexpr unsigned char kSessionKey[24] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                           0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
const ztcard::SessionKind kSessions[] = {ztcard::SessionKind::None, ztcard::SessionKind::Ev1TwoKey,
                                         ztcard::SessionKind::Ev1ThreeKey,
                                         ztcard::SessionKind::Ev1Aes};

CZTDESFireProtocol *g_card = nullptr;

// A known host challenge (01, 02, ...): an answer in the input can then carry the card's proof
// of it, so that the end of the authentication, where the session key is formed, is reached.
bool KnownChallenge(unsigned char *out, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<unsigned char>(i + 1);
    }
    return true;
}

// The next `size` argument bytes, zeros where the arguments ran out.
Bytes Field(ztfuzz::Input &input, std::size_t size) {
    Bytes field = input.Take(size);
    field.resize(size);
    return field;
}

// What ReadData and WriteData are called with: the file, its communication mode, the offset and
// the length, held to the longest transfer kMaxAnswers covers.
struct Transfer {
    unsigned char fileNo;
    unsigned char comm;
    unsigned long offset;
    unsigned long length;
};

Transfer TakeTransfer(ztfuzz::Input &input) {
    Transfer transfer{};
    transfer.fileNo = input.Byte();
    transfer.comm = input.Byte() & 3;
    transfer.offset = input.Byte();
    transfer.length = input.Word() % (kMaxTransfer + 1);
    return transfer;
}

// A session of the kind the argument names, opened directly under fixed keys, so that the
// secured answers are judged as in a real session (none, legacy DES and triple DES, EV1 with a
// two-key or three-key triple-DES or an AES key).
void OpenSession(unsigned char kind) {
    static const unsigned char kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                           0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ztcard::Object().CardSession.End();
    switch (kind % 6) {
        case 1:
        case 2:
            ztcard::Object().CardSession.BeginLegacy(kind % 6 == 1
                                                         ? ztcard::SessionKind::LegacyDes
                                                         : ztcard::SessionKind::LegacyTripleDes,
                                                     kKey, kind % 6 == 1 ? 0x30000051 : 0x30412211,
                                                     kind % 6 == 1 ? 0x10000051 : 0x10412211);
            break;
        case 3:
            ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1TwoKey, kKey);
            break;
        case 4:
            ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1ThreeKey, kKey);
            break;
        case 5:
            ztcard::Object().CardSession.BeginEv1(ztcard::SessionKind::Ev1Aes, kKey);
            break;
        default:
            break;
    }
}

void CheckUntouchedOnFailure(int result, const Output &output, const char *what) {
    if (result == 0) {
        Check(output.Untouched(), what);
    }
}

// A signed 32-bit value from four argument bytes, most significant first; the high bits of a
// wide long stay in reach through the fifth byte.
long TakeValue(ztfuzz::Input &input) {
    const uint32_t high = input.Word();
    const uint32_t bits = high << 16 | input.Word();
    const long value = static_cast<long>(static_cast<int32_t>(bits));
    return (input.Byte() & 0x80) != 0 && sizeof(long) > 4 ? value * 4 : value;
}

// The value and record commands that carry a value or records in the file's mode.
constexpr unsigned kFirstSecuredTransaction = 3;
constexpr unsigned kLastSecuredTransaction = 6;

// The backup, value and record file commands and the transactions. The commands that move a
// value or records take a session byte after the file and mode: 0 keeps the session the
// selector opened, anything else opens one as OpenSession does, so that their MACed and
// enciphered answers are judged in legacy sessions as well as in EV1 ones.
void RunTransactions(unsigned method, ztfuzz::Input &input) {
    CZTDESFireProtocol &card = *g_card;
    const unsigned char fileNo = input.Byte();
    const unsigned char comm = input.Byte() & 3;
    if (method >= kFirstSecuredTransaction && method <= kLastSecuredTransaction) {
        const unsigned char session = input.Byte();
        if (session % 6 != 0) {
            OpenSession(session);
        }
    }
    switch (method) {
        case 0:
            card.CreateBackupDataFile(fileNo, comm, input.Word(), input.Word() << 9);
            break;
        case 1: {
            const unsigned short rights = input.Word();
            const long lower = TakeValue(input), upper = TakeValue(input);
            card.CreateValueFile(fileNo, comm, rights, lower, upper, TakeValue(input),
                                 input.Byte());
            break;
        }
        case 2: {
            const bool cyclic = (input.Byte() & 1) != 0;
            const unsigned short rights = input.Word();
            const unsigned long recordSize = input.Word() << 9, records = input.Word() << 9;
            if (cyclic) {
                card.CreateCyclicRecordFile(fileNo, comm, rights, recordSize, records);
            } else {
                card.CreateLinearRecordFile(fileNo, comm, rights, recordSize, records);
            }
            break;
        }
        case 3: {
            // Nothing reaches the caller before the value has proved itself.
            Output value(sizeof(long));
            const int result = card.GetValue(fileNo, comm, reinterpret_cast<long *>(value.data()));
            CheckUntouchedOnFailure(result, value, "GetValue wrote on failure");
            break;
        }
        case 4: {
            const unsigned which = input.Byte() % 3;
            const long amount = TakeValue(input);
            if (which == 0) {
                card.Credit(fileNo, comm, amount);
            } else if (which == 1) {
                card.Debit(fileNo, comm, amount);
            } else {
                card.LimitedCredit(fileNo, comm, amount);
            }
            break;
        }
        case 5: {
            const unsigned long offset = input.Byte();
            const unsigned long length = input.Word() % (kMaxTransfer + 1);
            Output data(length);
            card.WriteRecord(fileNo, comm, offset, length, data.data());
            break;
        }
        case 6: {
            const unsigned long first = input.Byte(), count = input.Byte();
            const unsigned long capacity = input.Word() % (kMaxTransfer + 1);
            Output records(capacity), bytesRead(sizeof(unsigned long));
            const int result =
                card.ReadRecords(fileNo, comm, first, count, records.data(), capacity,
                                 reinterpret_cast<unsigned long *>(bytesRead.data()));
            CheckUntouchedOnFailure(result, records, "ReadRecords delivered on failure");
            CheckUntouchedOnFailure(result, bytesRead, "ReadRecords counted on failure");
            if (result == 1) {
                unsigned long delivered = 0;
                std::memcpy(&delivered, bytesRead.data(), sizeof delivered);
                Check(delivered <= capacity, "ReadRecords counted past its room");
            }
            break;
        }
        case 7: {
            const unsigned which = input.Byte() % 3;
            if (which == 0) {
                card.ClearRecordFile(fileNo);
            } else if (which == 1) {
                card.CommitTransaction();
            } else {
                card.AbortTransaction();
            }
            break;
        }
        default: {
            const unsigned char capacity = input.Byte();
            Output settings(capacity), length(1);
            const int result =
                card.GetFileSettingsEx(fileNo, settings.data(), capacity, length.data());
            CheckUntouchedOnFailure(result, settings, "GetFileSettingsEx wrote on failure");
            CheckUntouchedOnFailure(result, length, "GetFileSettingsEx wrote on failure");
            if (result == 1) {
                Check(length.data()[0] <= capacity, "GetFileSettingsEx counted past its room");
            }
            break;
        }
    }
}

// The EV1 authentications, applications with a key type, and key changes of every type.
void RunEv1(unsigned method, ztfuzz::Input &input) {
    CZTDESFireProtocol &card = *g_card;
    const unsigned char keyNo = input.Byte();
    switch (method) {
        case 0: {
            const unsigned char length = (input.Byte() & 1) != 0 ? 24 : 16;
            Bytes key = Field(input, 24);
            card.AuthenticateISO(keyNo, key.data(), length);
            break;
        }
        case 1: {
            Bytes key = Field(input, 16);
            card.AuthenticateAES(keyNo, key.data());
            break;
        }
        case 2: {
            Bytes aid = Field(input, 3);
            const unsigned char settings = input.Byte();
            const unsigned char keys = input.Byte();
            card.CreateApplicationEx(aid.data(), settings, keys, input.Byte() & 0xC0);
            break;
        }
        default: {
            const unsigned char type = input.Byte() & 0xC0;
            const unsigned char version = input.Byte();
            const bool withOld = (input.Byte() & 1) != 0;
            Bytes newKey = Field(input, 24);
            Bytes oldKey = Field(input, 24);
            card.ChangeKeyEx(keyNo, type, newKey.data(), version,
                             withOld ? oldKey.data() : nullptr);
            break;
        }
    }
}

void Run(unsigned method, ztfuzz::Input &input) {
    CZTDESFireProtocol &card = *g_card;
    if (method >= kFirstEv1Method && method < kFirstSecuredMethod) {
        RunEv1(method - kFirstEv1Method, input);
        return;
    }
    if (method >= kFirstTransactionMethod && method < kFirstEv1Method) {
        RunTransactions(method - kFirstTransactionMethod, input);
        return;
    }
    switch (method) {
        case 0:
            card.FormatPICC();
            break;
        case 1: {
            Output settings(1), keys(1);
            const int result = card.GetKeySettings(settings.data(), keys.data());
            CheckUntouchedOnFailure(result, settings, "GetKeySettings wrote on failure");
            CheckUntouchedOnFailure(result, keys, "GetKeySettings wrote on failure");
            break;
        }
        case 2: {
            const unsigned char capacity = input.Byte();
            Output ids(capacity), count(1);
            const int result = card.GetFileIDs(capacity, ids.data(), count.data());
            CheckUntouchedOnFailure(result, ids, "GetFileIDs wrote on failure");
            CheckUntouchedOnFailure(result, count, "GetFileIDs wrote on failure");
            if (result == 1) {
                Check(count.data()[0] <= capacity, "GetFileIDs counted past its capacity");
            }
            break;
        }
        case 3:
            card.DeleteFileW(input.Byte());
            break;
        case 4: {
            const Bytes aid = input.Take(4);
            unsigned long value = 0;
            for (unsigned char byte : aid) {
                value = value << 8 | byte;
            }
            card.DeleteApplication(value);
            break;
        }
        case 5: {
            Bytes aid = Field(input, 3);
            const unsigned char settings = input.Byte();
            card.CreateApplication(aid.data(), settings, input.Byte());
            break;
        }
        case 6: {
            Bytes aid = Field(input, 3);
            card.SelectApplication(aid.data());
            break;
        }
        case 7: {
            Output type(1), comm(1), access(2), fileSize(3);
            const int result = card.GetFileSettings(input.Byte(), type.data(), comm.data(),
                                                    access.data(), fileSize.data());
            CheckUntouchedOnFailure(result, type, "GetFileSettings wrote on failure");
            CheckUntouchedOnFailure(result, comm, "GetFileSettings wrote on failure");
            CheckUntouchedOnFailure(result, access, "GetFileSettings wrote on failure");
            CheckUntouchedOnFailure(result, fileSize, "GetFileSettings wrote on failure");
            break;
        }
        case 8: {
            const unsigned char fileNo = input.Byte();
            const unsigned char comm = input.Byte();
            const unsigned short access = input.Word();
            card.CreateStdDataFile(fileNo, comm, access, input.Word());
            break;
        }
        case 9: {
            const Transfer t = TakeTransfer(input);
            Output buffer(t.length == 0 ? kFirstFrameRoom : t.length);
            Output count(sizeof(unsigned long));
            card.ReadData(t.fileNo, t.comm, t.offset, t.length, buffer.data(),
                          reinterpret_cast<unsigned long *>(count.data()));
            // Bytes are delivered frame by frame, so a failure may leave some; but never more
            // than were counted, and none at all before the count is first written.
            unsigned long delivered = 0;
            if (!count.Untouched()) {
                std::memcpy(&delivered, count.data(), sizeof delivered);
                Check(delivered <= buffer.size(), "ReadData counted past its buffer");
            }
            // A MAC that fails in an EV1 session clears what the frames before it delivered.
            const bool cleared = card.GetLastErrorCode() == ZT_E_INTEGRITY;
            for (std::size_t i = delivered; i < buffer.size(); ++i) {
                Check(buffer.data()[i] == Output::kFill || (cleared && buffer.data()[i] == 0),
                      "ReadData wrote past its count");
            }
            break;
        }
        case 10: {
            const Transfer t = TakeTransfer(input);
            // Exactly `length` readable bytes: a read past the data is caught.
            Output data(t.length);
            card.WriteData(t.fileNo, t.comm, t.offset, t.length, data.data());
            break;
        }
        case 11: {
            const unsigned char keyNo = input.Byte();
            Bytes key = Field(input, 16);
            card.Authenticate(keyNo, key.data());
            break;
        }
        case 12:
            card.ChangeKeySettings(input.Byte());
            break;
        case 13: {
            const unsigned char keyNo = input.Byte();
            const bool withOld = (input.Byte() & 1) != 0;
            Bytes newKey = Field(input, 16);
            Bytes oldKey = Field(input, 16);
            card.ChangeKey(keyNo, newKey.data(), withOld ? oldKey.data() : nullptr);
            break;
        }
        case 14: {
            const unsigned char fileNo = input.Byte();
            const unsigned char comm = input.Byte();
            card.ChangeFileSettings(fileNo, comm, input.Word());
            break;
        }
        case 15: {
            // Optional outputs: a set bit in the mask leaves the pointer out.
            const unsigned mask = input.Byte();
            Output atqa(2), uid(10), uidLength(1), sak(1);
            const int result = card.ActivateIdle(
                (mask & 1) ? nullptr : atqa.data(), (mask & 2) ? nullptr : uid.data(),
                (mask & 4) ? nullptr : uidLength.data(), (mask & 8) ? nullptr : sak.data());
            CheckUntouchedOnFailure(result, atqa, "ActivateIdle wrote on failure");
            CheckUntouchedOnFailure(result, uid, "ActivateIdle wrote on failure");
            CheckUntouchedOnFailure(result, uidLength, "ActivateIdle wrote on failure");
            CheckUntouchedOnFailure(result, sak, "ActivateIdle wrote on failure");
            break;
        }
        case 17: {
            Output version(28);
            CheckUntouchedOnFailure(card.GetVersion(version.data()), version,
                                    "GetVersion wrote on failure");
            break;
        }
        case 18: {
            const unsigned char capacity = input.Byte();
            Output aids(3 * capacity), count(1);
            const int result = card.GetApplicationIDs(aids.data(), capacity, count.data());
            CheckUntouchedOnFailure(result, aids, "GetApplicationIDs wrote on failure");
            CheckUntouchedOnFailure(result, count, "GetApplicationIDs wrote on failure");
            if (result == 1) {
                Check(count.data()[0] <= capacity, "GetApplicationIDs counted past its capacity");
            }
            break;
        }
        case 19: {
            Output free(sizeof(unsigned long));
            CheckUntouchedOnFailure(
                card.GetFreeMemory(reinterpret_cast<unsigned long *>(free.data())), free,
                "GetFreeMemory wrote on failure");
            break;
        }
        case 20: {
            Output version(1);
            CheckUntouchedOnFailure(card.GetKeyVersion(input.Byte(), version.data()), version,
                                    "GetKeyVersion wrote on failure");
            break;
        }
        case kFirstSecuredMethod: {
            OpenSession(input.Byte());
            const Transfer t = TakeTransfer(input);
            // A read of length 0 takes the file's size from an answer: the buffer then holds all
            // that the scripted answers can bring.
            const unsigned long room = t.length == 0 ? kMaxAnswers * 255 : t.length;
            Output buffer(room);
            Output count(sizeof(unsigned long));
            const int result =
                card.ReadDataEx(t.fileNo, t.comm, t.offset, t.length, buffer.data(), buffer.size(),
                                reinterpret_cast<unsigned long *>(count.data()));
            // Nothing is delivered before the whole transfer has proved itself.
            if (result == 0) {
                Check(count.Untouched(), "ReadDataEx counted on failure");
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    Check(buffer.data()[i] == Output::kFill || buffer.data()[i] == 0,
                          "ReadDataEx left data behind on failure");
                }
            } else {
                unsigned long delivered = 0;
                std::memcpy(&delivered, count.data(), sizeof delivered);
                Check(delivered <= buffer.size(), "ReadDataEx counted past its buffer");
            }
            break;
        }
        case kFirstSecuredMethod + 1: {
            OpenSession(input.Byte());
            const Transfer t = TakeTransfer(input);
            Output data(t.length);
            card.WriteDataEx(t.fileNo, t.comm, t.offset, t.length, data.data());
            break;
        }
        case kFirstSecuredMethod + 2: {
            OpenSession(input.Byte());
            Output uid(7), uidLength(1);
            const int result = card.GetCardUID(uid.data(), uidLength.data());
            CheckUntouchedOnFailure(result, uid, "GetCardUID wrote on failure");
            CheckUntouchedOnFailure(result, uidLength, "GetCardUID wrote on failure");
            break;
        }
        default: {
            const unsigned mask = input.Byte();
            Output ats(255), atsLength(1);
            const int result = card.GetAts((mask & 1) ? nullptr : ats.data(),
                                           (mask & 2) ? nullptr : atsLength.data());
            CheckUntouchedOnFailure(result, ats, "GetAts wrote on failure");
            CheckUntouchedOnFailure(result, atsLength, "GetAts wrote on failure");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ztfuzz::UseFakeClock(250);
    platform::SetRandomSourceForTesting(KnownChallenge);
    g_card = new CZTDESFireProtocol();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The card's state, which the sessions below are opened in and looked at.
    const ztcard::BoundObject bound(*g_card);
    ztfuzz::Input input(data, size);
    const unsigned selector = input.Byte();
    const unsigned method = selector % kMethods;
    const ztcard::SessionKind session = kSessions[(selector / kMethods) % 4];
    ztfuzz::OpenScripted([] { return g_card->ConnectDevice(CString(L"ZT000001"), 1); });
    // Arguments take a fixed stretch of the input, so that the answers start at a known place.
    Bytes arguments = input.Take(kArgumentBytes);
    ztfuzz::Input argumentInput(arguments.data(), arguments.size());
    ztfuzz::ScriptAnswers(input, kMaxAnswers);
    ztcard::Object().CardSession.End();
    if (session != ztcard::SessionKind::None) {
        ztcard::Object().CardSession.BeginEv1(session, kSessionKey);
    }
    Run(method, argumentInput);
    // A wrong MAC ends the session: no later command may run on a chain the card left.
    Check(g_card->GetLastErrorCode() != ZT_E_INTEGRITY || !ztcard::Object().CardSession.IsEv1(),
          "a wrong MAC left the session open");
    ztcard::Object().CardSession.End();
    return 0;
}
