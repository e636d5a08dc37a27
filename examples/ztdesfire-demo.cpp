// ztdesfire-demo: a host of the card library, as a card-issuing application would use it. It
// lists the attached encoders, opens one, activates the card in its field and issues it: format,
// one application with a standard data file, a payload written and read back, and the
// application key changed from its factory value; with --wallet also a value file, credited and
// debited in one transaction; with --aes the application's keys are AES and every step runs in
// an EV1 session. With --check it only looks at a card that an earlier run issued;
// with --info it only shows what the card holds.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <vector>

#include "ZTDESFireProtocol.h"

namespace {

// The file the library loads the USB driver from; named in the hint when listing fails.
#ifdef _WIN32
constexpr char kDriverLibrary[] = "Ftd2xx.dll";
#else
constexpr char kDriverLibrary[] = "libftd2xx.so";
#endif

using ztdesfire::kOpenByDescription;
using ztdesfire::kOpenBySerialNumber;
// The driver's statuses that an open can end with, and what they mean to the user.
constexpr int kStatusDeviceNotFound = 2;
constexpr int kStatusDeviceNotOpened = 3;
constexpr int kStatusIoError = 4;

constexpr std::size_t kKeySize = 16;
// A single DES key (8 bytes), used as the two-key form of itself; a three-key triple-DES key.
constexpr std::size_t kSingleDesKeySize = 8;
constexpr std::size_t kThreeKeySize = 24;
constexpr unsigned long kDefaultAid = 0x5A4454;
constexpr unsigned long kMaxAid = 0xFFFFFF;
constexpr unsigned long kDefaultSize = 4096;
constexpr unsigned long kMaxFileSize = 0xFFFFFF;
constexpr unsigned kDefaultKeyCount = 1;
constexpr unsigned kMaxKeyCount = 14;
constexpr unsigned kDefaultFileNo = 1;
constexpr unsigned kMaxFileNo = 31;
// Transfers go in pieces of this size so that a long one can show its progress.
constexpr unsigned long kChunkSize = 1024;
constexpr unsigned kProgressSteps = 10;

// The wallet of --wallet: a value file beside the data file, credited and debited in one
// transaction, so that a check in another process finds the committed balance.
constexpr long kWalletLowerLimit = 0;
constexpr long kWalletUpperLimit = 100000;
constexpr long kWalletCredit = 1000;
constexpr long kWalletDebit = 250;
constexpr long kWalletBalance = kWalletCredit - kWalletDebit;
// Every access to the wallet needs application key 0.
constexpr unsigned short kKeyZeroAccess = 0x0000;
constexpr unsigned char kNoLimitedCredit = 0x00;

// The payload travels as it is: no MAC, no encipherment.
constexpr unsigned char kPlain = ztdesfire::kCommPlain;
// Read, write, read-and-write and change-settings access all free.
constexpr unsigned short kFreeAccess = ztdesfire::AccessRights(
    ztdesfire::kAccessFree, ztdesfire::kAccessFree, ztdesfire::kAccessFree, ztdesfire::kAccessFree);
// Application master key changeable, directory listing and file creation free, settings
// changeable: what the card offers a fresh application, so that its file needs no key.
constexpr unsigned char kApplicationKeySettings = 0x0F;

// The file type of a standard data file, the kind the demo issues (GetFileSettings).
constexpr unsigned char kStandardDataFile = 0x00;
// The key type in the top bits of the key count that GetKeySettings reads.
constexpr unsigned char kKeyTypeBits = 0xC0;

// The card answers with at most 255 bytes after a count byte, whatever the standard sizes.
constexpr std::size_t kAnswerCapacity = 255;

// A key as given: 16 bytes (two-key triple DES, a DES key doubled, or AES) or 24 (three-key
// triple DES, which only an ISO session of the card master key takes here).
struct Key {
    std::array<unsigned char, kThreeKeySize> bytes{};
    std::size_t length = kKeySize;
    // An 8-byte DES key given, kept as its two-key form: no AES key.
    bool singleDes = false;
    const unsigned char *data() const { return bytes.data(); }
};

// The application key that the demo sets unless one is given; the halves differ, so it is a
// two-key triple-DES key.
constexpr Key kDemoKey = {{0x5A, 0x54, 0x2D, 0x44, 0x45, 0x4D, 0x4F, 0x2D, 0x4B, 0x45, 0x59, 0x2D,
                           0x32, 0x30, 0x32, 0x36},
                          kKeySize,
                          false};

// What a new application takes of the card's memory besides its files: the simulated card's
// figure. Cards differ by a few blocks; the card's own refusal stays behind the check.
constexpr unsigned long kApplicationCost = 64;
// The card hands out file memory in whole blocks of this size (a file of one byte takes one).
constexpr unsigned long kMemoryBlock = 32;

struct Options {
    bool help = false;
    bool listOnly = false;
    bool check = false;
    bool info = false;
    bool noFormat = false;
    bool trace = false;
    bool wallet = false;
    bool aes = false;
    bool ev2 = false;
    std::string device;
    Key piccKey{};
    bool piccKeyGiven = false;
    Key newKey = kDemoKey;
    bool newKeyGiven = false;
    // --set-picc-key: the card master key the issuance ends with.
    Key setPiccKey{};
    bool setPiccKeyGiven = false;
    // Where each key came from, for the message that refuses its length: the option and, for
    // a key file, the file's name.
    std::string piccKeySource, newKeySource, setPiccKeySource;
    unsigned long aid = kDefaultAid;
    unsigned keyCount = kDefaultKeyCount;
    unsigned fileNo = kDefaultFileNo;
    std::string dataFile;
    unsigned long size = kDefaultSize;
    // --diversify: the system identifier; application key 0 is then the card's own, derived
    // from the --new-key as master key.
    bool diversify = false;
    std::vector<unsigned char> systemId;
};

const char kUsage[] =
    "Usage: ztdesfire-demo [options]\n"
    "Lists the attached card encoders, opens one, activates the card in its field and issues\n"
    "it: format, create an application with a standard data file, write a payload, read it\n"
    "back and verify it, change the application key and authenticate with the new key.\n"
    "Formatting deletes every application on the card; see --no-format.\n"
    "\n"
    "The encoder's USB driver (libftd2xx.so; Ftd2xx.dll on Windows) is loaded from the\n"
    "loader's search path: the vendor's for a real encoder, the simulated one when its build\n"
    "directory comes first (LD_LIBRARY_PATH=build/sim). On Windows only the program's\n"
    "directory, the system directory and those the host added are searched, never the\n"
    "current directory or PATH: put the simulated Ftd2xx.dll beside the program.\n"
    "\n"
    "  --list                 only list the attached encoders\n"
    "  --device NAME          the encoder to open, by serial number or description\n"
    "                         (default: the first one listed)\n"
    "  --picc-key HEX         card master key, 32 hex digits (default: 16 zero bytes); 16\n"
    "                         digits are a DES key, 48 a three-key one (with --aes only);\n"
    "                         visible to other users in the process list: use\n"
    "                         --picc-key-file for a real key\n"
    "  --picc-key-file FILE   card master key from a file: its hex digits (separators\n"
    "                         allowed) as for --picc-key, or the key's raw bytes\n"
    "  --aid HEX              application identifier, up to 6 hex digits (default 5A4454);\n"
    "                         it is sent least significant byte first\n"
    "  --keys N               number of application keys, 1 to 14 (default 1)\n"
    "  --file-no N            number of the data file, 0 to 31 (default 1)\n"
    "  --data FILE            payload to write: the file's bytes\n"
    "  --size N               payload to write: N generated bytes (default 4096); a card's\n"
    "                         memory bounds it: the simulated 8 KB card has 7936 bytes free,\n"
    "                         the application takes 64 of them, so --size 7872 at most (7840\n"
    "                         with --wallet); checked before the card is changed\n"
    "  --new-key HEX          new application key 0, 32 hex digits or 16 for a DES key\n"
    "                         (default: a fixed demo key); visible to other users in the\n"
    "                         process list: use --new-key-file for a real key\n"
    "  --new-key-file FILE    new application key 0 from a file, as for --picc-key-file\n"
    "  --no-format            do not format the card: delete only an earlier application\n"
    "                         with the same identifier, keep the others\n"
    "  --wallet               also issue a value file (the file after --file-no, 0 after\n"
    "                         31): credit 1000, debit 250, commit, and read the balance\n"
    "                         back; with --check, read it back only\n"
    "  --aes                  issue an AES application: the card master key authenticated\n"
    "                         as the card has it (AES, or DES in an ISO session), application\n"
    "                         keys of AES, every answer MACed; with --check, open it with AES\n"
    "  --ev2                  as --aes, with the application's key authenticated by\n"
    "                         AuthenticateEV2First: every step after it runs in the EV2\n"
    "                         session of EV2 and EV3 cards (counter and identifier in every\n"
    "                         MAC), and the read-back checks that the session held\n"
    "  --diversify HEX        per-card keys: application key 0 becomes the key derived\n"
    "                         (AN10922) from the --new-key or --new-key-file as master key,\n"
    "                         the card's UID (its real one, read in an EV1 session with the\n"
    "                         card master key, when it shows a random one), the --aid and this\n"
    "                         system identifier (hex; up to 21 bytes with --aes, else 5)\n"
    "  --check                issue nothing: check that the application of an earlier run is\n"
    "                         on the card, opens with the new key and holds the payload; give\n"
    "                         the --aid, --file-no, --data or --size, --new-key, --wallet,\n"
    "                         --aes and --diversify of that run\n"
    "  --info                 change nothing: show the card's version, free memory,\n"
    "                         applications and card key settings (with --picc-key or\n"
    "                         --picc-key-file, authenticated with the card master key first;\n"
    "                         add --aes for a card whose master key is AES), and the ISO\n"
    "                         identifiers: DF names and the ISO file identifiers of files\n"
    "  --set-picc-key HEX     after the issuance, change the card master key to this DES key\n"
    "                         (16 or 32 hex digits); the card then opens only with it, so\n"
    "                         keep it. With --aes the new key is AES (32 hex digits): a DES\n"
    "                         master key moves to AES in a legacy session, an AES one changes\n"
    "                         in an AES session; the card then needs --aes and this key\n"
    "  --set-picc-key-file FILE  the same, with the key from a file as for --picc-key-file\n"
    "  --trace                write the library's wire trace to stderr: every frame each way\n"
    "                         and every call with its outcome (ZTDESFIRE_TRACE=stderr)\n"
    "  --help                 this text\n"
    "\n"
    "Keys are never printed. Every step prints its outcome and time; a failed step ends the\n"
    "program with status 1, a wrong option with status 2.\n";

// ---------------------------------------------------------------------------------------------
// Command line

// The hex digits of text, which holds nothing else but separators and an 0x in front; false
// when it holds anything else.
bool HexDigits(const std::string &text, std::string &digits) {
    digits.clear();
    std::size_t start = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    return true;
}

bool ParseHex(const std::string &text, std::vector<unsigned char> &bytes) {
    std::string digits;
    if (!HexDigits(text, digits) || digits.empty() || digits.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The key lengths a key option takes, for the message that refuses another.
const char kKeyLengths[] =
    "16 hex digits (a DES key), 32 (two-key triple DES or AES) or 48 (three-key triple DES, "
    "a card master key with --aes only)";
// The lengths --set-picc-key takes: the card master key is set to DES or AES only.
const char kSetKeyLengths[] =
    "16 hex digits (a DES key) or 32 (two-key triple DES, or AES with --aes)";

// A key of 8, 16 or 24 bytes; a DES key of 8 is used as the two-key form of itself, which
// the card takes as single DES.
bool KeyFromBytes(const std::vector<unsigned char> &bytes, Key &key) {
    if (bytes.size() == kSingleDesKeySize) {
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin() + kSingleDesKeySize);
        key.length = kKeySize;
        key.singleDes = true;
        return true;
    }
    if (bytes.size() != kKeySize && bytes.size() != kThreeKeySize) return false;
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    key.length = bytes.size();
    key.singleDes = false;
    return true;
}

bool ParseKey(const std::string &text, Key &key) {
    std::vector<unsigned char> bytes;
    return ParseHex(text, bytes) && KeyFromBytes(bytes, key);
}

bool ReadFile(const std::string &path, std::vector<unsigned char> &bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // A directory opens like a file, and the stream buffer throws on its first read.
    try {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        return false;
    }
    return !file.bad();
}

// A key file holds the key's hex digits as text (separators allowed), or the 8, 16 or 24 key
// bytes themselves; a file of hex digits is always read as text. Returns an error text, empty
// on success; threeKey says whether the option takes the 24-byte keys, for that text. A file
// that cannot be read is not named: a key typed where its file was meant would otherwise be
// shown. A file that was read is named, never its contents.
std::string ReadKeyFile(const std::string &path, Key &key, bool threeKey) {
    const char *const lengths = threeKey ? kKeyLengths : kSetKeyLengths;
    std::vector<unsigned char> bytes;
    if (!ReadFile(path, bytes)) return "cannot read the file (no such file, or not readable)";
    // Only hex digits and separators: the file is a key's text, whatever its length.
    const std::string text(bytes.begin(), bytes.end());
    std::string digits;
    if (HexDigits(text, digits) && !digits.empty()) {
        if (ParseKey(text, key)) return std::string();
        return path + " holds " + std::to_string(digits.size()) + " hex digits; a key is " +
               lengths;
    }
    if (KeyFromBytes(bytes, key)) return std::string();
    return path + " holds " + std::to_string(bytes.size()) +
           " bytes that are not hex digits; a key file holds " + lengths + ", or " +
           (threeKey ? "8, 16 or 24" : "8 or 16") + " raw key bytes";
}

bool ParseNumber(const std::string &text, unsigned long low, unsigned long high,
                 unsigned long &value, int base = 10) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

const std::string kValueOptions =
    " --device --picc-key --picc-key-file --aid --keys --file-no --data --size --new-key"
    " --new-key-file --set-picc-key --set-picc-key-file --diversify ";

// A word of 12 or more hex digits (separators aside, a digit more or less) may be a key whose
// option was mistyped: such a word is not repeated in a message.
constexpr std::size_t kKeyLikeDigits = 12;
bool MayBeKey(const std::string &word) {
    std::string digits;
    return HexDigits(word, digits) && digits.size() >= kKeyLikeDigits;
}

// Refuses a key of a length that its use does not take; empty when it fits. Only the card
// master key of --aes opens in an ISO session, the one that takes three-key triple DES.
std::string KeyLengthError(const std::string &source, const Key &key, bool threeKeyTaken) {
    if (key.length != kThreeKeySize || threeKeyTaken) return std::string();
    return source +
           " is a three-key triple-DES key (24 bytes), which only a card master key "
           "with --aes takes; give a key of 8 or 16 bytes (16 or 32 hex digits)";
}

// Returns an error text, empty when the command line is sound.
std::string ParseOptions(int argc, char **argv, Options &options) {
    bool sizeGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool hasValue = false;
        const std::size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        auto takeValue = [&]() {
            if (!hasValue && i + 1 < argc) {
                value = argv[++i];
                hasValue = true;
            }
            return hasValue;
        };
        unsigned long number = 0;
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--list") {
            options.listOnly = true;
        } else if (name == "--check") {
            options.check = true;
        } else if (name == "--info") {
            options.info = true;
        } else if (name == "--wallet") {
            options.wallet = true;
        } else if (name == "--aes") {
            options.aes = true;
        } else if (name == "--ev2") {
            options.ev2 = true;
            options.aes = true;
        } else if (name == "--no-format") {
            options.noFormat = true;
        } else if (name == "--trace") {
            options.trace = true;
        } else if (name.compare(0, 2, "--") != 0) {
            // A stray word of hex digits is as likely as not a key whose option was mistyped:
            // that one is not echoed.
            if (MayBeKey(argv[i])) {
                return "unexpected argument " + std::to_string(i) +
                       ", a word of hex digits not shown here (a key without its option?); "
                       "see --help";
            }
            return "unexpected argument " + std::to_string(i) + " \"" + argv[i] +
                   "\" (options start with --; see --help)";
        } else if (kValueOptions.find(" " + name + " ") == std::string::npos) {
            return "unknown option " + name + " (see --help)";
        } else if (!takeValue()) {
            return name + " needs a value (see --help)";
        } else if (name == "--device") {
            options.device = value;
        } else if (name == "--picc-key" || name == "--new-key" || name == "--set-picc-key" ||
                   name == "--picc-key-file" || name == "--new-key-file" ||
                   name == "--set-picc-key-file") {
            const bool fromFile = name.size() > 5 && name.compare(name.size() - 5, 5, "-file") == 0;
            const std::string base = fromFile ? name.substr(0, name.size() - 5) : name;
            Key &key = base == "--picc-key"  ? options.piccKey
                       : base == "--new-key" ? options.newKey
                                             : options.setPiccKey;
            const bool threeKey = base != "--set-picc-key";
            if (fromFile) {
                const std::string error = ReadKeyFile(value, key, threeKey);
                if (!error.empty()) return name + ": " + error;
            } else if (!ParseKey(value, key)) {
                return name + ": expected " + (threeKey ? kKeyLengths : kSetKeyLengths);
            }
            const std::string source = name + (fromFile ? ": " + value : ": the key");
            if (base == "--picc-key") {
                options.piccKeyGiven = true;
                options.piccKeySource = source;
            } else if (base == "--new-key") {
                options.newKeyGiven = true;
                options.newKeySource = source;
            } else {
                options.setPiccKeyGiven = true;
                options.setPiccKeySource = source;
            }
        } else if (name == "--diversify") {
            // An empty identifier is allowed: the UID and the application alone.
            options.systemId.clear();
            if (!value.empty() && !ParseHex(value, options.systemId)) {
                return "--diversify: expected the system identifier in whole bytes: an even "
                       "number of hex digits";
            }
            options.diversify = true;
        } else if (name == "--aid") {
            const bool prefixed =
                value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
            const std::string digits = prefixed ? value.substr(2) : value;
            const bool allHex = std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            });
            if (digits.empty() || digits.size() > 6 || !allHex ||
                !ParseNumber(digits, 0, kMaxAid, options.aid, 16)) {
                return "--aid: expected 1 to 6 hex digits, such as 5A4454";
            }
            if (options.aid == 0) {
                return "--aid: 000000 is the card level itself, not an application; give another";
            }
        } else if (name == "--keys") {
            if (!ParseNumber(value, 1, kMaxKeyCount, number)) return "--keys: expected 1 to 14";
            options.keyCount = static_cast<unsigned>(number);
        } else if (name == "--file-no") {
            if (!ParseNumber(value, 0, kMaxFileNo, number)) return "--file-no: expected 0 to 31";
            options.fileNo = static_cast<unsigned>(number);
        } else if (name == "--data") {
            options.dataFile = value;
        } else if (name == "--size") {
            if (!ParseNumber(value, 1, kMaxFileSize, options.size)) {
                return "--size: expected 1 to 16777215";
            }
            sizeGiven = true;
        }
    }
    if (options.diversify) {
        // The identifier's own fault first: it stays one once the master key is given.
        // The UID (7 bytes) and the application (3) leave this much of the note's limit.
        const std::size_t systemIdLimit =
            (options.aes ? ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX : ZTDESFIRE_DIVERSIFY_DES_INPUT_MAX) -
            10;
        if (options.systemId.size() > systemIdLimit) {
            return "--diversify: a system identifier of at most " + std::to_string(systemIdLimit) +
                   " bytes" + (options.aes ? "" : " without --aes");
        }
        // Said before the missing master key: with --info, giving one would not help.
        if (options.info) return "--info excludes --diversify";
        if (!options.newKeyGiven) {
            return "--diversify needs the master key: give --new-key or --new-key-file";
        }
    }
    if (sizeGiven && !options.dataFile.empty()) return "--data and --size exclude each other";
    if (options.check && options.noFormat) return "--check and --no-format exclude each other";
    if (options.info && (options.check || options.noFormat || options.wallet)) {
        return "--info excludes --check, --no-format and --wallet";
    }
    if (options.listOnly && (options.info || options.check)) {
        return std::string("--list only lists the encoders: leave out ") +
               (options.info ? "--info" : "--check") + ", or --list";
    }
    if (options.setPiccKeyGiven) {
        if (options.info || options.check) {
            return "--set-picc-key changes the card master key in an issuance: it excludes "
                   "--info and --check";
        }
        // The card master key is set to DES or AES, never to three-key triple DES.
        if (options.setPiccKey.length == kThreeKeySize) {
            return options.setPiccKeySource + " is a three-key triple-DES key (24 bytes); " +
                   "--set-picc-key sets the card master key to DES or AES only: " + kSetKeyLengths;
        }
        // With --aes the new card master key is AES: 16 bytes, and not a DES key's 8.
        if (options.aes &&
            (options.setPiccKey.length != kKeySize || options.setPiccKey.singleDes)) {
            return options.setPiccKeySource + " is not an AES key: with --aes the card master " +
                   "key becomes AES, 32 hex digits (16 bytes); leave out --aes for a DES key";
        }
    }
    std::string error = KeyLengthError(options.piccKeySource, options.piccKey, options.aes);
    if (error.empty()) error = KeyLengthError(options.newKeySource, options.newKey, false);
    return error;
}

