"""The ZT DESFire card library from Python, through its C interface (ztdesfire.h) with ctypes.

    import ztdesfire
    with ztdesfire.Card() as card:
        encoder = card.list_devices()[0]
        card.connect_device(ztdesfire.serial_of(encoder))
        atqa, uid, sak = card.activate_idle()
        card.authenticate(0, ztdesfire.FACTORY_KEY)
        card.format_picc()

Every method runs one operation of the library and returns what it delivers; a failure raises
ZTDESFireError, which carries the outcome code (a ZT_* value below), the library's line of text
and the card's, the encoder's and the driver's status. The library is found by ZTDESFIRE_LIBRARY
(a path), else by the loader's usual search: libztdesfire.so.1 (Linux) or ztdesfire.dll (Windows).
The library is loaded at the first call that needs it, so that importing the module and
help(ztdesfire) work without it; that call raises ImportError naming the path tried and the
setting. It loads the encoder's USB driver library from the loader's search path, as it does
for any host.
Only the standard library is used.
"""

import ctypes
import os
import sys
from collections import namedtuple
from ctypes import POINTER, byref, c_char, c_char_p, c_int, c_int32, c_size_t, c_uint8, c_uint16
from ctypes import c_uint32, c_void_p

# Outcome codes, as ztdesfire.h numbers them.
(ZT_OK, ZT_E_NO_DRIVER, ZT_E_NOT_CONNECTED, ZT_E_DRIVER, ZT_E_TIMEOUT, ZT_E_CHECKSUM,
 ZT_E_READER, ZT_E_CARD, ZT_E_ANSWER, ZT_E_ARGUMENT, ZT_E_NO_SESSION, ZT_E_AUTH_PROOF,
 ZT_E_RANDOM, ZT_E_CAPACITY, ZT_E_NOT_PLAIN, ZT_E_INTEGRITY, ZT_E_NO_MEMORY,
 ZT_E_STOPPED) = range(18)

# Key types (CreateApplicationEx, ChangeKeyEx).
ZT_KEY_DES = 0x00
ZT_KEY_3K3DES = 0x40
ZT_KEY_AES = 0x80

OPEN_BY_SERIAL_NUMBER = 1
OPEN_BY_DESCRIPTION = 2

# Communication settings of a file; access rights of one key number that means anyone.
COMM_PLAIN = 0x00
COMM_MAC = 0x01
COMM_ENCIPHERED = 0x03
ACCESS_FREE = 0x0E
ACCESS_NEVER = 0x0F

# Session kinds (get_session_kind); later kinds take later values.
ZT_SESSION_NONE = 0
ZT_SESSION_LEGACY = 1
ZT_SESSION_EV1 = 2
ZT_SESSION_EV2 = 3

FACTORY_KEY = bytes(16)
CARD_LEVEL = bytes(3)

# Fixed sizes of the C interface.
_ATQA_SIZE = 2
_UID_CAPACITY = 10
_ATS_CAPACITY = 255
_VERSION_SIZE = 28
_CARD_UID_SIZE = 7
_FIRST_FRAME_CAPACITY = 254
_TEXT_CAPACITY = 256

Activation = namedtuple("Activation", "atqa uid sak")
FileSettings = namedtuple("FileSettings", "file_type comm_settings access_rights file_size")
KeySettings = namedtuple("KeySettings", "settings key_count")
# One GetDFNames entry: aid (3 bytes, least significant first), ISO file identifier, DF name.
DFName = namedtuple("DFName", "aid iso_file_id name")
_DF_NAME_ENTRY_SIZE = 22

