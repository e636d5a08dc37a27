#include "issuance.h"

#include <stddef.h>
#include <stdint.h>

#include "ztdesfire.h"

/* The one application of the issuance, its data file and the key it ends with. */
static const uint8_t kAid[ZTDESFIRE_AID_SIZE] = {0x54, 0x44, 0x5A};
enum { kFileNo = 1, kPayloadSize = 600, kApplicationKeys = 1 };
static const uint8_t kFactoryKey[ZTDESFIRE_KEY_SIZE] = {0};
static const uint8_t kNewKey[ZTDESFIRE_KEY_SIZE] = {0x43, 0x2D, 0x48, 0x4F, 0x53, 0x54, 0x2D, 0x31,
                                                    0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};
/* Application master key changeable, free listing and file creation, settings changeable. */
static const uint8_t kApplicationSettings = 0x0F;
/* Read, write, read-and-write and change access all free. */
static const uint16_t kFreeAccess = 0xEEEE;
static const uint8_t kPlain = 0x00;
/* The second application: AES keys, an enciphered file that key 0 alone may use (a free right
 * would make the card send it plain). */
static const uint8_t kAesAid[ZTDESFIRE_AID_SIZE] = {0x53, 0x45, 0x41};
enum { kSecuredFileNo = 2, kSecuredSize = 100 };
static const uint16_t kKeyZeroOnly = 0x0000;
/* The card's status for a failed authentication. */
static const uint8_t kAuthenticationError = 0xAE;

enum { kLineSize = 320 };

static zt_line_writer g_write;
static int g_failures;

static size_t text_length(const char *text) {
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

static void append(char *line, const char *text) {
    size_t at = text_length(line);
    while (*text != '\0' && at + 1 < kLineSize) {
        line[at++] = *text++;
    }
    line[at] = '\0';
}

static void append_number(char *line, long value) {
    char digits[24];
    int count = 0;
    unsigned long magnitude = value < 0 ? (unsigned long)-value : (unsigned long)value;
    char text[26];
    int at = 0;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        text[at++] = '-';
    }
    while (count > 0) {
        text[at++] = digits[--count];
    }
    text[at] = '\0';
    append(line, text);
}

static int same_bytes(const uint8_t *left, const uint8_t *right, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) {
        if (left[i] != right[i]) {
            return 0;
        }
    }
    return 1;
}

/* One check: the result `got` of `what` must be `want`. A failure is printed with the code's
 * text and, through the handle when there is one, the line of the outcome the library kept. */
static int expect_code(ztdesfire_card *card, const char *what, int got, int want) {
    char line[kLineSize] = "";
    if (got == want) {
        return 1;
    }
    ++g_failures;
    append(line, "FAIL ");
    append(line, what);
    append(line, ": got ");
    append_number(line, got);
    append(line, " (");
    append(line, ztdesfire_ErrorText(got));
    append(line, "), wanted ");
    append_number(line, want);
    if (card != NULL) {
        char outcome[128];
        ztdesfire_GetLastErrorText(card, outcome, sizeof outcome);
        append(line, "; last outcome: ");
        append(line, outcome);
    }
    g_write(line);
    return 0;
}

static int expect_true(const char *what, int condition) {
    char line[kLineSize] = "";
    if (condition) {
        return 1;
    }
    ++g_failures;
    append(line, "FAIL ");
    append(line, what);
    g_write(line);
    return 0;
}

static void say(const char *first, const char *second) {
    char line[kLineSize] = "";
    append(line, first);
    append(line, second);
    g_write(line);
}

/* The serial number of the first entry "description (SN:serial)" of a listing, in place. */
static const char *first_serial(char *entries) {
    const char *mark = "(SN:";
    size_t length = text_length(entries);
    size_t at;
    for (at = 0; at + 4 < length; ++at) {
        if (entries[at] == mark[0] && entries[at + 1] == mark[1] && entries[at + 2] == mark[2] &&
            entries[at + 3] == mark[3]) {
            char *serial = entries + at + 4;
            if (length == 0 || entries[length - 1] != ')') {
                return NULL;
            }
            entries[length - 1] = '\0';
            return serial;
        }
    }
    return NULL;
}

/* An AES application beside the first: an enciphered file written and read back whole, a read
 * whose buffer is too small for the rest of the file, and the card's own UID. */
