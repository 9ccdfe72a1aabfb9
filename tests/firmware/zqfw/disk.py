# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Raw disk images for the scenarios, made by the integrator tool's own code
(tools/zqimage/media.py, the code behind zq-image media make): partition
tables (MBR, extended, GPT, hybrid) with a FAT volume made by mkfs.fat in
each partition, files copied in with mtools."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools'))
from zqimage import media   # noqa: E402

SECTOR = media.SECTOR
FIRST_LBA = media.FIRST_BYTES // SECTOR      # 1 MiB alignment, as partitioning tools do

# Partition(type, label=None, size_mib=16, files={}, logical=False,
# record=None, gpt_entry=None): see zqimage.media.Partition.
Partition = media.Partition


def layout(partitions):
    """(start LBA, sector count) of primary partitions packed from 1 MiB on."""
    out, lba = [], FIRST_LBA
    for p in partitions:
        count = p.size_mib * 2048
        out.append((lba, count))
        lba += count
    return out


def build_disk(path, partitions, signature=0x5A510000, **options):
    """Write a disk image with the given partitions (MBR: at most four
    primary records). signature is the MBR disk signature (give each disk
    of a machine its own). options: sector_size, gpt, size (see
    zqimage.media.build_disk). Returns the (start, count) in blocks of
    every partition."""
    return media.build_disk(path, partitions, signature=signature, **options)


def _volume_ref(path, index):
    with open(path, 'rb') as disk:
        start = media.disklayout.raw_records(disk.read(SECTOR))[index].start
    return '%s@@%d' % (path, start * SECTOR)


def put_file(path, index, dest, data):
    """Replace or add one file on the volume of record index (0-based)."""
    media.copy_in(_volume_ref(path, index), {dest: data})


def volume_label(path, index):
    """The label mtools reads on the volume of record index (0-based)."""
    return media.run(['mlabel', '-s', '-i', _volume_ref(path, index), '::']).strip()