// The payload that --size asks for: no period of 256 or any power of two, so that data written
// or read at a wrong offset shows up.
std::vector<unsigned char> GeneratedPayload(unsigned long size) {
    std::vector<unsigned char> payload(size);
    for (unsigned long i = 0; i < size; ++i) {
        payload[i] = static_cast<unsigned char>(i * 131 + (i >> 8) * 7 + 0x5A);
    }
    return payload;
}

// ---------------------------------------------------------------------------------------------
// Output

std::string Hex(const unsigned char *bytes, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

// What a failed open's driver status means: an encoder listed a moment ago that does not open
// is most often held by another program or not accessible to this user.
std::string StatusHint(int status) {
    switch (status) {
        case kStatusDeviceNotFound:
            return " (the encoder is no longer attached)";
        case kStatusDeviceNotOpened:
            return " (the encoder is in use by another program, or this user may not open it)";
        case kStatusIoError:
            return " (the USB transfer failed; unplug and plug the encoder in again)";
        default:
            return std::string();
    }
}

// The library's own line for why the last call failed, e.g. "card refused: permission denied
// (0x9D)".
// An encoder that stops answering leaves no reason of its own, so the line says where to look.
std::string Why(const CZTDESFireProtocol &card) {
    std::string why = card.GetLastErrorText();
    if (card.GetLastErrorCode() == ZT_E_TIMEOUT) {
        why +=
            " (the encoder stopped answering: check its USB cable, unplug it and plug it in "
            "again)";
    }
    return why;
}

// The last call failed because the card answered one of these statuses.
bool CardRefused(const CZTDESFireProtocol &card, std::initializer_list<unsigned char> statuses) {
    if (card.GetLastErrorCode() != ZT_E_CARD) return false;
    return std::find(statuses.begin(), statuses.end(), card.GetLastCardStatus()) != statuses.end();
}

// A wrong key shows as the card's authentication error, or as an answer that proves nothing.
bool WrongKey(const CZTDESFireProtocol &card) {
    return CardRefused(card, {0xAE}) || card.GetLastErrorCode() == ZT_E_AUTH_PROOF;
}

std::string AidText(unsigned long aid) {
    char text[8];
    std::snprintf(text, sizeof text, "%06lX", aid);
    return text;
}

// The library's strings are wide; they are printed in the locale's narrow encoding.
std::string Narrow(const CString &text) {
    std::string narrow;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (const wchar_t *c = text.GetString(); *c != L'\0'; ++c) {
        const std::size_t length = std::wcrtomb(bytes, *c, &state);
        if (length == static_cast<std::size_t>(-1)) {
            narrow += '?';
            state = std::mbstate_t{};
        } else {
            narrow.append(bytes, length);
        }
    }
    return narrow;
}

// Runs the steps in order, one line each with outcome and time; the first failure is kept.
// With no latency a simulated step takes well under a millisecond, hence the tenths.
class StepRunner {
  public:
    template <typename Body>
    bool Run(const char *name, Body body) {
        if (!m_failed.empty()) return false;
        ++m_count;
        m_name = name;
        std::string detail;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = body(detail);
        const std::chrono::duration<double, std::milli> elapsed =
            std::chrono::steady_clock::now() - start;
        Print(ok ? "ok" : "FAILED", elapsed.count(), detail);
        if (!ok) m_failed = name;
        return ok;
    }
    // A line of the running step that is not its outcome yet, such as a transfer's progress.
    void Note(const std::string &text) const { Print("...", -1.0, text); }
    const std::string &Failed() const { return m_failed; }

  private:
    void Print(const char *outcome, double milliseconds, const std::string &detail) const {
        char time[16] = "";
        if (milliseconds >= 0.0) std::snprintf(time, sizeof time, "%.1f ms", milliseconds);
        std::printf("[%2u] %-26s %-6s %10s%s%s\n", m_count, m_name, outcome, time,
                    detail.empty() ? "" : "  ", detail.c_str());
        std::fflush(stdout);
    }

    unsigned m_count = 0;
    const char *m_name = "";
    std::string m_failed;
};

// One line per tenth of the transfer at most, however long it is; a transfer of one piece
// shows none.
class Progress {
  public:
    Progress(const StepRunner &steps, const char *verb, unsigned long total)
        : m_steps(steps), m_verb(verb), m_total(total) {}
    void Done(unsigned long done) {
        if (m_total <= kChunkSize) return;
        const unsigned step = static_cast<unsigned>(done * kProgressSteps / m_total);
        if (step == m_shown && done != m_total) return;
        m_shown = step;
        m_steps.Note(std::string(m_verb) + " " + std::to_string(done) + "/" +
                     std::to_string(m_total) + " bytes (" + std::to_string(done * 100 / m_total) +
                     "%)");
    }

  private:
    const StepRunner &m_steps;
    const char *m_verb;
    unsigned long m_total;
    unsigned m_shown = 0;
};

// ---------------------------------------------------------------------------------------------
// The card's work

struct Encoder {
    std::string entry;
    std::string description;
    std::string serial;
};

// Entries read "description (SN:serial)".
Encoder SplitEntry(const std::string &entry) {
    Encoder encoder{entry, entry, std::string()};
    const std::string mark = " (SN:";
    const std::size_t at = entry.rfind(mark);
    if (at != std::string::npos && entry.back() == ')') {
        encoder.description = entry.substr(0, at);
        encoder.serial = entry.substr(at + mark.size(), entry.size() - at - mark.size() - 1);
    }
    return encoder;
}

bool ListEncoders(CZTDESFireProtocol &card, std::vector<Encoder> &encoders) {
    CStringList list;
    if (!card.ListDevices(list)) return false;
    for (POSITION at = list.GetHeadPosition(); at != nullptr;) {
        encoders.push_back(SplitEntry(Narrow(list.GetNext(at))));
    }
    return true;
}

// Moves size bytes in pieces at increasing offsets; move(offset, length) does one piece.
template <typename Move>
bool InChunks(const CZTDESFireProtocol &card, const StepRunner &steps, const char *verb,
              unsigned long size, Move move, std::string &detail) {
    Progress progress(steps, verb, size);
    for (unsigned long offset = 0; offset < size; offset += kChunkSize) {
        const unsigned long length = size - offset < kChunkSize ? size - offset : kChunkSize;
        if (!move(offset, length)) {
            // The card took or delivered this much of the failed piece.
            detail = "at offset " + std::to_string(offset + card.GetLastTransferred()) + " of " +
                     std::to_string(size) + ": " + Why(card);
            return false;
        }
        progress.Done(offset + length);
    }
    return true;
}

bool ReadAndVerify(CZTDESFireProtocol &card, const StepRunner &steps, unsigned char fileNo,
                   const std::vector<unsigned char> &payload, std::string &detail) {
    std::vector<unsigned char> readBack(payload.size());
    const auto readChunk = [&](unsigned long offset, unsigned long length) {
        unsigned long count = 0;
        const int read =
            card.ReadData(fileNo, kPlain, offset, length, readBack.data() + offset, &count);
        return read == 1 && count == length;
    };
    if (!InChunks(card, steps, "read", payload.size(), readChunk, detail)) return false;
    const auto difference = std::mismatch(payload.begin(), payload.end(), readBack.begin());
    if (difference.first != payload.end()) {
        detail = "first difference at offset " + std::to_string(difference.first - payload.begin());
        return false;
    }
    detail = std::to_string(payload.size()) + " bytes match";
    return true;
}

// What the card says it has free, for the message of a step that ran out of memory.
std::string FreeMemoryNote(CZTDESFireProtocol &card) {
    unsigned long free = 0;
    if (card.GetFreeMemory(&free) != 1) return std::string();
    return "; the card has " + std::to_string(free) + " bytes free";
}

// The memory the issuance takes of the card: the application, its data file in whole blocks,
// and one block for the wallet's value file.
unsigned long IssuanceCost(unsigned long payloadSize, bool wallet) {
    const unsigned long fileBlocks = (payloadSize + kMemoryBlock - 1) / kMemoryBlock;
    return kApplicationCost + fileBlocks * kMemoryBlock + (wallet ? kMemoryBlock : 0);
}

// Whether the issuance fits in free bytes; when it does not, the detail names the largest
// payload that would.
bool IssuanceFits(unsigned long free, unsigned long payloadSize, const Options &options,
                  std::string &detail) {
    const unsigned long cost = IssuanceCost(payloadSize, options.wallet);
    detail = std::to_string(cost) + " of " + std::to_string(free) + " bytes free needed";
    if (cost <= free) return true;
    const unsigned long overhead = kApplicationCost + (options.wallet ? kMemoryBlock : 0);
    const unsigned long largest =
        free > overhead ? (free - overhead) / kMemoryBlock * kMemoryBlock : 0;
    detail = "a payload of " + std::to_string(payloadSize) + " bytes does not fit: the card has " +
             std::to_string(free) + " bytes free and the application takes " +
             std::to_string(kApplicationCost) + (options.wallet ? " (the wallet 32 more)" : "") +
             " besides its file; ";
    detail += largest == 0 ? std::string("no payload fits")
                           : "the largest that fits is " + std::to_string(largest) +
                                 " bytes (--size " + std::to_string(largest) + ")";
    if (options.noFormat) detail += "; without --no-format the format frees the others' memory";
    detail += "; nothing was changed";
    return false;
}

// Application key 0, as --aes makes it: an AES key in an AES session, else a DES key; with
// --ev2 the AES key in an EV2 session.
bool AuthenticateApplication(CZTDESFireProtocol &card, bool aes, const unsigned char *key,
                             bool ev2 = false) {
    if (ev2) {
        return card.AuthenticateEV2First(0, key) == 1;
    }
    return (aes ? card.AuthenticateAES(0, key) : card.Authenticate(0, key)) == 1;
}

// With --ev2, the read-back ran in the EV2 session still: no answer failed its MAC on the way.
bool Ev2SessionHeld(CZTDESFireProtocol &card, bool ev2, std::string &detail) {
    if (!ev2 || card.GetSessionKind() == ZT_SESSION_EV2) {
        return true;
    }
    detail += "; the EV2 session did not hold";
    return false;
}

// After a refused authentication: keys of another type than the one tried open with no key at
// all, so the hint names the type rather than blame the key. The key settings of the selected
// level say it (without a key where the level frees listing); otherwise there is no hint.
std::string KeyTypeHint(CZTDESFireProtocol &card, bool aesTried, const char *whose) {
    unsigned char settings = 0, keyCount = 0;
    if (card.GetKeySettings(&settings, &keyCount) != 1) return std::string();
    const bool aesKeys = (keyCount & kKeyTypeBits) == ZT_KEY_AES;
    const bool desKeys = (keyCount & kKeyTypeBits) == ZT_KEY_DES;
    if (aesKeys && !aesTried) return std::string(" (") + whose + " AES: add --aes)";
    if (desKeys && aesTried) return std::string(" (") + whose + " DES: leave out --aes)";
    return std::string();
}

// The card master key as the card has it: an AES master key takes the AES authentication, a
// DES one the ISO authentication, so that the session is an EV1 one either way. The card's
// key settings name the type in the top bits of the key count.
bool AuthenticateCardMasterEv1(CZTDESFireProtocol &card, const Key &key, std::string &kind) {
    unsigned char settings = 0, keyCount = 0;
    const bool aesMaster =
        card.GetKeySettings(&settings, &keyCount) == 1 && (keyCount & kKeyTypeBits) == ZT_KEY_AES;
    const bool threeKey = key.length == kThreeKeySize;
    if (aesMaster && threeKey) {
        kind = " (AES), not tried: the key given has 24 bytes, an AES key 16";
        return false;
    }
    kind = aesMaster  ? " (AES)"
           : threeKey ? " (three-key DES, ISO session)"
                      : " (DES, ISO session)";
    return aesMaster
               ? card.AuthenticateAES(0, key.data()) == 1
               : card.AuthenticateISO(0, key.data(), static_cast<unsigned char>(key.length)) == 1;
}

// The card master key as --aes makes it, for a step whose detail has named the key already. A
// refused key adds why to the detail: the type the card's keys have where that is another, else
// notThisKey.
bool AuthenticateCardMaster(CZTDESFireProtocol &card, const Options &options,
                            const char *notThisKey, std::string &detail) {
    if (options.aes) {
        std::string kind;
        const bool opened = AuthenticateCardMasterEv1(card, options.piccKey, kind);
        detail += kind;
        if (opened) return true;
        // Refused before any traffic: there is no card error to add.
        if (kind.find("not tried") != std::string::npos) return false;
    } else if (card.Authenticate(0, options.piccKey.data()) == 1) {
        return true;
    }
    detail += ", " + Why(card);
    if (WrongKey(card)) {
        // --aes authenticates the card master key as its type demands already.
        const std::string typeHint =
            options.aes ? std::string() : KeyTypeHint(card, false, "the card master key is");
        detail += typeHint.empty() ? notThisKey : typeHint;
    }
    return false;
}

// The ISO/IEC 7816-4 identifiers that --info shows: each application's DF file identifier and
// DF name, and the ISO file identifiers of its files. A card without the ISO layer (0x1C) and
// an application that keeps its file list to its master key (0xAE, 0x9D) are named, not failed.
void ShowIsoIdentifiers(CZTDESFireProtocol &card, StepRunner &steps) {
    constexpr unsigned kMostDfNames = 28;
    unsigned char entries[kMostDfNames * CZTDESFireProtocol::kDfNameEntrySize] = {};
    unsigned char count = 0;
    bool listed = false;
    unsigned char cardLevel[3] = {0, 0, 0};
    steps.Run("list DF names", [&](std::string &detail) {
        // The card lists them at its own level.
        if (card.SelectApplication(cardLevel) != 1) {
            detail = Why(card);
            return false;
        }
        if (card.GetDFNames(entries, static_cast<unsigned char>(kMostDfNames), &count) != 1) {
            detail = Why(card);
            if (CardRefused(card, {0x1C})) {
                detail += " (no ISO layer on this card)";
                return true;
            }
            return false;
        }
        listed = true;
        if (count == 0) {
            detail = "no applications with ISO identifiers";
            return true;
        }
        detail = std::to_string(count) + ":";
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char *entry = entries + i * CZTDESFireProtocol::kDfNameEntrySize;
            const unsigned long aid =
                entry[0] | entry[1] << 8 | static_cast<unsigned long>(entry[2]) << 16;
            const unsigned char fid[2] = {entry[4], entry[3]};
            detail += " " + AidText(aid) + " (file " + Hex(fid, 2) + ", DF name " +
                      (entry[5] == 0 ? std::string("none") : Hex(entry + 6, entry[5])) + ")";
        }
        return true;
    });
    if (!listed) return;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char *entry = entries + i * CZTDESFireProtocol::kDfNameEntrySize;
        const unsigned long aid =
            entry[0] | entry[1] << 8 | static_cast<unsigned long>(entry[2]) << 16;
        const std::string name = "ISO file IDs of " + AidText(aid);
        steps.Run(name.c_str(), [&](std::string &detail) {
            unsigned short ids[32] = {};
            unsigned char files = 0;
            if (card.SelectApplication(entry) != 1) {
                detail = Why(card);
                return false;
            }
            if (card.GetISOFileIDs(ids, 32, &files) != 1) {
                detail = Why(card);
                return CardRefused(card, {0xAE, 0x9D});
            }
            detail = files == 0 ? std::string("none") : std::to_string(files) + ":";
            for (unsigned f = 0; f < files; ++f) {
                const unsigned char fid[2] = {static_cast<unsigned char>(ids[f] >> 8),
                                              static_cast<unsigned char>(ids[f])};
                detail += " " + Hex(fid, 2);
            }
            return true;
        });
    }
    card.SelectApplication(cardLevel);
}