_card = c_void_p
_bytes = POINTER(c_uint8)
# The progress callback of the C interface (C calling convention, as every function here).
_PROGRESS = ctypes.CFUNCTYPE(c_int, c_uint32, c_uint32, c_void_p)
_text = POINTER(c_char)
_FUNCTIONS = {
    "Create": [POINTER(c_void_p)],
    "CreateShared": [_card, POINTER(c_void_p)],
    "Destroy": [_card],
    "ShareLink": [_card, _card],
    "ListDevices": [_card, _text, c_size_t, POINTER(c_size_t), POINTER(c_uint32)],
    "ConnectDevice": [_card, c_char_p, c_uint32, POINTER(c_int)],
    "ActivateIdle": [_card, _bytes, c_size_t, _bytes, c_size_t, _bytes, _bytes],
    "GetAts": [_card, _bytes, c_size_t, _bytes],
    "Authenticate": [_card, c_uint8, _bytes, c_size_t],
    "EndSession": [_card],
    "ChangeKeySettings": [_card, c_uint8],
    "GetKeySettings": [_card, _bytes, _bytes],
    "ChangeKey": [_card, c_uint8, _bytes, c_size_t, _bytes, c_size_t],
    "GetKeyVersion": [_card, c_uint8, _bytes],
    "AuthenticateISO": [_card, c_uint8, _bytes, c_size_t],
    "AuthenticateAES": [_card, c_uint8, _bytes, c_size_t],
    "CreateApplicationEx": [_card, _bytes, c_size_t, c_uint8, c_uint8, c_uint8],
    "ChangeKeyEx": [_card, c_uint8, c_uint8, _bytes, c_size_t, c_uint8, _bytes, c_size_t],
    "FormatPICC": [_card],
    "GetVersion": [_card, _bytes, c_size_t],
    "GetFreeMemory": [_card, POINTER(c_uint32)],
    "CreateApplication": [_card, _bytes, c_size_t, c_uint8, c_uint8],
    "SelectApplication": [_card, _bytes, c_size_t],
    "DeleteApplication": [_card, c_uint32],
    "GetApplicationIDs": [_card, _bytes, c_size_t, _bytes],
    "GetFileIDs": [_card, _bytes, c_size_t, _bytes],
    "DeleteFile": [_card, c_uint8],
    "GetFileSettings": [_card, c_uint8, _bytes, _bytes, _bytes, c_size_t, _bytes, c_size_t],
    "ChangeFileSettings": [_card, c_uint8, c_uint8, c_uint16],
    "CreateStdDataFile": [_card, c_uint8, c_uint8, c_uint16, c_uint32],
    "ReadData": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes, c_size_t,
                 POINTER(c_uint32)],
    "WriteData": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes],
    "GetFileSettingsEx": [_card, c_uint8, _bytes, c_size_t, _bytes],
    "ReadDataEx": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes, c_size_t,
                   POINTER(c_uint32)],
    "WriteDataEx": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes],
    "GetCardUID": [_card, _bytes, c_size_t, _bytes],
    "CreateBackupDataFile": [_card, c_uint8, c_uint8, c_uint16, c_uint32],
    "CreateValueFile": [_card, c_uint8, c_uint8, c_uint16, c_int32, c_int32, c_int32, c_uint8],
    "CreateLinearRecordFile": [_card, c_uint8, c_uint8, c_uint16, c_uint32, c_uint32],
    "CreateCyclicRecordFile": [_card, c_uint8, c_uint8, c_uint16, c_uint32, c_uint32],
    "GetValue": [_card, c_uint8, c_uint8, POINTER(c_int32)],
    "Credit": [_card, c_uint8, c_uint8, c_int32],
    "Debit": [_card, c_uint8, c_uint8, c_int32],
    "LimitedCredit": [_card, c_uint8, c_uint8, c_int32],
    "WriteRecord": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes],
    "ReadRecords": [_card, c_uint8, c_uint8, c_uint32, c_uint32, _bytes, c_size_t,
                    POINTER(c_uint32)],
    "ClearRecordFile": [_card, c_uint8],
    "CommitTransaction": [_card],
    "AbortTransaction": [_card],
    "GetLastErrorCode": [_card, POINTER(c_int)],
    "GetLastCardStatus": [_card, _bytes],
    "GetLastReaderStatus": [_card, _bytes],
    "GetLastDriverStatus": [_card, POINTER(c_int)],
    "GetLastTransferred": [_card, POINTER(c_uint32)],
    "GetLastErrorText": [_card, _text, c_size_t],
    "GetSessionKind": [_card, POINTER(c_int)],
    "SetAnswerTimeout": [_card, c_uint32],
    "SetProgressCallback": [_card, c_void_p, c_void_p],
    "AuthenticateEV2First": [_card, c_uint8, _bytes, c_size_t],
    "AuthenticateEV2NonFirst": [_card, c_uint8, _bytes, c_size_t],
    "GetEV2Capabilities": [_card, _bytes, c_size_t],
    "DescribeVersion": [_bytes, c_size_t, _text, c_size_t],
    "CreateApplicationIso": [_card, _bytes, c_size_t, c_uint8, c_uint8, c_uint8, c_uint16, _bytes,
                             c_size_t, c_uint8],
    "CreateStdDataFileIso": [_card, c_uint8, c_uint16, c_uint8, c_uint16, c_uint32],
    "CreateBackupDataFileIso": [_card, c_uint8, c_uint16, c_uint8, c_uint16, c_uint32],
    "CreateLinearRecordFileIso": [_card, c_uint8, c_uint16, c_uint8, c_uint16, c_uint32,
                                  c_uint32],
    "CreateCyclicRecordFileIso": [_card, c_uint8, c_uint16, c_uint8, c_uint16, c_uint32,
                                  c_uint32],
    "GetDFNames": [_card, _bytes, c_size_t, _bytes],
    "GetISOFileIDs": [_card, POINTER(c_uint16), c_size_t, _bytes],
    "DiversifyKey": [c_uint8, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t],
    "DiversificationInput": [c_uint8, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t,
                             _bytes, c_size_t, POINTER(c_size_t)],
    "SerialNumberOf": [c_char_p, _text, c_size_t],
}


