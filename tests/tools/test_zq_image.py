#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Host tests of tools/zq-image: flash show|set on synthetic firmware
images, media make|check on disk images made at test time, block devices
through a fake sysfs tree (no real device is ever opened), and the README's
command lines against the tool's parser.

Run: python3 -m unittest -v test_zq_image (from tests/tools).
"""

import functools
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tools'))
from zqimage import EXIT_CHECK_FAILED, EXIT_OK, EXIT_REFUSED, EXIT_USAGE, cli, flashimage, media  # noqa: E402
from zqimage.media import Partition  # noqa: E402

TOOL = os.path.join(REPO, 'tools', 'zq-image')
IMAGE_SIZE = 0x37C000                         # OVMF's 4 MiB-layout code image
AREA_OFFSET = 0xFFF1D000 - ((1 << 32) - IMAGE_SIZE)   # 0x299000
CNF1 = AREA_OFFSET + 0xE00


# -- synthetic firmware images -------------------------------------------------

@functools.lru_cache(maxsize=None)
def fv(length, files_bytes, guid=flashimage.FFS2_GUID):
    """A firmware volume: header (checksummed), one FFS file of files_bytes,
    erased after it."""
    header = bytearray(0x48)
    header[0x10:0x20] = guid.bytes_le
    struct.pack_into('<Q4sIHHHBB', header, 0x20, length, b'_FVH', 0x0004FEFF, 0x48, 0, 0, 0, 2)
    struct.pack_into('<II', header, 0x38, length // 0x1000, 0x1000)
    struct.pack_into('<H', header, 0x32, (-sum(struct.unpack('<36H', bytes(header)))) & 0xFFFF)
    body = bytearray(b'\xff' * length)
    body[:0x48] = header
    if files_bytes:
        ffs = bytearray(b'\x5a' * files_bytes)
        ffs[0:16] = uuid.uuid5(uuid.NAMESPACE_OID, str(length)).bytes
        ffs[18], ffs[19] = 0x07, 0x00
        ffs[20:23] = files_bytes.to_bytes(3, 'little')
        ffs[23] = 0xF8
        body[0x48:0x48 + files_bytes] = ffs
    return bytes(body)


def image(volumes=(), size=IMAGE_SIZE, cnf1=None, area_fill=None):
    """An image of size bytes, erased, with firmware volumes [(offset, length,
    files_bytes)], an optional 256-byte CNF1 content and other data in the area."""
    data = bytearray(b'\xff' * size)
    for offset, length, files in volumes:
        data[offset:offset + length] = fv(length, files)
    if area_fill is not None:
        data[AREA_OFFSET:AREA_OFFSET + 0x10] = area_fill
    if cnf1 is not None:
        data[CNF1:CNF1 + 0x100] = cnf1
    return bytes(data)


def cnf1(enable):
    return flashimage.cnf1_area(enable)


BELOW_AREA = [(0, 0x200000, 0x1000), (0x348000, 0x34000, 0x200)]    # our build's layout
AROUND_AREA_FREE = [(0, 0x348000, 0x100000), (0x348000, 0x34000, 0x200)]   # Debian's 4 MiB layout
AROUND_AREA_USED = [(0, 0x348000, 0x2C0000)]


def minimal_efi(subsystem=10, machine=0x8664):
    """A small well-formed PE32+ UEFI image (one .text section)."""
    dos = bytearray(0x40)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 0x3C, 0x40)
    coff = struct.pack('<4sHHIIIHH', b'PE\0\0', machine, 1, 0, 0, 0, 240, 0x22)
    opt = bytearray(240)
    struct.pack_into('<HBBIIIII', opt, 0, 0x20B, 14, 0, 0x200, 0, 0, 0x1000, 0x1000)
    struct.pack_into('<QIIHHHHHHIIIIHHQQQQII', opt, 24, 0x10000000, 0x1000, 0x200, 0, 0, 0, 0, 0, 0,
                     0, 0x2000, 0x200, 0, subsystem, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    sec = struct.pack('<8sIIIIIIHHI', b'.text', 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    return (bytes(dos) + coff + bytes(opt) + sec).ljust(0x200, b'\0') + b'\xc3'.ljust(0x200, b'\0')


def run_cli(*argv):
    """(exit status, stdout, stderr) of the tool's main() in this process."""
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        rc = cli.main(list(argv))
    return rc, out.getvalue(), err.getvalue()


