#include "CardFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "FileLock.h"

namespace ztsim {

namespace {

constexpr char kHeader[] = "ztsim-card 1";
// A temporary file's name: the card file's, then kTemporaryMark and a unique part. The mark
// is the simulator's own, so that the temporaries a killed process left behind can be told
// from any other file beside the card file.
constexpr char kTemporaryMark[] = ".ztsim-tmp-";
constexpr unsigned kTemporaryRoom = 48;
// Longest line written: "data", an offset and 32 bytes in hex.
constexpr unsigned kDataPerLine = 32;
constexpr unsigned kLineCapacity = 256;
constexpr uint32_t kMaxAid = 0xFFFFFF;
constexpr uint32_t kMaxSize = 0xFFFFFF;

void WriteHex(std::FILE *file, const unsigned char *bytes, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::fprintf(file, "%02X", bytes[i]);
    }
}

// The type of a file other than a standard data file, and the settings of that type; what a
// transaction holds is not part of the card's memory and is not written.
void WriteFileTail(std::FILE *file, const FileRecord &record) {
    switch (record.type) {
        case kBackupDataFile:
            std::fprintf(file, " backup");
            break;
        case kValueFile:
            std::fprintf(file, " value %ld %ld %ld %ld %u", static_cast<long>(record.lowerLimit),
                         static_cast<long>(record.upperLimit), static_cast<long>(record.value),
                         static_cast<long>(record.limitedCredit), record.valueOptions);
            break;
        case kLinearRecordFile:
        case kCyclicRecordFile:
            std::fprintf(
                file, " %s %u %u %u", record.type == kLinearRecordFile ? "linear" : "cyclic",
                static_cast<unsigned>(record.maxRecords), static_cast<unsigned>(record.firstRecord),
                static_cast<unsigned>(record.recordCount));
            break;
        case kStandardDataFile:
        default:
            break;
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads a run of hex digit pairs up to the end of the text; the number of bytes, or -1.
int ParseHex(const char *text, unsigned char *out, unsigned capacity) {
    unsigned count = 0;
    while (text[0] != '\0') {
        const int high = HexDigit(text[0]);
        const int low = high < 0 ? -1 : HexDigit(text[1]);
        if (low < 0 || count == capacity) {
            return -1;
        }
        out[count++] = static_cast<unsigned char>(high * 16 + low);
        text += 2;
    }
    return static_cast<int>(count);
}

// A whole line must be consumed by the format; "%n" tells where scanning stopped.
bool Consumed(const char *line, int scanned, int wanted, int end) {
    return scanned == wanted && end > 0 && line[end] == '\0';
}

class Parser {
  public:
    explicit Parser(CardContents &contents) : m_contents(contents) {}

    bool Line(const char *line) {
        if (m_ended) {
            return false;
        }
        if (!m_sawHeader) {
            m_sawHeader = std::strcmp(line, kHeader) == 0;
            return m_sawHeader;
        }
        if (std::strncmp(line, "uid ", 4) == 0) return Uid(line + 4);
        if (std::strncmp(line, "memory ", 7) == 0) return Memory(line);
        if (std::strncmp(line, "level ", 6) == 0) return LevelLine(line);
        if (std::strncmp(line, "key ", 4) == 0) return Key(line + 4);
        if (std::strncmp(line, "file ", 5) == 0) return File(line);
        if (std::strncmp(line, "data ", 5) == 0) return Data(line);
        if (std::strncmp(line, "iso ", 4) == 0) return IsoLine(line + 4);
        if (std::strncmp(line, "fileiso ", 8) == 0) return FileIsoLine(line + 8);
        if (std::strcmp(line, "end") == 0) {
            m_ended = true;
            return KeysComplete();
        }
        return false;
    }

    bool Ended() const { return m_ended; }

    bool Complete() const {
        return m_ended && m_sawUid && m_sawMemory && m_contents.levels[0].exists;
    }

  private:
    bool Uid(const char *hex) {
        const int count = ParseHex(hex, m_contents.uid, kMaxUidLength);
        if (m_sawUid || (count != 4 && count != 7 && count != 10)) {
            return false;
        }
        m_contents.uidLength = static_cast<unsigned>(count);
        m_sawUid = true;
        return true;
    }

    bool Memory(const char *line) {
        unsigned used = 0;
        int end = 0;
        const int scanned = std::sscanf(line, "memory %u%n", &used, &end);
        if (m_sawMemory || !Consumed(line, scanned, 1, end) || used > kMemoryBytes) {
            return false;
        }
        m_contents.memoryUsed = used;
        m_sawMemory = true;
        return true;
    }

    bool LevelLine(const char *line) {
        unsigned index = 0, aid = 0, settings = 0, keyCount = 0, keyType = 0;
        int end = 0;
        int scanned =
            std::sscanf(line, "level %u %x %x %u%n", &index, &aid, &settings, &keyCount, &end);
        // Levels of another key type than DES name it after the count.
        if (scanned == 4 && end > 0 && line[end] != '\0') {
            int typeEnd = 0;
            scanned = std::sscanf(line, "level %u %x %x %u %x%n", &index, &aid, &settings,
                                  &keyCount, &keyType, &typeEnd) -
                      1;
            end = typeEnd;
        }
        if (!Consumed(line, scanned, 4, end) || !KeysComplete() || index >= kLevelCount ||
            (keyType != kKeyTypeDes && keyType != kKeyTypeThreeKey && keyType != kKeyTypeAes) ||
            m_contents.levels[index].exists || aid > kMaxAid ||
            (index == kPiccLevel) != (aid == 0) || settings > 0xFF || keyCount > kMaxKeys ||
            (index == kPiccLevel && keyCount != 1)) {
            return false;
        }
        for (unsigned i = 1; i < kLevelCount; ++i) {
            if (m_contents.levels[i].exists && m_contents.levels[i].aid == aid) {
                return false;
            }
        }
        Level &level = m_contents.levels[index];
        level.exists = true;
        level.aid = aid;
        level.keySettings = static_cast<unsigned char>(settings);
        level.keyCount = static_cast<unsigned char>(keyCount);
        level.keyType = static_cast<unsigned char>(keyType);
        m_level = static_cast<int>(index);
        m_keysRead = 0;
        return true;
    }

    // "iso <files take identifiers: 0 or 1> <DF file identifier, or -> [<DF name>]", after
    // its application's level line.
    bool IsoLine(const char *line) {
        unsigned files = 0;
        char fid[8] = {};
        char name[2 * kMaxDfNameLength + 2] = {};
        const int scanned = std::sscanf(line, "%u %7s %33s", &files, fid, name);
        if (m_level <= 0 || scanned < 2 || files > 1) {
            return false;
        }
        Level &level = m_contents.levels[m_level];
        level.isoFileIds = files == 1;
        if (std::strcmp(fid, "-") != 0) {
            unsigned value = 0;
            int end = 0;
            if (std::sscanf(fid, "%4x%n", &value, &end) != 1 || fid[end] != '\0') {
                return false;
            }
            level.hasIsoFileId = true;
            level.isoFileId = static_cast<uint16_t>(value);
        }
        if (scanned == 3) {
            const int count = ParseHex(name, level.dfName, kMaxDfNameLength);
            if (count <= 0) {
                return false;
            }
            level.dfNameLength = static_cast<unsigned char>(count);
        }
        return true;
    }

    // "fileiso <no> <file identifier>", after the file's line.
    bool FileIsoLine(const char *line) {
        unsigned fileNo = 0, fid = 0;
        int end = 0;
        if (m_level <= 0 || std::sscanf(line, "%u %4x%n", &fileNo, &fid, &end) != 2 ||
            line[end] != '\0' || fileNo >= kMaxFiles ||
            !m_contents.levels[m_level].files[fileNo].exists) {
            return false;
        }
        FileRecord &file = m_contents.levels[m_level].files[fileNo];
        file.hasIsoFileId = true;
        file.isoFileId = static_cast<uint16_t>(fid);
        return true;
    }

    bool Key(const char *hex) {
        if (m_level < 0 || m_keysRead >= m_contents.levels[m_level].keyCount) {
            return false;
        }
        Level &level = m_contents.levels[m_level];
        // "key <hex>", an AES key with " <version>" after it; three-key keys take 24 bytes.
        char digits[2 * kMaxKeyLength + 1] = {};
        unsigned version = 0;
        int end = 0;
        const bool aes = level.keyType == kKeyTypeAes;
        const int scanned = aes ? std::sscanf(hex, "%48s %x%n", digits, &version, &end)
                                : std::sscanf(hex, "%48s%n", digits, &end);
        const unsigned length = level.keyType == kKeyTypeThreeKey ? kMaxKeyLength : kKeyLength;
        unsigned char key[kMaxKeyLength] = {};
        if (!Consumed(hex, scanned, aes ? 2 : 1, end) || version > 0xFF ||
            ParseHex(digits, key, length) != static_cast<int>(length)) {
            return false;
        }
        level.keyVersions[m_keysRead] = static_cast<unsigned char>(version);
        std::memcpy(level.keys[m_keysRead++], key, kMaxKeyLength);
        return true;
    }

    // "file <no> <comm> <rights> <size> <offset>", then for the other types than a standard
    // data file the type and its settings (see FileTail).
    bool File(const char *line) {
        unsigned fileNo = 0, communication = 0, rights = 0, size = 0, offset = 0;
        int end = 0;
        const int scanned = std::sscanf(line, "file %u %x %x %u %u%n", &fileNo, &communication,
                                        &rights, &size, &offset, &end);
        if (scanned != 5 || end <= 0 || m_level <= 0 || !KeysComplete() || !m_sawMemory ||
            fileNo >= kMaxFiles || communication > 0x03 || rights > 0xFFFF || size > kMaxSize ||
            offset > m_contents.memoryUsed) {
            return false;
        }
        FileRecord &file = m_contents.levels[m_level].files[fileNo];
        if (file.exists) {
            return false;
        }
        FileRecord read{};
        read.exists = true;
        read.communication = static_cast<unsigned char>(communication);
        read.accessRights = static_cast<uint16_t>(rights);
        read.size = size;
        read.dataOffset = offset;
        if (!FileTail(line + end, read)) {
            return false;
        }
        // A standard file's line gives its size alone; the others must fit the memory their
        // type takes.
        const uint64_t footprint = read.type == kStandardDataFile
                                       ? size
                                       : FileMemoryCost(read.type, size, read.maxRecords);
        if (footprint > m_contents.memoryUsed - offset) {
            return false;
        }
        file = read;
        return true;
    }

    // Nothing (a standard data file), " backup", " value <lower> <upper> <value> <limited
    // credit> <options>", or " linear|cyclic <most records> <oldest slot> <records>".
    static bool FileTail(const char *tail, FileRecord &file) {
        if (tail[0] == '\0') {
            file.type = kStandardDataFile;
            return true;
        }
        if (std::strcmp(tail, " backup") == 0) {
            file.type = kBackupDataFile;
            return true;
        }
        int end = 0;
        long lower = 0, upper = 0, value = 0, limited = 0;
        unsigned options = 0;
        if (std::strncmp(tail, " value ", 7) == 0) {
            const int scanned = std::sscanf(tail, " value %ld %ld %ld %ld %u%n", &lower, &upper,
                                            &value, &limited, &options, &end);
            if (!Consumed(tail, scanned, 5, end) || lower < INT32_MIN || upper > INT32_MAX ||
                lower > upper || value < lower || value > upper || limited < 0 ||
                limited > INT32_MAX || (options & ~kValueOptionMask) != 0) {
                return false;
            }
            file.type = kValueFile;
            file.lowerLimit = static_cast<int32_t>(lower);
            file.upperLimit = static_cast<int32_t>(upper);
            file.value = static_cast<int32_t>(value);
            file.limitedCredit = static_cast<int32_t>(limited);
            file.valueOptions = static_cast<unsigned char>(options);
            return true;
        }
        const bool linear = std::strncmp(tail, " linear ", 8) == 0;
        const bool cyclic = std::strncmp(tail, " cyclic ", 8) == 0;
        if (!linear && !cyclic) {
            return false;
        }
        unsigned most = 0, oldest = 0, records = 0;
        const int scanned = std::sscanf(tail + 7, " %u %u %u%n", &most, &oldest, &records, &end);
        // A cyclic file always keeps one record free.
        const unsigned held = cyclic ? most - 1 : most;
        if (!Consumed(tail + 7, scanned, 3, end) || file.size == 0 || most < (cyclic ? 2u : 1u) ||
            most > kMaxSize || oldest >= most || records > held || (linear && oldest != 0)) {
            return false;
        }
        file.type = linear ? kLinearRecordFile : kCyclicRecordFile;
        file.maxRecords = most;
        file.firstRecord = oldest;
        file.recordCount = records;
        return true;
    }

    bool Data(const char *line) {
        unsigned offset = 0;
        int end = 0;
        if (std::sscanf(line, "data %u %n", &offset, &end) != 1 || end <= 0 || !m_sawMemory) {
            return false;
        }
        unsigned char bytes[kDataPerLine];
        const int count = ParseHex(line + end, bytes, kDataPerLine);
        if (count <= 0 || offset > m_contents.memoryUsed ||
            static_cast<unsigned>(count) > m_contents.memoryUsed - offset) {
            return false;
        }
        std::memcpy(m_contents.memory + offset, bytes, static_cast<unsigned>(count));
        return true;
    }

    bool KeysComplete() const {
        return m_level < 0 || m_keysRead == m_contents.levels[m_level].keyCount;
    }

    CardContents &m_contents;
    bool m_sawHeader = false;
    bool m_sawUid = false;
    bool m_sawMemory = false;
    bool m_ended = false;
    int m_level = -1;
    unsigned m_keysRead = 0;
};

// A new file of a name no other writer uses, beside the card file and readable by its owner
// alone (it holds keys); its name goes to `name`. Null when none could be made.
std::FILE *CreateTemporary(const char *path, char *name, unsigned size) {
#if defined(_WIN32)
    static std::atomic<unsigned> s_counter{0};
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(name, size, "%s%s%lu-%u", path, kTemporaryMark,
                      static_cast<unsigned long>(GetCurrentProcessId()), s_counter++);
        const int descriptor =
            _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (descriptor >= 0) {
            std::FILE *file = _fdopen(descriptor, "wb");
            if (file == nullptr) {
                _close(descriptor);
                std::remove(name);
            }
            return file;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
#else
    std::snprintf(name, size, "%s%sXXXXXX", path, kTemporaryMark);
    const int descriptor = mkstemp(name);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE *file =
        fchmod(descriptor, S_IRUSR | S_IWUSR) == 0 ? fdopen(descriptor, "wb") : nullptr;
    if (file == nullptr) {
        close(descriptor);
        std::remove(name);
    }
    return file;
#endif
}

// Whether `name` (a bare file name) is one of the temporaries of the card file `base` (its
// bare name): the base, the mark, then only letters, digits and dashes.
bool IsTemporaryOf(const char *name, const char *base) {
    const size_t baseLength = std::strlen(base);
    const size_t markLength = sizeof kTemporaryMark - 1;
    if (std::strncmp(name, base, baseLength) != 0 ||
        std::strncmp(name + baseLength, kTemporaryMark, markLength) != 0) {
        return false;
    }
    const char *unique = name + baseLength + markLength;
    if (*unique == '\0') {
        return false;
    }
    for (; *unique != '\0'; ++unique) {
        const char c = *unique;
        const bool letterOrDigit =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letterOrDigit && c != '-') {
            return false;
        }
    }
    return true;
}

// Removes the temporaries that saves of the card file `path` left behind: each save writes one
// and renames or removes it under the lock, so with the lock held any that is still there
// belongs to a process that was killed mid-save. It holds the card's keys in hex.
void RemoveStaleTemporaries(const char *path) {
    const size_t length = std::strlen(path);
    if (length == 0 || length >= CardFile::kMaxPathLength) {
        return;
    }
    // The directory part, with its separator, and the bare name.
    size_t baseAt = length;
    while (baseAt > 0 && path[baseAt - 1] != '/'
#if defined(_WIN32)
           && path[baseAt - 1] != '\\' && path[baseAt - 1] != ':'
#endif
    ) {
        --baseAt;
    }
    const char *base = path + baseAt;
    char found[CardFile::kMaxPathLength + kTemporaryRoom];
#if defined(_WIN32)
    char pattern[CardFile::kMaxPathLength + kTemporaryRoom];
    std::snprintf(pattern, sizeof pattern, "%s%s*", path, kTemporaryMark);
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsTemporaryOf(entry.cFileName, base) &&
            std::snprintf(found, sizeof found, "%.*s%s", static_cast<int>(baseAt), path,
                          entry.cFileName) < static_cast<int>(sizeof found)) {
            DeleteFileA(found);
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
#else
    char directory[CardFile::kMaxPathLength];
    if (baseAt == 0) {
        std::snprintf(directory, sizeof directory, ".");
    } else {
        std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(baseAt), path);
    }
    DIR *listing = opendir(directory);
    if (listing == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(listing)) {
        if (IsTemporaryOf(entry->d_name, base) &&
            std::snprintf(found, sizeof found, "%.*s%s", static_cast<int>(baseAt), path,
                          entry->d_name) < static_cast<int>(sizeof found)) {
            struct stat status;
            // Only a regular file: never through a link, never a directory.
            if (lstat(found, &status) == 0 && S_ISREG(status.st_mode)) {
                unlink(found);
            }
        }
    }
    closedir(listing);
#endif
}

bool Publish(const char *temporary, const char *path) {
#if defined(_WIN32)
    return MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(temporary, path) == 0;
#endif
}

bool FlushToDisk(std::FILE *file) {
    if (std::fflush(file) != 0) {
        return false;
    }
#if defined(_WIN32)
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

}  // namespace

CardFile::LoadResult CardFile::Load(const char *path, CardContents &contents, char *problem) {
    problem[0] = '\0';
    // Not while another process is replacing it.
    const FileLock lock(path);
    if (lock.Held()) {
        RemoveStaleTemporaries(path);
    }
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            return LoadResult::Missing;
        }
        std::snprintf(problem, kProblemSize, "it cannot be opened (%s)", std::strerror(errno));
        return LoadResult::Invalid;
    }
    std::memset(&contents, 0, sizeof contents);
    Parser parser(contents);
    char line[kLineCapacity];
    unsigned lineNumber = 0;
    while (problem[0] == '\0' && std::fgets(line, sizeof line, file) != nullptr) {
        ++lineNumber;
        size_t length = std::strlen(line);
        if (length == 0 || line[length - 1] != '\n') {
            // Too long, or cut short by a crash of whatever wrote it.
            std::snprintf(problem, kProblemSize,
                          "line %u is cut short or longer than %u characters", lineNumber,
                          kLineCapacity - 2);
            break;
        }
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[--length] = '\0';
        }
        if (parser.Ended()) {
            std::snprintf(problem, kProblemSize, "line %u follows the end line", lineNumber);
        } else if (!parser.Line(line)) {
            std::snprintf(problem, kProblemSize, "line %u (\"%.40s%s\") is not understood",
                          lineNumber, line, length > 40 ? "..." : "");
        }
    }
    if (problem[0] == '\0' && std::ferror(file) != 0) {
        std::snprintf(problem, kProblemSize, "it cannot be read after line %u (%s)", lineNumber,
                      std::strerror(errno));
    }
    std::fclose(file);
    if (problem[0] == '\0' && !parser.Complete()) {
        if (lineNumber == 0) {
            std::snprintf(problem, kProblemSize, "the file is empty");
        } else if (!parser.Ended()) {
            std::snprintf(problem, kProblemSize, "the file ends at line %u without its end line",
                          lineNumber);
        } else {
            std::snprintf(problem, kProblemSize,
                          "the file lacks its uid, memory or card level line");
        }
    }
    return problem[0] == '\0' ? LoadResult::Loaded : LoadResult::Invalid;
}

