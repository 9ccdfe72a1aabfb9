#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""tools/zq-measure: the event log of a real recovery boot replayed to the
PCRs its TPM reported (tests/firmware/os/data, captured by the measured-boot
scenario), logs that must not replay or parse, and the Authenticode digest
against the one sbsign signs into an image."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tools'))
from zqmeasure import authenticode, eventlog  # noqa: E402

DATA = os.path.join(REPO, 'tests', 'firmware', 'os', 'data')
TOOL = os.path.join(REPO, 'tools', 'zq-measure')


def captured():
    with open(os.path.join(DATA, 'recovery-event-log.bin'), 'rb') as f:
        raw = f.read()
    with open(os.path.join(DATA, 'recovery-event-log.json')) as f:
        facts = json.load(f)
    pcrs = {bank: {int(n): bytes.fromhex(v) for n, v in values.items()} for bank, values in facts['pcrs'].items()}
    return raw, pcrs, facts


def pe_image(checksum=0x1234, trailer=b'TRAILING-DEBUG-D'):
    """A PE32+ EFI application of two sections, stored in the file in the
    opposite order of the section table, with data after the last one (a
    multiple of 8 bytes: sbsign pads an image to that before it appends the
    signature, and the padding is then part of what it signs)."""
    dos = bytearray(0x40)
    dos[:2] = b'MZ'
    struct.pack_into('<I', dos, 0x3C, 0x40)
    coff = struct.pack('<HHIIIHH', 0x8664, 2, 0, 0, 0, 240, 0x2022)
    opt = bytearray(240)
    struct.pack_into('<HBBIIIII', opt, 0, 0x20B, 1, 0, 0x200, 0x200, 0, 0x1000, 0x1000)
    struct.pack_into('<QIIHHHHHHIIIIHH', opt, 24, 0x400000, 0x1000, 0x200, 0, 0, 0, 0, 0, 0, 0,
                     0x3000, 0x200, checksum, 10, 0)
    struct.pack_into('<QQQQII', opt, 72, 0x10000, 0x1000, 0x10000, 0x1000, 0, 16)
    sections = (struct.pack('<8sIIIIIIHHI', b'.text', 0x200, 0x1000, 0x200, 0x400, 0, 0, 0, 0, 0x60000020) +
                struct.pack('<8sIIIIIIHHI', b'.data', 0x200, 0x2000, 0x200, 0x200, 0, 0, 0, 0, 0xC0000040))
    head = bytes(dos) + b'PE\0\0' + coff + bytes(opt) + sections
    head += bytes(0x200 - len(head))
    data = bytes(range(256)) * 2
    text = b'\xc3' + bytes(0x1FF)
    return head + data + text + trailer


class EventLog(unittest.TestCase):
    def test_captured_log_replays_to_the_tpm(self):
        raw, pcrs, _ = captured()
        log = eventlog.parse(raw)
        self.assertEqual(set(log.algorithms), {'sha1', 'sha256', 'sha384', 'sha512'})
        self.assertEqual(eventlog.compare(eventlog.replay(log), pcrs, range(10)), [])

    def test_a_changed_digest_no_longer_replays(self):
        raw, pcrs, facts = captured()
        log = eventlog.parse(raw)
        loader = next(e for e in log.events if e.digests['sha256'].hex() == facts['loader_sha256'])
        loader.digests['sha256'] = bytes(32)
        problems = eventlog.compare(eventlog.replay(log), pcrs, range(10))
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith('sha256 PCR 4:'), problems)

    def test_malformed_logs_are_refused(self):
        raw, _, _ = captured()
        second = eventlog.parse(raw).events[1].offset
        cases = [
            ('cut inside an event', raw[:second + 20]),
            ('no Spec ID event', struct.pack('<II', 0, 3) + bytes(20) + struct.pack('<I', 4) + b'abcd'),
            ('empty', b''),
            ('digest of an algorithm the header does not list',
             raw[:second + 12] + struct.pack('<H', 0x0012) + raw[second + 14:]),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(eventlog.LogError):
                    eventlog.parse(data)

    def test_cli_compares_with_pcr_files(self):
        raw, pcrs, _ = captured()
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, 'log.bin')
            with open(log, 'wb') as f:
                f.write(raw)
            for bank, values in pcrs.items():
                os.makedirs(os.path.join(tmp, 'pcr-' + bank))
                for n, v in values.items():
                    with open(os.path.join(tmp, 'pcr-' + bank, str(n)), 'w') as f:
                        f.write(v.hex().upper() + '\n')
            good = subprocess.run([sys.executable, TOOL, 'eventlog', log, '--pcrs', tmp],
                                  stdout=subprocess.PIPE, text=True)
            self.assertEqual(good.returncode, 0, good.stdout)
            self.assertIn('replay matches the TPM', good.stdout)
            self.assertIn('"RescueHotkeyDxe: starting recovery loader \\ZQVEM\\zqloader.efi"', good.stdout)
            with open(os.path.join(tmp, 'pcr-sha256', '7'), 'w') as f:
                f.write('00' * 32)
            bad = subprocess.run([sys.executable, TOOL, 'eventlog', log, '--pcrs', tmp],
                                 stdout=subprocess.PIPE, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn('MISMATCH: sha256 PCR 7', bad.stdout)


@unittest.skipUnless(shutil.which('sbsign') and shutil.which('openssl'), 'sbsign and openssl needed')
class Authenticode(unittest.TestCase):
    def signed_digest(self, image, tmp):
        """The digest sbsign put in the image's SpcIndirectDataContent."""
        subprocess.run(['openssl', 'req', '-new', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256',
                        '-days', '1', '-subj', '/CN=zq-measure test/', '-keyout', 'k.pem', '-out', 'c.pem'],
                       cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(['sbsign', '--key', 'k.pem', '--cert', 'c.pem', '--output', 'signed.efi', image],
                       cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(['sbattach', '--detach', 'sig.p7', 'signed.efi'], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        asn1 = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-in', 'sig.p7'], cwd=tmp,
                              check=True, stdout=subprocess.PIPE, text=True).stdout
        digest = re.search(r'l=\s*32 prim: OCTET STRING\s+\[HEX DUMP\]:([0-9A-F]{64})', asn1)
        return bytes.fromhex(digest.group(1)), os.path.join(tmp, 'signed.efi')

    def test_digest_is_the_one_a_signature_covers(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, 'app.efi')
            with open(image, 'wb') as f:
                f.write(pe_image())
            want, signed = self.signed_digest(image, tmp)
            self.assertEqual(authenticode.file_digest(image), want)
            # The signature and the fields the signing changed are excluded.
            self.assertEqual(authenticode.file_digest(signed), want)
            out = subprocess.run([sys.executable, TOOL, 'authenticode', image], stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
            self.assertEqual(out.split()[0], want.hex())

    def test_checksum_does_not_count_and_contents_do(self):
        base = authenticode.digest(pe_image())
        self.assertEqual(authenticode.digest(pe_image(checksum=0xFFFF)), base)
        self.assertNotEqual(authenticode.digest(pe_image(trailer=b'OTHER-DEBUG-DAT!')), base)

    def test_not_an_image(self):
        for name, data in (('text', b'hello'), ('no PE signature', b'MZ' + bytes(0x3E) + bytes(64)),
                           ('sections beyond the file', pe_image()[:0x300])):
            with self.subTest(name):
                with self.assertRaises(authenticode.ImageError):
                    authenticode.digest(data)


if __name__ == '__main__':
    unittest.main()
