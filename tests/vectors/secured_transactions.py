#!/usr/bin/env python3
"""Prints the frames of tests/test_secured_transactions.cpp's scripted conversations: value and
record commands in MACed and enciphered communication, in a legacy DES session and an AES
session, each byte worked out here with python3-cryptography (DES/AES, and AES-CMAC of NIST
SP 800-38B) and binascii's CRC32, not with the library's code. The rules they follow:
- legacy session: MAC = the first 4 bytes of the last block of DES CBC encipherment from a
  zero chain over the data alone, zero padded; enciphered = data, CRC_A (ISO/IEC 14443-3) over
  the data alone, zeros to 8 bytes; the host sends each block deciphered after XOR with the
  previous cryptogram, the card sends DES CBC encipherment from a zero chain;
- EV1 session: the command's CMAC covers the command byte and every parameter (it is sent as
  the first 8 bytes of the MAC when the file is MACed) and becomes the IV; the answer's CMAC
  covers its data and then its status; enciphered data carry a CRC32 (no final inversion)
  over the command, its parameters and the data going out, over the data and the status coming
  back, then zeros (a read of every record: 0x80, then zeros, as SpringCard's DesfireAPI,
  sprox_desfire_read.c, has real cards answer) to the block, AES CBC from the IV,
  whose last cryptogram block becomes the IV.
Run it again after changing a conversation, and paste its output into the test."""
import binascii

from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LEGACY_KEY = bytes.fromhex("3A91047C5ED288163A91047C5ED28816")
AES_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")


def le(value, size):
    return list((value & ((1 << (8 * size)) - 1)).to_bytes(size, "little"))


def padded(data, block, marker=False):
    data = list(data) + ([0x80] if marker else [])
    return data + [0] * (-len(data) % block)


def crc16_a(data):
    crc = 0x6363
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return [crc & 0xFF, crc >> 8]


def crc32(data):
    return le(binascii.crc32(bytes(data)) ^ 0xFFFFFFFF, 4)


