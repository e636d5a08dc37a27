#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: real frames of the encoder and the card
in the input form each target reads (see the comment at the top of each fuzz_<target>.cpp).
Run it again after changing an input form; the files are kept in the tree."""
import os
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
DLE = 0x10


def dle_frame(payload):
    out = [DLE, 0x02]
    check = 0
    for byte in payload:
        check ^= byte
        out.append(byte)
        if byte == DLE:
            out.append(DLE)
    out.append(check)
    if check == DLE:
        out.append(DLE)
    return out + [DLE, 0x03]


def message(body):
    n = len(body)
    return [0x6B, 0, 0, n >> 8, n & 0xFF, 0, 0, 0, 0, 0] + body


# Pieces of scripted answers, as ztfuzz::ScriptAnswers reads them.
def payload(data, join=False):
    return [0 | (4 if join else 0), len(data)] + data


def raw(data, join=False):
    return [1 | (4 if join else 0), len(data)] + data


def ok(data, join=False):
    return [2 | (4 if join else 0), len(data)] + data


def ok_message(data):
    return [3, len(data)] + data


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


UID = [0x04, 0x5A, 0x3B, 0x12, 0xC4, 0x80, 0x01]
ENCIPHERED = [0x5D, 0x99, 0x4C, 0xE0, 0x85, 0xF2, 0x40, 0x89]
# The card's proof for the host challenge 01..08 that fuzz_card_answers draws: the rotated
# challenge 02..08 01 DES-enciphered under the zero key (FIPS 46-3 DES, ECB, one block).
PROOF_OF_KNOWN_CHALLENGE = [0xFB, 0x79, 0x6C, 0x9A, 0xAF, 0xBF, 0x71, 0xD3]


def receive_corpus():
    answers = {
        "format-ok": dle_frame([0x00, 0x01, 0x00]),
        "doubled-dle": dle_frame([0x60, 0x01, 0x10]),
        "dle-check-byte": dle_frame([0x52, 0x01, 0x43]),
        "activation-data": dle_frame([0x00, 0x0B, 0x44, 0x00, 0x20, 0x07] + UID),
        "auth-first-answer": dle_frame([0x00, 0x09, 0xAF] + ENCIPHERED),
        "read-frame": dle_frame([0x00, 0x3C, 0xAF] + list(range(59))),
        "check-byte-only": [DLE, 0x02, 0x00, DLE, 0x03],
        "nothing-collected": [DLE, 0x02, DLE, 0x03],
        "stray-then-frame": [0x7F] + dle_frame([0x00, 0x01, 0x00]),
        "bad-check": [DLE, 0x02, 0x00, 0x01, 0x00, 0x02, DLE, 0x03],
        "two-frames": dle_frame([0x00, 0x00]) + dle_frame([0x00, 0x01, 0x00]),
    }
    for name, line in answers.items():
        write("dle_receive", name, [0] + line)
    write("dle_receive", "format-ok-bytewise", [1] + answers["format-ok"])
    write("dle_receive", "doubled-dle-split", [5] + answers["doubled-dle"])

    messages = {
        "status-only": message([0x00, 0x00]),
        "reader-text": message([0x00, 0x0B] + list(b"ZT Encoder\0")),
        "key-value": message([0x00, 0x04] + list(b"v=1\0")),
        "empty-body": message([]),
    }
    for name, line in messages.items():
        write("header_receive", name, [0] + line)
    write("header_receive", "reader-text-split", [3] + messages["reader-text"])


def card_corpus():
    args = lambda *values: list(values) + [0] * (40 - len(values))
    seeds = {
        "format": [0] + args() + ok([0x00]),
        "format-refused": [0] + args() + ok([0xAE]),
        "key-settings": [1] + args() + ok([0x00, 0x0F, 0x01]),
        "file-ids": [2, ] + args(16) + ok([0x00, 0x01, 0x02]),
        "delete-file": [3] + args(1) + ok([0x00]),
        "delete-application": [4] + args(0, 0x12, 0x34, 0x56) + ok([0x00]),
        "create-application": [5] + args(1, 2, 3, 0x0F, 2) + ok([0x00]),
        "select-application": [6] + args(1, 2, 3) + ok([0x00]),
        "file-settings": [7] + args(1) + ok([0x00, 0x00, 0x03, 0x11, 0x22, 0x20, 0x01, 0x00]),
        "create-file": [8] + args(1, 0, 0xEE, 0xEE, 0x01, 0x20) + ok([0x00]),
        "read-100": [9] + args(1, 0, 0, 0x00, 100) + ok([0xAF] + list(range(59)))
        + ok([0x00] + list(range(41))),
        "read-first-frame": [9] + args(1, 0, 0, 0, 0) + ok([0xAF] + list(range(59))),
        "write-111": [10] + args(1, 0, 0, 0x00, 111) + ok([0xAF]) + ok([0x00]),
        "write-52": [10] + args(1, 0, 0, 0x00, 52) + ok([0x00]),
        "authenticate": [11] + args() + ok([0xAF] + ENCIPHERED) + ok([0x00] + ENCIPHERED),
        "authenticate-proven": [11] + args() + ok([0xAF] + ENCIPHERED)
        + ok([0x00] + PROOF_OF_KNOWN_CHALLENGE),
        "change-key-settings": [12] + args(0x0F) + ok([0x00]),
        "change-key": [13] + args(1, 1) + ok([0x00]),
        "change-file-settings": [14] + args(1, 0, 0xEE, 0xEE) + ok([0x00]),
        "activate": [15] + args(0) + ok([]) + ok([0x44, 0x00, 0x20, 0x07] + UID),
        "ats": [16] + args(0) + ok([0x06, 0x75, 0x77, 0x81, 0x02, 0x80]),
        "bad-check": [0] + args() + raw([DLE, 0x02, 0x00, 0x01, 0x00, 0x02, DLE, 0x03]),
        # GetVersion of an EV1 (the example of the Quio QM-ABCM7 module manual).
        "version": [17] + args() + ok([0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x16, 0x05])
        + ok([0xAF, 0x04, 0x01, 0x01, 0x01, 0x04, 0x16, 0x05])
        + ok([0x00, 0x04, 0x0B, 0x30, 0x9A, 0x4F, 0x22, 0x80, 0xBA, 0x24, 0x17, 0xA9, 0x20,
              0x07, 0x11]),
        "application-ids": [18] + args(28) + ok([0xAF] + list(range(57)))
        + ok([0x00, 0x01, 0x02, 0x03]),
        "free-memory": [19] + args() + ok([0x00, 0x00, 0x1E, 0x00]),
        "key-version": [20] + args(1) + ok([0x00, 0xF0]),
        "create-backup-file": [21] + args(1, 0, 0xEE, 0xEE, 0, 1) + ok([0x00]),
        "create-value-file": [22] + args(2, 0, 0xEE, 0xEE) + ok([0x00]),
        "create-record-file": [23] + args(3, 0, 1, 0xEE, 0xEE, 0, 1, 0, 1) + ok([0x00]),
        "get-value": [24] + args(2, 0, 0) + ok([0x00, 0xFE, 0xFF, 0xFF, 0xFF]),
        "credit": [25] + args(2, 0, 0, 0, 0, 0, 0, 5) + ok([0x00]),
        "write-record": [26] + args(3, 0, 0, 0, 0, 70) + ok([0xAF]) + ok([0x00]),
        "read-records": [27] + args(3, 0, 0, 0, 0, 0, 200)
        + ok([0xAF] + list(range(59))) + ok([0x00] + list(range(11))),
        "read-records-too-long": [27] + args(3, 0, 0, 0, 0, 0, 60)
        + ok([0xAF] + list(range(59))) + ok([0x00] + list(range(11))),
        "commit": [28] + args(0, 0, 1) + ok([0x00]),
        "file-settings-ex": [29] + args(2, 0, 32)
        + ok([0x00, 0x02, 0x00, 0xEE, 0xEE] + [0] * 12 + [1]),
        # Secured transfers in each session kind (the MACs and CRCs are wrong: the fuzzer
        # starts from answers of the right shape and length).
        "read-ex-legacy-mac": [34] + args(2, 1, 1, 0, 0, 16) + ok([0x00] + list(range(20))),
        "read-ex-legacy-enciphered": [34] + args(2, 1, 3, 0, 0, 16) + ok([0x00] + list(range(24))),
        "read-ex-aes-mac": [34] + args(5, 1, 1, 0, 0, 16) + ok([0x00] + list(range(24))),
        "read-ex-aes-enciphered": [34] + args(5, 1, 3, 0, 0, 16) + ok([0x00] + list(range(32))),
        "read-ex-whole-file": [34] + args(4, 1, 3, 0, 0, 0)
        + ok([0x00, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00, 0x00] + list(range(8)))
        + ok([0x00] + list(range(24))),
        "write-ex-legacy-enciphered": [35] + args(2, 1, 3, 0, 0, 100) + ok([0xAF]) + ok([0x00]),
        "write-ex-aes-mac": [35] + args(5, 1, 1, 0, 0, 60) + ok([0xAF]) + ok([0x00] + list(range(8))),
        "card-uid-aes": [36] + args(5) + ok([0x00] + list(range(16))),
        # An answer without even a status byte inside an EV1 session once made the MAC check
        # read far past the answer.
        "write-ex-answer-without-status": [35] + args(5, 1, 0, 0, 0, 60) + ok([]),
    }
    seeds.update(ev1_card_seeds(args))
    seeds.update(secured_seeds(args))
    seeds.update(secured_transaction_seeds(args))
    # Answers a hostile card gives: a whole-file read whose size is inflated past any buffer,
    # and in an AES session a status-only 0xAF to a whole command and an empty 0xAF frame in a
    # file read, both of which must end the session.
    aes = 3 * EV1_METHODS
    seeds["read-ex-whole-inflated"] = ([34] + args(0, 1, 0, 0, 0, 0)
                                       + ok([0x00, 0x00, 0x00, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF]))
    seeds["commit-aes-status-only-af"] = [28 + aes] + args(0, 0, 1) + ok([0xAF])
    seeds["read-ex-aes-empty-af"] = [34 + aes] + args(0, 1, 1, 0, 0, 16) + ok([0xAF])
    for name, data in seeds.items():
        write("card_answers", name, data)


def aes_session_corpus():
    """fuzz_aes_session: mutations (answer number, kind, where, value), 0xFF, then calls (which,
    two argument bytes). Kinds: 0 a byte changed, 1 another status, 2 cut short, 3 bytes added,
    4 the status alone, 5 an empty 0xAF frame."""
    calls = [0, 30, 5, 1, 0, 0, 1, 2, 0, 2, 30, 0, 3, 0, 0, 4, 1, 0, 5, 0, 0, 6, 0, 0]
    seeds = {
        "true-card": [0xFF] + calls,
        "status-only-af": [0, 4, 0, 0xAF, 0xFF] + [0, 31, 0, 3, 0, 0],
        "empty-af-in-read": [0, 5, 0, 0, 0xFF] + [0, 31, 0, 1, 30, 0],
        "forged-error-then-plain": [0, 4, 0, 0xAE, 0xFF] + [6, 0, 0, 2, 30, 0, 0, 30, 0],
        "mac-byte-changed": [1, 0, 5, 0x01, 0xFF] + [2, 200, 0, 2, 200, 0],
        "cut-short": [0, 2, 5, 0, 0xFF] + [5, 0, 0, 4, 2, 0],
        "bytes-added": [0, 3, 3, 0x00, 0xFF] + [3, 0, 0, 1, 2, 10],
        "second-frame-status": [1, 1, 0, 0x00, 0xFF] + [0, 3 * 79, 0, 0, 0, 0],
    }
    for name, data in seeds.items():
        write("aes_session", name, data)
        # fuzz_ev2_session takes the same inputs with an EV2 card in an EV2 session.
        write("ev2_session", name, data)


def card_answer_methods():
    """kMethods of fuzz_card_answers.cpp, read from its source: a seed that runs a method in an
    EV1 session names the method plus the session times kMethods, so the count must follow the
    methods the target has (a stale count sent these seeds to other methods)."""
    with open(os.path.join(HERE, "fuzz_card_answers.cpp")) as f:
        source = f.read()
    values = {}
    for name, expression in re.findall(r"constexpr unsigned (k\w*Method\w*) = ([^;]+);", source):
        values[name] = eval(expression, {}, values)
    return values["kMethods"]


# EV1 sessions of fuzz_card_answers: its session key, and answers with the right CMAC (NIST
# SP 800-38B, from the python3-cryptography package) so that inputs get past the MAC check.
EV1_METHODS = card_answer_methods()
EV1_SESSION_KEY = bytes([0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                         0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78])


def ev1_cipher(kind, key):
    from cryptography.hazmat.primitives.ciphers import algorithms
    if kind == "aes":
        return algorithms.AES(key[:16]), 16
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    return TripleDES(key[:16] + key[:8] if kind == "2k" else key[:24]), 8


def ev1_block(kind, key, data, encrypt, iv=None):
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    algorithm, size = ev1_cipher(kind, key)
    mode = modes.CBC(iv or bytes(size))
    c = Cipher(algorithm, mode)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(bytes(data)) + op.finalize()


def ev1_cmac(kind, key, iv, message):
    """The card's CMAC: its chain starts at iv, as a leading block enciphering to iv does."""
    from cryptography.hazmat.primitives import cmac
    algorithm, size = ev1_cipher(kind, key)
    lead = ev1_block(kind, key, iv, False)
    mac = cmac.CMAC(algorithm)
    mac.update(lead + bytes(message))
    return mac.finalize()


