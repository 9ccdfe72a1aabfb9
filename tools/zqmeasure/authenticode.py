# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Authenticode digest of a PE/COFF image, as the firmware measures an image
it loads (EV_EFI_BOOT_SERVICES_APPLICATION and friends) and as a db entry of
type EFI_CERT_SHA256 names one.

Hashed: the headers up to SizeOfHeaders without the CheckSum field and the
certificate-table directory entry; then each section's raw data in the order
of its file offset; then whatever follows the sections, up to the attribute
certificate table (the image's signatures), which is never hashed.
"""

import hashlib
import struct


class ImageError(Exception):
    """Not a PE/COFF image this digest can be taken of."""


PE32_MAGIC = 0x10B
PE32PLUS_MAGIC = 0x20B
CERT_TABLE_INDEX = 4


def _u16(data, off):
    return struct.unpack_from('<H', data, off)[0]


def _u32(data, off):
    return struct.unpack_from('<I', data, off)[0]


def layout(data):
    """(checksum offset, certificate-directory offset or None, SizeOfHeaders,
    certificate table (offset, size), [(raw offset, raw size)] by offset)."""
    if len(data) < 0x40 or data[:2] != b'MZ':
        raise ImageError('no DOS header')
    pe = _u32(data, 0x3C)
    if pe + 24 > len(data) or data[pe:pe + 4] != b'PE\0\0':
        raise ImageError('no PE signature')
    coff = pe + 4
    sections, opt_size = _u16(data, coff + 2), _u16(data, coff + 16)
    opt = coff + 20
    if opt + opt_size > len(data) or opt_size < 2:
        raise ImageError('optional header beyond the file')
    magic = _u16(data, opt)
    if magic == PE32_MAGIC:
        count_off, dirs = opt + 92, opt + 96
    elif magic == PE32PLUS_MAGIC:
        count_off, dirs = opt + 108, opt + 112
    else:
        raise ImageError('optional header magic 0x%X' % magic)
    if count_off + 4 > opt + opt_size:
        raise ImageError('optional header too short')
    checksum = opt + 64
    size_of_headers = _u32(data, opt + 60)
    if size_of_headers > len(data):
        raise ImageError('SizeOfHeaders 0x%X beyond the file' % size_of_headers)
    count = _u32(data, count_off)
    cert_dir, cert = None, (0, 0)
    if count > CERT_TABLE_INDEX:
        cert_dir = dirs + 8 * CERT_TABLE_INDEX
        if cert_dir + 8 > opt + opt_size:
            raise ImageError('data directories beyond the optional header')
        cert = (_u32(data, cert_dir), _u32(data, cert_dir + 4))
        if cert[1] and cert[0] + cert[1] > len(data):
            raise ImageError('certificate table beyond the file')
    table = opt + opt_size
    if table + 40 * sections > len(data):
        raise ImageError('section table beyond the file')
    raw = []
    for i in range(sections):
        s = table + 40 * i
        size, offset = _u32(data, s + 16), _u32(data, s + 20)
        if size:
            if offset + size > len(data):
                raise ImageError('section %d beyond the file' % i)
            raw.append((offset, size))
    raw.sort()
    return checksum, cert_dir, size_of_headers, cert, raw


def digest(data, algorithm='sha256'):
    """Authenticode digest of the image bytes (bytes)."""
    checksum, cert_dir, size_of_headers, cert, raw = layout(data)
    h = hashlib.new(algorithm)
    h.update(data[:checksum])
    if cert_dir is None:
        h.update(data[checksum + 4:size_of_headers])
    else:
        h.update(data[checksum + 4:cert_dir])
        h.update(data[cert_dir + 8:size_of_headers])
    hashed = size_of_headers
    for offset, size in raw:
        h.update(data[offset:offset + size])
        hashed += size
    # Data after the last section (debug data, say), less the signatures.
    end = len(data) - cert[1]
    if end > hashed:
        h.update(data[hashed:end])
    return h.digest()


def file_digest(path, algorithm='sha256'):
    with open(path, 'rb') as f:
        return digest(f.read(), algorithm)