static int issue_secured(ztdesfire_card *card, const uint8_t *uid, uint8_t uid_length) {
    uint8_t data[kSecuredSize];
    uint8_t whole[kSecuredSize];
    uint8_t card_uid[ZTDESFIRE_CARD_UID_SIZE];
    uint8_t card_uid_length = 0;
    uint32_t delivered = 0;
    size_t i;

    for (i = 0; i < sizeof data; ++i) {
        data[i] = (uint8_t)(0xA5 ^ i);
        whole[i] = 0x5A;
    }
    if (!expect_code(card, "SelectApplication (card level)",
                     ztdesfire_SelectApplication(card, (const uint8_t *)"\0\0\0", 3), ZT_OK) ||
        !expect_code(card, "Authenticate (card master key)",
                     ztdesfire_Authenticate(card, 0, kFactoryKey, sizeof kFactoryKey), ZT_OK) ||
        !expect_code(card, "CreateApplicationEx (AES)",
                     ztdesfire_CreateApplicationEx(card, kAesAid, sizeof kAesAid,
                                                   kApplicationSettings, 1, ZT_KEY_AES),
                     ZT_OK) ||
        !expect_code(card, "SelectApplication (AES)",
                     ztdesfire_SelectApplication(card, kAesAid, sizeof kAesAid), ZT_OK) ||
        !expect_code(card, "AuthenticateAES",
                     ztdesfire_AuthenticateAES(card, 0, kFactoryKey, sizeof kFactoryKey), ZT_OK) ||
        !expect_code(card, "CreateStdDataFile (enciphered)",
                     ztdesfire_CreateStdDataFile(card, kSecuredFileNo, ZT_COMM_ENCIPHERED,
                                                 kKeyZeroOnly, kSecuredSize),
                     ZT_OK) ||
        !expect_code(
            card, "WriteDataEx (enciphered)",
            ztdesfire_WriteDataEx(card, kSecuredFileNo, ZT_COMM_ENCIPHERED, 0, sizeof data, data),
            ZT_OK)) {
        return 0;
    }
    /* The rest of the file from offset 1 is 99 bytes: 98 of room are refused once the card has
     * told the size, with nothing delivered, and the session carries on. */
    delivered = 7;
    if (!expect_code(card, "ReadDataEx (rest, one byte short)",
                     ztdesfire_ReadDataEx(card, kSecuredFileNo, ZT_COMM_ENCIPHERED, 1, 0, whole,
                                          kSecuredSize - 2, &delivered),
                     ZT_E_CAPACITY) ||
        !expect_true("nothing delivered", delivered == 7 && whole[0] == 0x5A) ||
        !expect_code(card, "ReadDataEx (rest)",
                     ztdesfire_ReadDataEx(card, kSecuredFileNo, ZT_COMM_ENCIPHERED, 1, 0, whole,
                                          kSecuredSize - 1, &delivered),
                     ZT_OK) ||
        !expect_true(
            "the rest of the file read back",
            delivered == kSecuredSize - 1 && same_bytes(whole, data + 1, kSecuredSize - 1)) ||
        !expect_code(card, "GetCardUID",
                     ztdesfire_GetCardUID(card, card_uid, sizeof card_uid, &card_uid_length),
                     ZT_OK) ||
        !expect_true("the card's UID, as activation showed it",
                     card_uid_length == ZTDESFIRE_CARD_UID_SIZE &&
                         (uid_length != ZTDESFIRE_CARD_UID_SIZE ||
                          same_bytes(card_uid, uid, ZTDESFIRE_CARD_UID_SIZE)))) {
        return 0;
    }
    return 1;
}

