# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""UEFI variables written into an OVMF variable image (*_VARS*.fd) offline.

Where no shell may run (Secure Boot on, no shell signed for it) the driver's
load option has to be in the variable store before the first boot. The image
starts with a firmware volume (EFI_FIRMWARE_VOLUME_HEADER, file system
gEfiSystemNvDataFvGuid) whose body begins with a VARIABLE_STORE_HEADER; the
variables follow it, each header 4-byte aligned, up to the first header
without the 0x55AA start mark. Stores of the authenticated format (the one
with Secure Boot) carry AUTHENTICATED_VARIABLE_HEADER, the others
VARIABLE_HEADER. The fault-tolerant-write areas after the store are left
alone: a store that the firmware never wrote to has nothing pending there.

A variable is changed the way the variable driver itself does it: the new
copy is appended with State VAR_ADDED, and an older copy of the same name and
GUID gets State VAR_DELETED, so the firmware reads the new one whatever
order it scans in.

Only non-authenticated variables are written (no time-based write carries
a signature here): load options and their order.
"""

import struct
import uuid
from dataclasses import dataclass

FV_SIGNATURE = b'_FVH'
SYSTEM_NV_DATA_FV_GUID = uuid.UUID('fff12b8d-7696-4c8b-a985-2747075b4f50')
AUTHENTICATED_VARIABLE_GUID = uuid.UUID('aaf32c78-947b-439a-a180-2e144ec37792')
VARIABLE_GUID = uuid.UUID('ddcf3616-3275-4164-98b6-fe85707ffe7d')
GLOBAL_VARIABLE_GUID = uuid.UUID('8be4df61-93ca-11d2-aa0d-00e098032b8c')

STORE_HEADER = struct.Struct('<16sIBBHI')            # VARIABLE_STORE_HEADER
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
START_ID = 0x55AA
# State bits are cleared, never set, as flash writes go.
VAR_HEADER_VALID_ONLY = 0x7F
VAR_ADDED = 0x3F
VAR_IN_DELETED_TRANSITION = 0xFE
VAR_DELETED = 0xFD
# StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp, PubKeyIndex,
# NameSize, DataSize, VendorGuid
AUTH_HEADER = struct.Struct('<HBBIQ16sIII16s')
# StartId, State, Reserved, Attributes, NameSize, DataSize, VendorGuid
PLAIN_HEADER = struct.Struct('<HBBIII16s')
assert AUTH_HEADER.size == 60 and PLAIN_HEADER.size == 32 and STORE_HEADER.size == 28

NON_VOLATILE = 0x1
BOOTSERVICE_ACCESS = 0x2
RUNTIME_ACCESS = 0x4
TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20
NV_BS_RT = NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS


class VarStoreError(Exception):
    """The image is not a variable store this tool understands, or it is full."""


def _align4(n):
    return (n + 3) & ~3


@dataclass
class Variable:
    """One variable header of the store, where it is and what it holds."""
    offset: int             # of the header in the image
    state: int
    attributes: int
    name: str
    guid: uuid.UUID
    data: bytes
    end: int                # offset just after the data (before alignment)
    monotonic_count: int = 0
    timestamp: bytes = bytes(16)
    pubkey_index: int = 0

    @property
    def live(self):
        """The firmware takes this copy (added, not deleted). A copy in
        deleted transition is live too until its replacement is whole, which
        this tool never leaves behind."""
        return self.state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION)


class VarStore:
    """The variable store of one *_VARS*.fd image, in memory."""

    def __init__(self, image):
        self.image = bytearray(image)
        if self.image[40:44] != FV_SIGNATURE:
            raise VarStoreError('no firmware volume header at the start of the image')
        fs_guid = uuid.UUID(bytes_le=bytes(self.image[16:32]))
        if fs_guid != SYSTEM_NV_DATA_FV_GUID:
            raise VarStoreError('firmware volume of file system %s, not the NV data one' % fs_guid)
        fv_length = struct.unpack_from('<Q', self.image, 32)[0]
        header_length = struct.unpack_from('<H', self.image, 48)[0]
        if fv_length > len(self.image) or header_length >= fv_length:
            raise VarStoreError('firmware volume lengths do not fit the image')
        if self._fv_checksum(header_length) != 0:
            raise VarStoreError('firmware volume header checksum is wrong')
        self.store = header_length
        sig, size, fmt, state, _, _ = STORE_HEADER.unpack_from(self.image, self.store)
        sig = uuid.UUID(bytes_le=sig)
        if sig == AUTHENTICATED_VARIABLE_GUID:
            self.header = AUTH_HEADER
        elif sig == VARIABLE_GUID:
            self.header = PLAIN_HEADER
        else:
            raise VarStoreError('variable store signature %s' % sig)
        if fmt != STORE_FORMATTED or state != STORE_HEALTHY:
            raise VarStoreError('variable store format 0x%02X state 0x%02X' % (fmt, state))
        self.limit = self.store + size
        if self.limit > fv_length:
            raise VarStoreError('variable store runs past its firmware volume')
        self.authenticated = self.header is AUTH_HEADER
        self.variables = self._scan()

    def _fv_checksum(self, header_length):
        words = struct.unpack_from('<%dH' % (header_length // 2), self.image, 0)
        return sum(words) & 0xFFFF

    def _scan(self):
        out = []
        at = _align4(self.store + STORE_HEADER.size)
        while at + self.header.size <= self.limit:
            fields = self.header.unpack_from(self.image, at)
            if fields[0] != START_ID:
                break
            if self.authenticated:
                _, state, _, attrs, count, stamp, pk, name_size, data_size, guid = fields
            else:
                _, state, _, attrs, name_size, data_size, guid = fields
                count, stamp, pk = 0, bytes(16), 0
            name_at = at + self.header.size
            data_at = name_at + name_size
            end = data_at + data_size
            if end > self.limit or name_size < 2 or name_size % 2:
                raise VarStoreError('variable header at 0x%X has sizes beyond the store' % at)
            name = self.image[name_at:data_at].decode('utf-16-le').rstrip('\0')
            out.append(Variable(at, state, attrs, name, uuid.UUID(bytes_le=guid),
                                bytes(self.image[data_at:end]), end, count, stamp, pk))
            at = _align4(end)
        self.free = at
        # Past the last header the store must be erased flash, or the
        # firmware would take the bytes for a torn write.
        if any(b != 0xFF for b in self.image[self.free:self.limit]):
            raise VarStoreError('bytes after the last variable (0x%X) are not erased' % self.free)
        return out

    def get(self, name, guid=GLOBAL_VARIABLE_GUID):
        """The live copy of a variable, or None."""
        for var in self.variables:
            if var.live and var.name == name and var.guid == guid:
                return var
        return None

    def set(self, name, data, attributes=NV_BS_RT, guid=GLOBAL_VARIABLE_GUID):
        """Append a new copy of a variable and retire the old one."""
        if attributes & TIME_BASED_AUTHENTICATED_WRITE_ACCESS:
            raise VarStoreError('%s: authenticated writes need a signed payload' % name)
        if not attributes & NON_VOLATILE:
            raise VarStoreError('%s: a volatile variable has no place in the store' % name)
        name_bytes = (name + '\0').encode('utf-16-le')
        if self.authenticated:
            header = AUTH_HEADER.pack(START_ID, VAR_ADDED, 0, attributes, 0, bytes(16), 0,
                                      len(name_bytes), len(data), guid.bytes_le)
        else:
            header = PLAIN_HEADER.pack(START_ID, VAR_ADDED, 0, attributes, len(name_bytes),
                                       len(data), guid.bytes_le)
        record = header + name_bytes + bytes(data)
        if self.free + len(record) > self.limit:
            raise VarStoreError('%s: %d bytes do not fit in the %d free bytes of the store'
                                % (name, len(record), self.limit - self.free))
        old = self.get(name, guid)
        self.image[self.free:self.free + len(record)] = record
        if old is not None:
            self.image[old.offset + 2] = old.state & VAR_IN_DELETED_TRANSITION & VAR_DELETED
        self.variables = self._scan()

    def to_bytes(self):
        return bytes(self.image)


def load(path):
    with open(path, 'rb') as f:
        return VarStore(f.read())


def save(store, path):
    with open(path, 'wb') as f:
        f.write(store.to_bytes())


# -- load options ---------------------------------------------------------

LOAD_OPTION_ACTIVE = 0x1
END_OF_PATH = b'\x7f\xff\x04\x00'


def _node(dp_type, subtype, body):
    return struct.pack('<BBH', dp_type, subtype, 4 + len(body)) + body


def sata_file_path(port, partition, mbr_signature, start_lba, sectors, file_path):
    """Device path of a file on an MBR partition of a disk on a port of the
    q35 machine's AHCI controller (00:1f.2):
    PciRoot(0x0)/Pci(0x1F,0x2)/Sata(port,0xFFFF,0x0)/HD(...)/file_path."""
    acpi = _node(0x02, 0x01, struct.pack('<II', 0x0A0341D0, 0))          # PNP0A03
    pci = _node(0x01, 0x01, struct.pack('<BB', 0x2, 0x1F))
    sata = _node(0x03, 0x12, struct.pack('<HHH', port, 0xFFFF, 0))
    signature = struct.pack('<I', mbr_signature) + bytes(12)
    hd = _node(0x04, 0x01, struct.pack('<IQQ16sBB', partition, start_lba, sectors, signature,
                                       0x01, 0x01))                        # MBR, MBR signature
    path = _node(0x04, 0x04, (file_path + '\0').encode('utf-16-le'))
    return acpi + pci + sata + hd + path + END_OF_PATH


def load_option(description, device_path, optional=b'', attributes=LOAD_OPTION_ACTIVE):
    """An EFI_LOAD_OPTION (the data of Boot#### and Driver####)."""
    return (struct.pack('<IH', attributes, len(device_path)) +
            (description + '\0').encode('utf-16-le') + device_path + optional)


def add_driver_option(store, number, description, device_path):
    """Driver#### pointing at device_path, first in DriverOrder."""
    name = 'Driver%04X' % number
    store.set(name, load_option(description, device_path))
    order = store.get('DriverOrder')
    numbers = [n for n in (struct.unpack('<%dH' % (len(order.data) // 2), order.data)
                           if order else ()) if n != number]
    store.set('DriverOrder', struct.pack('<%dH' % (1 + len(numbers)), number, *numbers))
    return name