// The key settings byte and the key count byte of GetKeySettings in words, as reader tools
// show them. The high nibble names the key that changes the other keys of an application.
std::string KeySettingsInWords(unsigned char settings, unsigned char keyCount, bool cardLevel) {
    const unsigned keys = keyCount & static_cast<unsigned char>(~kKeyTypeBits);
    const unsigned char type = keyCount & kKeyTypeBits;
    const char *typeName = type == ZT_KEY_AES      ? "AES"
                           : type == ZT_KEY_3K3DES ? "three-key triple-DES"
                                                   : "DES";
    std::string words = "settings " + Hex(&settings, 1) + ": ";
    words += cardLevel ? std::string(typeName) + " card master key"
                       : std::to_string(keys) + " " + typeName + (keys == 1 ? " key" : " keys");
    const char *master = cardLevel ? "the card master key" : "the application master key";
    words += std::string(settings & ztdesfire::kSettingMasterKeyChangeable ? ", master key "
                                                                           : ", master key not ") +
             "changeable";
    words += std::string(", listing ") +
             (settings & ztdesfire::kSettingFreeListing ? "free" : "needs " + std::string(master));
    words +=
        std::string(cardLevel ? ", creating and deleting applications "
                              : ", creating and deleting files ") +
        (settings & ztdesfire::kSettingFreeCreateDelete ? "free" : "needs " + std::string(master));
    words += std::string(", settings ") +
             (settings & ztdesfire::kSettingConfigurationChangeable ? "changeable" : "frozen");
    if (!cardLevel) {
        const unsigned changeKey = settings >> 4;
        words += changeKey == 0x0   ? ", other keys changed with the master key"
                 : changeKey == 0xE ? ", each key changed with itself"
                 : changeKey == 0xF ? ", no key can be changed but the master key"
                                    : ", other keys changed with key " + std::to_string(changeKey);
    }
    return words;
}