class Workdir(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='zq-image-test-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), 'wb') as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), 'rb') as f:
            return f.read()


# -- flash -----------------------------------------------------------------------

class FlashShowTest(Workdir):

    CASES = [
        # name, image, facts the output must state (regexes)
        ('erased, outside every volume', image(BELOW_AREA),
         [r'outside every firmware volume', r'\berased\n', r'CNF1: .*erased flash',
          r'= 0xFF\n', r'hotkey off \(0xFF: erased flash', r'flash set: would write here']),
        ('CNF1 with 0x01', image(BELOW_AREA, cnf1=cnf1(1)),
         [r'a CNF1 area \(starts with "1FNC"\)', r'file offset 0x299E49 = 0x01', r'recovery hotkey on\n']),
        ('CNF1 with 0x02', image(BELOW_AREA, cnf1=cnf1(2)), [r'= 0x02', r'hotkey off \(only 0x01']),
        ('CNF1 with 0x00', image(BELOW_AREA, cnf1=cnf1(0)), [r'= 0x00', r'hotkey off \(only 0x01']),
        ('other data that holds 0x01 at 0x49', image(BELOW_AREA, cnf1=b'\0' * 0x49 + b'\x01' + b'\0' * 0xB6),
         [r'other data, not a CNF1 area', r'recovery hotkey on\n', r'refuses: .*neither erased flash']),
        ('inside a volume, in its free space', image(AROUND_AREA_FREE),
         [r'inside the firmware volume at 0x0-0x347FFF \(in the erased space after its last file\)',
          r'files end at 0x100048', r'refuses: .*--allow-fv-free-space accepts']),
        ('inside a volume, among its files', image(AROUND_AREA_USED),
         [r'inside the firmware volume at 0x0-0x347FFF\n', r'not erased: 4096 of 4096']),
        ('data elsewhere in the area', image(BELOW_AREA, area_fill=b'\x11' * 16),
         [r'not erased: 16 of 4096 bytes', r'CNF1: .*erased flash']),
        ('a whole flash image', bytes(fv(0x84000, 0x100, flashimage.NV_DATA_FV_GUID)) + image(BELOW_AREA),
         [r'whole flash image \(variable store, then code\)', r'variable store']),
    ]

    def test_show_states_what_the_driver_reads(self):
        for name, data, facts in self.CASES:
            with self.subTest(name):
                img = self.write('code.fd', data)
                rc, out, _ = run_cli('flash', 'show', img)
                self.assertEqual(rc, EXIT_OK)
                for fact in facts:
                    self.assertRegex(out, fact)
                self.assertEqual(self.read('code.fd'), data)       # show writes nothing

    def test_area_base_and_image_base_move_the_area(self):
        # 4 KiB image holding only the area: base overridden, mapped where told.
        data = bytearray(b'\xff' * 0x2000)
        data[0x1E00:0x1F00] = cnf1(1)
        img = self.write('area.bin', bytes(data))
        rc, out, _ = run_cli('flash', 'show', img, '--image-base', '0xFEDC0000', '--area-base', '0xFEDC1000')
        self.assertEqual(rc, EXIT_OK)
        self.assertRegex(out, r'file offset 0x1E49 = 0x01')
        self.assertRegex(out, r'physical 0xFEDC1E49')
        rc, _, err = run_cli('flash', 'show', img, '--area-base', '0xFEDC1000')
        self.assertEqual(rc, EXIT_REFUSED)          # ending at 4 GiB, the area is not in it
        self.assertIn('unknown image size', err)


class FlashSetTest(Workdir):

    # name, image, value, options, expected: enable byte written, or the
    # refusal's words
    CASES = [
        ('on over erased flash', image(BELOW_AREA), 'on', [], 1),
        ('off over erased flash', image(BELOW_AREA), 'off', [], 0),
        ('off over a CNF1 area', image(BELOW_AREA, cnf1=cnf1(1)), 'off', [], 0),
        ('on over a CNF1 area holding 0x02', image(BELOW_AREA, cnf1=cnf1(2)), 'on', [], 1),
        ('free space of a volume, not accepted', image(AROUND_AREA_FREE), 'on', [],
         'lies inside the firmware volume at 0x0-0x347FFF'),
        ('free space of a volume, accepted', image(AROUND_AREA_FREE), 'on', ['--allow-fv-free-space'], 1),
        ('among a volume\'s files', image(AROUND_AREA_USED), 'on', ['--allow-fv-free-space'],
         'lies inside the firmware volume at 0x0-0x347FFF .*the firmware build owns those bytes$'),
        ('other data in CNF1', image(BELOW_AREA, cnf1=b'\x42' * 0x100), 'on', [],
         'neither erased flash nor a CNF1 area'),
        ('size not whole flash blocks', image(BELOW_AREA)[:-0x10], 'on', [], 'unknown image size: .*4 KiB'),
        ('image too small to hold the area', b'\xff' * 0x80000, 'on', [],
         'unknown image size: the flash data area 0xFFF1D000-0xFFF1DFFF does not lie in this 0x80000-byte'),
        ('a variable store alone', fv(0x84000, 0x100, flashimage.NV_DATA_FV_GUID), 'on', [],
         'holds only a variable store'),
    ]

    def test_cases(self):
        for name, data, value, options, expected in self.CASES:
            with self.subTest(name):
                img = self.write('code.fd', data)
                out = self.path('out.fd')
                if os.path.exists(out):
                    os.unlink(out)
                rc, text, err = run_cli('flash', 'set', img, value, '-o', out, *options)
                self.assertEqual(self.read('code.fd'), data)            # the source never changes
                if isinstance(expected, str):
                    self.assertEqual(rc, EXIT_REFUSED)
                    self.assertRegex(err.strip(), 'refused, nothing written: .*' + expected)
                    self.assertFalse(os.path.exists(out))
                    self.assertEqual(sorted(os.listdir(self.dir)), ['code.fd'])   # no temporary left
                    continue
                self.assertEqual(rc, EXIT_OK, err)
                new = self.read('out.fd')
                self.assertEqual(len(new), len(data))
                self.assertEqual(new[:CNF1], data[:CNF1])                # only CNF1 changes
                self.assertEqual(new[CNF1 + 0x100:], data[CNF1 + 0x100:])
                changed = [i for i in range(CNF1, CNF1 + 0x100) if data[i] != new[i]]
                self.assertEqual(new[CNF1 + 0x49], expected)
                self.assertEqual(new[CNF1:CNF1 + 4], b'1FNC')
                if data[CNF1:CNF1 + 4] == b'1FNC':
                    self.assertLessEqual(len(changed), 1)     # an existing area keeps its other bytes
                self.assertRegex(text, r'the driver: recovery hotkey %s' % ('on' if expected == 1 else 'off'))

    def test_default_output_is_a_new_file(self):
        data = image(BELOW_AREA)
        img = self.write('OVMF_CODE.fd', data)
        rc, out, _ = run_cli('flash', 'set', img, 'on')
        self.assertEqual(rc, EXIT_OK)
        self.assertEqual(self.read('OVMF_CODE.fd'), data)
        self.assertEqual(self.read('OVMF_CODE.hotkey-on.fd')[CNF1 + 0x49], 1)
        rc, _, err = run_cli('flash', 'set', img, 'on')          # exists now
        self.assertEqual(rc, EXIT_REFUSED)
        self.assertIn('exists (--force replaces it)', err)
        self.assertEqual(run_cli('flash', 'set', img, 'on', '--force')[0], EXIT_OK)
        rc, _, err = run_cli('flash', 'set', img, 'on', '-o', img)
        self.assertEqual(rc, EXIT_REFUSED)
        self.assertIn('--in-place', err)

    def test_in_place_replaces_by_rename_and_keeps_the_mode(self):
        img = self.write('code.fd', image(BELOW_AREA))
        os.chmod(img, 0o640)
        before = os.stat(img)
        rc, out, _ = run_cli('flash', 'set', img, 'on', '--in-place')
        self.assertEqual(rc, EXIT_OK)
        after = os.stat(img)
        self.assertNotEqual(before.st_ino, after.st_ino)       # a new file renamed over the old
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
        self.assertEqual(self.read('code.fd')[CNF1 + 0x49], 1)
        self.assertIn('(in place)', out)

    def test_a_failed_write_leaves_the_image_whole(self):
        data = image(BELOW_AREA)
        img = self.write('code.fd', data)
        with mock.patch('os.replace', side_effect=OSError(28, 'No space left on device')):
            rc, _, err = run_cli('flash', 'set', img, 'on', '--in-place')
        self.assertEqual(rc, 4)
        self.assertIn('No space left on device', err)
        self.assertEqual(self.read('code.fd'), data)
        self.assertEqual(os.listdir(self.dir), ['code.fd'])

    def test_usage_errors(self):
        img = self.write('code.fd', image(BELOW_AREA))
        for argv in (['flash', 'set', img, 'maybe'], ['flash', 'set', img, 'on', '-o', 'x', '--in-place'],
                     ['flash'], ['media', 'make', self.path('r.img')], ['flash', 'show', img, '--area-base', 'x']):
            with self.subTest(argv=argv):
                self.assertEqual(run_cli(*argv)[0], EXIT_USAGE)


# -- media -----------------------------------------------------------------------

def have(*programs):
    return all(shutil.which(p) for p in programs)


@unittest.skipUnless(have('mkfs.fat', 'mcopy', 'mmd'), 'dosfstools and mtools needed')
class MediaRuleTest(Workdir):
    """The rule table: disks that break one rule each, checked as the driver
    would see them."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix='zq-image-keys-')
        cls.loader = os.path.join(cls.keys, 'loader.efi')
        with open(cls.loader, 'wb') as f:
            f.write(minimal_efi())
        cls.signing = have('openssl', 'sbsign', 'sbverify')
        if cls.signing:
            for name in ('db', 'foreign'):
                subprocess.run(['openssl', 'req', '-new', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256',
                                '-days', '30', '-subj', '/CN=zq-image test %s/' % name,
                                '-keyout', name + '.key', '-out', name + '.crt'],
                               cwd=cls.keys, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                subprocess.run(['sbsign', '--key', name + '.key', '--cert', name + '.crt', '--output',
                                'loader-%s.efi' % name, 'loader.efi'], cwd=cls.keys, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, True)

    def key(self, name):
        return os.path.join(self.keys, name)

    def disk(self, parts, **options):
        path = self.path('disk.img')
        if os.path.exists(path):
            os.unlink(path)
        media.build_disk(path, parts, signature=0x5A5A0001, **options)
        return path

    def recovery(self, label='ZQSERV_PART', ptype=0x12, loader='loader.efi', **kw):
        files = {'ZQVEM/zqloader.efi': self.key(loader)} if loader else {'ZQVEM/other.efi': self.key('loader.efi')}
        return Partition(ptype, label, 9, files, **kw)

    def esp(self):
        return Partition(0xEF, 'ESP', 9, {'EFI/BOOT/BOOTX64.EFI': minimal_efi()})

    # name, partitions, build options, check options, verdict (True: the
    # driver starts the loader), the rule line that decides (regex)
    def cases(self):
        return [
            ('good disk', [self.recovery()], {}, {}, True,
             r'\[ ok \] partition number 1 names primary record 1, of type 0x12'),
            ('recovery in record 3 behind an ESP', [self.esp(), self.recovery(record=3)], {}, {}, True,
             r'partition number 3 names primary record 3, of type 0x12'),
            ('label in lower case', [self.recovery(label='zqserv_part')], {}, {}, False,
             r'\[FAIL\] FAT16 volume label "zqserv_part", not exactly "ZQSERV_PART"'),
            ('label one character short', [self.recovery(label='ZQSERV_PAR')], {}, {}, False,
             r'\[FAIL\] .*label "ZQSERV_PAR"'),
            ('no label', [self.recovery(label=None)], {}, {}, False, r'\[FAIL\] .*label ""'),
            ('type 0x07', [self.recovery(ptype=0x07)], {}, {}, False,
             r'\[FAIL\] partition number 1 names primary record 1, of type 0x07, not 0x12'),
            ('logical partition', [self.esp(), self.recovery(logical=True)], {}, {}, False,
             r'\[FAIL\] logical partition 1 of the extended partition in record 2: partition number 1 '
             r'names primary record 1, of type 0xEF'),
            ('GPT', [self.recovery()], {'gpt': True}, {}, False,
             r'\[FAIL\] GPT entry 1: partition number 1 names primary record 1, of type 0xEE'),
            ('hybrid MBR, record position 2, GPT entry 3', [self.recovery(record=2, gpt_entry=3)],
             {'gpt': True}, {}, False,
             r'\[FAIL\] GPT entry 3: partition number 3 names primary record 3, which is empty'),
            ('hybrid MBR, record position 3, GPT entry 3', [self.recovery(record=3, gpt_entry=3)],
             {'gpt': True}, {}, True, r'\[ ok \] GPT entry 3: partition number 3 names primary record 3'),
            ('4 KiB logical blocks', [self.recovery()], {'sector_size': 4096}, {'block_size': 4096}, False,
             r'\[FAIL\] logical block size 4096 bytes'),
            ('removable medium', [self.recovery()], {}, {'removable': True}, False,
             r'\[FAIL\] removable disk'),
            ('loader missing', [self.recovery(loader=None)], {}, {}, False,
             r'\[FAIL\] loader \\ZQVEM\\zqloader.efi: missing'),
            ('loader not a UEFI image', [Partition(0x12, 'ZQSERV_PART', 9, {'ZQVEM/zqloader.efi': b'#!/bin/sh\n'})],
             {}, {}, False, r'\[FAIL\] loader .*not a PE/COFF image'),
            ('loader for another machine', [Partition(0x12, 'ZQSERV_PART', 9,
                                                      {'ZQVEM/zqloader.efi': minimal_efi(machine=0xAA64)})],
             {}, {}, False, r'\[FAIL\] loader .*machine 0xAA64'),
            ('signed for db, Secure Boot', [self.recovery(loader='loader-db.efi')], {},
             {'db_cert': 'db.crt'}, True, r'\[ ok \] signature: verified against db.crt'),
            ('unsigned, Secure Boot', [self.recovery()], {}, {'db_cert': 'db.crt'}, False,
             r'\[FAIL\] signature: unsigned'),
            ('signed with a foreign key, Secure Boot', [self.recovery(loader='loader-foreign.efi')], {},
             {'db_cert': 'db.crt'}, False, r'\[FAIL\] signature: not verified against db.crt'),
            ('two recovery volumes', [self.recovery(), self.recovery()], {}, {}, True,
             r'starts \\ZQVEM\\zqloader.efi from volume 1, 2'),
            ('two recovery volumes, one without its loader', [self.recovery(), self.recovery(loader=None)],
             {}, {}, False, r'its loader does not start'),
        ]

    def test_rule_table(self):
        for name, parts, build, check, verdict, decisive in self.cases():
            with self.subTest(name):
                if 'db_cert' in check and not self.signing:
                    self.skipTest('openssl and sbsigntool needed')
                if 'db_cert' in check:
                    check = dict(check, db_cert=self.key(check['db_cert']))
                path = self.disk(parts, **build)
                res = media.check(path, **check)
                text = '\n'.join(res.lines())
                self.assertEqual(res.ok, verdict, text)
                self.assertRegex(text, decisive)
                argv = ['media', 'check', path]
                if 'block_size' in check:
                    argv += ['--sector-size', str(check['block_size'])]
                if check.get('removable'):
                    argv.append('--removable')
                if 'db_cert' in check:
                    argv += ['--db-cert', check['db_cert']]
                rc, out, _ = run_cli(*argv)
                self.assertEqual(rc, EXIT_OK if verdict else EXIT_CHECK_FAILED)
                self.assertEqual(out.strip().splitlines(), res.lines())

    def test_sfdisk_reads_what_make_writes(self):
        # An independent reader of the tables: util-linux's sfdisk.
        if not have('sfdisk'):
            self.skipTest('sfdisk needed')
        for name, parts, build, want in [
                ('MBR', [self.esp(), self.recovery(record=3)], {},
                 [r'disk.img1 : start=\s*2048, size=\s*18432, type=ef', r'disk.img3 : start=\s*20480, size=\s*18432, type=12']),
                ('logical', [self.esp(), self.recovery(logical=True)], {},
                 [r'disk.img2 : start=\s*20480, size=\s*20480, type=5', r'disk.img5 : start=\s*22528, size=\s*18432, type=12']),
                ('GPT', [self.recovery(gpt_entry=3)], {'gpt': True},
                 [r'label: gpt', r'disk.img3 : start=\s*2048, size=\s*18432, type=EBD0A0A2']),
        ]:
            with self.subTest(name):
                path = self.disk(parts, **build)
                dump = subprocess.run(['sfdisk', '-d', path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True).stdout
                for line in want:
                    self.assertRegex(dump, line)
                self.assertNotIn('GPT PMBR size mismatch', dump)


@unittest.skipUnless(have('mkfs.fat', 'mcopy', 'mmd'), 'dosfstools and mtools needed')
class MediaMakeTest(Workdir):

    def setUp(self):
        super().setUp()
        self.loader = self.write('loader.efi', minimal_efi())

    def test_make_then_check(self):
        target = self.path('recovery.img')
        rc, out, err = run_cli('media', 'make', target, '--loader', self.loader, '--size', '16M',
                               '--disk-signature', '0x12345678')
        self.assertEqual(rc, EXIT_OK, err)
        self.assertEqual(os.path.getsize(target), 16 << 20)
        self.assertIn('verdict: the driver starts \\ZQVEM\\zqloader.efi from volume 1', out)
        self.assertIn('MBR, disk signature 0x12345678', out)
        self.assertEqual(run_cli('media', 'check', target)[0], EXIT_OK)
        self.assertEqual(sorted(os.listdir(self.dir)), ['loader.efi', 'recovery.img'])   # no temporaries

    def test_refusals_write_nothing(self):
        target = self.path('recovery.img')
        bad = self.write('bad.efi', b'MZ not really')
        for name, argv, words in [
                ('not a UEFI image', ['--loader', bad], 'is not a PE/COFF image'),
                ('no such loader', ['--loader', self.path('none.efi')], 'no such file'),
                ('too small', ['--loader', self.loader, '--size', '4M'], 'too small'),
                ('a device flag on a file', ['--loader', self.loader, '--device'], 'not a block device'),
        ]:
            with self.subTest(name):
                rc, _, err = run_cli('media', 'make', target, *argv)
                self.assertEqual(rc, EXIT_REFUSED, err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(target))
        self.write('recovery.img', b'keep me')
        rc, _, err = run_cli('media', 'make', target, '--loader', self.loader)
        self.assertEqual(rc, EXIT_REFUSED)
        self.assertEqual(self.read('recovery.img'), b'keep me')

    @unittest.skipUnless(have('openssl', 'sbsign', 'sbverify'), 'openssl and sbsigntool needed')
    def test_make_signs_and_checks_the_signature(self):
        for name in ('db', 'foreign'):
            subprocess.run(['openssl', 'req', '-new', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30',
                            '-subj', '/CN=%s/' % name, '-keyout', name + '.key', '-out', name + '.crt'],
                           cwd=self.dir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        target = self.path('signed.img')
        rc, out, err = run_cli('media', 'make', target, '--loader', self.loader, '--size', '16M',
                               '--sign-key', self.path('db.key'), '--sign-cert', self.path('db.crt'))
        self.assertEqual(rc, EXIT_OK, err)
        self.assertRegex(out, r'\[ ok \] signature: verified against db.crt')
        self.assertEqual(run_cli('media', 'check', target, '--db-cert', self.path('foreign.crt'))[0],
                         EXIT_CHECK_FAILED)
        rc, _, err = run_cli('media', 'make', self.path('other.img'), '--loader', self.loader,
                             '--db-cert', self.path('db.crt'))
        self.assertEqual(rc, EXIT_REFUSED)
        self.assertIn('does not verify against', err)
        self.assertFalse(os.path.exists(self.path('other.img')))


@unittest.skipUnless(have('mkfs.fat', 'mcopy', 'mmd'), 'dosfstools and mtools needed')
class BlockDeviceTest(Workdir):
    """Block devices through a fake sysfs tree; the "device" is a regular
    file under it (ZQ_FAKE_BLOCK_DEVICES)."""

    MODEL = 'ZQ Disk 123'

    def fake(self, name='sdz', size=32 << 20, removable=0, block=512, transport='ata3', partition=False):
        root = self.path('sys')
        real = os.path.join(root, 'devices', 'pci0000:00', transport, 'block', name)
        os.makedirs(os.path.join(real, 'queue'), exist_ok=True)
        os.makedirs(os.path.join(real, 'device'), exist_ok=True)
        for rel, text in (('size', str(size // 512)), ('removable', str(removable)),
                          ('queue/logical_block_size', str(block)), ('device/vendor', 'ZQ'),
                          ('device/model', 'Disk 123')):
            with open(os.path.join(real, rel), 'w') as f:
                f.write(text + '\n')
        if partition:
            open(os.path.join(real, 'partition'), 'w').close()
        os.makedirs(os.path.join(root, 'class', 'block'), exist_ok=True)
        link = os.path.join(root, 'class', 'block', name)
        if not os.path.islink(link):
            os.symlink(real, link)
        os.makedirs(os.path.join(root, 'dev'), exist_ok=True)
        dev = os.path.join(root, 'dev', name)
        with open(dev, 'wb') as f:
            f.truncate(size)
        return dev

    def setUp(self):
        super().setUp()
        self.loader = self.write('loader.efi', minimal_efi())
        env = mock.patch.dict(os.environ, {'ZQ_SYSFS_ROOT': self.path('sys'), 'ZQ_FAKE_BLOCK_DEVICES': '1'})
        env.start()
        self.addCleanup(env.stop)

    def make(self, dev, *extra):
        return run_cli('media', 'make', dev, '--loader', self.loader, '--device', *extra)

    def test_writes_only_when_size_and_model_are_confirmed(self):
        dev = self.fake()
        size = str(32 << 20)
        for name, extra, words in [
                ('no confirmation', [], '--confirm-size 33554432 --confirm-model \'ZQ Disk 123\''),
                ('wrong size', ['--confirm-size', '1000', '--confirm-model', self.MODEL], 'named 1000 bytes'),
                ('wrong model', ['--confirm-size', size, '--confirm-model', 'Other'], "model 'Other'"),
                ('a size for a device', ['--confirm-size', size, '--confirm-model', self.MODEL, '--size', '16M'],
                 '--size is for image files'),
        ]:
            with self.subTest(name):
                rc, _, err = self.make(dev, *extra)
                self.assertEqual(rc, EXIT_REFUSED)
                self.assertIn(words, err)
                with open(dev, 'rb') as f:
                    self.assertEqual(f.read(), b'\0' * (32 << 20))
        rc, out, err = self.make(dev, '--confirm-size', size, '--confirm-model', self.MODEL)
        self.assertEqual(rc, EXIT_OK, err)
        self.assertEqual(os.path.getsize(dev), 32 << 20)              # written in place, not replaced
        self.assertIn('device: %s: ZQ Disk 123, 33554432 bytes' % dev, out)
        rc, out, _ = run_cli('media', 'check', dev)
        self.assertEqual(rc, EXIT_OK, out)
        self.assertIn('transport SATA: the volume and the disk carry the same SATA port', out)

    def test_a_reused_disk_loses_its_old_gpt(self):
        dev = self.fake(name='sdy')
        with open(dev, 'r+b') as f:
            f.write(media.disklayout.mbr_sector({1: (0xEE, 1, (32 << 11) - 1)}, 0))
            f.seek(512)
            f.write(b'EFI PART')
            f.seek((32 << 20) - 512)
            f.write(b'EFI PART')
        rc, _, err = self.make(dev, '--confirm-size', str(32 << 20), '--confirm-model', self.MODEL)
        self.assertEqual(rc, EXIT_OK, err)
        with open(dev, 'rb') as f:
            data = f.read()
        self.assertNotIn(b'EFI PART', data[:1 << 20] + data[-(33 * 512):])
        self.assertEqual(run_cli('media', 'check', dev)[0], EXIT_OK)

    def test_an_image_path_that_is_a_device_needs_the_flag(self):
        dev = self.fake()
        rc, _, err = run_cli('media', 'make', dev, '--loader', self.loader)
        self.assertEqual(rc, EXIT_REFUSED)
        self.assertIn('is a block device: --device', err)

    def test_devices_the_driver_passes_over_are_refused(self):
        size = str(32 << 20)
        for name, fake, words in [
                ('removable', {'name': 'sdu', 'removable': 1, 'transport': 'usb1'}, 'removable medium'),
                ('4 KiB blocks', {'name': 'nvme9n1', 'block': 4096, 'transport': 'nvme'}, '4096-byte logical blocks'),
                ('a partition', {'name': 'sdz1', 'partition': True}, 'is a partition'),
        ]:
            with self.subTest(name):
                dev = self.fake(**fake)
                rc, _, err = self.make(dev, '--confirm-size', size, '--confirm-model', self.MODEL)
                self.assertEqual(rc, EXIT_REFUSED)
                self.assertIn(words, err)

    def test_check_reads_the_device_facts_from_sysfs(self):
        good = self.path('good.img')
        media.build_disk(good, [Partition(0x12, 'ZQSERV_PART', 16, {'ZQVEM/zqloader.efi': self.loader})],
                         size=32 << 20)
        with open(good, 'rb') as f:
            content = f.read()
        for name, fake, rc_want, facts in [
                ('SATA, fixed', {'name': 'sda'}, EXIT_OK, [r'transport SATA', r'\[ ok \] fixed disk \(from sysfs\)']),
                ('NVMe, fixed', {'name': 'nvme0n1', 'transport': 'nvme/nvme0'}, EXIT_OK,
                 [r'transport NVMe: no SATA node, so the port counts as 0']),
                ('USB stick', {'name': 'sdb', 'transport': 'usb2/2-1', 'removable': 1}, EXIT_CHECK_FAILED,
                 [r'\[FAIL\] removable disk \(from sysfs\)', r'transport USB']),
                ('4 KiB blocks', {'name': 'sdc', 'block': 4096}, EXIT_CHECK_FAILED,
                 [r'\[FAIL\] logical block size 4096 bytes \(from sysfs\)']),
        ]:
            with self.subTest(name):
                dev = self.fake(**fake)
                with open(dev, 'wb') as f:
                    f.write(content)
                rc, out, _ = run_cli('media', 'check', dev)
                self.assertEqual(rc, rc_want, out)
                for fact in facts:
                    self.assertRegex(out, fact)
        rc, _, err = run_cli('media', 'check', self.fake(name='sdd'), '--removable')
        self.assertEqual(rc, EXIT_REFUSED)


class ReadmeTest(unittest.TestCase):
    """Every zq-image command line of the README parses with the tool, and
    every option the README names exists."""

    def test_readme_command_lines(self):
        with open(os.path.join(REPO, 'README.md')) as f:
            text = f.read()
        lines = re.findall(r'^\s*(?:sudo )?tools/zq-image (.*?)(?:\s+#.*)?$', text, re.M)
        self.assertGreaterEqual(len(lines), 4, 'the README shows the tool')
        ap = cli.parser()
        for line in lines:
            with self.subTest(line):
                argv = [a.strip('"\'') for a in re.findall(r'"[^"]*"|\'[^\']*\'|\S+', line.replace('\\\n', ' '))]
                try:
                    with redirect_stderr(io.StringIO()):
                        ap.parse_args(argv)
                except SystemExit:
                    self.fail('README: tools/zq-image %s does not parse' % line)

    def test_help_runs(self):
        for argv in ([], ['flash', 'show'], ['flash', 'set'], ['media', 'make'], ['media', 'check']):
            with self.subTest(argv=argv):
                res = subprocess.run([sys.executable, TOOL] + argv + ['--help'], stdout=subprocess.PIPE, text=True)
                self.assertEqual(res.returncode, 0)
                self.assertIn('exit status:', res.stdout)


if __name__ == '__main__':
    unittest.main()
