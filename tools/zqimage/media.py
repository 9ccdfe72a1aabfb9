# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Recovery media for RescueHotkeyDxe: making disks and checking them
against the driver's identity rules.

At ready-to-boot, after the hotkey, the driver starts \\ZQVEM\\zqloader.efi
from every volume that passes all of these (rules of the driver, in the
words this tool prints):
  1. label: the volume's FAT label, as the firmware's FAT driver reports it,
     is exactly "ZQSERV_PART" (case counts);
  2. fixed disk: some disk that is not removable and not a partition ...
  3. 512-byte blocks: ... whose sector 0 reads as one 512-byte block (a
     disk with larger logical blocks is passed over) ...
  4. port: ... on the same SATA port as the volume (a disk without a SATA
     node, NVMe or virtio say, counts as port 0, and so does its volume) ...
  5. type: ... has a primary MBR record of type 0x12 ...
  6. position: ... at the position (1-4) equal to the volume's partition
     number (so logical partitions and GPT entries do not count) ...
  7./8. start, size: ... with the volume's start and size in blocks.
Then the loader must load: present, an x64 UEFI image, and with Secure
Boot on, signed with a key in db.
"""

import os
import struct
import subprocess
import tempfile
import uuid
from dataclasses import dataclass, field

from . import Refusal, ToolError, blockdev, disklayout, fat

RECOVERY_TYPE = 0x12
RECOVERY_LABEL = 'ZQSERV_PART'
LOADER_PATH = '\\ZQVEM\\zqloader.efi'
LOADER_FILE = 'ZQVEM/zqloader.efi'          # the same, as a volume path for mtools
SECTOR = 512
FIRST_BYTES = 1 << 20                       # partitions start 1 MiB in, as partitioning tools do
DEFAULT_SIZE = 64 << 20
MIN_SIZE = 8 << 20
MAX_MBR_BLOCKS = 0xFFFFFFFF
GPT_TAIL_BLOCKS = 33                         # a backup GPT: 32 blocks of entries and its header
PE_MACHINE_X64 = 0x8664
EFI_SUBSYSTEMS = {10: 'application', 11: 'boot-services driver', 12: 'runtime driver'}


@dataclass
class Partition:
    """One partition of a disk to build, with a FAT volume in it.

    type        MBR type byte (0x12 recovery, 0xEF ESP, 0x07, ...)
    label       FAT volume label (None: none)
    size_mib    size of the partition
    files       volume path (forward slashes) -> host path or bytes
    logical     inside an extended partition (MBR disks)
    record      MBR disks: primary record position (default: the next free);
                GPT disks: also describe the partition in this MBR record
                (a hybrid MBR), with its type
    gpt_entry   GPT disks: the entry slot (default: the next)
    """
    type: int
    label: str = None
    size_mib: int = 16
    files: dict = field(default_factory=dict)
    logical: bool = False
    record: int = None
    gpt_entry: int = None


def _env():
    return dict(os.environ, MTOOLS_SKIP_CHECK='1')


def run(cmd, **kw):
    """Run a helper program; ToolError with its output when it fails."""
    try:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=_env(), **kw)
    except FileNotFoundError:
        raise ToolError('%s not found (Debian package %s)' % (cmd[0], {
            'mkfs.fat': 'dosfstools', 'mmd': 'mtools', 'mcopy': 'mtools', 'mlabel': 'mtools',
            'sbsign': 'sbsigntool', 'sbverify': 'sbsigntool'}.get(cmd[0], '?')))
    if res.returncode != 0:
        raise ToolError('%s failed:\n%s' % (' '.join(cmd), res.stdout.decode(errors='replace')))
    return res.stdout.decode(errors='replace')


# -- making ------------------------------------------------------------------

def copy_in(volume, files):
    """Copy files {volume path: host path or bytes} into a FAT volume
    (an image, or image@@offset), making folders as needed."""
    made = set()
    for dest, src in sorted(files.items()):
        parts = dest.strip('/').split('/')
        for i in range(1, len(parts)):
            d = '/'.join(parts[:i])
            if d not in made:
                try:
                    run(['mmd', '-i', volume, '::/' + d])
                except ToolError:
                    pass            # already there; mcopy below tells if not
                made.add(d)
        if isinstance(src, (bytes, bytearray)):
            with tempfile.NamedTemporaryFile(delete=False) as tmp:
                tmp.write(src)
            try:
                run(['mcopy', '-o', '-i', volume, tmp.name, '::/' + '/'.join(parts)])
            finally:
                os.unlink(tmp.name)
        else:
            run(['mcopy', '-o', '-i', volume, src, '::/' + '/'.join(parts)])


def _data_extents(fd, size):
    """(offset, length) of the parts of a sparse file that hold data."""
    pos = 0
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            return
        end = os.lseek(fd, start, os.SEEK_HOLE)
        yield start, min(end, size) - start
        pos = end


def _write_at(fd, offset, data):
    view = memoryview(data)
    while view:
        n = os.pwrite(fd, view, offset)
        view, offset = view[n:], offset + n


def _copy_volume(vol_path, fd, offset):
    """Put a volume image into a disk at offset: its boot sector, FATs and
    root directory whole (old bytes of a reused device must not show
    through), the rest where the volume holds data."""
    size = os.path.getsize(vol_path)
    with open(vol_path, 'rb') as v:
        meta = fat.Volume(lambda o, n: os.pread(v.fileno(), n, o)).metadata_size
        _write_at(fd, offset, os.pread(v.fileno(), meta, 0))
        for start, length in _data_extents(v.fileno(), size):
            pos = max(start, meta)
            while pos < start + length:
                chunk = min(start + length - pos, 1 << 20)
                _write_at(fd, offset + pos, os.pread(v.fileno(), chunk, pos))
                pos += chunk


def _plan(partitions, block, total_blocks, gpt):
    """Where each partition goes: list of (start, count) in blocks, plus the
    extended partition (start, count) when there are logical ones."""
    align = FIRST_BYTES // block
    pos = align
    spans, ext = [], None
    for p in partitions:
        count = p.size_mib * (1 << 20) // block
        if p.logical and not gpt:
            if ext is None:
                ext = [pos, 0]
            pos += align                     # an EBR, then the partition 1 MiB in
        spans.append((pos, count))
        pos += count
        if ext is not None and p.logical:
            ext[1] = pos - ext[0]
    if total_blocks is None:
        total_blocks = pos + align
    if pos > total_blocks - (align if gpt else 0):
        raise Refusal('the partitions need %d bytes; the disk has %d' % (pos * block, total_blocks * block))
    return spans, (tuple(ext) if ext else None), total_blocks


def _tables(partitions, spans, ext, total_blocks, block, signature, gpt):
    """[(byte offset, bytes)] of the partition tables."""
    out = []
    if gpt:
        records = {1: (disklayout.TYPE_PROTECTIVE, 1, min(total_blocks - 1, MAX_MBR_BLOCKS))}
        entries = {}
        slot = 0
        for p, (start, count) in zip(partitions, spans):
            slot = p.gpt_entry or slot + 1
            entries[slot] = (disklayout.BASIC_DATA_GUID, uuid.uuid5(uuid.NAMESPACE_OID, '%x.%d' % (signature, slot)),
                             start, start + count - 1, p.label or '')
            if p.record:
                records[p.record] = (p.type, start, count)
        mbr = disklayout.mbr_sector(records, signature)
        out.append((0, mbr.ljust(block, b'\0')))
        disk_guid = uuid.uuid5(uuid.NAMESPACE_OID, 'disk.%x' % signature)
        for lba, data in disklayout.gpt_structures(entries, total_blocks, block, disk_guid).values():
            out.append((lba * block, data))
        return out
    records, position = {}, 0
    for p, span in zip(partitions, spans):
        if p.logical:
            continue
        position = p.record or position + 1
        records[position] = (p.type,) + span
    logical = [(p, s) for p, s in zip(partitions, spans) if p.logical]
    if logical:
        position = max(records) + 1 if records else 1
        records[position] = (0x05,) + ext
        align = FIRST_BYTES // block
        for i, (p, (start, count)) in enumerate(logical):
            ebr_lba = start - align
            recs = {1: (p.type, align, count)}
            if i + 1 < len(logical):
                nstart, ncount = logical[i + 1][1]
                recs[2] = (0x05, nstart - align - ext[0], ncount + align)
            out.append((ebr_lba * block, disklayout.mbr_sector(recs, 0)))
    out.insert(0, (0, disklayout.mbr_sector(records, signature).ljust(block, b'\0')))
    return out


def build_disk(path, partitions, signature=0x5A510000, sector_size=SECTOR, gpt=False,
               size=None, device=False):
    """Write a disk: partition tables and a FAT volume (mkfs.fat, files by
    mtools) in each partition. Returns the (start, count) in blocks of each.

    path     a new image file (made whole in a temporary file, then renamed
             over path), or with device=True an existing device (or file)
             written in place, whose size is used
    gpt      a GPT disk (protective MBR; Partition.record adds hybrid records)
    size     bytes of a new image (default: the partitions plus 1 MiB)
    """
    block = sector_size
    if device:
        size = os.path.getsize(path) if os.path.isfile(path) else None
        if size is None:
            fd = os.open(path, os.O_RDONLY)
            try:
                size = os.lseek(fd, 0, os.SEEK_END)
            finally:
                os.close(fd)
    total_blocks = None if size is None else size // block
    if not gpt and sum(1 for p in partitions if not p.logical) + any(p.logical for p in partitions) > 4:
        raise Refusal('an MBR has four primary records')
    spans, ext, total_blocks = _plan(partitions, block, total_blocks, gpt)
    if any(c > MAX_MBR_BLOCKS or s > MAX_MBR_BLOCKS for s, c in spans) and not gpt:
        raise Refusal('a partition beyond what MBR records can describe (2^32 blocks)')
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.TemporaryDirectory(dir=None if device else folder, prefix='.zq-media-') as tmp:
        vols = []
        for n, (p, (start, count)) in enumerate(zip(partitions, spans)):
            vol = os.path.join(tmp, 'vol%d.img' % n)
            cmd = ['mkfs.fat', '-C', '-h', str(start), '-S', str(block),
                   '-i', '%08X' % ((signature + n) & 0xFFFFFFFF)]
            if p.label is not None:
                cmd += ['-n', p.label]
            run(cmd + [vol, str(count * block // 1024)])
            copy_in(vol, p.files)
            vols.append((vol, start))
        if device:
            flags = os.O_WRONLY
            if not blockdev.is_fake_device(path) and blockdev.is_block_device(path):
                flags |= os.O_EXCL            # fails while the device or a partition is mounted
            target, fd = path, os.open(path, flags)
        else:
            target = os.path.join(tmp, 'disk.img')
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.ftruncate(fd, total_blocks * block)
        try:
            if device:
                # A reused disk may carry an old GPT (primary and backup) or an
                # old boot loader in the gap; other tools would still see them.
                _write_at(fd, block, bytes(spans[0][0] * block - block if spans else 0))
                tail = min(GPT_TAIL_BLOCKS, total_blocks - 1) * block
                _write_at(fd, total_blocks * block - tail, bytes(tail))
            for vol, start in vols:
                _copy_volume(vol, fd, start * block)
            for offset, data in _tables(partitions, spans, ext, total_blocks, block, signature, gpt):
                _write_at(fd, offset, data)
            os.fsync(fd)
            if device and not blockdev.is_fake_device(path):
                _reread_partitions(fd)
        finally:
            os.close(fd)
        if not device:
            os.replace(target, path)
    return spans


def _reread_partitions(fd):
    """Ask the kernel to read the new partition table (BLKRRPART); a
    refusal only means it shows the new partition after the next plug."""
    import fcntl
    try:
        fcntl.ioctl(fd, 0x125F)
    except OSError:
        pass


# -- reading -----------------------------------------------------------------

class Disk:
    """Bytes of an image file or a block device, read-only."""

    def __init__(self, path):
        self.path = path
        try:
            self.fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise ToolError('%s: %s' % (path, e.strerror))
        self.size = os.lseek(self.fd, 0, os.SEEK_END)

    def read(self, offset, length):
        if offset < 0 or offset >= self.size:
            return b''
        return os.pread(self.fd, min(length, self.size - offset), offset)

    def close(self):
        os.close(self.fd)


@dataclass
class Rule:
    ok: object           # True, False, or None (information only)
    text: str

    def line(self):
        return '[%s] %s' % ({True: ' ok ', False: 'FAIL', None: 'info'}[self.ok], self.text)


@dataclass
class VolumeCheck:
    volume: disklayout.Volume
    rules: list = field(default_factory=list)
    recovery: bool = False
    loader_rules: list = field(default_factory=list)
    loader_ok: bool = False


@dataclass
class CheckResult:
    target: str
    disk_rules: list = field(default_factory=list)
    volumes: list = field(default_factory=list)
    ok: bool = False
    verdict: str = ''

    def lines(self):
        out = ['media check: %s' % self.target]
        out += ['  ' + r.line() for r in self.disk_rules]
        for v in self.volumes:
            out.append('  volume %d (%s, LBA %d, %d blocks):' % (v.volume.number, v.volume.source,
                                                                 v.volume.start, v.volume.size))
            out += ['    ' + r.line() for r in v.rules]
            out += ['    ' + r.line() for r in v.loader_rules]
        out.append('  verdict: ' + self.verdict)
        return out


def pe_facts(data):
    """(is an x64 UEFI image, description, has an Authenticode signature)."""
    if len(data) < 0x40 or data[:2] != b'MZ':
        return False, 'not a PE/COFF image', False
    pe, = struct.unpack_from('<I', data, 0x3C)
    if pe + 24 + 0x90 > len(data) or data[pe:pe + 4] != b'PE\0\0':
        return False, 'not a PE/COFF image', False
    machine, = struct.unpack_from('<H', data, pe + 4)
    opt = pe + 24
    magic, = struct.unpack_from('<H', data, opt)
    if magic != 0x20B:
        return False, 'a 32-bit PE image (machine 0x%04X)' % machine, False
    subsystem, = struct.unpack_from('<H', data, opt + 68)
    sec_size, = struct.unpack_from('<I', data, opt + 112 + 4 * 8 + 4)
    signed = sec_size > 0
    if machine != PE_MACHINE_X64 or subsystem not in EFI_SUBSYSTEMS:
        return False, 'PE image for machine 0x%04X, subsystem %d: not an x64 UEFI image' % (machine, subsystem), signed
    return True, 'x64 UEFI %s' % EFI_SUBSYSTEMS[subsystem], signed


def verify_signature(data, cert):
    """(verified, sbverify's words) for image bytes against a db certificate."""
    with tempfile.NamedTemporaryFile(suffix='.efi', delete=False) as tmp:
        tmp.write(data)
    try:
        res = subprocess.run(['sbverify', '--cert', cert, tmp.name], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    except FileNotFoundError:
        raise ToolError('sbverify not found (Debian package sbsigntool)')
    finally:
        os.unlink(tmp.name)
    words = res.stdout.decode(errors='replace').strip().splitlines()
    return res.returncode == 0, (words[-1] if words else 'exit %d' % res.returncode)


def _check_loader(vol, db_cert):
    rules = []
    entry = vol.lookup(LOADER_PATH)
    if entry is None or entry.attributes & fat.ATTR_DIRECTORY:
        rules.append(Rule(False, 'loader %s: missing (LoadImage fails and the driver\'s scan ends)'
                          % LOADER_PATH))
        return rules, False
    data = vol.read_file(entry)
    good, what, signed = pe_facts(data)
    rules.append(Rule(good, 'loader %s: %d bytes, %s' % (LOADER_PATH, len(data), what)))
    if not good:
        return rules, False
    if db_cert is None:
        rules.append(Rule(None, 'signature: %s, not checked (give --db-cert to check it against db '
                                'for Secure Boot)' % ('signed' if signed else 'unsigned')))
        return rules, True
    if not signed:
        rules.append(Rule(False, 'signature: unsigned; with Secure Boot on the firmware refuses it'))
        return rules, False
    ok, words = verify_signature(data, db_cert)
    rules.append(Rule(ok, 'signature: %s against %s (sbverify: %s)'
                      % ('verified' if ok else 'not verified', os.path.basename(db_cert), words)))
    return rules, ok


def check(target, block_size=None, removable=None, db_cert=None):
    """Apply the driver's rules to a disk image or block device.

    block_size, removable: how an image file will be presented (defaults
    512 and fixed); for a block device they come from sysfs and must be
    None.
    """
    res = CheckResult(target)
    device = blockdev.describe(target) if blockdev.is_block_device(target) else None
    disk = Disk(target)
    try:
        if device:
            res.target = device.describe()
            block, is_removable = device.logical_block_size, device.removable
            how = 'from sysfs'
        else:
            res.target = '%s (image file, %d bytes)' % (target, disk.size)
            block = block_size or SECTOR
            is_removable = bool(removable)
            how = ('as the image will be presented' if block_size
                   else 'assumed for an image file; --sector-size says otherwise')
        res.disk_rules.append(Rule(block == SECTOR, 'logical block size %d bytes (%s)%s' % (
            block, how, '' if block == SECTOR else ': the driver reads sector 0 as one 512-byte '
            'block, which such a disk refuses, so it is passed over')))
        res.disk_rules.append(Rule(not is_removable, '%s disk (%s)%s' % (
            'removable' if is_removable else 'fixed', 'from sysfs' if device else
            ('as the image will be presented' if removable is not None
             else 'assumed for an image file; --removable says otherwise'),
            ': removable media never supply the disk side' if is_removable else '')))
        if device:
            sata = device.transport == 'SATA'
            res.disk_rules.append(Rule(None, 'transport %s: %s' % (device.transport, (
                'the volume and the disk carry the same SATA port' if sata else
                'no SATA node, so the port counts as 0 for the volume and for the disk alike'))))
        disk_ok = block == SECTOR and not is_removable
        table = disklayout.read_table(disk.read, block, disk.size // block)
        desc = {'GPT': 'GPT (protective MBR)', 'MBR': 'MBR, disk signature 0x%08X' % table.disk_signature,
                'none': 'none the firmware reads'}[table.scheme]
        res.disk_rules.append(Rule(None if table.scheme != 'none' else False, 'partition table: %s%s' % (
            desc, ''.join('; ' + n for n in table.notes))))
        records = {r.position: r for r in table.records}
        for v in table.volumes:
            vc = VolumeCheck(v)
            res.volumes.append(vc)
            base = v.start * block
            primary = records.get(v.number) if v.source.startswith('primary') else None
            if primary is not None and primary.type in disklayout.TYPE_EXTENDED:
                vc.rules.append(Rule(None, 'extended partition (type 0x%02X): holds the logical '
                                           'partitions below' % primary.type))
                continue
            try:
                vol = fat.Volume(lambda o, n, base=base: disk.read(base + o, n))
            except fat.FatError as e:
                vc.rules.append(Rule(False, 'no FAT volume the firmware mounts: %s' % e))
                continue
            label = vol.label()
            label_ok = label == RECOVERY_LABEL
            vc.rules.append(Rule(label_ok, '%s volume label "%s"%s' % (
                vol.kind, label, '' if label_ok else ', not exactly "%s"' % RECOVERY_LABEL)))
            rec = records.get(v.number & 0xFF)
            words = _position_words(v, rec)
            mirror = [r for r in table.records if r.type == RECOVERY_TYPE and r.start == v.start
                      and r.size == v.size and r is not rec]
            if mirror and (rec is None or rec.type != RECOVERY_TYPE):
                words += ('; record %d has type 0x12 and this volume\'s start and size, but its '
                          'position is not the partition number' % mirror[0].position)
            vc.rules.append(Rule(rec is not None and rec.type == RECOVERY_TYPE, words))
            type_ok = rec is not None and rec.type == RECOVERY_TYPE
            span_ok = type_ok and rec.start == v.start and rec.size == v.size
            if type_ok:
                vc.rules.append(Rule(span_ok, 'record %d: LBA %d, %d blocks%s' % (
                    rec.position, rec.start, rec.size, '' if span_ok else ', not the volume\'s')))
            vc.recovery = label_ok and span_ok and disk_ok
            if vc.recovery:
                vc.loader_rules, vc.loader_ok = _check_loader(vol, db_cert)
        recovery = [v for v in res.volumes if v.recovery]
        if not recovery:
            res.verdict = 'no recovery volume: the driver starts nothing from this disk'
        elif not all(v.loader_ok for v in recovery):
            res.verdict = ('the driver finds the recovery volume but its loader does not start '
                           '(a failed load ends the scan)')
        else:
            res.ok = True
            res.verdict = 'the driver starts %s from volume %s' % (
                LOADER_PATH, ', '.join(str(v.volume.number) for v in recovery))
    finally:
        disk.close()
    return res


def _position_words(v, rec):
    """The record the volume's partition number names, and its type."""
    n = v.number & 0xFF
    where = '' if v.source.startswith('primary') else '%s: ' % v.source
    if rec is None:
        return '%spartition number %d names no primary record (1-4)' % (where, v.number)
    if rec.type == 0:
        return '%spartition number %d names primary record %d, which is empty' % (where, v.number, n)
    if rec.type != RECOVERY_TYPE:
        return '%spartition number %d names primary record %d, of type 0x%02X, not 0x12' % (
            where, v.number, n, rec.type)
    return '%spartition number %d names primary record %d, of type 0x12' % (where, v.number, n)


def make(target, loader, size=None, device=False, signature=None, sign_key=None, sign_cert=None,
         db_cert=None, force=False, extra_files=None):
    """Make a recovery disk with one partition (record 1, type 0x12, FAT
    labelled ZQSERV_PART, the loader at \\ZQVEM\\zqloader.efi). Refuses
    before writing anything when the result would not be one the driver
    uses. Returns the check() of the result."""
    if not os.path.isfile(loader):
        raise Refusal('loader %s: no such file' % loader)
    with open(loader, 'rb') as f:
        loader_data = f.read()
    good, what, _ = pe_facts(loader_data)
    if not good:
        raise Refusal('loader %s is %s' % (loader, what))
    with tempfile.TemporaryDirectory(prefix='zq-media-') as tmp:
        if sign_key or sign_cert:
            if not (sign_key and sign_cert):
                raise Refusal('signing needs both --sign-key and --sign-cert')
            signed = os.path.join(tmp, 'zqloader.efi')
            run(['sbsign', '--key', sign_key, '--cert', sign_cert, '--output', signed, loader])
            loader = signed
            with open(loader, 'rb') as f:
                loader_data = f.read()
            db_cert = db_cert or sign_cert
        if db_cert:
            ok, words = verify_signature(loader_data, db_cert)
            if not ok:
                raise Refusal('the loader does not verify against %s (sbverify: %s): with Secure Boot '
                              'on the firmware would refuse it' % (db_cert, words))
        if device:
            dev = blockdev.describe(target)
            if dev.logical_block_size != SECTOR:
                raise Refusal('%s has %d-byte logical blocks: the driver passes such a disk over'
                              % (target, dev.logical_block_size))
            if dev.removable:
                raise Refusal('%s is a removable medium: the driver passes it over' % target)
            mounts = blockdev.mounted_parts(dev)
            if mounts:
                raise Refusal('%s is mounted (%s)' % (target, ', '.join(mounts)))
            total = dev.size
        else:
            if os.path.exists(target) and not force:
                raise Refusal('%s exists (--force replaces it)' % target)
            total = size or DEFAULT_SIZE
        if total < MIN_SIZE:
            raise Refusal('%d bytes is too small; a recovery disk takes at least %d' % (total, MIN_SIZE))
        if total % SECTOR:
            raise Refusal('%d bytes is not a whole number of 512-byte blocks' % total)
        blocks = min(total // SECTOR - FIRST_BYTES // SECTOR, MAX_MBR_BLOCKS)
        size_mib = blocks * SECTOR >> 20
        files = {LOADER_FILE: loader}
        files.update(extra_files or {})
        part = Partition(RECOVERY_TYPE, RECOVERY_LABEL, size_mib, files)
        if signature is None:
            signature = int.from_bytes(os.urandom(4), 'little') or 1
        if device:
            build_disk(target, [part], signature=signature, device=True)
        else:
            build_disk(target, [part], signature=signature, size=total)
    return check(target, db_cert=db_cert)