// One nibble of the access rights: a key number, free, or never.
std::string AccessInWords(unsigned nibble) {
    if (nibble == ztdesfire::kAccessFree) return "free";
    if (nibble == ztdesfire::kAccessNever) return "never";
    return "key " + std::to_string(nibble);
}

// A file's settings as GetFileSettingsEx delivers them, in words: type, communication,
// access rights (read, write, read and write, change) and the size or limits.
std::string FileSettingsInWords(unsigned fileNo, const unsigned char *settings,
                                unsigned char length) {
    static const char *const kTypes[] = {"standard data", "backup data", "value", "linear record",
                                         "cyclic record"};
    const auto little = [&](unsigned at, unsigned count) {
        unsigned long value = 0;
        for (unsigned i = count; i-- > 0;) value = value << 8 | settings[at + i];
        return value;
    };
    std::string words = "file " + std::to_string(fileNo) + ": ";
    if (length < 4) return words + "settings of " + std::to_string(length) + " bytes";
    const unsigned char type = settings[0];
    words += type < 5 ? std::string(kTypes[type]) + " file" : "type " + Hex(&type, 1);
    const unsigned char comm = settings[1] & 0x03;
    words += comm == ztdesfire::kCommMac          ? ", MACed"
             : comm == ztdesfire::kCommEnciphered ? ", enciphered"
                                                  : ", plain";
    const unsigned access = static_cast<unsigned>(little(2, 2));
    words += ", read " + AccessInWords(access >> 12 & 0xF) + ", write " +
             AccessInWords(access >> 8 & 0xF) + ", read and write " +
             AccessInWords(access >> 4 & 0xF) + ", change " + AccessInWords(access & 0xF);
    if ((type == 0 || type == 1) && length >= 7) {
        words += ", " + std::to_string(little(4, 3)) + " bytes";
    } else if (type == 2 && length >= 17) {
        words += ", limits " + std::to_string(static_cast<int32_t>(little(4, 4))) + " to " +
                 std::to_string(static_cast<int32_t>(little(8, 4)));
    } else if ((type == 3 || type == 4) && length >= 13) {
        words += ", records of " + std::to_string(little(4, 3)) + " bytes, " +
                 std::to_string(little(10, 3)) + " of " + std::to_string(little(7, 3)) + " held";
    }
    return words;
}

