#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/debian-archive.sh on a source package that only the archive's pool
holds: its .dsc proven by the uploader's signature against a keyring, each
file by the SHA-256 the signed .dsc gives. A local pool (file:// URLs) and
throwaway OpenPGP keys stand in for the archive and the Debian keyring."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
ARCHIVE = os.path.join(REPO, 'scripts', 'debian-archive.sh')

ORIG = b'upstream tree\n' * 64
DEBIAN = b'debian/ folder\n' * 16


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def dsc_text(files):
    lines = ['Format: 3.0 (quilt)', 'Source: pkg', 'Version: 1.0-1', 'Checksums-Sha256:']
    lines += [' %s %d %s' % (hashlib.sha256(data).hexdigest(), len(data), name) for name, data in files]
    lines += ['Files:'] + [' %s %d %s' % (hashlib.md5(data).hexdigest(), len(data), name) for name, data in files]
    return '\n'.join(lines) + '\n'


@unittest.skipUnless(shutil.which('gpg') and shutil.which('gpgv') and shutil.which('curl'),
                     'needs gpg, gpgv and curl')
class DebianPoolTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix='zq-pool-keys-')
        cls.homes = {}
        for who in ('uploader', 'stranger'):
            home = os.path.join(cls.keys, who)
            os.makedirs(home, mode=0o700)
            cls.gpg(home, '--quick-gen-key', '%s <%s@example.org>' % (who, who), 'ed25519', 'sign', 'never')
            cls.homes[who] = home
        # The keyring the chain trusts holds the uploader's key only.
        cls.keyring = os.path.join(cls.keys, 'keyring.gpg')
        write(cls.keyring, cls.gpg(cls.homes['uploader'], '--export'))

    @classmethod
    def tearDownClass(cls):
        for home in cls.homes.values():
            subprocess.run(['gpgconf', '--homedir', home, '--kill', 'gpg-agent'], capture_output=True)
        shutil.rmtree(cls.keys, ignore_errors=True)

    @staticmethod
    def gpg(home, *args, data=None):
        r = subprocess.run(['gpg', '--homedir', home, '--batch', '--quiet', '--pinentry-mode', 'loopback',
                            '--passphrase', ''] + list(args), input=data, capture_output=True, check=True)
        return r.stdout

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zq-pool-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.pool = os.path.join(self.tmp, 'pool')
        self.out = os.path.join(self.tmp, 'out')
        self.files = [('pkg_1.0.orig.tar.xz', ORIG), ('pkg_1.0-1.debian.tar.xz', DEBIAN)]
        for name, data in self.files:
            write(os.path.join(self.pool, name), data)

    def sign(self, text, who='uploader'):
        return self.gpg(self.homes[who], '--clearsign', data=text.encode())

    def fetch(self, dsc):
        write(os.path.join(self.out, 'pkg_1.0-1.dsc'), dsc)
        return subprocess.run(['bash', '-c', '. "$0" && debian_pool_files "$1" "$2" "$3" "$4"', ARCHIVE,
                               'file://' + self.pool, os.path.join(self.out, 'pkg_1.0-1.dsc'),
                               self.keyring, self.out], capture_output=True, text=True)

    def fetched(self):
        return sorted(n for n, _ in self.files if os.path.exists(os.path.join(self.out, n)))

    def test_signed_dsc_brings_its_files(self):
        r = self.fetch(self.sign(dsc_text(self.files)))
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, data in self.files:
            self.assertEqual(read(os.path.join(self.out, name)), data)

    def test_refused(self):
        signed = self.sign(dsc_text(self.files))
        cases = [
            # (what, .dsc, pool change, message)
            ('foreign signer', self.sign(dsc_text(self.files), 'stranger'), None, 'does not verify'),
            ('unsigned', dsc_text(self.files).encode(), None, 'does not verify'),
            ('checksum edited after signing',
             signed.replace(hashlib.sha256(ORIG).hexdigest().encode(), hashlib.sha256(b'x').hexdigest().encode()),
             None, 'does not verify'),
            ('tampered tarball', signed, ('pkg_1.0.orig.tar.xz', ORIG + b'!'), 'SHA-256'),
            ('file missing from the pool', signed, ('pkg_1.0-1.debian.tar.xz', None), 'cannot fetch'),
        ]
        for what, dsc, change, message in cases:
            with self.subTest(what):
                shutil.rmtree(self.out, ignore_errors=True)
                for name, data in self.files:
                    write(os.path.join(self.pool, name), data)
                if change:
                    path = os.path.join(self.pool, change[0])
                    os.remove(path) if change[1] is None else write(path, change[1])
                r = self.fetch(dsc)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                # A file that failed its check is not left behind for a later run.
                if change and change[1] is not None:
                    self.assertNotIn(change[0], self.fetched())
                if message == 'does not verify':
                    self.assertEqual(self.fetched(), [])

    def test_only_the_signed_text_counts(self):
        # Text around the signed block names another file: it is never fetched.
        extra = ('evil.tar.xz', b'not from the uploader\n')
        write(os.path.join(self.pool, extra[0]), extra[1])
        around = dsc_text([extra]).encode()
        r = self.fetch(around + self.sign(dsc_text(self.files)) + b'\n' + around)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.fetched(), sorted(n for n, _ in self.files))
        self.assertFalse(os.path.exists(os.path.join(self.out, extra[0])))


if __name__ == '__main__':
    unittest.main(verbosity=2)