def ev1_card_seeds(args):
    seeds = {}
    sessions = {"2k": 1, "3k": 2, "aes": 3}
    for kind, index in sessions.items():
        size = 16 if kind == "aes" else 8
        key = EV1_SESSION_KEY
        iv = bytes(size)
        # GetKeySettings: the command's MAC advances the IV, the answer's ends it.
        iv = ev1_cmac(kind, key, iv, [0x45])
        mac = ev1_cmac(kind, key, iv, [0x0F, 0x01, 0x00])
        seeds["ev1-%s-key-settings" % kind] = ([1 + index * EV1_METHODS] + args()
                                                + ok([0x00, 0x0F, 0x01] + list(mac[:8])))
        # ReadData of 100 bytes: data and MAC as one string over two frames.
        iv = ev1_cmac(kind, key, bytes(size), [0xBD, 1, 0, 0, 0, 100, 0, 0])
        data = list(range(100))
        stream = data + list(ev1_cmac(kind, key, iv, data + [0x00])[:8])
        seeds["ev1-%s-read-100" % kind] = ([9 + index * EV1_METHODS] + args(1, 0, 0, 0x00, 100)
                                            + ok([0xAF] + stream[:59]) + ok([0x00] + stream[59:]))
    # AuthenticateAES with the zero key (the arguments' zeros) and the host challenge 01..10
    # that the target draws, the card's challenge B = 00..0F.
    zero = bytes(16)
    rnd_b = bytes(range(16))
    enc_b = ev1_block("aes", zero, rnd_b, True)
    rnd_a = bytes(range(1, 17))
    token = ev1_block("aes", zero, rnd_a + rnd_b[1:] + rnd_b[:1], True, enc_b)
    proof = ev1_block("aes", zero, rnd_a[1:] + rnd_a[:1], True, token[-16:])
    seeds["ev1-authenticate-aes"] = ([31] + args() + ok([0xAF] + list(enc_b))
                                     + ok([0x00] + list(proof)))
    # Regression: an answer whose length byte says 0 (no status byte) in an EV1 session.
    # (The fuzzer found it as ChangeKeyEx, method 33, in the AES session.)
    seeds["ev1-answer-without-status"] = [33 + 3 * EV1_METHODS] + list(bytes.fromhex(
        "018001010000000000000000000000020000000000000000000000000000870000000002095800"
        "00008d0000000000" "00"))
    seeds["ev1-change-key-aes"] = ([33 + 3 * EV1_METHODS] + args(1, 0x80, 1, 1)
                                   + ok([0x00] + [0] * 8))
    return seeds


