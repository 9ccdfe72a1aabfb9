#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Offline writes into Debian's OVMF variable images (zqfw.varstore).

The firmware reading such a store back is the debian-sb scenarios' part;
these check the bytes: what the parser finds in the real images, that a
write leaves everything else as it was, and that the load option matches
the one the UEFI shell's "bcfg driver add" wrote on the firmware itself.
"""

import base64
import os
import struct
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zqfw import paths, varstore   # noqa: E402

CERT_X509_GUID = uuid.UUID('a5c059a1-94e4-4aa7-87b5-ab155c2bf072')
SECURITY_DATABASE_GUID = uuid.UUID('d719b2cb-3d3a-4596-a3bc-dad00e67656f')

# Data of Driver0000 as the 2026.08 shell's "bcfg driver add 0
# fs0:\RescueHotkeyDxe.efi "Recovery hotkey driver"" left it in the
# variable store of Debian's OVMF_CODE_4M.fd, with the ESP (MBR signature
# 0x5A51E5B0, partition 1 at LBA 0x800, 0x8000 sectors) on AHCI port 0.
BCFG_DRIVER0000 = bytes.fromhex(
    '0100000078005200650063006f007600650072007900200068006f0074006b00650079002000'
    '640072006900760065007200000002010c00d041030a0000000001010600021f03120a000000'
    'ffff000004012a000100000000080000000000000080000000000000b0e5515a000000000000'
    '000000000000010104042e005c0052006500730063007500650048006f0074006b0065007900'
    '4400780065002e0065006600690000007fff0400')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def x509_certs(esl):
    """DER certificates of the X.509 entries of EFI_SIGNATURE_LISTs."""
    out, at = [], 0
    while at < len(esl):
        sig_type = uuid.UUID(bytes_le=esl[at:at + 16])
        list_size, header_size, sig_size = struct.unpack_from('<III', esl, at + 16)
        entries = esl[at + 28 + header_size:at + list_size]
        for n in range(0, len(entries), sig_size):
            if sig_type == CERT_X509_GUID:
                out.append(entries[n + 16:n + sig_size])     # past SignatureOwner
        at += list_size
    return out


def pem_der(path):
    text = read(path).decode()
    body = text.split('-----BEGIN CERTIFICATE-----')[1].split('-----END CERTIFICATE-----')[0]
    return base64.b64decode(''.join(body.split()))


class VarStoreTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = paths.debian_ovmf_dir()
        cls.blank = read(os.path.join(cls.folder, 'OVMF_VARS_4M.fd'))
        cls.snakeoil = read(os.path.join(cls.folder, 'OVMF_VARS_4M.snakeoil.fd'))

    def test_debian_images_parse_and_round_trip(self):
        for name in ('OVMF_VARS_4M.fd', 'OVMF_VARS_4M.snakeoil.fd', 'OVMF_VARS_4M.ms.fd'):
            with self.subTest(image=name):
                image = read(os.path.join(self.folder, name))
                store = varstore.VarStore(image)
                self.assertTrue(store.authenticated)
                self.assertEqual(store.to_bytes(), image)
        self.assertEqual(varstore.VarStore(self.blank).variables, [])

    def test_snakeoil_keys_are_the_shipped_certificate(self):
        store = varstore.VarStore(self.snakeoil)
        cert = pem_der(paths.debian_snakeoil_key()[1])
        for name, guid in (('PK', varstore.GLOBAL_VARIABLE_GUID),
                           ('KEK', varstore.GLOBAL_VARIABLE_GUID), ('db', SECURITY_DATABASE_GUID)):
            with self.subTest(variable=name):
                var = store.get(name, guid)
                self.assertIsNotNone(var)
                self.assertEqual(var.state, varstore.VAR_ADDED)
                # NV, BS, RT and time-based authenticated write access.
                self.assertEqual(var.attributes, 0x27)
                self.assertEqual(x509_certs(var.data), [cert])

    def test_driver_option_is_the_one_bcfg_writes(self):
        path = varstore.sata_file_path(0, 1, 0x5A51E5B0, 0x800, 0x8000, '\\RescueHotkeyDxe.efi')
        self.assertEqual(varstore.load_option('Recovery hotkey driver', path), BCFG_DRIVER0000)

    def test_adding_a_driver_changes_only_free_space(self):
        store = varstore.VarStore(self.snakeoil)
        free = store.free
        before = [(v.name, v.guid, v.data) for v in store.variables if v.live]
        name = varstore.add_driver_option(store, 0, 'Recovery hotkey driver', b'\x7f\xff\x04\x00')
        self.assertEqual(name, 'Driver0000')
        image = store.to_bytes()
        self.assertEqual(image[:free], self.snakeoil[:free])
        self.assertEqual(len(image), len(self.snakeoil))
        again = varstore.VarStore(image)            # headers and checksum still valid
        # (Older releases' snakeoil stores come from a booted firmware, with
        # more variables and retired copies in them.)
        live = [(v.name, v.guid, v.data) for v in again.variables if v.live]
        self.assertEqual(live[:-2], before)
        self.assertEqual([n for n, _, _ in live[-2:]], ['Driver0000', 'DriverOrder'])
        order = again.get('DriverOrder')
        self.assertEqual((order.data, order.attributes), (b'\x00\x00', varstore.NV_BS_RT))
        self.assertEqual(again.get('Driver0000').data[:4], b'\x01\x00\x00\x00')
        self.assertTrue(all(b == 0xFF for b in image[again.free:again.limit]))

    def test_rewrite_retires_the_old_copy(self):
        store = varstore.VarStore(self.blank)
        for number, text in ((0, 'first'), (1, 'second'), (0, 'first again')):
            varstore.add_driver_option(store, number, text, b'\x7f\xff\x04\x00')
        again = varstore.VarStore(store.to_bytes())
        live = [(v.name, v.data) for v in again.variables if v.live]
        self.assertEqual([n for n, _ in live], ['Driver0001', 'Driver0000', 'DriverOrder'])
        self.assertEqual(again.get('DriverOrder').data, struct.pack('<2H', 0, 1))
        self.assertIn('first again'.encode('utf-16-le'), again.get('Driver0000').data)
        # Retired as the variable driver retires them: in transition, then deleted.
        dead = [v for v in again.variables if not v.live]
        self.assertEqual(len(dead), 3)
        self.assertTrue(all(v.state == 0x3C for v in dead))

    def test_refuses_what_it_cannot_write(self):
        code = read(os.path.join(self.folder, 'OVMF_CODE_4M.fd'))
        with self.assertRaises(varstore.VarStoreError):
            varstore.VarStore(code)
        torn = bytearray(self.snakeoil)
        torn[varstore.VarStore(self.snakeoil).free + 8] = 0
        with self.assertRaises(varstore.VarStoreError):
            varstore.VarStore(bytes(torn))
        store = varstore.VarStore(self.snakeoil)
        with self.assertRaises(varstore.VarStoreError):
            store.set('db', b'x', attributes=0x27, guid=SECURITY_DATABASE_GUID)
        with self.assertRaises(varstore.VarStoreError):
            store.set('Big', bytes(store.limit - store.free))
        self.assertEqual(store.to_bytes(), self.snakeoil)


if __name__ == '__main__':
    unittest.main()