def _load():
    path = os.environ.get("ZTDESFIRE_LIBRARY")
    if not path:
        path = "ztdesfire.dll" if sys.platform == "win32" else "libztdesfire.so.1"
    # The functions use the C calling convention (__cdecl on Windows): CDLL, not WinDLL.
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            "ztdesfire: cannot load the library %r (%s); name its path in ZTDESFIRE_LIBRARY, "
            "or put its directory on the loader's search path" % (path, error)) from error
    for name, arguments in _FUNCTIONS.items():
        function = getattr(library, "ztdesfire_" + name)
        function.argtypes = arguments
        function.restype = c_int
    library.ztdesfire_ErrorText.argtypes = [c_int]
    library.ztdesfire_ErrorText.restype = c_char_p
    return library


class _Library:
    """The library, loaded at its first use rather than at import, so that help(ztdesfire) and
    the constants work without it; every use until it loads raises the ImportError of _load."""

    def __init__(self):
        self._library = None

    def __getattr__(self, name):
        if self._library is None:
            self._library = _load()
        return getattr(self._library, name)


_lib = _Library()


def error_text(code):
    """The library's line for an outcome code alone."""
    return _lib.ztdesfire_ErrorText(code).decode("utf-8")


def describe_version(version):
    """The 28 bytes of Card.get_version as one line of text."""
    text = ctypes.create_string_buffer(_TEXT_CAPACITY)
    _raise_for(None, _lib.ztdesfire_DescribeVersion(_in(version), len(version), text, len(text)))
    return text.value.decode("utf-8")


def diversify_key(key_type, master_key, data):
    """The card's own key of key_type (ZT_KEY_AES, ZT_KEY_DES for two-key triple DES,
    ZT_KEY_3K3DES) derived from master_key and the diversification input data (1 to 31 bytes
    for AES, 1 to 15 for the DES kinds) as AN10922 does; see diversification_input."""
    key = _out(24)
    _raise_for(None, _lib.ztdesfire_DiversifyKey(key_type, _in(master_key), len(master_key),
                                                  _in(data), len(data), key, len(key)))
    return bytes(key[:len(master_key)])


def diversification_input(key_type, uid, aid, system_id=b""):
    """The common diversification input: the card's UID (its real one, Card.get_card_uid, on
    a card that shows a random one), the application's 3 bytes and the system identifier."""
    data, length = _out(31), c_size_t(0)
    _raise_for(None, _lib.ztdesfire_DiversificationInput(
        key_type, _in(uid), len(uid), _in(aid), len(aid), _in(system_id), len(system_id), data,
        len(data), byref(length)))
    return bytes(data[:length.value])


def serial_of(entry):
    """The serial number of a list_devices entry, "description (SN:serial)"."""
    mark = entry.rfind(" (SN:")
    if mark < 0 or not entry.endswith(")"):
        raise ValueError("not an encoder entry: %r" % entry)
    return entry[mark + 5:-1]


def aid_bytes(aid):
    """An application identifier as a number, as the 3 bytes the card takes (least significant
    first)."""
    return (aid & 0xFFFFFF).to_bytes(3, "little")


class ZTDESFireError(Exception):
    """A failed operation: code is its ZT_* outcome, text the library's line for it."""

    def __init__(self, code, text, card_status=0, reader_status=0, driver_status=0):
        super().__init__("%s (code %d)" % (text, code))
        self.code = code
        self.text = text
        self.card_status = card_status
        self.reader_status = reader_status
        self.driver_status = driver_status