# The keys fuzz_card_answers opens the secured transfers' sessions under (OpenSession): the
# legacy sessions take the first 16 bytes, the EV1 sessions as many as their cipher needs.
SECURED_SESSION_KEY = bytes([0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88])


def crc32_card(data):
    """The card's CRC32: IEEE 802.3 without the final inversion, low byte first."""
    import binascii
    return list(((binascii.crc32(bytes(data)) ^ 0xFFFFFFFF) & 0xFFFFFFFF).to_bytes(4, "little"))


def crc16_a(data):
    """CRC_A of ISO/IEC 14443-3 (start 0x6363, reflected polynomial 0x8408), low byte first."""
    crc = 0x6363
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return [crc & 0xFF, crc >> 8]


def legacy_cipher(kind, key, data, encrypt):
    """The legacy session's triple DES (one key twice for single DES), CBC from a zero chain:
    the card enciphers what it sends in this chain and forms its MAC the same way."""
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    k = key[:8] * 3 if kind == "des" else key[:16] + key[:8]
    c = Cipher(TripleDES(k), modes.CBC(bytes(8)))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(bytes(data)) + op.finalize()


def padded(data, block, marker=False):
    data = list(data) + ([0x80] if marker else [])
    return data + [0] * (-len(data) % block)


def secured_seeds(args):
    """Answers that prove themselves, so that inputs reach what follows the check: the padding,
    the end of a whole-file read, the delivery and the count. Read ex: file 1, offset 0."""
    seeds = {}
    key = SECURED_SESSION_KEY
    data = list(range(0x30, 0x40))
    read = lambda kind, comm, length: [34] + args(kind, 1, comm, 0, length >> 8, length & 0xFF)
    header = lambda length: [0xBD, 1, 0, 0, 0, length, 0, 0]
    # Legacy sessions: the 4-byte MAC, or CRC_A over the data, both over the data alone.
    for kind, index in (("des", 1), ("2k", 2)):
        mac = legacy_cipher(kind, key, padded(data, 8), True)[-8:-4]
        seeds["read-ex-legacy-%s-mac-valid" % kind] = (read(index, 1, 16)
                                                      + ok([0x00] + data + list(mac)))
        plain = padded(data + crc16_a(data), 8)
        seeds["read-ex-legacy-%s-enciphered-valid" % kind] = (
            read(index, 3, 16) + ok([0x00] + list(legacy_cipher(kind, key, plain, True))))
    # EV1 sessions: the command's CMAC sets the IV the answer continues from; the answer's MAC
    # and CRC32 cover its data and then its status.
    for kind, index in (("2k", 3), ("3k", 4), ("aes", 5)):
        size = 16 if kind == "aes" else 8
        iv = ev1_cmac(kind, key, bytes(size), header(16))
        mac = ev1_cmac(kind, key, iv, data + [0x00])[:8]
        seeds["read-ex-ev1-%s-mac-valid" % kind] = read(index, 1, 16) + ok([0x00] + data + list(mac))
        plain = padded(data + crc32_card(data + [0x00]), size)
        seeds["read-ex-ev1-%s-enciphered-valid" % kind] = (
            read(index, 3, 16) + ok([0x00] + list(ev1_block(kind, key, plain, True, iv))))
    # A whole-file read under AES: GetFileSettings (MACed) gives the size, and the card marks
    # the end of the data with 0x80 before its zeros.
    iv = ev1_cmac("aes", key, bytes(16), [0xF5, 1])
    settings = [0x00, 0x03, 0x00, 0x00, len(data), 0x00, 0x00]
    iv = ev1_cmac("aes", key, iv, settings + [0x00])
    settings_answer = [0x00] + settings + list(iv[:8])
    iv = ev1_cmac("aes", key, iv, header(0))
    plain = padded(data + crc32_card(data + [0x00]), 16, marker=True)
    seeds["read-ex-ev1-aes-whole-file-valid"] = (read(5, 3, 0) + ok(settings_answer)
                                                 + ok([0x00] + list(ev1_block("aes", key, plain,
                                                                                True, iv))))
    # WriteDataEx of 60 bytes with a MAC under AES: the card's answer MACs its status alone,
    # from the IV the host's MAC left. The target writes its fill byte 0xE7.
    written = [0x3D, 1, 0, 0, 0, 60, 0, 0] + [0xE7] * 60
    iv = ev1_cmac("aes", key, bytes(16), written)
    seeds["write-ex-ev1-aes-mac-valid"] = ([35] + args(5, 1, 1, 0, 0, 60) + ok([0xAF])
                                           + ok([0x00] + list(ev1_cmac("aes", key, iv,
                                                                       [0x00])[:8])))
    # GetCardUID under AES: UID, CRC32 over UID and status, zeros.
    iv = ev1_cmac("aes", key, bytes(16), [0x51])
    plain = padded(UID + crc32_card(UID + [0x00]), 16)
    seeds["card-uid-aes-valid"] = [36] + args(5) + ok([0x00] + list(ev1_block("aes", key, plain,
                                                                             True, iv)))
    return seeds