// The steps of --info: everything is read, nothing is changed.
void ShowCard(CZTDESFireProtocol &card, StepRunner &steps, const Options &options) {
    unsigned char cardLevel[3] = {0, 0, 0};
    steps.Run("read version", [&](std::string &detail) {
        unsigned char version[28] = {};
        char text[160] = {};
        if (card.GetVersion(version) != 1) {
            detail = Why(card);
            if (CardRefused(card, {0x1C})) detail += " (not a DESFire card?)";
            return false;
        }
        ZTDescribeVersion(version, text, sizeof text);
        detail = text;
        return true;
    });
    steps.Run("read free memory", [&](std::string &detail) {
        unsigned long free = 0;
        if (card.GetFreeMemory(&free) != 1) {
            detail = Why(card);
            return false;
        }
        detail = std::to_string(free) + " bytes free";
        return true;
    });
    steps.Run("select card level", [&](std::string &detail) {
        if (card.SelectApplication(cardLevel) == 1) return true;
        detail = Why(card);
        return false;
    });
    if (options.piccKeyGiven) {
        steps.Run("authenticate card master", [&](std::string &detail) {
            detail = "key: (given)";
            return AuthenticateCardMaster(card, options, " (not this card's master key)", detail);
        });
    }
    steps.Run("read card key settings", [&](std::string &detail) {
        unsigned char settings = 0, keys = 0;
        unsigned char keyVersion = 0;
        if (card.GetKeySettings(&settings, &keys) != 1) {
            detail = Why(card);
            if (CardRefused(card, {0xAE, 0x9D})) {
                detail += " (the card's settings need its master key: see --picc-key-file)";
            }
            return false;
        }
        detail = KeySettingsInWords(settings, keys, true);
        if (card.GetKeyVersion(0, &keyVersion) == 1) {
            detail += ", master key version " + Hex(&keyVersion, 1);
        }
        return true;
    });
    std::vector<unsigned long> applications;
    steps.Run("list applications", [&](std::string &detail) {
        unsigned char aids[kAnswerCapacity * 3] = {};
        unsigned char count = 0;
        if (card.GetApplicationIDs(aids, static_cast<unsigned char>(kAnswerCapacity), &count) !=
            1) {
            detail = Why(card);
            if (CardRefused(card, {0xAE, 0x9D})) {
                detail += " (the card's settings need its master key: see --picc-key-file)";
            }
            return false;
        }
        if (count == 0) {
            detail = "no applications";
            return true;
        }
        detail = std::to_string(count) + ":";
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char *aid = aids + 3 * i;
            applications.push_back(aid[0] | aid[1] << 8 | static_cast<unsigned long>(aid[2]) << 16);
            detail += " " + AidText(applications.back());
        }
        return true;
    });
    // Each application's keys and files, as far as its settings show them without a key.
    for (const unsigned long application : applications) {
        steps.Run("show application", [&](std::string &detail) {
            unsigned char aid[3] = {static_cast<unsigned char>(application),
                                    static_cast<unsigned char>(application >> 8),
                                    static_cast<unsigned char>(application >> 16)};
            detail = AidText(application);
            if (card.SelectApplication(aid) != 1) {
                detail += ": " + Why(card);
                return false;
            }
            unsigned char settings = 0, keys = 0;
            if (card.GetKeySettings(&settings, &keys) != 1) {
                detail += ", key settings: " + Why(card);
                return true;
            }
            detail += ", " + KeySettingsInWords(settings, keys, false);
            unsigned char ids[32] = {};
            unsigned char count = 0;
            if (card.GetFileIDs(sizeof ids, ids, &count) != 1) {
                steps.Note("files: " + Why(card) +
                           (CardRefused(card, {0xAE, 0x9D}) ? " (listing needs the application "
                                                              "master key)"
                                                            : ""));
                return true;
            }
            if (count == 0) steps.Note("no files");
            for (unsigned i = 0; i < count; ++i) {
                unsigned char fileSettings[32] = {};
                unsigned char length = 0;
                if (card.GetFileSettingsEx(ids[i], fileSettings, sizeof fileSettings, &length) !=
                    1) {
                    steps.Note("file " + std::to_string(ids[i]) + ": " + Why(card));
                    continue;
                }
                steps.Note(FileSettingsInWords(ids[i], fileSettings, length));
            }
            return true;
        });
    }
    ShowIsoIdentifiers(card, steps);
}

