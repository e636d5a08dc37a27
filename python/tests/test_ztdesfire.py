"""The Python module against the simulated driver: issuances through the C interface and the
errors it raises. Run by ctest (python_ctypes), which puts the simulated driver on the loader's
path, names the library in ZTDESFIRE_LIBRARY and attaches two encoders (ZTSIM_DEVICES)."""

import ctypes
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import ztdesfire as zt

INCLUDE = pathlib.Path(__file__).resolve().parents[2] / "include"

AID = zt.aid_bytes(0x5A4454)
KEY = bytes(range(0x40, 0x50))
FREE = 0xEEEE
FILE_NO = 1


@pytest.fixture
def card():
    """A card object on the first encoder, its card activated, formatted and at the card
    level with the factory master key authenticated."""
    with zt.Card() as card:
        card.connect_device(zt.serial_of(card.list_devices()[0]))
        card.activate_idle()
        card.authenticate(0, zt.FACTORY_KEY)
        card.format_picc()
        yield card


def test_both_encoders_are_listed_by_name():
    with zt.Card() as card:
        assert card.list_devices() == ["ZT Card Encoder (SN:ZT000001)", "Desk 2 (SN:ZT000002)"]


def test_issuance_writes_reads_and_changes_the_key(card):
    activation = card.activate_idle()
    assert len(activation.uid) in (4, 7, 10)
    assert "DESFire" in zt.describe_version(card.get_version())

    card.create_application(AID, 0x0F, 1)
    assert card.get_application_ids() == [AID]
    card.select_application(AID)
    card.authenticate(0, zt.FACTORY_KEY)
    payload = bytes((i * 7 + 3) & 0xFF for i in range(1000))
    card.create_std_data_file(FILE_NO, zt.COMM_PLAIN, FREE, len(payload))
    assert card.get_file_settings(FILE_NO) == (0, zt.COMM_PLAIN, FREE, len(payload))
    card.write_data(FILE_NO, zt.COMM_PLAIN, 0, payload)
    assert card.read_data(FILE_NO, zt.COMM_PLAIN, 0, len(payload)) == payload
    assert card.last_transferred() == len(payload)

    card.change_key(0, KEY)
    card.authenticate(0, KEY)
    with pytest.raises(zt.ZTDESFireError) as refused:
        card.authenticate(0, zt.FACTORY_KEY)
    assert refused.value.code == zt.ZT_E_CARD
    assert refused.value.card_status == 0xAE
    assert "authentication error" in refused.value.text
    assert card.last_error_code() == zt.ZT_E_CARD


def test_aes_application_and_a_value_file_in_a_transaction(card):
    card.create_application(AID, 0x0F, 1, zt.ZT_KEY_AES)
    card.select_application(AID)
    card.authenticate_aes(0, bytes(16))
    card.create_value_file(2, zt.COMM_PLAIN, FREE, 0, 1000, 10)
    card.credit(2, 25)
    assert card.get_value(2) == 10  # the credit waits for the commit
    card.commit_transaction()
    assert card.get_value(2) == 35


def test_an_enciphered_file_in_an_aes_session_and_the_cards_own_uid(card):
    activation = card.activate_idle()
    card.authenticate(0, zt.FACTORY_KEY)
    card.create_application(AID, 0x0F, 1, zt.ZT_KEY_AES)
    card.select_application(AID)
    card.authenticate_aes(0, bytes(16))
    # Key 0 alone: a free right would make the card send the file plain.
    card.create_std_data_file(2, zt.COMM_ENCIPHERED, 0x0000, 80)
    data = bytes(range(7, 87))
    card.write_data_ex(2, zt.COMM_ENCIPHERED, 0, data)
    assert card.read_data_ex(2, zt.COMM_ENCIPHERED, 10, 30) == data[10:40]
    assert card.read_data_ex(2, zt.COMM_ENCIPHERED, 5) == data[5:]
    # The rest of the file does not fit: refused once its size is known, the session intact.
    with pytest.raises(zt.ZTDESFireError) as refused:
        card.read_data_ex(2, zt.COMM_ENCIPHERED, 5, capacity=74)
    assert refused.value.code == zt.ZT_E_CAPACITY
    assert card.read_data_ex(2, zt.COMM_ENCIPHERED, 0, capacity=80) == data
    uid = card.get_card_uid()
    assert len(uid) == 7 and (len(activation.uid) != 7 or uid == activation.uid)