def secured_transaction_seeds(args):
    """Value and record answers that prove themselves, in a legacy DES session (session byte 1)
    and an AES session (5), file 1: a value of 1000, an amount of 5, records of 16 bytes."""
    seeds = {}
    key = SECURED_SESSION_KEY
    value = list((1000).to_bytes(4, "little"))
    amount = list((5).to_bytes(4, "little"))
    get_value = lambda session, comm: [24] + args(1, comm, session)
    credit = lambda session, comm: [25] + args(1, comm, session, 0, 0, 0, 0, 5)
    write_record = lambda session, comm, length: [26] + args(1, comm, session, 0, 0, length)
    read_records = lambda session, comm, count: [27] + args(1, comm, session, 0, count, 0, 200)
    records = list(range(0x40, 0x60))
    # GetFileSettings of a linear record file: type 3, the mode, rights 0000, records of 16
    # bytes, at most 4, 2 held.
    record_settings = lambda comm: [0x03, comm, 0x00, 0x00, 16, 0, 0, 4, 0, 0, 2, 0, 0]

    # Legacy DES session: MAC and CRC_A over the value or records alone.
    mac = legacy_cipher("des", key, padded(value, 8), True)[-8:-4]
    seeds["get-value-legacy-mac-valid"] = get_value(1, 1) + ok([0x00] + value + list(mac))
    plain = padded(value + crc16_a(value), 8)
    seeds["get-value-legacy-enciphered-valid"] = (
        get_value(1, 3) + ok([0x00] + list(legacy_cipher("des", key, plain, True))))
    seeds["credit-legacy-enciphered"] = credit(1, 3) + ok([0x00])
    seeds["write-record-legacy-mac"] = write_record(1, 1, 60) + ok([0xAF]) + ok([0x00])
    # Every record asked for: the card marks their end.
    plain = padded(records + crc16_a(records), 8, marker=True)
    seeds["read-records-legacy-enciphered-valid"] = (
        read_records(1, 3, 0) + ok([0x00] + record_settings(3))
        + ok([0x00] + list(legacy_cipher("des", key, plain, True))))

    # AES session: the command's CMAC (or its cryptogram's last block) is the IV the answer
    # continues from; an answer's MAC and CRC32 cover its data and then its status, a
    # command's the command byte and every parameter before the data.
    zero = bytes(16)
    iv = ev1_cmac("aes", key, zero, [0x6C, 1])
    seeds["get-value-aes-mac-valid"] = get_value(5, 1) + ok(
        [0x00] + value + list(ev1_cmac("aes", key, iv, value + [0x00])[:8]))
    plain = padded(value + crc32_card(value + [0x00]), 16)
    seeds["get-value-aes-enciphered-valid"] = get_value(5, 3) + ok(
        [0x00] + list(ev1_block("aes", key, plain, True, iv)))
    iv = ev1_cmac("aes", key, zero, [0x0C, 1] + amount)
    seeds["credit-aes-mac-valid"] = credit(5, 1) + ok(
        [0x00] + list(ev1_cmac("aes", key, iv, [0x00])[:8]))
    cryptogram = ev1_block("aes", key, padded(amount + crc32_card([0x0C, 1] + amount), 16), True,
                           zero)
    seeds["credit-aes-enciphered-valid"] = credit(5, 3) + ok(
        [0x00] + list(ev1_cmac("aes", key, cryptogram[-16:], [0x00])[:8]))
    # The target writes its fill byte 0xE7.
    header = [0x3B, 1, 0, 0, 0, 30, 0, 0]
    written = [0xE7] * 30
    cryptogram = ev1_block("aes", key, padded(written + crc32_card(header + written), 16), True,
                           zero)
    seeds["write-record-aes-enciphered-valid"] = write_record(5, 3, 30) + ok(
        [0x00] + list(ev1_cmac("aes", key, cryptogram[-16:], [0x00])[:8]))
    for comm, count in ((1, 2), (3, 0)):
        iv = ev1_cmac("aes", key, zero, [0xF5, 1])
        settings = record_settings(comm)
        iv = ev1_cmac("aes", key, iv, settings + [0x00])
        settings_answer = [0x00] + settings + list(iv[:8])
        iv = ev1_cmac("aes", key, iv, [0xBB, 1, 0, 0, 0, count, 0, 0])
        if comm == 1:
            answer = records + list(ev1_cmac("aes", key, iv, records + [0x00])[:8])
        else:
            plain = padded(records + crc32_card(records + [0x00]), 16, marker=True)
            answer = list(ev1_block("aes", key, plain, True, iv))
        name = "read-records-aes-%s-valid" % ("mac" if comm == 1 else "enciphered")
        seeds[name] = read_records(5, comm, count) + ok(settings_answer) + ok([0x00] + answer)
    return seeds