static int issue(ztdesfire_card *card) {
    char entries[512];
    size_t length = 0;
    uint32_t count = 0;
    const char *serial;
    int status = -1;
    uint8_t atqa[ZTDESFIRE_ATQA_SIZE];
    uint8_t uid[ZTDESFIRE_UID_CAPACITY];
    uint8_t uid_length = 0;
    uint8_t sak = 0;
    uint8_t version[ZTDESFIRE_VERSION_SIZE];
    char version_text[160];
    uint8_t aids[3 * 4];
    uint8_t aid_count = 0;
    uint8_t files[8];
    uint8_t file_count = 0;
    uint8_t file_type = 0xFF;
    uint8_t comm = 0xFF;
    uint8_t rights[ZTDESFIRE_ACCESS_RIGHTS_SIZE];
    uint8_t size[ZTDESFIRE_FILE_SIZE_SIZE];
    uint8_t payload[kPayloadSize];
    uint8_t read_back[kPayloadSize];
    uint32_t delivered = 0;
    uint32_t free_before = 0;
    uint32_t free_after = 0;
    size_t i;

    /* A size query first, then the entries themselves. */
    if (!expect_code(card, "ListDevices (size)",
                     ztdesfire_ListDevices(card, NULL, 0, &length, &count), ZT_OK) ||
        !expect_true("an encoder listed", count >= 1 && length > 0 && length <= sizeof entries) ||
        !expect_code(card, "ListDevices",
                     ztdesfire_ListDevices(card, entries, sizeof entries, &length, &count),
                     ZT_OK)) {
        return 0;
    }
    say("encoder: ", entries);
    serial = first_serial(entries);
    if (!expect_true("a serial number in the entry", serial != NULL) ||
        !expect_code(
            card, "ConnectDevice",
            ztdesfire_ConnectDevice(card, serial, ZTDESFIRE_OPEN_BY_SERIAL_NUMBER, &status),
            ZT_OK) ||
        !expect_true("driver status 0", status == 0)) {
        return 0;
    }
    if (!expect_code(
            card, "ActivateIdle",
            ztdesfire_ActivateIdle(card, atqa, sizeof atqa, uid, sizeof uid, &uid_length, &sak),
            ZT_OK) ||
        !expect_true("a UID of 4, 7 or 10 bytes",
                     uid_length == 4 || uid_length == 7 || uid_length == 10)) {
        return 0;
    }
    if (!expect_code(card, "GetVersion", ztdesfire_GetVersion(card, version, sizeof version),
                     ZT_OK) ||
        !expect_code(
            card, "DescribeVersion",
            ztdesfire_DescribeVersion(version, sizeof version, version_text, sizeof version_text),
            ZT_OK)) {
        return 0;
    }
    say("card: ", version_text);

    /* The card level: master key, format, one application. */
    if (!expect_code(card, "Authenticate (card master key)",
                     ztdesfire_Authenticate(card, 0, kFactoryKey, sizeof kFactoryKey), ZT_OK) ||
        !expect_code(card, "FormatPICC", ztdesfire_FormatPICC(card), ZT_OK) ||
        !expect_code(card, "GetFreeMemory", ztdesfire_GetFreeMemory(card, &free_before), ZT_OK) ||
        !expect_code(card, "CreateApplication",
                     ztdesfire_CreateApplication(card, kAid, sizeof kAid, kApplicationSettings,
                                                 kApplicationKeys),
                     ZT_OK) ||
        !expect_code(card, "GetApplicationIDs",
                     ztdesfire_GetApplicationIDs(card, aids, sizeof aids, &aid_count), ZT_OK) ||
        !expect_true("the application listed, alone",
                     aid_count == 1 && same_bytes(aids, kAid, sizeof kAid))) {
        return 0;
    }

    /* The application: its file, the payload, the new key. */
    for (i = 0; i < sizeof payload; ++i) {
        payload[i] = (uint8_t)(i * 7 + 3);
        read_back[i] = 0;
    }
    if (!expect_code(card, "SelectApplication",
                     ztdesfire_SelectApplication(card, kAid, sizeof kAid), ZT_OK) ||
        !expect_code(card, "Authenticate (application key)",
                     ztdesfire_Authenticate(card, 0, kFactoryKey, sizeof kFactoryKey), ZT_OK) ||
        !expect_code(card, "CreateStdDataFile",
                     ztdesfire_CreateStdDataFile(card, kFileNo, kPlain, kFreeAccess, kPayloadSize),
                     ZT_OK) ||
        !expect_code(card, "GetFileIDs",
                     ztdesfire_GetFileIDs(card, files, sizeof files, &file_count), ZT_OK) ||
        !expect_true("the file listed, alone", file_count == 1 && files[0] == kFileNo) ||
        !expect_code(card, "GetFileSettings",
                     ztdesfire_GetFileSettings(card, kFileNo, &file_type, &comm, rights,
                                               sizeof rights, size, sizeof size),
                     ZT_OK) ||
        !expect_true("a plain standard file of the size asked for",
                     file_type == 0 && comm == kPlain && rights[0] == 0xEE && rights[1] == 0xEE &&
                         (size[0] | size[1] << 8 | size[2] << 16) == kPayloadSize) ||
        !expect_code(card, "WriteData",
                     ztdesfire_WriteData(card, kFileNo, kPlain, 0, sizeof payload, payload),
                     ZT_OK) ||
        !expect_code(card, "ReadData",
                     ztdesfire_ReadData(card, kFileNo, kPlain, 0, sizeof payload, read_back,
                                        sizeof read_back, &delivered),
                     ZT_OK) ||
        !expect_true("the payload read back whole",
                     delivered == kPayloadSize && same_bytes(payload, read_back, sizeof payload))) {
        return 0;
    }
    if (!expect_code(card, "ChangeKey",
                     ztdesfire_ChangeKey(card, 0, kNewKey, sizeof kNewKey, NULL, 0), ZT_OK) ||
        !expect_code(card, "Authenticate (new key)",
                     ztdesfire_Authenticate(card, 0, kNewKey, sizeof kNewKey), ZT_OK)) {
        return 0;
    }

    /* The factory key no longer opens the application: the card's own refusal comes back as
     * the result, with its status byte and a line that names it. */
    {
        int code = -1;
        uint8_t card_status = 0;
        char text[128];
        if (!expect_code(card, "Authenticate (old key)",
                         ztdesfire_Authenticate(card, 0, kFactoryKey, sizeof kFactoryKey),
                         ZT_E_CARD) ||
            !expect_code(card, "GetLastErrorCode", ztdesfire_GetLastErrorCode(card, &code),
                         ZT_OK) ||
            !expect_true("the last code is the card's refusal", code == ZT_E_CARD) ||
            !expect_code(card, "GetLastCardStatus", ztdesfire_GetLastCardStatus(card, &card_status),
                         ZT_OK) ||
            !expect_true("the card's status is an authentication error",
                         card_status == kAuthenticationError) ||
            !expect_code(card, "GetLastErrorText",
                         ztdesfire_GetLastErrorText(card, text, sizeof text), ZT_OK)) {
            return 0;
        }
        say("old key: ", text);
    }
    if (!issue_secured(card, uid, uid_length)) {
        return 0;
    }
    if (!expect_code(card, "EndSession", ztdesfire_EndSession(card), ZT_OK) ||
        !expect_code(card, "SelectApplication (card level)",
                     ztdesfire_SelectApplication(card, (const uint8_t *)"\0\0\0", 3), ZT_OK) ||
        !expect_code(card, "GetFreeMemory", ztdesfire_GetFreeMemory(card, &free_after), ZT_OK) ||
        !expect_true("the application took memory", free_after < free_before)) {
        return 0;
    }
    return 1;
}