def test_a_diversified_key_replaces_an_application_key(card):
    # AN10922 section 2.2.1, as libfreefare's test suite replays it.
    data = zt.diversification_input(zt.ZT_KEY_AES, bytes.fromhex("04782E21801D80"),
                                    bytes.fromhex("3042F5"), b"NXP Abu")
    master = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    assert zt.diversify_key(zt.ZT_KEY_AES, master, data).hex().upper() == \
        "A8DD63A3B89D54B37CA802473FDA9175"
    with pytest.raises(zt.ZTDESFireError) as refused:
        zt.diversify_key(zt.ZT_KEY_DES, master, data)
    assert refused.value.code == zt.ZT_E_ARGUMENT, "17 bytes are beyond the DES kinds' 15"

    card.create_application(AID, 0x0F, 2, zt.ZT_KEY_AES)
    card.select_application(AID)
    card.authenticate_aes(0, bytes(16))
    key = zt.diversify_key(zt.ZT_KEY_AES, KEY,
                           zt.diversification_input(zt.ZT_KEY_AES, card.get_card_uid(), AID))
    card.change_key_ex(1, zt.ZT_KEY_AES, key, 1, bytes(16))
    card.authenticate_aes(1, key)


def test_session_kind_follows_the_session_and_a_negative_capacity_is_refused(card):
    assert card.get_session_kind() == zt.ZT_SESSION_LEGACY
    card.create_application(AID, 0x0F, 1, zt.ZT_KEY_AES)
    card.select_application(AID)
    assert card.get_session_kind() == zt.ZT_SESSION_NONE
    card.authenticate_aes(0, bytes(16))
    assert card.get_session_kind() == zt.ZT_SESSION_EV1
    card.create_std_data_file(2, zt.COMM_MAC, 0x0000, 32)
    # Through ctypes -1 would be the largest size_t: a read bounded by nothing.
    with pytest.raises(ValueError):
        card.read_data_ex(2, zt.COMM_MAC, 0, capacity=-1)
    card.end_session()
    assert card.get_session_kind() == zt.ZT_SESSION_NONE


@pytest.mark.parametrize("call, code", [
    (lambda card: card.authenticate(0, bytes(8)), zt.ZT_E_ARGUMENT),
    (lambda card: card.select_application(b"\x01\x02"), zt.ZT_E_ARGUMENT),
    (lambda card: card.change_key_ex(0, zt.ZT_KEY_3K3DES, bytes(16)), zt.ZT_E_ARGUMENT),
    (lambda card: card.connect_device("ZT999999"), zt.ZT_E_DRIVER),
    (lambda card: card.read_data(FILE_NO, zt.COMM_PLAIN, 0, 16), zt.ZT_E_CARD),
    (lambda card: card.read_data_ex(FILE_NO, zt.COMM_MAC, 0, 16, capacity=15), zt.ZT_E_ARGUMENT),
    (lambda card: card.get_card_uid(), zt.ZT_E_NO_SESSION),
], ids=["short key", "short identifier", "key shorter than its type", "no such encoder",
        "no such file", "buffer shorter than the length", "card UID in a legacy session"])
def test_refusals_raise_with_their_code(card, call, code):
    with pytest.raises(zt.ZTDESFireError) as refused:
        call(card)
    assert refused.value.code == code
    assert refused.value.text


def test_no_such_encoder_carries_the_driver_status():
    with zt.Card() as card:
        with pytest.raises(zt.ZTDESFireError) as refused:
            card.connect_device("ZT999999")
    # The driver's "device not found".
    assert refused.value.driver_status == 2


def test_a_closed_card_object_is_refused_before_the_library():
    card = zt.Card()
    card.close()
    with pytest.raises(ValueError):
        card.format_picc()


