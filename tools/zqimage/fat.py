# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reading a FAT volume the way EDK II's FAT driver (FatPkg EnhancedFatDxe)
sees it: whether it mounts, its volume label, and files by path.

The label that EFI_FILE_SYSTEM_INFO reports is not the boot sector's copy:
it is the name of the first root-directory entry (not deleted) whose
attributes, archive bit aside, are exactly "volume label", trailing blanks
trimmed and cut at a NUL byte; no such entry gives an empty label.
File names are matched without regard to case, long names included.
"""

import struct
from dataclasses import dataclass

ATTR_READ_ONLY, ATTR_HIDDEN, ATTR_SYSTEM, ATTR_VOLUME_ID = 0x01, 0x02, 0x04, 0x08
ATTR_DIRECTORY, ATTR_ARCHIVE, ATTR_LONG_NAME = 0x10, 0x20, 0x0F
DELETED = 0xE5
FAT12_MAX_CLUSTER = 0xFF5
FAT16_MAX_CLUSTER = 0xFFF5


class FatError(Exception):
    """The volume is not one the firmware's FAT driver mounts, or a file
    cannot be read."""


@dataclass
class Entry:
    name: str            # long name when there is one, else the 8.3 name
    short: str
    attributes: int
    cluster: int
    size: int


class Volume:
    """A FAT volume; read(offset, length) gives its bytes from its first."""

    def __init__(self, read):
        self.read = read
        bs = read(0, 512)
        if len(bs) < 512:
            raise FatError('the partition is shorter than a boot sector')
        (self.bps, self.spc, self.reserved, self.nfats, self.root_entries, sectors16, self.media,
         fat16) = struct.unpack_from('<HBHBHHBH', bs, 11)
        sectors32, fat32, ext_flags, fs_version, self.root_cluster = struct.unpack_from('<IIHHI', bs, 32)
        sectors = sectors16 or sectors32
        self.fat_sectors = fat16 or fat32
        fat32_volume = fat16 == 0
        if self.reserved == 0 or self.nfats == 0 or sectors == 0:
            raise FatError('no FAT boot sector (reserved sectors, FAT count or size is 0)')
        if self.bps & (self.bps - 1) or not 512 <= self.bps <= 4096:
            raise FatError('bytes per sector %d is not a power of two from 512 to 4096' % self.bps)
        if self.spc == 0 or self.spc & (self.spc - 1) or self.spc > 128:
            raise FatError('sectors per cluster %d is not a power of two up to 128' % self.spc)
        if self.media <= 0xF7 and self.media not in (0xF0, 0x00, 0x01):
            raise FatError('media byte 0x%02X is not one of a FAT volume' % self.media)
        if fat32_volume:
            if self.fat_sectors == 0 or fs_version != 0 or ext_flags & 0x80:
                raise FatError('a FAT32 boot sector the firmware does not mount')
        elif self.root_entries == 0:
            raise FatError('a FAT12/16 boot sector without root directory entries')
        root_sectors = (self.root_entries * 32 + self.bps - 1) // self.bps
        self.fat_at = self.reserved * self.bps
        self.root_at = (self.reserved + self.nfats * self.fat_sectors) * self.bps
        self.data_at = self.root_at + root_sectors * self.bps
        self.cluster_size = self.bps * self.spc
        self.max_cluster = (sectors - self.data_at // self.bps) // self.spc
        if fat32_volume:
            if self.max_cluster < FAT16_MAX_CLUSTER:
                raise FatError('a FAT32 boot sector on a volume too small for FAT32')
            self.kind = 'FAT32'
        else:
            if self.max_cluster >= FAT16_MAX_CLUSTER:
                raise FatError('a FAT12/16 boot sector on a volume too large for FAT16')
            self.kind = 'FAT12' if self.max_cluster < FAT12_MAX_CLUSTER else 'FAT16'
        self.metadata_size = self.data_at      # boot sector, FATs and (FAT12/16) root directory

    # -- clusters ------------------------------------------------------------

    def _next(self, cluster):
        if self.kind == 'FAT12':
            at = cluster + cluster // 2
            v, = struct.unpack('<H', self.read(self.fat_at + at, 2))
            v = v >> 4 if cluster & 1 else v & 0xFFF
            return None if v >= 0xFF7 else v
        if self.kind == 'FAT16':
            v, = struct.unpack('<H', self.read(self.fat_at + cluster * 2, 2))
            return None if v >= 0xFFF7 else v
        v, = struct.unpack('<I', self.read(self.fat_at + cluster * 4, 4))
        v &= 0x0FFFFFFF
        return None if v >= 0x0FFFFFF7 else v

    def _chain(self, cluster, limit):
        seen = 0
        while cluster is not None and 2 <= cluster < self.max_cluster + 2:
            yield self.data_at + (cluster - 2) * self.cluster_size
            seen += 1
            if seen > limit:
                raise FatError('a cluster chain longer than its file')
            cluster = self._next(cluster)

    def _read_chain(self, cluster, size=None):
        limit = self.max_cluster if size is None else (size + self.cluster_size - 1) // self.cluster_size
        data = b''.join(self.read(at, self.cluster_size) for at in self._chain(cluster, limit))
        return data if size is None else data[:size]

    # -- directories ---------------------------------------------------------

    def _root_bytes(self):
        if self.kind == 'FAT32':
            return self._read_chain(self.root_cluster)
        return self.read(self.root_at, self.root_entries * 32)

    @staticmethod
    def _raw_entries(data):
        for at in range(0, len(data) - 31, 32):
            e = data[at:at + 32]
            if e[0] == 0:
                return
            yield e

    def label(self):
        """The volume label as the firmware's FAT driver reports it."""
        for e in self._raw_entries(self._root_bytes()):
            if e[0] != DELETED and e[11] & ~ATTR_ARCHIVE & 0xFF == ATTR_VOLUME_ID:
                name = e[:11].rstrip(b' ')
                name = name.split(b'\0', 1)[0]
                return name.decode('latin-1')
        return ''

    def _entries(self, data):
        long_parts = []
        for e in self._raw_entries(data):
            if e[0] == DELETED:
                long_parts = []
                continue
            if e[11] == ATTR_LONG_NAME:
                part = e[1:11] + e[14:26] + e[28:32]
                long_parts.insert(0, part.decode('utf-16-le', 'replace'))
                continue
            if e[11] & ATTR_VOLUME_ID:
                long_parts = []
                continue
            base, ext = e[:8].rstrip(b' ').decode('latin-1'), e[8:11].rstrip(b' ').decode('latin-1')
            if base[:1] == '\x05':
                base = '\xe5' + base[1:]
            short = base + ('.' + ext if ext else '')
            long_name = ''.join(long_parts).split('\0', 1)[0] if long_parts else ''
            long_parts = []
            hi, lo = struct.unpack_from('<H', e, 20)[0], struct.unpack_from('<H', e, 26)[0]
            size, = struct.unpack_from('<I', e, 28)
            yield Entry(long_name or short, short, e[11], (hi << 16 | lo) if self.kind == 'FAT32' else lo, size)

    def lookup(self, path):
        """The entry at a path like \\ZQVEM\\zqloader.efi, or None."""
        parts = [p for p in path.replace('/', '\\').split('\\') if p]
        data = self._root_bytes()
        entry = None
        for i, part in enumerate(parts):
            entry = next((e for e in self._entries(data)
                          if part.upper() in (e.name.upper(), e.short.upper())), None)
            if entry is None:
                return None
            if i < len(parts) - 1:
                if not entry.attributes & ATTR_DIRECTORY:
                    return None
                data = self._read_chain(entry.cluster) if entry.cluster else self._root_bytes()
        return entry

    def read_file(self, entry):
        if entry.size == 0:
            return b''
        return self._read_chain(entry.cluster, entry.size)