def des(block, encrypt):
    c = Cipher(TripleDES(LEGACY_KEY[:8] * 3), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return list(op.update(bytes(block)) + op.finalize())


def legacy_mac(data):
    chain = [0] * 8
    for i in range(0, len(padded(data, 8)) or 8, 8):
        block = (padded(data, 8) or [0] * 8)[i:i + 8]
        chain = des([a ^ b for a, b in zip(block, chain)], True)
    return chain[:4]


def legacy_chain(plain, encrypt):
    """Each block XORed with the previous cryptogram, then deciphered (the host's send chain)
    or enciphered (the card's)."""
    out, chain = [], [0] * 8
    for i in range(0, len(plain), 8):
        chain = des([a ^ b for a, b in zip(plain[i:i + 8], chain)], encrypt)
        out += chain
    return out


def legacy_send(plain):
    return legacy_chain(plain, False)


def legacy_card(plain):
    return legacy_chain(plain, True)


class Aes:
    def __init__(self):
        self.iv = bytes(16)

    def cmac(self, message):
        """CMAC whose chain starts at the IV: a leading block that enciphers to the IV."""
        d = Cipher(algorithms.AES(AES_KEY), modes.ECB()).decryptor()
        lead = d.update(self.iv) + d.finalize()
        mac = cmac.CMAC(algorithms.AES(AES_KEY))
        mac.update(lead + bytes(message))
        self.iv = mac.finalize()
        return list(self.iv[:8])

    def encipher(self, plain):
        e = Cipher(algorithms.AES(AES_KEY), modes.CBC(self.iv)).encryptor()
        out = e.update(bytes(plain)) + e.finalize()
        self.iv = out[-16:]
        return list(out)


# GetFileSettings of the linear record files: file 3 enciphered, records of 20 bytes, 2 held;
# file 4 MACed, records of 12 bytes, 1 held (written at offset 2, the rest cleared).
ENCIPHERED_SETTINGS = [0x03, 0x03, 0x00, 0x00, 20, 0, 0, 4, 0, 0, 2, 0, 0]
MACED_SETTINGS = [0x03, 0x01, 0x00, 0x00, 12, 0, 0, 4, 0, 0, 1, 0, 0]
MACED_RECORD = [0, 0] + list(range(0x50, 0x5A))


def hexs(data):
    return " ".join("%02X" % b for b in data)


def legacy_conversation():
    steps = []
    amount = le(100, 4)
    steps.append(([0x0C, 1] + amount + legacy_mac(amount), [0x00]))
    amount = le(5, 4)
    steps.append(([0xDC, 1] + legacy_send(padded(amount + crc16_a(amount), 8)), [0x00]))
    value = le(1095, 4)
    steps.append(([0x6C, 1], [0x00] + legacy_card(padded(value + crc16_a(value), 8))))
    value = le(-7, 4)
    steps.append(([0x6C, 2], [0x00] + value + legacy_mac(value)))
    record = list(range(0x20, 0x34))
    steps.append(([0x3B, 3, 0, 0, 0, 20, 0, 0]
                  + legacy_send(padded(record + crc16_a(record), 8)), [0x00]))
    part = list(range(0x50, 0x5A))
    steps.append(([0x3B, 4, 2, 0, 0, 10, 0, 0] + part + legacy_mac(part), [0x00]))
    steps.append(([0xC7], [0x00]))
    steps.append(([0xF5, 4], [0x00] + MACED_SETTINGS))
    steps.append(([0xBB, 4, 0, 0, 0, 1, 0, 0], [0x00] + MACED_RECORD + legacy_mac(MACED_RECORD)))
    steps.append(([0xF5, 3], [0x00] + ENCIPHERED_SETTINGS))
    records = list(range(0x60, 0x74)) + record
    steps.append(([0xBB, 3, 0, 0, 0, 0, 0, 0],
                  [0x00] + legacy_card(padded(records + crc16_a(records), 8, marker=True))))
    return steps


def aes_conversation():
    s = Aes()
    steps = []
    command = [0x0C, 1] + le(100, 4)
    sent = command + s.cmac(command)
    steps.append((sent, [0x00] + s.cmac([0x00])))
    command = [0xDC, 1]
    amount = le(5, 4)
    sent = command + s.encipher(padded(amount + crc32(command + amount), 16))
    steps.append((sent, [0x00] + s.cmac([0x00])))
    s.cmac([0x6C, 1])
    value = le(1095, 4)
    steps.append(([0x6C, 1], [0x00] + s.encipher(padded(value + crc32(value + [0x00]), 16))))
    s.cmac([0x6C, 2])
    value = le(-7, 4)
    steps.append(([0x6C, 2], [0x00] + value + s.cmac(value + [0x00])))
    header = [0x3B, 3, 0, 0, 0, 20, 0, 0]
    record = list(range(0x20, 0x34))
    sent = header + s.encipher(padded(record + crc32(header + record), 16))
    steps.append((sent, [0x00] + s.cmac([0x00])))
    header = [0x3B, 4, 2, 0, 0, 10, 0, 0]
    part = list(range(0x50, 0x5A))
    sent = header + part + s.cmac(header + part)
    steps.append((sent, [0x00] + s.cmac([0x00])))
    s.cmac([0xC7])
    steps.append(([0xC7], [0x00] + s.cmac([0x00])))
    s.cmac([0xF5, 4])
    steps.append(([0xF5, 4], [0x00] + MACED_SETTINGS + s.cmac(MACED_SETTINGS + [0x00])))
    s.cmac([0xBB, 4, 0, 0, 0, 1, 0, 0])
    steps.append(([0xBB, 4, 0, 0, 0, 1, 0, 0],
                  [0x00] + MACED_RECORD + s.cmac(MACED_RECORD + [0x00])))
    s.cmac([0xF5, 3])
    steps.append(([0xF5, 3],
                  [0x00] + ENCIPHERED_SETTINGS + s.cmac(ENCIPHERED_SETTINGS + [0x00])))
    s.cmac([0xBB, 3, 0, 0, 0, 0, 0, 0])
    records = list(range(0x60, 0x74)) + record
    steps.append(([0xBB, 3, 0, 0, 0, 0, 0, 0],
                  [0x00] + s.encipher(padded(records + crc32(records + [0x00]), 16,
                                             marker=True))))
    return steps


def table(name, steps):
    print("const std::vector<Step> %s = {" % name)
    for sent, answer in steps:
        print('    {"%s",\n     "%s"},' % (hexs(sent), hexs(answer)))
    print("};")


if __name__ == "__main__":
    table("kLegacyDesConversation", legacy_conversation())
    table("kAesConversation", aes_conversation())