def test_a_library_that_cannot_be_loaded_is_named_with_what_to_set_at_first_use():
    # Importing and help() need no library; the first call that does names the path and the
    # setting, and so does every later one.
    environment = dict(os.environ, ZTDESFIRE_LIBRARY="/nonexistent/libztdesfire.so.1")
    script = "\n".join([
        "import pydoc, ztdesfire",
        "assert 'Card' in pydoc.render_doc(ztdesfire)",
        "print(ztdesfire.serial_of('E (SN:ZT1)'))",
        "for attempt in range(2):",
        "    try:",
        "        ztdesfire.Card()",
        "    except ImportError as error:",
        "        print('raised', error)",
    ])
    result = subprocess.run([sys.executable, "-c", script], env=environment,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "ZT1"
    assert len(lines) == 3
    for line in lines[1:]:
        assert line.startswith("raised ")
        assert "/nonexistent/libztdesfire.so.1" in line
        assert "ZTDESFIRE_LIBRARY" in line


def test_every_public_function_and_method_says_what_it_does():
    undocumented = [name for name, member in vars(zt.Card).items()
                    if callable(member) and not name.startswith("_") and not member.__doc__]
    undocumented += [name for name, member in vars(zt).items()
                     if callable(member) and not name.startswith("_") and
                     getattr(member, "__module__", None) == "ztdesfire" and not member.__doc__]
    assert undocumented == []


def test_the_c_serial_number_helper_agrees_with_serial_of():
    serial = ctypes.create_string_buffer(16)
    assert zt._lib.ztdesfire_SerialNumberOf(b"Desk (2) (SN:ZT000002)", serial, 16) == zt.ZT_OK
    assert serial.value.decode() == zt.serial_of("Desk (2) (SN:ZT000002)") == "ZT000002"


def test_a_station_issues_on_both_encoders_at_once_each_in_its_own_session():
    with zt.Card() as lister:
        serials = [zt.serial_of(entry) for entry in lister.list_devices()]
    assert len(serials) == 2
    failures = []

    def station(index, serial):
        try:
            with zt.Card() as card:
                card.connect_device(serial)
                card.activate_idle()
                card.authenticate(0, zt.FACTORY_KEY)
                card.format_picc()
                card.create_application(AID, 0x0F, 1, zt.ZT_KEY_AES)
                for round_ in range(20):
                    card.select_application(AID)
                    card.authenticate_aes(0, zt.FACTORY_KEY)
                    if round_ == 0:
                        card.create_std_data_file(FILE_NO, zt.COMM_ENCIPHERED, 0x0000, 16)
                    data = bytes([index * 0x40 + round_] * 16)
                    card.write_data_ex(FILE_NO, zt.COMM_ENCIPHERED, 0, data)
                    if card.read_data_ex(FILE_NO, zt.COMM_ENCIPHERED) != data:
                        failures.append((serial, round_, "read back"))
                    assert card.last_error_code() == zt.ZT_OK
        except zt.ZTDESFireError as error:
            failures.append((serial, error.text))

    threads = [threading.Thread(target=station, args=(i, s)) for i, s in enumerate(serials)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    # One object's failure is not another's: a session-less secured command on a fresh object.
    with zt.Card() as idle, zt.Card() as busy:
        busy.connect_device(serials[1])
        busy.activate_idle()
        busy.authenticate(0, zt.FACTORY_KEY)
        idle.connect_device(serials[0])
        idle.activate_idle()
        with pytest.raises(zt.ZTDESFireError) as refused:
            idle.change_key_settings(0x0F)
        assert refused.value.code == zt.ZT_E_NO_SESSION
        busy.change_key_settings(0x0F)
        assert idle.last_error_code() == zt.ZT_E_NO_SESSION
        assert busy.last_error_code() == zt.ZT_OK


def test_a_progress_callback_sees_each_frame_and_can_stop(card):
    card.create_application(AID, 0x0F, 1)
    card.select_application(AID)
    card.authenticate(0, zt.FACTORY_KEY)
    card.create_std_data_file(FILE_NO, zt.COMM_PLAIN, FREE, 300)
    seen = []
    card.set_progress_callback(lambda done, total: seen.append((done, total)))
    card.write_data(FILE_NO, zt.COMM_PLAIN, 0, bytes(300))
    assert seen == [(52 + 59 * i, 300) for i in range(5)]
    card.set_progress_callback(lambda done, total: done >= 111)
    with pytest.raises(zt.ZTDESFireError) as stopped:
        card.read_data(FILE_NO, zt.COMM_PLAIN, 0, 300)
    assert stopped.value.code == zt.ZT_E_STOPPED
    card.set_progress_callback(None)
    assert card.read_data(FILE_NO, zt.COMM_PLAIN, 0, 300) == bytes(300)
    card.set_answer_timeout(500)
    card.set_answer_timeout(0)


def test_error_texts_name_every_code():
    assert zt.error_text(zt.ZT_E_NO_MEMORY) != zt.error_text(-1) == "unknown outcome"


def _c_functions():
    return set(re.findall(r"\bztdesfire_(\w+)\(", (INCLUDE / "ztdesfire.h").read_text()))


def test_every_public_method_has_its_c_function_and_python_binds_them_all():
    header = (INCLUDE / "ZTDESFireProtocol.h").read_text()
    public = header.split("class ZTDESFIRE_API CZTDESFireProtocol {", 1)[1]
    public = public.split("\n  private:", 1)[0]
    methods = set(re.findall(r"^    (?!//)[^(\n]*?\b(\w+)\(", public, re.MULTILINE))
    # The constructors, the destructor and the assignment are Create, CreateShared, Destroy and
    # ShareLink; two methods keep names of their own.
    methods -= {"CZTDESFireProtocol"}
    renamed = {"DeleteFileW": "DeleteFile", "ZTErrorText": "ErrorText"}
    wanted = {renamed.get(name, name) for name in methods}
    wanted |= {"Create", "CreateShared", "Destroy", "ShareLink", "DescribeVersion"}
    wanted |= {"DiversifyKey", "DiversificationInput"}
    declared = _c_functions()
    assert len(methods) > 50
    assert wanted - declared == set()
    assert declared - set(zt._FUNCTIONS) == {"ErrorText"}


def test_a_legacy_session_moves_the_master_key_to_aes_and_iso_identifiers_come_back(card):
    # The legacy authentication of the fixture, then the card master key to AES in it, as
    # libfreefare moves factory cards on (mifare_desfire_change_key, its legacy branch).
    card.change_key_ex(0, zt.ZT_KEY_AES, KEY, 0x07)
    card.authenticate_aes(0, KEY)
    assert card.get_key_version(0) == 0x07
    # Applications of no keys, and ISO identifiers as libfreefare's ISO test gives them.
    card.create_application(zt.aid_bytes(0xAAAAAA), 0xFF, 0)
    card.create_application_iso(AID, 0x0F, 1, zt.ZT_KEY_AES, 0xE110, b"App2", iso_file_ids=True)
    assert card.get_df_names() == [zt.DFName(AID, 0xE110, b"App2")]
    card.select_application(AID)
    card.authenticate_aes(0, bytes(16))
    card.create_std_data_file_iso(1, 0xE104, zt.COMM_PLAIN, FREE, 32)
    card.create_cyclic_record_file_iso(2, 0xE105, zt.COMM_PLAIN, FREE, 4, 3)
    assert card.get_iso_file_ids() == [0xE104, 0xE105]



EV2_ISSUANCE = """
import sys
import ztdesfire as zt
aid = zt.aid_bytes(0x5A4454)
with zt.Card() as card:
    card.connect_device(zt.serial_of(card.list_devices()[0]))
    card.activate_idle()
    card.authenticate(0, zt.FACTORY_KEY)
    card.format_picc()
    card.create_application(aid, 0x0F, 2, zt.ZT_KEY_AES)
    card.select_application(aid)
    try:
        card.authenticate_ev2_non_first(0, bytes(16))
    except zt.ZTDESFireError as refused:
        assert refused.code == zt.ZT_E_NO_SESSION
    if sys.argv[1] == "EV1":
        try:
            card.authenticate_ev2_first(0, bytes(16))
        except zt.ZTDESFireError as refused:
            assert refused.card_status == 0x1C
            print("refused")
        sys.exit(0)
    card.authenticate_ev2_first(0, bytes(16))
    assert card.get_session_kind() == zt.ZT_SESSION_EV2
    assert card.ev2_capabilities() == bytes(6)
    card.create_std_data_file(2, zt.COMM_ENCIPHERED, 0x0000, 80)
    data = bytes(range(7, 87))
    card.write_data_ex(2, zt.COMM_ENCIPHERED, 0, data)
    card.authenticate_ev2_non_first(1, bytes(16))
    card.authenticate_ev2_non_first(0, bytes(16))
    assert card.read_data_ex(2, zt.COMM_ENCIPHERED, 0, 80) == data
    assert card.get_session_kind() == zt.ZT_SESSION_EV2
    print("ok")
"""


@pytest.mark.parametrize("generation, outcome", [("EV2", "ok"), ("EV3", "ok"),
                                                 ("EV1", "refused")])
def test_ev2_sessions_on_ev2_and_ev3_cards_and_the_refusal_of_an_ev1(generation, outcome):
    # The simulated card's generation is set when the driver starts: a process of its own.
    environment = dict(os.environ, ZTSIM_CARD_VERSION=generation)
    result = subprocess.run([sys.executable, "-c", EV2_ISSUANCE, generation], env=environment,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == outcome
