# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""MBR and GPT partition tables: writing them, and reading them the way
EDK II's partition driver does, which decides the partition numbers that
firmware device paths carry.

The firmware's partition driver (MdeModulePkg PartitionDxe):
- tries GPT first: a protective record of type 0xEE starting at LBA 1 and
  a valid GPT header (primary at LBA 1, else the backup in the last block);
  GPT entry i (counting from 1, unused slots included) becomes partition
  number i;
- else a valid MBR (signature 0x55AA, records inside the disk and not
  overlapping): primary record n (1-4) of a non-zero type and size becomes
  partition number n (a 0xEE record is skipped); an extended partition
  (0x05, 0x0F) is such a child too, and the logical partitions of its chain
  become partitions 1, 2, ... of that child, whose device paths end with a
  second hard-drive node.
"""

import binascii
import struct
import uuid
from dataclasses import dataclass, field

MBR_SIZE = 512
RECORDS_AT = 446
MBR_SIGNATURE = b'\x55\xaa'
TYPE_EXTENDED = (0x05, 0x0F)
TYPE_PROTECTIVE = 0xEE
GPT_SIGNATURE = b'EFI PART'
GPT_ENTRY_SIZE = 128
GPT_ENTRIES = 128
BASIC_DATA_GUID = uuid.UUID('ebd0a0a2-b9e5-4433-87c0-68b6b72699c7')


@dataclass
class Record:
    """A primary MBR record as sector 0 holds it (position 1-4)."""
    position: int
    type: int
    start: int
    size: int


@dataclass
class Volume:
    """A partition as the firmware exposes it: what the last hard-drive node
    of its device path says (number, start and size in logical blocks)."""
    number: int
    start: int
    size: int
    source: str


@dataclass
class Table:
    scheme: str                              # 'GPT', 'MBR' or 'none'
    records: list = field(default_factory=list)   # the four raw primary records
    volumes: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    disk_signature: int = 0


def pack_record(ptype, start, size, active=False):
    """A 16-byte MBR record; the CHS fields hold the "use LBA" marker."""
    return struct.pack('<B3sB3sII', 0x80 if active else 0, b'\xfe\xff\xff', ptype,
                       b'\xfe\xff\xff', start, size)


def mbr_sector(records, signature):
    """Sector 0 with the given records {position: (type, start, size)}."""
    mbr = bytearray(MBR_SIZE)
    struct.pack_into('<I', mbr, 440, signature)
    for pos, (ptype, start, size) in records.items():
        at = RECORDS_AT + 16 * (pos - 1)
        mbr[at:at + 16] = pack_record(ptype, start, size)
    mbr[510:512] = MBR_SIGNATURE
    return bytes(mbr)


def raw_records(sector0):
    out = []
    for pos in range(1, 5):
        at = RECORDS_AT + 16 * (pos - 1)
        ptype = sector0[at + 4]
        start, size = struct.unpack_from('<II', sector0, at + 8)
        out.append(Record(pos, ptype, start, size))
    return out


def _crc(data):
    return binascii.crc32(data) & 0xFFFFFFFF


def gpt_structures(entries, total_blocks, block_size, disk_guid):
    """Primary header, entry array, backup header (bytes) and their LBAs for
    entries {slot (1-based): (type_guid, unique_guid, first_lba, last_lba, name)}."""
    array = bytearray(GPT_ENTRY_SIZE * GPT_ENTRIES)
    for slot, (tguid, uguid, first, last, name) in entries.items():
        at = GPT_ENTRY_SIZE * (slot - 1)
        array[at:at + 56] = tguid.bytes_le + uguid.bytes_le + struct.pack('<QQQ', first, last, 0)
        encoded = name.encode('utf-16-le')[:72]
        array[at + 56:at + 56 + len(encoded)] = encoded
    array_blocks = len(array) // block_size
    last_block = total_blocks - 1

    def header(my_lba, alt_lba, entries_lba):
        h = bytearray(struct.pack('<8sIIIIQQQQ16sQIII', GPT_SIGNATURE, 0x00010000, 92, 0, 0,
                                  my_lba, alt_lba, 2 + array_blocks,
                                  last_block - 1 - array_blocks, disk_guid.bytes_le,
                                  entries_lba, GPT_ENTRIES, GPT_ENTRY_SIZE, _crc(bytes(array))))
        struct.pack_into('<I', h, 16, _crc(bytes(h)))
        return bytes(h).ljust(block_size, b'\0')

    return {'primary': (1, header(1, last_block, 2)),
            'array': (2, bytes(array)),
            'backup_array': (last_block - array_blocks, bytes(array)),
            'backup': (last_block, header(last_block, 1, last_block - array_blocks))}


def _read_gpt_header(read, lba, block_size, total_blocks):
    blk = read(lba * block_size, block_size)
    if len(blk) < 92 or blk[:8] != GPT_SIGNATURE:
        return None
    size, = struct.unpack_from('<I', blk, 12)
    if not 92 <= size <= block_size:
        return None
    h = bytearray(blk[:size])
    crc, = struct.unpack_from('<I', h, 16)
    struct.pack_into('<I', h, 16, 0)
    if _crc(bytes(h)) != crc:
        return None
    my_lba, = struct.unpack_from('<Q', blk, 24)
    entries_lba, count, entry_size, array_crc = struct.unpack_from('<QIII', blk, 72)
    if my_lba != lba or entry_size < 128 or count > 1024 or entries_lba >= total_blocks:
        return None
    array = read(entries_lba * block_size, count * entry_size)
    if _crc(array) != array_crc:
        return None
    return count, entry_size, array


def read_table(read, block_size, total_blocks):
    """The partition table of a disk as the firmware reads it.

    read(offset, length) returns disk bytes; block_size is the disk's
    logical block size; total_blocks its size in blocks.
    """
    sector0 = read(0, max(block_size, MBR_SIZE))[:MBR_SIZE]
    table = Table('none', records=raw_records(sector0))
    table.disk_signature, = struct.unpack_from('<I', sector0, 440)
    protective = [r for r in table.records if r.type == TYPE_PROTECTIVE and r.start == 1]
    if protective:
        gpt = _read_gpt_header(read, 1, block_size, total_blocks)
        if gpt is None:
            gpt = _read_gpt_header(read, total_blocks - 1, block_size, total_blocks)
            if gpt is not None:
                table.notes.append('primary GPT header invalid; the backup header is used')
        if gpt is not None:
            table.scheme = 'GPT'
            count, entry_size, array = gpt
            for i in range(count):
                e = array[i * entry_size:(i + 1) * entry_size]
                if e[:16] == b'\0' * 16:
                    continue
                first, last = struct.unpack_from('<QQ', e, 32)
                table.volumes.append(Volume(i + 1, first, last - first + 1, 'GPT entry %d' % (i + 1)))
            return table
        table.notes.append('a protective record but no valid GPT header')
    if sector0[510:512] != MBR_SIGNATURE:
        table.notes.append('sector 0 has no MBR signature (0x55AA)')
        return table
    last_sector = total_blocks * block_size // MBR_SIZE - 1
    used = [r for r in table.records if r.type != 0 and r.size != 0]
    for r in used:
        if r.start + r.size - 1 > last_sector:
            table.notes.append('record %d ends beyond the disk: the MBR is not valid' % r.position)
            return table
    for a in used:
        for b in used:
            if a.position < b.position and a.start < b.start + b.size and b.start < a.start + a.size:
                table.notes.append('records %d and %d overlap: the MBR is not valid' % (a.position, b.position))
                return table
    table.scheme = 'MBR'
    for r in used:
        if r.type == TYPE_PROTECTIVE:
            continue
        table.volumes.append(Volume(r.position, r.start, r.size, 'primary record %d' % r.position))
        if r.type in TYPE_EXTENDED:
            _logical_volumes(read, block_size, r, table)
    return table


def _logical_volumes(read, block_size, ext, table):
    """Logical partitions of an extended partition, numbered from 1 as the
    firmware's partition driver numbers them inside it."""
    ebr_at, index = 0, 0
    for _ in range(128):
        ebr = read((ext.start + ebr_at) * block_size, MBR_SIZE)
        first, second = raw_records(ebr)[:2]
        if first.size == 0:
            return
        if first.type in TYPE_EXTENDED:
            ebr_at = first.start
            if ebr_at == 0:
                return
            continue
        index += 1
        start = first.start + ebr_at + ext.start
        if start + first.size - 1 >= ext.start + ext.size or start <= ext.start:
            return
        table.volumes.append(Volume(index, start, first.size,
                                    'logical partition %d of the extended partition in record %d'
                                    % (index, ext.position)))
        if second.type not in TYPE_EXTENDED or second.start == 0:
            return
        ebr_at = second.start
        if ebr_at >= ext.size:
            return