def _raise_for(card, code, driver_status=0):
    if code == ZT_OK:
        return
    card_status = c_uint8(0)
    reader_status = c_uint8(0)
    text = ctypes.create_string_buffer(_TEXT_CAPACITY)
    if card is not None and _lib.ztdesfire_GetLastErrorText(card, text, len(text)) in (
            ZT_OK, ZT_E_CAPACITY):
        _lib.ztdesfire_GetLastCardStatus(card, byref(card_status))
        _lib.ztdesfire_GetLastReaderStatus(card, byref(reader_status))
        if not driver_status:
            status = c_int(0)
            _lib.ztdesfire_GetLastDriverStatus(card, byref(status))
            driver_status = status.value
        message = text.value.decode("utf-8", "replace")
    else:
        message = error_text(code)
    raise ZTDESFireError(code, message, card_status.value, reader_status.value, driver_status)


def _in(data):
    """Bytes the library only reads, as the pointer it takes (null for None)."""
    if data is None:
        return None
    data = bytes(data)
    return (c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


def _out(size):
    return (c_uint8 * size)()


class Card:
    """A card object of the library (CZTDESFireProtocol behind a handle). Close it, or use it
    in a with block, to let its encoder go.

    Each Card keeps its own session and its own last outcome (what the errors it raises read),
    so a station runs one Card per encoder, each on a thread of its own if it likes: every call
    lets go of Python's lock while the library works, and calls on different encoders run at
    the same time. Calls on one Card from several threads are served one after another, in
    turn. A Card made with share_with shares that Card's encoder link, but not its session."""

    def __init__(self, share_with=None):
        handle = c_void_p()
        if share_with is None:
            code = _lib.ztdesfire_Create(byref(handle))
        else:
            code = _lib.ztdesfire_CreateShared(share_with._live(), byref(handle))
        _raise_for(None, code)
        self._handle = handle

    def close(self):
        """Lets the object go: its encoder is closed when no other object shares the link.
        Safe to call twice."""
        if self._handle is not None:
            _lib.ztdesfire_Destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()

    def _live(self):
        if self._handle is None:
            raise ValueError("the card object is closed")
        return self._handle

    def _call(self, name, *arguments):
        card = self._live()
        _raise_for(card, getattr(_lib, "ztdesfire_" + name)(card, *arguments))

    def share_link(self, source):
        """Makes this object share source's encoder link, giving up its own."""
        self._call("ShareLink", source._live())

    # --- encoders ------------------------------------------------------------------------

    def list_devices(self):
        """The attached encoders, "description (SN:serial)" each."""
        card = self._live()
        length = c_size_t(0)
        while True:
            _raise_for(card, _lib.ztdesfire_ListDevices(card, None, 0, byref(length), None))
            if length.value == 0:
                return []
            buffer = ctypes.create_string_buffer(length.value)
            code = _lib.ztdesfire_ListDevices(card, buffer, len(buffer), byref(length), None)
            # An encoder plugged in between the two calls needs more room: ask again.
            if code != ZT_E_CAPACITY:
                _raise_for(card, code)
                entries = buffer.raw[:length.value].split(b"\0")[:-1]
                return [entry.decode("utf-8") for entry in entries]

    def connect_device(self, device, flags=OPEN_BY_SERIAL_NUMBER):
        """Opens the encoder named device, by serial number (OPEN_BY_SERIAL_NUMBER, the
        default; serial_of takes it out of a list_devices entry) or by description
        (OPEN_BY_DESCRIPTION), and prepares its link. A failed open raises with the driver's
        status in driver_status."""
        card = self._live()
        status = c_int(0)
        code = _lib.ztdesfire_ConnectDevice(card, device.encode("utf-8"), flags, byref(status))
        _raise_for(card, code, status.value)

    # --- the card in the field -----------------------------------------------------------

    def activate_idle(self):
        """Activates the card in the encoder's field: an Activation of atqa (2 bytes), uid (4, 7 or
        10 bytes) and sak. Raises ZT_E_READER (reader_status 0x01) when no card is there."""
        atqa, uid = _out(_ATQA_SIZE), _out(_UID_CAPACITY)
        uid_length, sak = c_uint8(0), c_uint8(0)
        self._call("ActivateIdle", atqa, len(atqa), uid, len(uid), byref(uid_length), byref(sak))
        return Activation(bytes(atqa), bytes(uid[:uid_length.value]), sak.value)

    def get_ats(self):
        """The answer to select of the activated card, as bytes."""
        ats, length = _out(_ATS_CAPACITY), c_uint8(0)
        self._call("GetAts", ats, len(ats), byref(length))
        return bytes(ats[:length.value])

    # --- keys --------------------------------------------------------------------------------

    def authenticate(self, key_no, key):
        """Authenticates with key key_no of the selected level in a legacy session (DES or
        two-key triple DES, 16 bytes)."""
        self._call("Authenticate", key_no, _in(key), len(key))

    def authenticate_iso(self, key_no, key):
        """Authenticates with key key_no in an EV1 ISO session: 16 bytes (DES, two-key
        triple DES) or 24 (three-key triple DES)."""
        self._call("AuthenticateISO", key_no, _in(key), len(key))

    def authenticate_aes(self, key_no, key):
        """Authenticates with AES key key_no (16 bytes) in an EV1 session."""
        self._call("AuthenticateAES", key_no, _in(key), len(key))

    def end_session(self):
        """Ends the session of the last authentication on this side; the card is not told."""
        self._call("EndSession")

    def get_session_kind(self):
        """The session open now: ZT_SESSION_NONE, ZT_SESSION_LEGACY, ZT_SESSION_EV1 or
        ZT_SESSION_EV2. A session
        the card or a bad answer ended reads ZT_SESSION_NONE; plain-mode calls then run without
        any integrity (see GetSessionKind in the C++ header)."""
        kind = c_int(0)
        self._call("GetSessionKind", byref(kind))
        return kind.value

    def set_answer_timeout(self, milliseconds):
        """How long this Card waits for each answer from now on, in milliseconds (1 to 600000;
        0 restores the built-in waits of 8.25 s, 2.2 s for data frames). Its own: a Card made
        with share_with keeps its own setting."""
        self._call("SetAnswerTimeout", c_uint32(milliseconds))

    def set_progress_callback(self, callback):
        """Calls callback(done, total) after each frame of this Card's multi-frame transfers
        (None: no callback); a true result stops the transfer before its next frame, which then
        raises ZTDESFireError with ZT_E_STOPPED. The callback runs inside the call, on its
        thread, and must not call this Card."""
        if callback is None:
            self._progress = None
            self._call("SetProgressCallback", None, None)
            return
        self._progress = _PROGRESS(lambda done, total, context: 1 if callback(done, total) else 0)
        self._call("SetProgressCallback", ctypes.cast(self._progress, c_void_p), None)

    def change_key_settings(self, settings):
        """Changes the key settings byte of the selected level; needs its master key
        authenticated."""
        self._call("ChangeKeySettings", settings)

    def get_key_settings(self):
        """The selected level's KeySettings: settings (the byte) and key_count (the number of
        keys, with the key type ZT_KEY_AES or ZT_KEY_3K3DES in its top two bits)."""
        settings, count = c_uint8(0), c_uint8(0)
        self._call("GetKeySettings", byref(settings), byref(count))
        return KeySettings(settings.value, count.value)

    def change_key(self, key_no, new_key, old_key=None):
        """Changes key key_no to new_key (16 bytes) in a legacy or EV1 DES session; old_key is
        needed when key_no is not the authenticated key."""
        self._call("ChangeKey", key_no, _in(new_key), len(new_key), _in(old_key),
                   len(old_key) if old_key is not None else 0)

    def change_key_ex(self, key_no, key_type, new_key, key_version=0, old_key=None):
        """Changes key key_no to new_key of key_type (ZT_KEY_DES 16 bytes, ZT_KEY_3K3DES 24,
        ZT_KEY_AES 16) with key_version; old_key as for change_key."""
        self._call("ChangeKeyEx", key_no, key_type, _in(new_key), len(new_key), key_version,
                   _in(old_key), len(old_key) if old_key is not None else 0)

    def get_key_version(self, key_no):
        """The version byte kept with key key_no of the selected level."""
        version = c_uint8(0)
        self._call("GetKeyVersion", key_no, byref(version))
        return version.value

    # --- the card and its applications -------------------------------------------------------

    def format_picc(self):
        """Deletes every application and file; needs the card level selected and the card
        master key authenticated."""
        self._call("FormatPICC")

    def get_version(self):
        """The card's 28 version bytes (describe_version turns them into a line)."""
        version = _out(_VERSION_SIZE)
        self._call("GetVersion", version, len(version))
        return bytes(version)

    def get_free_memory(self):
        """The bytes of memory the card has free."""
        free = c_uint32(0)
        self._call("GetFreeMemory", byref(free))
        return free.value

    def create_application(self, aid, key_settings, key_count, key_type=None):
        """Creates application aid (3 bytes, least significant first; aid_bytes makes them)
        with key_settings and key_count keys, of key_type (ZT_KEY_DES, ZT_KEY_3K3DES, ZT_KEY_AES)
        when given; its keys start as zero bytes."""
        if key_type is None:
            self._call("CreateApplication", _in(aid), len(aid), key_settings, key_count)
        else:
            self._call("CreateApplicationEx", _in(aid), len(aid), key_settings, key_count,
                       key_type)

    def select_application(self, aid):
        """Selects application aid (3 bytes; CARD_LEVEL for the card itself); ends any
        authentication."""
        self._call("SelectApplication", _in(aid), len(aid))

    def delete_application(self, aid):
        """aid: 3 bytes, least significant first, or the identifier as a number."""
        if not isinstance(aid, int):
            aid = int.from_bytes(bytes(aid), "little")
        self._call("DeleteApplication", aid)

    def get_application_ids(self):
        """The identifiers of the card's applications, 3 bytes each."""
        aids, count = _out(3 * 255), c_uint8(0)
        self._call("GetApplicationIDs", aids, len(aids), byref(count))
        return [bytes(aids[3 * i:3 * i + 3]) for i in range(count.value)]

    # --- files -------------------------------------------------------------------------------

    def get_file_ids(self):
        """The file numbers of the selected application, in the card's order."""
        ids, count = _out(255), c_uint8(0)
        self._call("GetFileIDs", ids, len(ids), byref(count))
        return list(ids[:count.value])

    def delete_file(self, file_no):
        """Deletes file file_no of the selected application."""
        self._call("DeleteFile", file_no)

    def get_file_settings(self, file_no):
        """The FileSettings of data file file_no: file_type, comm_settings,
        access_rights (four key numbers: read, write, read and write, change) and file_size."""
        file_type, comm = c_uint8(0), c_uint8(0)
        rights, size = _out(2), _out(3)
        self._call("GetFileSettings", file_no, byref(file_type), byref(comm), rights, len(rights),
                   size, len(size))
        return FileSettings(file_type.value, comm.value, int.from_bytes(bytes(rights), "little"),
                            int.from_bytes(bytes(size), "little"))

    def get_file_settings_ex(self, file_no):
        """The card's whole answer to GetFileSettings of any file type, as bytes."""
        settings, length = _out(255), c_uint8(0)
        self._call("GetFileSettingsEx", file_no, settings, len(settings), byref(length))
        return bytes(settings[:length.value])

    def change_file_settings(self, file_no, comm_settings, access_rights):
        """Changes the communication settings and access rights of file file_no; needs
        the key of its change right authenticated."""
        self._call("ChangeFileSettings", file_no, comm_settings, access_rights)

    def create_std_data_file(self, file_no, comm_settings, access_rights, file_size):
        """Creates standard data file file_no of file_size bytes in the selected
        application."""
        self._call("CreateStdDataFile", file_no, comm_settings, access_rights, file_size)

    def create_backup_data_file(self, file_no, comm_settings, access_rights, file_size):
        """Creates backup data file file_no of file_size bytes: its writes take effect
        at commit_transaction."""
        self._call("CreateBackupDataFile", file_no, comm_settings, access_rights, file_size)

    def read_data(self, file_no, comm_settings, offset, length):
        """Reads length bytes from offset of plain data file file_no (length 0: the rest of the
        file, up to one frame); returns the bytes read."""
        buffer = _out(length or _FIRST_FRAME_CAPACITY)
        count = c_uint32(0)
        self._call("ReadData", file_no, comm_settings, offset, length, buffer, len(buffer),
                   byref(count))
        return bytes(buffer[:count.value])

    def write_data(self, file_no, comm_settings, offset, data):
        """Writes data at offset of plain data file file_no."""
        self._call("WriteData", file_no, comm_settings, offset, len(data), _in(data))

    # --- secured data transfer ---------------------------------------------------------------

    def read_data_ex(self, file_no, comm_mode, offset=0, length=0, capacity=None):
        """Reads length bytes from offset in the file's communication mode (COMM_PLAIN,
        COMM_MAC or COMM_ENCIPHERED); length 0 reads the rest of the file. capacity is the most
        bytes expected: by default length, or for the rest of the file its size less offset
        (read first with get_file_settings). A negative capacity is refused (ValueError): through
        ctypes it would wrap to the largest size and leave the read bounded by nothing."""
        if capacity is not None and capacity < 0:
            raise ValueError("capacity must not be negative: %r" % capacity)
        if capacity is None:
            if length:
                capacity = length
            else:
                capacity = max(self.get_file_settings(file_no).file_size - offset, 0)
        buffer, count = _out(max(capacity, 1)), c_uint32(0)
        self._call("ReadDataEx", file_no, comm_mode, offset, length, buffer, capacity,
                   byref(count))
        return bytes(buffer[:count.value])

    def write_data_ex(self, file_no, comm_mode, offset, data):
        """Writes data at offset of data file file_no in its communication mode (COMM_PLAIN,
        COMM_MAC or COMM_ENCIPHERED; the last two need a session)."""
        self._call("WriteDataEx", file_no, comm_mode, offset, len(data), _in(data))

    def get_card_uid(self):
        """The card's own UID (an EV1 session is needed), also behind a random identifier."""
        uid, length = _out(_CARD_UID_SIZE), c_uint8(0)
        self._call("GetCardUID", uid, len(uid), byref(length))
        return bytes(uid[:length.value])

    # --- value and record files, transactions -------------------------------------------------

    def create_value_file(self, file_no, comm_settings, access_rights, lower_limit, upper_limit,
                          value, limited_credit_enabled=0):
        """Creates value file file_no with its limits, first value and whether limited
        credit is enabled."""
        self._call("CreateValueFile", file_no, comm_settings, access_rights, lower_limit,
                   upper_limit, value, limited_credit_enabled)

    def create_linear_record_file(self, file_no, comm_settings, access_rights, record_size,
                                  max_records):
        """Creates a linear record file of max_records records of record_size bytes."""
        self._call("CreateLinearRecordFile", file_no, comm_settings, access_rights, record_size,
                   max_records)

    def create_cyclic_record_file(self, file_no, comm_settings, access_rights, record_size,
                                  max_records):
        """Creates a cyclic record file of max_records records of record_size bytes
        (one of them kept free for the record being written)."""
        self._call("CreateCyclicRecordFile", file_no, comm_settings, access_rights, record_size,
                   max_records)

    def get_value(self, file_no, comm_mode=COMM_PLAIN):
        """The value of value file file_no."""
        value = c_int32(0)
        self._call("GetValue", file_no, comm_mode, byref(value))
        return value.value

    def credit(self, file_no, amount, comm_mode=COMM_PLAIN):
        """Credits amount to value file file_no; takes effect at commit_transaction."""
        self._call("Credit", file_no, comm_mode, amount)

    def debit(self, file_no, amount, comm_mode=COMM_PLAIN):
        """Debits amount from value file file_no; takes effect at commit_transaction."""
        self._call("Debit", file_no, comm_mode, amount)

    def limited_credit(self, file_no, amount, comm_mode=COMM_PLAIN):
        """Gives back up to the debits of the last committed transaction to value file
        file_no; takes effect at commit_transaction."""
        self._call("LimitedCredit", file_no, comm_mode, amount)

    def write_record(self, file_no, offset, data, comm_mode=COMM_PLAIN):
        """Writes data at offset into the record being written of record file file_no;
        takes effect at commit_transaction."""
        self._call("WriteRecord", file_no, comm_mode, offset, len(data), _in(data))

    def read_records(self, file_no, first_record, record_count, capacity,
                     comm_mode=COMM_PLAIN):
        """Reads record_count records from first_record (0: the newest) of record file file_no
        (0 records: all), into at most capacity bytes; returns the bytes."""
        buffer, read = _out(capacity), c_uint32(0)
        self._call("ReadRecords", file_no, comm_mode, first_record, record_count, buffer,
                   len(buffer), byref(read))
        return bytes(buffer[:read.value])

    def clear_record_file(self, file_no):
        """Empties record file file_no; takes effect at commit_transaction."""
        self._call("ClearRecordFile", file_no)

    def commit_transaction(self):
        """Makes every change of the transaction to the selected application's files take
        effect."""
        self._call("CommitTransaction")

    def abort_transaction(self):
        """Drops every change of the transaction to the selected application's files."""
        self._call("AbortTransaction")

    # --- ISO/IEC 7816-4 identifiers -----------------------------------------------------------

    def create_application_iso(self, aid, key_settings, key_count, key_type, iso_file_id,
                               df_name=b"", iso_file_ids=False):
        """An application with its DF's ISO file identifier and DF name (0 to 16 bytes);
        iso_file_ids lets its files take ISO file identifiers."""
        name = bytes(df_name)
        self._call("CreateApplicationIso", _in(aid), len(aid), key_settings, key_count, key_type,
                   iso_file_id, _in(name) if name else None, len(name), 1 if iso_file_ids else 0)

    def create_std_data_file_iso(self, file_no, iso_file_id, comm_settings, access_rights,
                                 file_size):
        """create_std_data_file with an ISO file identifier, in an application created with
        iso_file_ids."""
        self._call("CreateStdDataFileIso", file_no, iso_file_id, comm_settings, access_rights,
                   file_size)

    def create_backup_data_file_iso(self, file_no, iso_file_id, comm_settings, access_rights,
                                    file_size):
        """create_backup_data_file with an ISO file identifier."""
        self._call("CreateBackupDataFileIso", file_no, iso_file_id, comm_settings, access_rights,
                   file_size)

    def create_linear_record_file_iso(self, file_no, iso_file_id, comm_settings, access_rights,
                                      record_size, max_records):
        """create_linear_record_file with an ISO file identifier."""
        self._call("CreateLinearRecordFileIso", file_no, iso_file_id, comm_settings,
                   access_rights, record_size, max_records)

    def create_cyclic_record_file_iso(self, file_no, iso_file_id, comm_settings, access_rights,
                                      record_size, max_records):
        """create_cyclic_record_file with an ISO file identifier."""
        self._call("CreateCyclicRecordFileIso", file_no, iso_file_id, comm_settings,
                   access_rights, record_size, max_records)

    def get_df_names(self):
        """The applications with ISO identifiers, as DFName tuples."""
        entries, count = _out(_DF_NAME_ENTRY_SIZE * 28), c_uint8(0)
        self._call("GetDFNames", entries, len(entries), byref(count))
        names = []
        for i in range(count.value):
            entry = bytes(entries[_DF_NAME_ENTRY_SIZE * i:_DF_NAME_ENTRY_SIZE * (i + 1)])
            names.append(DFName(entry[0:3], entry[3] | entry[4] << 8, entry[6:6 + entry[5]]))
        return names

    def get_iso_file_ids(self):
        """The ISO file identifiers of the selected application's files, as numbers."""
        ids, count = (c_uint16 * 32)(), c_uint8(0)
        self._call("GetISOFileIDs", ids, len(ids), byref(count))
        return list(ids[:count.value])

    # --- why the last operation failed --------------------------------------------------------

    def _read_record(self, name, value):
        card = self._live()
        _raise_for(None, getattr(_lib, "ztdesfire_" + name)(card, byref(value)))
        return value.value

    def last_error_code(self):
        """The outcome code (ZT_*) of this object's last operation."""
        return self._read_record("GetLastErrorCode", c_int(0))

    def last_card_status(self):
        """The card's status byte when the last code was ZT_E_CARD, else 0."""
        return self._read_record("GetLastCardStatus", c_uint8(0))

    def last_reader_status(self):
        """The encoder's status byte when the last code was ZT_E_READER, else 0."""
        return self._read_record("GetLastReaderStatus", c_uint8(0))

    def last_driver_status(self):
        """The driver's status when the last code was ZT_E_DRIVER, else 0."""
        return self._read_record("GetLastDriverStatus", c_int(0))

    def last_transferred(self):
        """How many bytes of the last multi-frame transfer the card took or delivered."""
        return self._read_record("GetLastTransferred", c_uint32(0))

    def last_error_text(self):
        """The library's line of text for the last outcome."""
        text = ctypes.create_string_buffer(_TEXT_CAPACITY)
        code = _lib.ztdesfire_GetLastErrorText(self._live(), text, len(text))
        if code not in (ZT_OK, ZT_E_CAPACITY):
            _raise_for(None, code)
        return text.value.decode("utf-8", "replace")

    # --- EV2 sessions ----------------------------------------------------------------------

    def authenticate_ev2_first(self, key_no, key):
        """Opens an EV2 session with AES key key_no (16 bytes): the card's AuthenticateEV2First.
        Every later command and answer carries the session's counter and identifier in its
        MAC."""
        self._call("AuthenticateEV2First", key_no, _in(key), len(key))

    def authenticate_ev2_non_first(self, key_no, key):
        """Changes the open EV2 session's key to AES key key_no (16 bytes); the session keeps
        its counter and identifier."""
        self._call("AuthenticateEV2NonFirst", key_no, _in(key), len(key))

    def ev2_capabilities(self):
        """The card's PDcap2 (6 bytes) from the EV2 session's first authentication."""
        pd_cap2 = _out(6)
        self._call("GetEV2Capabilities", pd_cap2, len(pd_cap2))
        return bytes(pd_cap2)