int zt_run_issuance(zt_line_writer write_line) {
    ztdesfire_card *card = NULL;
    g_write = write_line;
    g_failures = 0;
    if (!expect_code(NULL, "Create", ztdesfire_Create(&card), ZT_OK)) {
        return g_failures;
    }
    if (issue(card)) {
        g_write("card issued through the C interface");
    }
    expect_code(NULL, "Destroy", ztdesfire_Destroy(card), ZT_OK);
    return g_failures;
}

int zt_run_argument_checks(zt_line_writer write_line) {
    ztdesfire_card *card = NULL;
    ztdesfire_card *sharer = NULL;
    uint8_t byte = 0;
    uint8_t buffer[ZTDESFIRE_FIRST_FRAME_CAPACITY];
    uint32_t count = 0;
    size_t length = 0;
    int status = 0;
    int code = -1;
    char text[8];
    char entries[4];
    g_write = write_line;
    g_failures = 0;

    /* A null handle, for a command, a listing, a getter and the end of an object. */
    expect_code(NULL, "FormatPICC(NULL)", ztdesfire_FormatPICC(NULL), ZT_E_ARGUMENT);
    expect_code(NULL, "GetCardUID(NULL)", ztdesfire_GetCardUID(NULL, buffer, sizeof buffer, &byte),
                ZT_E_ARGUMENT);
    expect_code(NULL, "ListDevices(NULL)", ztdesfire_ListDevices(NULL, NULL, 0, &length, NULL),
                ZT_E_ARGUMENT);
    expect_code(NULL, "GetLastErrorCode(NULL)", ztdesfire_GetLastErrorCode(NULL, &code),
                ZT_E_ARGUMENT);
    expect_code(NULL, "Destroy(NULL)", ztdesfire_Destroy(NULL), ZT_E_ARGUMENT);
    expect_code(NULL, "Create(NULL)", ztdesfire_Create(NULL), ZT_E_ARGUMENT);

    if (!expect_code(NULL, "Create", ztdesfire_Create(&card), ZT_OK)) {
        return g_failures;
    }
    /* Missing outputs, wrong lengths and short buffers, each refused before any traffic (no
     * encoder is open on this object, so anything sent would fail otherwise). */
    expect_code(card, "GetKeySettings without outputs", ztdesfire_GetKeySettings(card, NULL, &byte),
                ZT_E_ARGUMENT);
    expect_code(card, "Authenticate without a key", ztdesfire_Authenticate(card, 0, NULL, 16),
                ZT_E_ARGUMENT);
    expect_code(card, "Authenticate with 8 key bytes",
                ztdesfire_Authenticate(card, 0, kFactoryKey, 8), ZT_E_ARGUMENT);
    expect_code(card, "ChangeKey with a short old key",
                ztdesfire_ChangeKey(card, 1, kNewKey, 16, kFactoryKey, 15), ZT_E_ARGUMENT);
    expect_code(card, "SelectApplication with 2 identifier bytes",
                ztdesfire_SelectApplication(card, kAid, 2), ZT_E_ARGUMENT);
    expect_code(card, "ReadData into a buffer shorter than the length",
                ztdesfire_ReadData(card, 1, kPlain, 0, 300, buffer, sizeof buffer, &count),
                ZT_E_ARGUMENT);
    expect_code(card, "ReadData of a first frame into less than a frame",
                ztdesfire_ReadData(card, 1, kPlain, 0, 0, buffer, sizeof buffer - 1, &count),
                ZT_E_ARGUMENT);
    expect_code(card, "ActivateIdle with room for 4 UID bytes",
                ztdesfire_ActivateIdle(card, NULL, 0, buffer, 4, NULL, NULL), ZT_E_ARGUMENT);
    expect_code(card, "GetVersion into 27 bytes", ztdesfire_GetVersion(card, buffer, 27),
                ZT_E_ARGUMENT);
    expect_code(card, "WriteData without data", ztdesfire_WriteData(card, 1, kPlain, 0, 1, NULL),
                ZT_E_ARGUMENT);
    expect_code(card, "ReadDataEx into a buffer shorter than the length",
                ztdesfire_ReadDataEx(card, 1, ZT_COMM_MAC, 0, 100, buffer, 99, &count),
                ZT_E_ARGUMENT);
    expect_code(card, "ReadDataEx without a count",
                ztdesfire_ReadDataEx(card, 1, ZT_COMM_MAC, 0, 0, buffer, sizeof buffer, NULL),
                ZT_E_ARGUMENT);
    expect_code(card, "WriteDataEx without data",
                ztdesfire_WriteDataEx(card, 1, ZT_COMM_ENCIPHERED, 0, 1, NULL), ZT_E_ARGUMENT);
    expect_code(card, "GetCardUID into 6 bytes", ztdesfire_GetCardUID(card, buffer, 6, &byte),
                ZT_E_ARGUMENT);
    /* The refusal is the recorded outcome too, as after any failed operation. */
    expect_code(card, "GetLastErrorCode", ztdesfire_GetLastErrorCode(card, &code), ZT_OK);
    expect_true("the last code is the argument error", code == ZT_E_ARGUMENT);

    /* A device text that is not UTF-8 (a lone continuation byte) is refused with the driver's
     * invalid-parameter status, and a null one likewise. */
    expect_code(card, "ConnectDevice with a text that is not UTF-8",
                ztdesfire_ConnectDevice(card, "ZT\x80", ZTDESFIRE_OPEN_BY_SERIAL_NUMBER, &status),
                ZT_E_ARGUMENT);
    expect_true("driver status 6 for it", status == 6);
    expect_code(card, "ConnectDevice(NULL device)",
                ztdesfire_ConnectDevice(card, NULL, ZTDESFIRE_OPEN_BY_SERIAL_NUMBER, NULL),
                ZT_E_ARGUMENT);
    /* Nothing open: the link's own refusal, before any driver call. */
    expect_code(card, "FormatPICC without an encoder", ztdesfire_FormatPICC(card),
                ZT_E_NOT_CONNECTED);

    /* A listing that does not fit says how much room it needs and leaves the buffer alone. */
    entries[0] = 'x';
    expect_code(card, "ListDevices into 4 bytes",
                ztdesfire_ListDevices(card, entries, sizeof entries, &length, &count),
                ZT_E_CAPACITY);
    expect_true("the room it needs", length > sizeof entries && entries[0] == 'x');

    /* A text cut short is terminated and says so. */
    expect_code(card, "GetLastErrorText into 8 bytes",
                ztdesfire_GetLastErrorText(card, text, sizeof text), ZT_E_CAPACITY);
    expect_true("a terminated 7-character text", text_length(text) == sizeof text - 1);
    expect_true("a text for every code, and for one not listed",
                text_length(ztdesfire_ErrorText(ZT_E_NO_MEMORY)) > 0 &&
                    text_length(ztdesfire_ErrorText(-1)) > 0);

    /* A sharer of the link outlives the object it was made from. */
    expect_code(card, "CreateShared", ztdesfire_CreateShared(card, &sharer), ZT_OK);
    expect_code(card, "ShareLink", ztdesfire_ShareLink(card, sharer), ZT_OK);
    expect_code(NULL, "Destroy", ztdesfire_Destroy(card), ZT_OK);
    expect_code(NULL, "Destroy (sharer)", ztdesfire_Destroy(sharer), ZT_OK);
    return g_failures;
}