def reader_corpus():
    args = lambda *values: list(values) + [0] * (96 - len(values))
    text = lambda s: [len(s)] + list(s.encode())
    seeds = {
        "begin-activation": [0] + args(50) + ok([]),
        "activation-data": [1] + args(0) + ok([0x44, 0x00, 0x20, 0x07] + UID),
        "ats": [2] + args(0) + ok([0x06, 0x75, 0x77, 0x81, 0x02, 0x80]),
        "option-byte": [3] + args(0x12) + ok([]),
        "transmit-bits": [4] + args(9) + ok([]),
        "twelve-bytes": [5] + args(1) + ok(list(range(12))),
        "command-45": [6] + args() + ok([]),
        "command-e0": [7] + args() + ok([]),
        "set-key-value": [8] + args(*(text("key") + text("value"))) + ok([]),
        "get-key-value": [9] + args(*text("key")) + ok(list(b"value\0")),
        "reader-text": [10] + args() + ok(list(b"ZT Encoder\0")),
        "multi-part": [11] + args(1, 2, 3, 0, 1, 0, 2)
        + payload([0x80, 3, 1, 2, 3], join=True)
        + payload([0x80, 2, 4, 5], join=True) + ok([6]),
        "multi-part-refused": [11] + args(1, 2, 3, 0, 1, 0, 2) + payload([0x6A, 0]),
        "begin-activation-msg": [12] + args(50) + ok_message([]),
        "set-key-value-msg": [13] + args(*(text("key") + text("value"))) + ok_message([]),
        "get-key-value-msg": [14] + args(*text("key")) + ok_message(list(b"value\0")),
        "command-e0-msg": [15] + args() + ok_message([]),
        "option-byte-msg": [16] + args(0x12) + ok_message([]),
        "reader-text-msg": [17] + args() + ok_message(list(b"ZT Encoder\0")),
    }
    for name, data in seeds.items():
        write("reader_answers", name, data)