// The balance of the wallet, which must be what the issuing run committed.
bool ReadBalance(CZTDESFireProtocol &card, unsigned char walletFileNo, std::string &detail) {
    long balance = 0;
    if (card.GetValue(walletFileNo, kPlain, &balance) != 1) {
        detail = std::string("file ") + std::to_string(walletFileNo) + ": " +
                 card.GetLastErrorText() + " (issued without --wallet?)";
        return false;
    }
    detail = std::to_string(balance);
    if (balance != kWalletBalance) {
        detail += ", expected " + std::to_string(kWalletBalance);
        return false;
    }
    return true;
}

// The card keeps the credit and the debit aside until the commit; the balance read back is
// the committed one.
void IssueWallet(CZTDESFireProtocol &card, StepRunner &steps, unsigned char walletFileNo) {
    steps.Run("create value file", [&](std::string &detail) {
        detail = "file " + std::to_string(walletFileNo) + ", " + std::to_string(kWalletLowerLimit) +
                 " to " + std::to_string(kWalletUpperLimit) + ", key 0";
        if (card.CreateValueFile(walletFileNo, kPlain, kKeyZeroAccess, kWalletLowerLimit,
                                 kWalletUpperLimit, 0, kNoLimitedCredit) == 1) {
            return true;
        }
        detail += std::string(", ") + card.GetLastErrorText();
        return false;
    });
    steps.Run("credit", [&](std::string &detail) {
        detail = "+" + std::to_string(kWalletCredit);
        return card.Credit(walletFileNo, kPlain, kWalletCredit) == 1;
    });
    steps.Run("debit", [&](std::string &detail) {
        detail = "-" + std::to_string(kWalletDebit);
        return card.Debit(walletFileNo, kPlain, kWalletDebit) == 1;
    });
    steps.Run("commit transaction", [&](std::string &detail) {
        if (card.CommitTransaction() == 1) return true;
        detail = card.GetLastErrorText();
        return false;
    });
    steps.Run("read wallet balance",
              [&](std::string &detail) { return ReadBalance(card, walletFileNo, detail); });
}

// The version an AES card master key set by --set-picc-key --aes carries, as the application
// key's does.
constexpr unsigned char kNewMasterKeyVersion = 1;

// The card master key opened for its change to AES: an AES master key in an AES session; a DES
// one in the legacy session, the one a factory card's master key opens in, where ChangeKeyEx
// sends the legacy form of the change; a three-key one in an ISO session, since the legacy
// authentication knows DES keys only. The card's key settings name the type.
bool AuthenticateForAesChange(CZTDESFireProtocol &card, const Key &key, std::string &kind) {
    unsigned char settings = 0, keyCount = 0;
    const bool aesMaster =
        card.GetKeySettings(&settings, &keyCount) == 1 && (keyCount & kKeyTypeBits) == ZT_KEY_AES;
    if (aesMaster || key.length == kThreeKeySize) {
        return AuthenticateCardMasterEv1(card, key, kind);
    }
    kind = " (DES, legacy session)";
    return card.Authenticate(0, key.data()) == 1;
}

// --set-picc-key: the card master key changed last, once the application is issued, and the
// new key proved by a fresh authentication. Without --aes it becomes a DES key; with --aes an
// AES key, its type changed with it.
void ChangeCardMasterKey(CZTDESFireProtocol &card, StepRunner &steps, const Options &options) {
    unsigned char cardLevel[3] = {0, 0, 0};
    steps.Run("select card level", [&](std::string &detail) {
        if (card.SelectApplication(cardLevel) == 1) return true;
        detail = Why(card);
        return false;
    });
    steps.Run("authenticate card master", [&](std::string &detail) {
        detail = options.piccKeyGiven ? "key: (given)" : "key: 16 zero bytes";
        if (!options.aes) {
            return AuthenticateCardMaster(card, options, " (not this card's master key)", detail);
        }
        std::string kind;
        const bool opened = AuthenticateForAesChange(card, options.piccKey, kind);
        detail += kind;
        if (opened) return true;
        // Refused before any traffic: there is no card error to add.
        if (kind.find("not tried") != std::string::npos) return false;
        detail += ", " + Why(card);
        if (WrongKey(card)) detail += " (not this card's master key)";
        return false;
    });
    steps.Run("change card master key", [&](std::string &detail) {
        detail = options.aes ? "AES, version " + Hex(&kNewMasterKeyVersion, 1) + ", key: (given)"
                             : std::string("DES, key: (given)");
        const int changed = options.aes ? card.ChangeKeyEx(0, ZT_KEY_AES, options.setPiccKey.data(),
                                                           kNewMasterKeyVersion, nullptr)
                                        : card.ChangeKey(0, options.setPiccKey.data(), nullptr);
        if (changed == 1) return true;
        detail += ", " + Why(card);
        if (CardRefused(card, {0x9D})) {
            detail += " (the card's key settings keep its master key from being changed)";
        }
        return false;
    });
    // Changing the authenticated key ends the session: the new key opens a new one.
    steps.Run("authenticate new master", [&](std::string &detail) {
        detail = options.aes ? "key: (given) (AES)" : "key: (given)";
        const int opened = options.aes ? card.AuthenticateAES(0, options.setPiccKey.data())
                                       : card.Authenticate(0, options.setPiccKey.data());
        if (opened == 1) return true;
        detail += ", " + Why(card);
        return false;
    });
}

// --diversify: the card's own UID for its key. A card that shows a random identifier (any but a
// 7-byte UID) gives its real one only in an EV1 session, so the card master key opens one
// first, as the card has it (AES, or DES in an ISO session).
bool ReadCardUid(CZTDESFireProtocol &card, const Options &options, const unsigned char *shown,
                 unsigned char shownLength, std::vector<unsigned char> &uid, std::string &detail) {
    if (shownLength == 7) {
        uid.assign(shown, shown + shownLength);
        detail = "UID " + Hex(uid.data(), uid.size()) + " (as activated)";
        return true;
    }
    unsigned char cardLevel[3] = {0, 0, 0};
    std::string kind;
    detail = options.piccKeyGiven ? "card master key: (given)" : "card master key: 16 zero bytes";
    if (card.SelectApplication(cardLevel) != 1) {
        detail += ", selecting the card level: " + Why(card);
        return false;
    }
    if (!AuthenticateCardMasterEv1(card, options.piccKey, kind)) {
        detail += kind;
        // Refused before any traffic: there is no card error to add.
        if (kind.find("not tried") == std::string::npos) detail += ", " + Why(card);
        return false;
    }
    unsigned char real[7] = {};
    unsigned char realLength = 0;
    if (card.GetCardUID(real, &realLength) != 1) {
        detail += kind + ", GetCardUID: " + Why(card);
        return false;
    }
    uid.assign(real, real + realLength);
    detail = "UID " + Hex(real, realLength) + " behind the random " + Hex(shown, shownLength);
    return true;
}