bool CardFile::Save(const char *path, const CardContents &contents) {
    char temporary[kMaxPathLength + kTemporaryRoom];
    const size_t length = std::strlen(path);
    if (length == 0 || length >= kMaxPathLength) {
        return false;
    }
    // Two processes may keep their cards in one file: each writes a temporary of its own and
    // renames it over the file under the lock, so the file is always one whole card.
    const FileLock lock(path);
    if (!lock.Held()) {
        return false;
    }
    std::FILE *file = CreateTemporary(path, temporary, sizeof temporary);
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "%s\nuid ", kHeader);
    WriteHex(file, contents.uid, contents.uidLength);
    std::fprintf(file, "\nmemory %u\n", static_cast<unsigned>(contents.memoryUsed));
    for (unsigned index = 0; index < kLevelCount; ++index) {
        const Level &level = contents.levels[index];
        if (!level.exists) {
            continue;
        }
        std::fprintf(file, "level %u %06X %02X %u", index, static_cast<unsigned>(level.aid),
                     level.keySettings, level.keyCount);
        if (level.keyType != kKeyTypeDes) {
            std::fprintf(file, " %02X", level.keyType);
        }
        std::fprintf(file, "\n");
        for (unsigned key = 0; key < level.keyCount; ++key) {
            std::fprintf(file, "key ");
            WriteHex(file, level.keys[key],
                     level.keyType == kKeyTypeThreeKey ? kMaxKeyLength : kKeyLength);
            if (level.keyType == kKeyTypeAes) {
                std::fprintf(file, " %02X", level.keyVersions[key]);
            }
            std::fprintf(file, "\n");
        }
        if (level.hasIsoFileId || level.isoFileIds || level.dfNameLength > 0) {
            std::fprintf(file, "iso %u ", level.isoFileIds ? 1u : 0u);
            if (level.hasIsoFileId) {
                std::fprintf(file, "%04X", level.isoFileId);
            } else {
                std::fprintf(file, "-");
            }
            if (level.dfNameLength > 0) {
                std::fprintf(file, " ");
                WriteHex(file, level.dfName, level.dfNameLength);
            }
            std::fprintf(file, "\n");
        }
        for (unsigned fileNo = 0; fileNo < kMaxFiles; ++fileNo) {
            const FileRecord &record = level.files[fileNo];
            if (record.exists) {
                std::fprintf(file, "file %u %02X %04X %u %u", fileNo, record.communication,
                             record.accessRights, static_cast<unsigned>(record.size),
                             static_cast<unsigned>(record.dataOffset));
                WriteFileTail(file, record);
                std::fprintf(file, "\n");
                if (record.hasIsoFileId) {
                    std::fprintf(file, "fileiso %u %04X\n", fileNo, record.isoFileId);
                }
            }
        }
    }
    for (unsigned offset = 0; offset < contents.memoryUsed; offset += kDataPerLine) {
        const unsigned count = contents.memoryUsed - offset < kDataPerLine
                                   ? contents.memoryUsed - offset
                                   : kDataPerLine;
        std::fprintf(file, "data %u ", offset);
        WriteHex(file, contents.memory + offset, count);
        std::fprintf(file, "\n");
    }
    std::fprintf(file, "end\n");
    const bool written = std::ferror(file) == 0 && FlushToDisk(file);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || !Publish(temporary, path)) {
        std::remove(temporary);
        return false;
    }
    return true;
}

}  // namespace ztsim
