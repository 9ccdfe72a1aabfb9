# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Secure Boot keys made at test time and the images they sign.

A platform key set is four self-signed RSA-2048 certificates from openssl:
PK, KEK and db are enrolled; "foreign" is a key of the same shape that no
variable of the platform lists, so an image it signs must be refused. The
PK/KEK/db payloads are time-based authenticated variable writes
(EFI_VARIABLE_AUTHENTICATION_2) made with efitools' cert-to-efi-sig-list and
sign-efi-sig-list: db signed by KEK, KEK and PK by PK, as a machine in user
mode would demand. In setup mode the firmware takes db and KEK unchecked and
PK only when self-signed; writing PK last ends setup mode.

Images are signed with sbsign (Authenticode, SHA-256).
"""

import os
import shutil
import subprocess
import uuid

# Owner of every signature list we enrol (EFI_SIGNATURE_DATA.SignatureOwner).
OWNER_GUID = '5a51b007-2d7e-4c1a-9e3f-0c5b1f2e7a90'
ENROLLED = ('db', 'KEK', 'PK')          # order of the writes: PK last
KEYS = ('PK', 'KEK', 'db', 'foreign')
GLOBAL_VARIABLE_GUID = '8BE4DF61-93CA-11D2-AA0D-00E098032B8C'


class SigningError(Exception):
    """A key or signing tool failed."""


def _run(cmd, cwd):
    res = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if res.returncode != 0:
        raise SigningError('%s failed:\n%s' % (' '.join(cmd), res.stdout.decode(errors='replace')))
    return res.stdout.decode(errors='replace')


def make_keys(folder):
    """Generate the key set and the .auth payloads in folder; returns
    {name: path} of the payloads to enrol, in ENROLLED order."""
    for name in KEYS:
        make_key(folder, name)
    signer = {'PK': 'PK', 'KEK': 'PK', 'db': 'KEK'}
    payloads = {}
    for var in ENROLLED:
        _run(['cert-to-efi-sig-list', '-g', OWNER_GUID, var + '.crt', var + '.esl'], folder)
        _run(['sign-efi-sig-list', '-g', OWNER_GUID, '-k', signer[var] + '.key',
              '-c', signer[var] + '.crt', var, var + '.esl', var + '.auth'], folder)
        payloads[var] = os.path.join(folder, var + '.auth')
    return payloads


def make_key(folder, name):
    """One self-signed RSA-2048 key pair, name.key and name.crt in folder."""
    os.makedirs(folder, exist_ok=True)
    _run(['openssl', 'req', '-new', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256',
          '-days', '3650', '-subj', '/CN=ZQ test %s %s/' % (name, uuid.uuid4().hex[:8]),
          '-keyout', name + '.key', '-out', name + '.crt'], folder)


def shipped_db_keys(folder, key, cert, passphrase):
    """A key folder for a variable store that comes with its keys enrolled:
    the db key pair it was made with (key, encrypted with passphrase; PEM
    cert) as db.key (decrypted, for sbsign) and db.crt, and a "foreign" key
    made now, which that store does not list."""
    os.makedirs(folder, exist_ok=True)
    _run(['openssl', 'pkey', '-in', key, '-passin', 'pass:' + passphrase, '-out', 'db.key'], folder)
    shutil.copyfile(cert, os.path.join(folder, 'db.crt'))
    make_key(folder, 'foreign')
    return folder


def sign(image, key_folder, key, out):
    """Sign a PE/COFF image with one key of the set (sbsign); returns out."""
    _run(['sbsign', '--key', os.path.join(key_folder, key + '.key'),
          '--cert', os.path.join(key_folder, key + '.crt'), '--output', out, image],
         os.path.dirname(out) or '.')
    return out


def enrol_script(marker):
    """startup.nsh of the enrolment boot: SecureBootEnrol.efi writes db, KEK
    and PK from the .auth files beside it on the ESP, then the shell shows
    SetupMode as the firmware now reports it."""
    lines = ['@echo -off', 'fs0:\\SecureBootEnrol.efi',
             'dmpstore SetupMode -guid %s' % GLOBAL_VARIABLE_GUID,
             'echo %s' % marker, 'reset -s']
    return ('\r\n'.join(lines) + '\r\n').encode()
