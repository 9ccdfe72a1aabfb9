# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Raw disk images: an MBR with up to four primary records, each with a FAT
volume made by mkfs.fat (with a volume label) at its offset, files copied in
with mtools."""

import os
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field

SECTOR = 512
FIRST_LBA = 2048            # 1 MiB alignment, as partitioning tools do


@dataclass
class Partition:
    """One primary MBR record and the FAT volume it holds.

    type      MBR partition type byte (0x12 recovery, 0xEF ESP, 0x07 ...)
    label     volume label given to mkfs.fat (None: no label)
    size_mib  size of the partition
    files     volume path (forward slashes) -> host path or bytes
    """
    type: int
    label: str = None
    size_mib: int = 16
    files: dict = field(default_factory=dict)


def _run(cmd, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK='1')
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, **kw)
    if res.returncode != 0:
        raise RuntimeError('%s failed:\n%s' % (' '.join(cmd), res.stdout.decode(errors='replace')))
    return res.stdout.decode(errors='replace')


def _copy_in(volume, files):
    made = set()
    for dest, src in sorted(files.items()):
        parts = dest.strip('/').split('/')
        for i in range(1, len(parts)):
            d = '/'.join(parts[:i])
            if d not in made:
                try:
                    _run(['mmd', '-i', volume, '::/' + d])
                except RuntimeError:
                    pass            # already there; mcopy below tells if not
                made.add(d)
        if isinstance(src, (bytes, bytearray)):
            with tempfile.NamedTemporaryFile(delete=False) as tmp:
                tmp.write(src)
            try:
                _run(['mcopy', '-o', '-i', volume, tmp.name, '::/' + '/'.join(parts)])
            finally:
                os.unlink(tmp.name)
        else:
            _run(['mcopy', '-o', '-i', volume, src, '::/' + '/'.join(parts)])


def layout(partitions):
    """(start LBA, sector count) of each partition, packed from 1 MiB on."""
    out, lba = [], FIRST_LBA
    for p in partitions:
        count = p.size_mib * 2048
        out.append((lba, count))
        lba += count
    return out


def build_disk(path, partitions, signature=0x5A510000):
    """Write an MBR disk image with the given partitions (at most four).

    signature is the MBR disk signature (give each disk of a machine its
    own). Returns the (start LBA, sector count) of every partition.
    """
    if len(partitions) > 4:
        raise ValueError('an MBR has four primary records')
    spans = layout(partitions)
    total = (spans[-1][0] + spans[-1][1] + 2048) if spans else 4096
    with open(path, 'wb') as disk:
        disk.truncate(total * SECTOR)
    mbr = bytearray(SECTOR)
    struct.pack_into('<I', mbr, 440, signature)
    for n, (p, (start, count)) in enumerate(zip(partitions, spans)):
        rec = 446 + 16 * n
        # CHS fields hold the "use LBA" marker values.
        mbr[rec:rec + 16] = struct.pack('<B3sB3sII', 0x00, b'\xfe\xff\xff', p.type,
                                        b'\xfe\xff\xff', start, count)
    mbr[510:512] = b'\x55\xaa'
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(path))) as tmp:
        for n, (p, (start, count)) in enumerate(zip(partitions, spans)):
            vol = os.path.join(tmp, 'vol%d.img' % n)
            cmd = ['mkfs.fat', '-C', '-h', str(start), '-S', str(SECTOR)]
            if p.label is not None:
                cmd += ['-n', p.label]
            _run(cmd + [vol, str(count * SECTOR // 1024)])
            _copy_in(vol, p.files)
            with open(vol, 'rb') as src, open(path, 'r+b') as disk:
                disk.seek(start * SECTOR)
                disk.write(src.read())
    with open(path, 'r+b') as disk:
        disk.write(mbr)
    return spans


def _volume_ref(path, index):
    with open(path, 'rb') as disk:
        mbr = disk.read(SECTOR)
    start = struct.unpack_from('<I', mbr, 446 + 16 * index + 8)[0]
    return '%s@@%d' % (path, start * SECTOR)


def put_file(path, index, dest, data):
    """Replace or add one file on the volume of record index (0-based)."""
    _copy_in(_volume_ref(path, index), {dest: data})


def volume_label(path, index):
    """The label mtools reads on the volume of record index (0-based)."""
    return _run(['mlabel', '-s', '-i', _volume_ref(path, index), '::']).strip()