// --diversify: application key 0 derived from the master key (--new-key) and the card. The
// derived key is of the application's type: AES-128 with --aes, else two-key triple DES.
bool DiversifyApplicationKey(const Options &options, const std::vector<unsigned char> &uid,
                             const unsigned char *aid, Key &key, std::string &detail) {
    const unsigned char keyType = options.aes ? ZT_KEY_AES : ZT_KEY_DES;
    unsigned char input[ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX] = {};
    unsigned char inputLength = 0;
    detail = std::string(options.aes ? "AES-128" : "two-key triple DES") +
             ", master key: (given), system identifier " +
             (options.systemId.empty() ? std::string("(none)")
                                       : Hex(options.systemId.data(), options.systemId.size()));
    if (ZTDiversificationInput(keyType, uid.data(), static_cast<unsigned char>(uid.size()), aid,
                               options.systemId.data(),
                               static_cast<unsigned char>(options.systemId.size()), input,
                               &inputLength) != ZT_OK) {
        detail += ": UID, application and system identifier exceed " +
                  std::to_string(options.aes ? ZTDESFIRE_DIVERSIFY_AES_INPUT_MAX
                                             : ZTDESFIRE_DIVERSIFY_DES_INPUT_MAX) +
                  " bytes";
        return false;
    }
    Key derived{};
    const bool done = ZTDiversifyKey(keyType, options.newKey.data(), input, inputLength,
                                     derived.bytes.data()) == ZT_OK;
    if (done) key = derived;
    std::fill(derived.bytes.begin(), derived.bytes.end(), 0);
    if (!done) detail += ": the key could not be derived";
    return done;
}