def sim_corpus():
    requests = {
        "format": dle_frame([0x52, 0x01, 0xFC]),
        "begin-activation": dle_frame([0x4E, 0x02, 0x00, 0x32]),
        "activation-data": dle_frame([0x50, 0x00]),
        "ats": dle_frame([0x51, 0x00]),
        "option-byte": dle_frame([0x54, 0x01, 0x12]),
        "select-application": dle_frame([0x52, 0x04, 0x5A, 0x01, 0x02, 0x03]),
        "key-settings": dle_frame([0x52, 0x01, 0x45]),
        "option-byte-msg": message([0x54, 0x01, 0x12]),
        "reader-text-msg": message([0x4F, 0x00]),
    }
    for name, frame in requests.items():
        write("sim_encoder", name, [0, len(frame)] + frame)
    session = []
    for name in ("begin-activation", "activation-data", "ats", "key-settings"):
        session += [len(requests[name])] + requests[name]
    write("sim_encoder", "session", [0] + session)
    split = requests["select-application"]
    write("sim_encoder", "split-request", [0, 3] + split[:3] + [len(split) - 3] + split[3:])
    write("sim_encoder", "empty-field", [1, len(requests["activation-data"])]
          + requests["activation-data"])

    def stream_of(frames):
        out = [0]
        for frame in frames:
            out += [len(frame)] + frame
        return out

    def text_request(code, text):
        data = list(text.encode()) + [0]
        return dle_frame([code, len(data)] + data)

    write("sim_encoder", "key-value-round-trip", stream_of(
        [text_request(0xE1, "key=value"), text_request(0xE2, "key"), text_request(0xE2, "other")]))
    write("sim_encoder", "key-value-store-full", stream_of(
        [text_request(0xE1, "k%02d=v" % i) for i in range(33)]))
    # Address 0x0010, 112 bytes: three answer frames, the last one short.
    write("sim_encoder", "multi-part-read",
          stream_of([dle_frame([0xF0, 0x07, 0x00, 0x10, 0x00, 0x70, 1, 2, 3])]))
    write("sim_encoder", "multi-part-past-memory",
          stream_of([dle_frame([0xF0, 0x07, 0x0F, 0xF0, 0x00, 0x20, 1, 2, 3])]))

    commands = [
        [0x45],
        [0x6F],
        [0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02],
        [0x5A, 0x01, 0x02, 0x03],
        [0xCD, 0x01, 0x00, 0xEE, 0xEE, 0x80, 0x00, 0x00],
        [0x6F],
        [0xF5, 0x01],
        [0x3D, 0x01, 0, 0, 0, 0x40, 0, 0] + list(range(52)),
        [0xAF] + list(range(12)),
        [0xBD, 0x01, 0, 0, 0, 0, 0, 0],
        [0xAF],
        [0xDF, 0x01],
    ]
    stream = []
    for command in commands:
        stream += [len(command)] + command
    write("sim_card", "application-and-file", [0] + stream)
    write("sim_card", "authenticated", [1] + stream + [1, 0xFC])
    write("sim_card", "authenticate-start", [0, 2, 0x0A, 0x00])
    # The same in an EV1 session of the card master key (ISO authentication, first byte bit 1),
    # and an AES application opened by its own authentication's first step.
    write("sim_card", "ev1-session", [2] + stream + [1, 0xFC])
    aes = [[0xCA, 0x0A, 0x0E, 0x05, 0x0F, 0x82], [0x5A, 0x0A, 0x0E, 0x05], [0xAA, 0x00],
           [0x45], [0x1A, 0x00]]
    write("sim_card", "ev1-aes-application",
          [2] + [piece for command in aes for piece in [len(command)] + command])

    # Pieces the harness protects with the session key (see fuzz_sim_card.cpp).
    def enciphered(header, data):
        return [0xC0 | len(header), len(data)] + header + data

    def maced(header, data):
        return [0xD0 | len(header), len(data)] + header + data

    def authenticate(key_no):
        return [0xE0 | key_no]

    def plain(command):
        return [len(command)] + command

    def io_header(code, file_no, length):
        return [code, file_no, 0, 0, 0, length, 0, 0]

    secured = (plain([0xCA, 0x01, 0x02, 0x03, 0x0F, 0x02]) + plain([0x5A, 0x01, 0x02, 0x03])
               + authenticate(0)
               + enciphered([0x54], [0x0F])
               # Enciphered file 1 and MACed file 2, every right with key 0, 64 bytes each.
               + plain([0xCD, 0x01, 0x03, 0x00, 0x00, 0x40, 0x00, 0x00])
               + plain([0xCD, 0x02, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00])
               + enciphered(io_header(0x3D, 1, 16), list(range(16)))
               + plain(io_header(0xBD, 1, 16))
               + maced(io_header(0x3D, 2, 16), list(range(16, 32)))
               + plain(io_header(0xBD, 2, 16))
               + enciphered([0x5F, 0x02], [0x03, 0x00, 0x00])
               + plain([0xF5, 0x02])
               # The authenticated key changed: the session ends with it.
               + enciphered([0xC4, 0x00], [0x11] * 16)
               + plain([0x45]))
    write("sim_card", "secured-application", [1] + secured)
    write("sim_card", "enciphered-write-long",
          [1] + plain([0xCA, 0x01, 0x02, 0x03, 0x0F, 0x01]) + plain([0x5A, 0x01, 0x02, 0x03])
          + plain([0xCD, 0x01, 0x03, 0x00, 0x00, 0x80, 0x00, 0x00]) + authenticate(0)
          + enciphered(io_header(0x3D, 1, 52), list(range(52)))
          + plain(io_header(0xBD, 1, 0)) + plain([0xAF]))
    write("sim_card", "application-ids",
          [1] + plain([0xCA, 0x01, 0x02, 0x03, 0x0F, 0x01])
          + plain([0xCA, 0x04, 0x05, 0x06, 0x0F, 0x01]) + plain([0x6A]))
    write("sim_card", "unknown-command", [0, 3, 0x77, 0x01, 0x02])
    le32 = lambda value: [(value >> shift) & 0xFF for shift in (0, 8, 16, 24)]
    # Backup, value and record files of every protection, changed in one transaction and
    # committed, then read; a cyclic file written past its size.
    write("sim_card", "transactions",
          [1] + plain([0xCA, 0x01, 0x02, 0x03, 0x0F, 0x01]) + plain([0x5A, 0x01, 0x02, 0x03])
          + plain([0xCB, 0x01, 0x00, 0xEE, 0xEE, 0x10, 0x00, 0x00])
          + plain([0xCC, 0x02, 0x00, 0xEE, 0xEE] + le32(0) + le32(1000) + le32(10) + [0x01])
          + plain([0xCC, 0x03, 0x03, 0x00, 0x00] + le32(0) + le32(1000) + le32(10) + [0x00])
          + plain([0xCC, 0x04, 0x01, 0x00, 0x00] + le32(0) + le32(1000) + le32(10) + [0x00])
          + plain([0xC1, 0x05, 0x00, 0xEE, 0xEE, 0x08, 0, 0, 0x03, 0, 0])
          + plain([0xC0, 0x06, 0x03, 0x00, 0x00, 0x08, 0, 0, 0x02, 0, 0])
          + authenticate(0)
          + plain(io_header(0x3D, 1, 4) + [1, 2, 3, 4])
          + plain([0x0C, 0x02] + le32(5)) + plain([0xDC, 0x02] + le32(3))
          + enciphered([0x0C, 0x03], le32(7)) + maced([0xDC, 0x04], le32(2))
          + plain(io_header(0x3B, 5, 8) + list(range(8)))
          + enciphered(io_header(0x3B, 6, 8), list(range(8)))
          + plain([0xC7])
          + plain([0x1C, 0x02] + le32(3)) + plain([0xA7])
          + plain([0x6C, 0x02]) + plain([0x6C, 0x03]) + plain([0x6C, 0x04])
          + plain(io_header(0xBB, 5, 0)) + plain(io_header(0xBB, 6, 0))
          + plain([0xF5, 0x02]) + plain([0xF5, 0x05]) + plain([0xEB, 0x05]) + plain([0xC7]))


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    receive_corpus()
    card_corpus()
    aes_session_corpus()
    reader_corpus()
    sim_corpus()
