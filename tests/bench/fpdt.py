# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's boot performance records, as the firmware leaves them for the OS.

FirmwarePerformanceDxe publishes a boot performance table ("FBPT", pointed
to by the ACPI FPDT): a header, the basic boot record (type 2), then the
records EDK II's PerformanceLib instances wrote, DXE ones first and the
SMM/MM core's own records copied in at ready-to-boot (types 0x1010-0x1014,
MdeModulePkg/Include/Guid/ExtendedFirmwarePerformance.h). Each record has
a progress ID (MdePkg/Include/Library/PerformanceLib.h): start and end of a
module's entry, of its load, of a driver binding's Start, of a callback or
function.

parse(data) reads a table and refuses anything it cannot account for: a
record running past the table, a length shorter than its type's fixed part,
a string without its terminator. pairs(records) matches begin and end
records; durations are taken modulo the counter's period (wrap_ns), since
the emulated platform's performance counter is the 24-bit ACPI PM timer,
which wraps every 4.69 s.
"""
import statistics
import struct
import uuid

FBPT_SIGNATURE = b'FBPT'
BASIC_BOOT_TYPE = 0x0002
GUID_EVENT = 0x1010
DYNAMIC_STRING_EVENT = 0x1011
DUAL_GUID_STRING_EVENT = 0x1012
GUID_QWORD_EVENT = 0x1013
GUID_QWORD_STRING_EVENT = 0x1014

MODULE_START, MODULE_END = 0x01, 0x02
LOADIMAGE_START, LOADIMAGE_END = 0x03, 0x04
DB_START, DB_END = 0x05, 0x06
CALLBACK_START, CALLBACK_END = 0x20, 0x21
FUNCTION_START, FUNCTION_END = 0x30, 0x31
INMODULE_START, INMODULE_END = 0x40, 0x41
# Begin ID -> end ID of the measurements read here.
PAIRS = {MODULE_START: MODULE_END, LOADIMAGE_START: LOADIMAGE_END, DB_START: DB_END,
         CALLBACK_START: CALLBACK_END, FUNCTION_START: FUNCTION_END, INMODULE_START: INMODULE_END}

# Fixed part of each record type after its 4-byte header: progress ID,
# APIC ID, timestamp (ns), then the type's GUIDs and quad word.
_COMMON = struct.Struct('<HIQ16s')
FIXED = {GUID_EVENT: _COMMON.size, DYNAMIC_STRING_EVENT: _COMMON.size,
         DUAL_GUID_STRING_EVENT: _COMMON.size + 16, GUID_QWORD_EVENT: _COMMON.size + 8,
         GUID_QWORD_STRING_EVENT: _COMMON.size + 8}
HAS_STRING = (DYNAMIC_STRING_EVENT, DUAL_GUID_STRING_EVENT, GUID_QWORD_STRING_EVENT)
BASIC_BOOT = struct.Struct('<IQQQQQ')
BASIC_FIELDS = ('reset_end', 'os_loader_load_image_start', 'os_loader_start_image_start',
                'exit_boot_services_entry', 'exit_boot_services_exit')

# Strings of EDK II's records: 24-byte fields, so at most 23 characters of
# a module's or function's name.
NAME_LENGTH = 23

# OVMF's TimerLib: the ACPI PM timer, 24 bits at 3.579545 MHz.
PM_TIMER_WRAP_NS = (1 << 24) * 1e9 / 3579545


class FpdtError(Exception):
    """The table is not what EDK II writes."""


class Record:
    """One extended performance record."""
    __slots__ = ('offset', 'type', 'progress_id', 'apic_id', 'timestamp', 'guid', 'guid2', 'qword', 'string')

    def __init__(self, offset, rtype, progress_id, apic_id, timestamp, guid, guid2=None, qword=None, string=None):
        self.offset = offset
        self.type = rtype
        self.progress_id = progress_id
        self.apic_id = apic_id
        self.timestamp = timestamp
        self.guid = guid
        self.guid2 = guid2
        self.qword = qword
        self.string = string

    def __repr__(self):
        return 'Record(@0x%x type 0x%x id 0x%x ts %d %s %r)' % (
            self.offset, self.type, self.progress_id, self.timestamp, self.guid, self.string)


def table_length(header):
    """Length of the whole table from its first 8 bytes."""
    if len(header) < 8 or header[:4] != FBPT_SIGNATURE:
        raise FpdtError('no FBPT signature at the given address: %r' % header[:4])
    return struct.unpack_from('<I', header, 4)[0]


def find_fpdt(data, base):
    """Physical address of the boot performance table, from the ACPI FPDT
    found in data (guest memory from physical address base): the table
    whose signature, length and checksum hold, and its basic boot
    performance pointer record (type 0)."""
    at = data.find(b'FPDT')
    while at >= 0:
        if at + 36 <= len(data):
            length = struct.unpack_from('<I', data, at + 4)[0]
            if 36 < length <= 4096 and at + length <= len(data) and sum(data[at:at + length]) % 256 == 0:
                off = at + 36
                while off + 4 <= at + length:
                    rtype, rlen = struct.unpack_from('<HB', data, off)
                    if rlen < 4:
                        break
                    if rtype == 0 and rlen >= 16:
                        return struct.unpack_from('<Q', data, off + 8)[0]
                    off += rlen
        at = data.find(b'FPDT', at + 1)
    raise FpdtError('no ACPI FPDT with a boot performance pointer in 0x%x..0x%x' % (base, base + len(data)))


def parse(data):
    """(basic boot record as a dict, [Record]) of a boot performance table."""
    length = table_length(data)
    if length > len(data) or length < 8:
        raise FpdtError('table length %d, %d bytes read' % (length, len(data)))
    basic = None
    records = []
    off = 8
    while off < length:
        if off + 4 > length:
            raise FpdtError('record header at 0x%x runs past the table' % off)
        rtype, rlen, _rev = struct.unpack_from('<HBB', data, off)
        if rlen < 4 or off + rlen > length:
            raise FpdtError('record at 0x%x: length %d does not fit the table' % (off, rlen))
        body = data[off + 4:off + rlen]
        if rtype == BASIC_BOOT_TYPE:
            if len(body) < BASIC_BOOT.size:
                raise FpdtError('basic boot record at 0x%x is %d bytes' % (off, rlen))
            basic = dict(zip(BASIC_FIELDS, BASIC_BOOT.unpack_from(body)[1:]))
        elif rtype in FIXED:
            if len(body) < FIXED[rtype]:
                raise FpdtError('record type 0x%x at 0x%x: %d bytes, its fixed part is %d'
                                % (rtype, off, rlen, 4 + FIXED[rtype]))
            pid, apic, ts, g = _COMMON.unpack_from(body)
            rec = Record(off, rtype, pid, apic, ts, str(uuid.UUID(bytes_le=g)).upper())
            pos = _COMMON.size
            if rtype == DUAL_GUID_STRING_EVENT:
                rec.guid2 = str(uuid.UUID(bytes_le=body[pos:pos + 16])).upper()
                pos += 16
            if rtype in (GUID_QWORD_EVENT, GUID_QWORD_STRING_EVENT):
                rec.qword = struct.unpack_from('<Q', body, pos)[0]
                pos += 8
            if rtype in HAS_STRING:
                raw = body[pos:]
                if b'\0' not in raw:
                    raise FpdtError('record at 0x%x: string without its terminator' % off)
                rec.string = raw[:raw.index(b'\0')].decode('ascii', 'replace')
            records.append(rec)
        # Other types (S3 and the ones an OS may add) are skipped by length.
        off += rlen
    if basic is None:
        raise FpdtError('no basic boot record')
    return basic, records


def pairs(records, wrap_ns=PM_TIMER_WRAP_NS):
    """[(progress ID of the begin, name, guid, begin record, duration ns)]:
    each begin record matched with the next end record of the same kind,
    module and name, nesting allowed. A begin without an end is left out."""
    ends = {v: k for k, v in PAIRS.items()}
    open_ = {}
    out = []
    for rec in records:
        key = (rec.progress_id, rec.guid, rec.string)
        if rec.progress_id in PAIRS:
            open_.setdefault(key, []).append(rec)
        elif rec.progress_id in ends:
            begin = open_.get((ends[rec.progress_id], rec.guid, rec.string))
            if begin:
                b = begin.pop()
                d = rec.timestamp - b.timestamp
                if wrap_ns:
                    d %= wrap_ns
                out.append((b.progress_id, rec.string or '', rec.guid, b, d))
    return out


def entries(records, wrap_ns=PM_TIMER_WRAP_NS):
    """{module name: [entry durations in ns]} of every module whose entry
    point ran (module start and end), DXE and SMM/MM alike."""
    out = {}
    for pid, name, guid, _b, d in pairs(records, wrap_ns):
        if pid == MODULE_START:
            out.setdefault(name or guid, []).append(d)
    return out


def median(values):
    return statistics.median(values) if values else 0