int Run(const Options &options) {
    std::vector<unsigned char> payload;
    if (options.dataFile.empty()) {
        payload = GeneratedPayload(options.size);
    } else if (!options.listOnly) {
        const char *problem = nullptr;
        if (!ReadFile(options.dataFile, payload)) {
            problem = "cannot be read";
        } else if (payload.empty()) {
            problem = "is empty";
        } else if (payload.size() > kMaxFileSize) {
            problem = "is larger than a data file can be (16777215 bytes)";
        }
        if (problem != nullptr) {
            std::fprintf(stderr, "ztdesfire-demo: --data: %s %s\n", options.dataFile.c_str(),
                         problem);
            return 2;
        }
    }

    // The library reads its trace setting once, when the first card object is made.
    if (options.trace) {
#ifdef _WIN32
        _putenv_s("ZTDESFIRE_TRACE", "stderr");
#else
        setenv("ZTDESFIRE_TRACE", "stderr", 1);
#endif
    }
    CZTDESFireProtocol card;
    StepRunner steps;
    std::vector<Encoder> encoders;

    const bool listed = steps.Run("list encoders", [&](std::string &detail) {
        if (!ListEncoders(card, encoders)) {
            detail = Why(card);
            if (card.GetLastErrorCode() == ZT_E_NO_DRIVER) {
                detail += ": is " + std::string(kDriverLibrary) + " on the loader's search path?";
            }
            return false;
        }
        if (encoders.empty()) {
            detail = "no encoder attached";
            return options.listOnly;
        }
        detail = std::to_string(encoders.size()) + " attached";
        return true;
    });
    if (options.listOnly) {
        for (std::size_t i = 0; i < encoders.size(); ++i) {
            std::printf("  %zu: %s\n", i + 1, encoders[i].entry.c_str());
        }
        if (!listed) std::fprintf(stderr, "ztdesfire-demo: step \"list encoders\" failed\n");
        return listed ? 0 : 1;
    }

    unsigned char aid[3] = {static_cast<unsigned char>(options.aid),
                            static_cast<unsigned char>(options.aid >> 8),
                            static_cast<unsigned char>(options.aid >> 16)};
    unsigned char cardLevel[3] = {0, 0, 0};
    const Key factoryKey{};
    const auto fileNo = static_cast<unsigned char>(options.fileNo);
    const auto walletFileNo = static_cast<unsigned char>((options.fileNo + 1) % (kMaxFileNo + 1));
    const std::string aidText = AidText(options.aid);
    const char *newKeyText = options.newKeyGiven ? "key: (given)" : "key: the demo key";
    // Application key 0 as the run sets or checks it: the --new-key, or with --diversify the
    // card's own key derived from it.
    Key newKey = options.newKey;
    unsigned char shownUid[10] = {};
    unsigned char shownUidLength = 0;
    if (options.diversify) newKeyText = "key: diversified for this card";
    bool applicationFound = false;

    steps.Run("connect", [&](std::string &detail) {
        const Encoder *chosen = &encoders.front();
        unsigned long flags = kOpenBySerialNumber;
        if (!options.device.empty()) {
            chosen = nullptr;
            for (const Encoder &encoder : encoders) {
                if (encoder.serial == options.device) {
                    chosen = &encoder;
                    break;
                }
            }
            // A serial number names one encoder; a description shared by several names none.
            unsigned sameDescription = 0;
            for (const Encoder &encoder : encoders) {
                if (chosen != nullptr && sameDescription == 0) break;
                if (encoder.description != options.device) continue;
                if (sameDescription++ == 0) chosen = &encoder;
                flags = kOpenByDescription;
            }
            if (sameDescription > 1) {
                detail = std::to_string(sameDescription) + " listed encoders have description " +
                         options.device + ": give the serial number of one (see --list)";
                return false;
            }
            if (chosen == nullptr) {
                detail = "no listed encoder has serial number or description " + options.device +
                         " (see --list)";
                return false;
            }
        }
        // An encoder without a serial number can only be opened by its description.
        if (chosen->serial.empty()) flags = kOpenByDescription;
        const std::string &name =
            flags == kOpenBySerialNumber ? chosen->serial : chosen->description;
        const int status = card.ConnectDevice(CString(name.c_str()), flags);
        detail = chosen->entry;
        if (status != 0) detail += ": " + Why(card) + StatusHint(status);
        return status == 0;
    });
    steps.Run("activate card", [&](std::string &detail) {
        unsigned char atqa[2] = {};
        unsigned char uid[kAnswerCapacity] = {};
        unsigned char uidLength = 0;
        unsigned char sak = 0;
        if (!card.ActivateIdle(atqa, uid, &uidLength, &sak)) {
            detail = Why(card);
            if (card.GetLastErrorCode() == ZT_E_READER && card.GetLastReaderStatus() == 0x01) {
                detail += " (put a card on the encoder)";
            }
            return false;
        }
        detail = "UID " + Hex(uid, uidLength) + ", ATQA " + Hex(atqa, 2) + ", SAK " + Hex(&sak, 1);
        shownUidLength = uidLength <= sizeof shownUid ? uidLength : 0;
        std::copy(uid, uid + shownUidLength, shownUid);
        return true;
    });
    steps.Run("read ATS", [&](std::string &detail) {
        unsigned char ats[kAnswerCapacity] = {};
        unsigned char atsLength = 0;
        if (!card.GetAts(ats, &atsLength)) {
            detail = Why(card);
            return false;
        }
        detail = "ATS " + Hex(ats, atsLength);
        return true;
    });
    if (options.info) {
        ShowCard(card, steps, options);
        if (!steps.Failed().empty()) {
            std::fprintf(stderr, "ztdesfire-demo: step \"%s\" failed\n", steps.Failed().c_str());
            return 1;
        }
        std::printf("card shown, nothing changed\n");
        return 0;
    }

    if (options.diversify) {
        std::vector<unsigned char> uid;
        steps.Run("read card UID", [&](std::string &detail) {
            return ReadCardUid(card, options, shownUid, shownUidLength, uid, detail);
        });
        steps.Run("diversify key", [&](std::string &detail) {
            return DiversifyApplicationKey(options, uid, aid, newKey, detail);
        });
    }

    steps.Run("look for application", [&](std::string &detail) {
        applicationFound = card.SelectApplication(aid) == 1;
        // Only the card saying so means the application is missing; anything else is a failure.
        if (!applicationFound && !CardRefused(card, {0xA0})) {
            detail = aidText + ": " + Why(card);
            return false;
        }
        detail = aidText + (applicationFound ? " found on the card" : " not on the card");
        if (!applicationFound && options.check) {
            detail += " (issued with another --aid, or another card?";
            // The simulated card lives as long as its process unless a file keeps it.
            const char *cardFile = std::getenv("ZTSIM_CARD_FILE");
            if (cardFile == nullptr || *cardFile == '\0') {
                detail +=
                    " A simulated card starts empty in every run unless ZTSIM_CARD_FILE "
                    "names a file that keeps it, in the issuing run and this one";
            }
            detail += ")";
        }
        return applicationFound || !options.check;
    });

    if (options.check) {
        steps.Run("authenticate new key", [&](std::string &detail) {
            detail = newKeyText;
            if (AuthenticateApplication(card, options.aes, newKey.data(), options.ev2)) return true;
            detail += ", " + Why(card);
            if (WrongKey(card)) {
                const std::string typeHint = KeyTypeHint(card, options.aes, "its keys are");
                detail += typeHint.empty()
                              ? (options.diversify
                                     ? " (give the --new-key or --new-key-file and the "
                                       "--diversify of the issuing run)"
                                     : " (give the --new-key or --new-key-file of the issuing run)")
                              : typeHint;
            }
            return false;
        });
        steps.Run("read file settings", [&](std::string &detail) {
            unsigned char type = 0, comm = 0, access[2] = {}, size[3] = {};
            if (!card.GetFileSettings(fileNo, &type, &comm, access, size)) {
                detail = "file " + std::to_string(options.fileNo) + ": " + Why(card);
                if (CardRefused(card, {0xF0})) detail += " (give the --file-no of the issuing run)";
                return false;
            }
            if (type != kStandardDataFile) {
                detail = "file " + std::to_string(options.fileNo) +
                         " is not a standard data file (type " + Hex(&type, 1) +
                         "; give the --file-no of the issuing run)";
                return false;
            }
            const unsigned long fileSize = size[0] | size[1] << 8 | size[2] << 16;
            detail = "file " + std::to_string(options.fileNo) + ", " + std::to_string(fileSize) +
                     " bytes";
            if (fileSize != payload.size()) {
                detail += ", expected " + std::to_string(payload.size()) +
                          " (give the --data or --size of the issuing run)";
                return false;
            }
            return true;
        });
        steps.Run("read back and verify", [&](std::string &detail) {
            return ReadAndVerify(card, steps, fileNo, payload, detail) &&
                   Ev2SessionHeld(card, options.ev2, detail);
        });
        if (options.wallet) {
            steps.Run("read wallet balance",
                      [&](std::string &detail) { return ReadBalance(card, walletFileNo, detail); });
        }
    } else {
        steps.Run("authenticate card master", [&](std::string &detail) {
            detail = options.piccKeyGiven ? "key: (given)" : "key: 16 zero bytes";
            if (card.SelectApplication(cardLevel) != 1) {
                detail += ", selecting the card level: " + Why(card);
                return false;
            }
            return AuthenticateCardMaster(
                card, options, " (not this card's master key: see --picc-key-file)", detail);
        });
        // Before the first change: a payload the card cannot hold stops here. A format gives
        // back what the card's applications hold, which the card does not tell; with
        // applications on it, the memory is checked again once the format is done.
        bool checkAfterFormat = false;
        steps.Run("check card memory", [&](std::string &detail) {
            unsigned long free = 0;
            if (card.GetFreeMemory(&free) != 1) {
                detail = Why(card);
                return false;
            }
            if (IssuanceFits(free, payload.size(), options, detail)) return true;
            if (options.noFormat) return false;
            unsigned char aids[kAnswerCapacity * 3] = {};
            unsigned char count = 0;
            const bool listed = card.GetApplicationIDs(
                                    aids, static_cast<unsigned char>(kAnswerCapacity), &count) == 1;
            if (listed && count == 0) return false;
            checkAfterFormat = true;
            detail = std::to_string(IssuanceCost(payload.size(), options.wallet)) +
                     " bytes needed, " + std::to_string(free) +
                     " free before the format: checked again after it";
            return true;
        });
        if (!options.noFormat) {
            steps.Run("format card", [&](std::string &detail) {
                if (card.FormatPICC() == 1) return true;
                detail = Why(card);
                if (CardRefused(card, {0x9D})) detail += " (the card's settings forbid formatting)";
                return false;
            });
            if (checkAfterFormat) {
                steps.Run("check card memory", [&](std::string &detail) {
                    unsigned long free = 0;
                    if (card.GetFreeMemory(&free) != 1) {
                        detail = Why(card);
                        return false;
                    }
                    const bool fits = IssuanceFits(free, payload.size(), options, detail);
                    if (!fits) {
                        const std::size_t at = detail.rfind("; nothing was changed");
                        if (at != std::string::npos) detail.resize(at);
                        detail += "; the card is formatted, nothing else was changed";
                    }
                    return fits;
                });
            }
        } else if (applicationFound) {
            steps.Run("delete old application", [&](std::string &detail) {
                detail = aidText;
                if (card.DeleteApplication(options.aid) == 1) return true;
                detail += ": " + Why(card);
                return false;
            });
        }
        steps.Run("create application", [&](std::string &detail) {
            detail = aidText + ", " + std::to_string(options.keyCount) +
                     (options.aes ? " AES key(s)" : " key(s)");
            const auto keyCount = static_cast<unsigned char>(options.keyCount);
            const int created =
                options.aes
                    ? card.CreateApplicationEx(aid, kApplicationKeySettings, keyCount, ZT_KEY_AES)
                    : card.CreateApplication(aid, kApplicationKeySettings, keyCount);
            if (created == 1) return true;
            detail += ": " + Why(card);
            if (CardRefused(card, {0x0E, 0xCE})) {
                detail += " (no room for another application)" + FreeMemoryNote(card);
            }
            return false;
        });
        steps.Run("select application", [&](std::string &detail) {
            detail = aidText;
            if (card.SelectApplication(aid) == 1) return true;
            detail += ": " + Why(card);
            return false;
        });
        steps.Run("authenticate app key 0", [&](std::string &detail) {
            detail = "key: 16 zero bytes (as created)";
            if (AuthenticateApplication(card, options.aes, factoryKey.data(), options.ev2))
                return true;
            detail += ", " + Why(card);
            return false;
        });
        steps.Run("create data file", [&](std::string &detail) {
            detail = "file " + std::to_string(options.fileNo) + ", " +
                     std::to_string(payload.size()) + " bytes, plain, free access";
            if (card.CreateStdDataFile(fileNo, kPlain, kFreeAccess, payload.size()) == 1) {
                return true;
            }
            detail += ": " + Why(card);
            // Deleting an application does not give its memory back; only a format does.
            if (CardRefused(card, {0x0E})) {
                detail += " (a smaller --size, or format the card)" + FreeMemoryNote(card);
            }
            return false;
        });
        steps.Run("write data", [&](std::string &detail) {
            const auto writeChunk = [&](unsigned long offset, unsigned long length) {
                return card.WriteData(fileNo, kPlain, offset, length, payload.data() + offset) == 1;
            };
            if (!InChunks(card, steps, "written", payload.size(), writeChunk, detail)) {
                // What went before the failed piece is on the card; the file is not whole.
                detail += "; file " + std::to_string(options.fileNo) +
                          " now holds only part of the payload: put the card back and run this "
                          "command again to issue it anew";
                return false;
            }
            detail = std::to_string(payload.size()) + " bytes";
            return true;
        });
        steps.Run("read back and verify", [&](std::string &detail) {
            return ReadAndVerify(card, steps, fileNo, payload, detail) &&
                   Ev2SessionHeld(card, options.ev2, detail);
        });
        if (options.wallet) IssueWallet(card, steps, walletFileNo);
        // Key 0 is the one authenticated, so the card takes it in plain form.
        steps.Run("change app key 0", [&](std::string &detail) {
            detail = newKeyText;
            const int changed = options.aes
                                    ? card.ChangeKeyEx(0, ZT_KEY_AES, newKey.data(), 1, nullptr)
                                    : card.ChangeKey(0, newKey.data(), nullptr);
            if (changed == 1) return true;
            detail += ", " + Why(card);
            return false;
        });
        // Changing the authenticated key ends the card's session, so it opens again.
        steps.Run("authenticate new key", [&](std::string &detail) {
            detail = newKeyText;
            if (AuthenticateApplication(card, options.aes, newKey.data(), options.ev2)) return true;
            detail += ", " + Why(card);
            return false;
        });
        if (options.setPiccKeyGiven) ChangeCardMasterKey(card, steps, options);
    }

    if (!steps.Failed().empty()) {
        std::fprintf(stderr, "ztdesfire-demo: step \"%s\" failed\n", steps.Failed().c_str());
        return 1;
    }
    std::printf(options.check ? "card checked: application %s holds the payload%s\n"
                              : "card issued: application %s%s\n",
                aidText.c_str(), options.wallet ? " and the wallet" : "");
    if (options.setPiccKeyGiven && options.aes) {
        std::printf(
            "card master key CHANGED (AES): this card now opens only with the key of "
            "--set-picc-key, as an AES key; give it with --picc-key-file and --aes from "
            "now on, and keep it: a lost card master key cannot be recovered\n");
    } else if (options.setPiccKeyGiven) {
        std::printf(
            "card master key CHANGED (DES): this card now opens only with the key of "
            "--set-picc-key; give it with --picc-key-file from now on, and keep it: a "
            "lost card master key cannot be recovered\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    Options options;
    const std::string error = ParseOptions(argc, argv, options);
    if (!error.empty()) {
        std::fprintf(stderr, "ztdesfire-demo: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Run(options);
}
