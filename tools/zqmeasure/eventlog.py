# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The TCG2 crypto-agile event log as UEFI firmware hands it to the OS
(Linux: /sys/kernel/security/tpm0/binary_bios_measurements), and its replay.

The log begins with one event in the SHA-1 form (TCG_PCR_EVENT) whose data
is the "Spec ID Event03" header naming the digest algorithms and their
sizes; every later event (TCG_PCR_EVENT2) carries one digest per algorithm.
Replaying extends PCR n of each bank, from zeros (PCR 0 from the locality a
StartupLocality event gives), with every event's digest in log order;
EV_NO_ACTION events are not extended.
"""

import hashlib
import struct
from dataclasses import dataclass, field

EV_PREBOOT_CERT = 0x0
EV_POST_CODE = 0x1
EV_NO_ACTION = 0x3
EV_SEPARATOR = 0x4
EV_ACTION = 0x5
EV_EVENT_TAG = 0x6
EV_S_CRTM_CONTENTS = 0x7
EV_S_CRTM_VERSION = 0x8
EV_CPU_MICROCODE = 0x9
EV_PLATFORM_CONFIG_FLAGS = 0xA
EV_TABLE_OF_DEVICES = 0xB
EV_COMPACT_HASH = 0xC
EV_IPL = 0xD
EV_IPL_PARTITION_DATA = 0xE
EV_NONHOST_CODE = 0xF
EV_NONHOST_CONFIG = 0x10
EV_NONHOST_INFO = 0x11
EV_OMIT_BOOT_DEVICE_EVENTS = 0x12
EV_EFI_EVENT_BASE = 0x80000000
EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001
EV_EFI_VARIABLE_BOOT = 0x80000002
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004
EV_EFI_RUNTIME_SERVICES_DRIVER = 0x80000005
EV_EFI_GPT_EVENT = 0x80000006
EV_EFI_ACTION = 0x80000007
EV_EFI_PLATFORM_FIRMWARE_BLOB = 0x80000008
EV_EFI_HANDOFF_TABLES = 0x80000009
EV_EFI_PLATFORM_FIRMWARE_BLOB2 = 0x8000000A
EV_EFI_HANDOFF_TABLES2 = 0x8000000B
EV_EFI_VARIABLE_BOOT2 = 0x8000000C
EV_EFI_HCRTM_EVENT = 0x80000010
EV_EFI_VARIABLE_AUTHORITY = 0x800000E0
EV_EFI_SPDM_FIRMWARE_BLOB = 0x800000E1
EV_EFI_SPDM_FIRMWARE_CONFIG = 0x800000E2

EVENT_NAMES = {v: k for k, v in list(globals().items()) if k.startswith('EV_') and isinstance(v, int)}

# TPM_ALG_ID -> hashlib name.
ALGORITHMS = {0x0004: 'sha1', 0x000B: 'sha256', 0x000C: 'sha384', 0x000D: 'sha512', 0x0012: 'sm3_256'}
SPEC_ID_SIGNATURE = b'Spec ID Event03\0'
STARTUP_LOCALITY_SIGNATURE = b'StartupLocality\0'
PCR_COUNT = 24

# The firmware's own action strings (measured without their NUL).
CALLING_EFI_APPLICATION = b'Calling EFI Application from Boot Option'
EXIT_BOOT_SERVICES_INVOCATION = b'Exit Boot Services Invocation'


class LogError(Exception):
    """The log is not a well-formed crypto-agile event log."""


@dataclass
class Event:
    index: int           # position in the log, the header event being 0
    pcr: int
    type: int
    digests: dict        # hashlib name -> digest bytes
    data: bytes
    offset: int = 0      # byte offset of the event in the log

    @property
    def type_name(self):
        return EVENT_NAMES.get(self.type, '0x%08X' % self.type)


@dataclass
class Log:
    spec: dict                       # platform class, version, uintn size, algorithms
    algorithms: dict                 # hashlib name -> digest size
    events: list = field(default_factory=list)   # TCG_PCR_EVENT2 events in order
    header: Event = None


def _take(data, off, n, what):
    if off + n > len(data):
        raise LogError('%s at offset 0x%X runs past the end of the log (%d bytes)' % (what, off, len(data)))
    return data[off:off + n], off + n


def parse(data):
    """Parse a whole log (bytes) into a Log. Trailing zero bytes (a buffer
    larger than the log) end it; anything else malformed is a LogError."""
    (pcr, etype), off = struct.unpack('<II', _take(data, 0, 8, 'header event')[0]), 8
    sha1, off = _take(data, off, 20, 'header digest')
    size = struct.unpack('<I', _take(data, off, 4, 'header size')[0])[0]
    body, off = _take(data, off + 4, size, 'header data')
    if etype != EV_NO_ACTION or not body.startswith(SPEC_ID_SIGNATURE):
        raise LogError('the first event is not the crypto-agile log header event (type 0x%X)' % etype)
    if len(body) < 28:
        raise LogError('log header event too short')
    platform_class, minor, major, errata, uintn, count = struct.unpack_from('<IBBBBI', body, 16)
    algs = {}
    sizes = {}
    p = 28
    for _ in range(count):
        if p + 4 > len(body):
            raise LogError('log header event lists more algorithms than it holds')
        alg, dsize = struct.unpack_from('<HH', body, p)
        p += 4
        sizes[alg] = dsize
        algs[ALGORITHMS.get(alg, 'alg_0x%04X' % alg)] = dsize
    spec = {'platform_class': platform_class, 'version': '%d.%d errata %d' % (major, minor, errata),
            'uintn_size': uintn, 'algorithms': dict(algs)}
    log = Log(spec, algs, header=Event(0, pcr, etype, {'sha1': sha1}, body, 0))
    index = 1
    while off < len(data):
        if not any(data[off:]):
            break
        start = off
        (pcr, etype, count), off = struct.unpack('<III', _take(data, off, 12, 'event %d' % index)[0]), off + 12
        digests = {}
        for _ in range(count):
            alg = struct.unpack('<H', _take(data, off, 2, 'event %d digest' % index)[0])[0]
            if alg not in sizes:
                raise LogError('event %d: digest algorithm 0x%04X not in the log header event' % (index, alg))
            digest, off = _take(data, off + 2, sizes[alg], 'event %d digest' % index)
            digests[ALGORITHMS.get(alg, 'alg_0x%04X' % alg)] = digest
        size = struct.unpack('<I', _take(data, off, 4, 'event %d size' % index)[0])[0]
        body, off = _take(data, off + 4, size, 'event %d data' % index)
        log.events.append(Event(index, pcr, etype, digests, body, start))
        index += 1
    return log


def replay(log):
    """{hashlib name: [PCR 0 .. 23 values]} the log's events give."""
    banks = {}
    for alg, size in log.algorithms.items():
        if alg not in hashlib.algorithms_available:
            continue
        banks[alg] = [bytes(size) for _ in range(PCR_COUNT)]
    for e in log.events:
        if e.type == EV_NO_ACTION:
            if e.pcr == 0 and e.data.startswith(STARTUP_LOCALITY_SIGNATURE) and len(e.data) > 16:
                for alg in banks:
                    banks[alg][0] = bytes(len(banks[alg][0]) - 1) + e.data[16:17]
            continue
        if e.pcr >= PCR_COUNT:
            raise LogError('event %d extends PCR %d' % (e.index, e.pcr))
        for alg in banks:
            if alg not in e.digests:
                raise LogError('event %d has no %s digest' % (e.index, alg))
            banks[alg][e.pcr] = hashlib.new(alg, banks[alg][e.pcr] + e.digests[alg]).digest()
    return banks


def compare(replayed, read, pcrs):
    """Mismatches between replayed banks and PCR values read from the TPM
    ({alg: {pcr: bytes}}), over the given PCR numbers: a list of text."""
    problems = []
    for alg, values in sorted(read.items()):
        if alg not in replayed:
            problems.append('%s bank read, but the log has no %s digests' % (alg, alg))
            continue
        for n in pcrs:
            if n not in values:
                problems.append('%s PCR %d not read' % (alg, n))
            elif values[n] != replayed[alg][n]:
                problems.append('%s PCR %d: replay %s, TPM %s'
                                % (alg, n, replayed[alg][n].hex(), values[n].hex()))
    return problems


# --- Event data ---------------------------------------------------------------

def guid_text(raw):
    a, b, c = struct.unpack_from('<IHH', raw)
    return '%08X-%04X-%04X-%s-%s' % (a, b, c, raw[8:10].hex().upper(), raw[10:16].hex().upper())


def device_path_text(raw):
    """A readable form of the nodes the boot path carries; other nodes as
    their type and subtype."""
    parts = []
    p = 0
    while p + 4 <= len(raw):
        t, s, n = raw[p], raw[p + 1], struct.unpack_from('<H', raw, p + 2)[0]
        if n < 4 or p + n > len(raw):
            parts.append('<bad node>')
            break
        body = raw[p + 4:p + n]
        if t == 0x7F and s == 0xFF:
            break
        if t == 0x01 and s == 0x01 and len(body) >= 2:
            parts.append('Pci(0x%X,0x%X)' % (body[1], body[0]))
        elif t == 0x02 and s == 0x01 and len(body) >= 8:
            hid, uid = struct.unpack_from('<II', body)
            parts.append('PciRoot(0x%X)' % uid if hid == 0x0A0341D0 else 'Acpi(0x%08X,0x%X)' % (hid, uid))
        elif t == 0x03 and s == 0x12 and len(body) >= 6:
            parts.append('Sata(0x%X,0x%X,0x%X)' % struct.unpack_from('<HHH', body))
        elif t == 0x04 and s == 0x01 and len(body) >= 38:
            number, start, size = struct.unpack_from('<IQQ', body)
            fmt, sigtype = body[36], body[37]
            sig = ('0x%08X' % struct.unpack_from('<I', body, 20)[0] if sigtype == 1
                   else guid_text(body[20:36]) if sigtype == 2 else '0')
            parts.append('HD(%d,%s,%s,0x%X,0x%X)' % (number, {1: 'MBR', 2: 'GPT'}.get(fmt, fmt), sig, start, size))
        elif t == 0x04 and s == 0x04:
            parts.append(body.decode('utf-16-le', 'replace').rstrip('\0'))
        elif t == 0x04 and s == 0x06 and len(body) >= 16:
            parts.append('FvFile(%s)' % guid_text(body))
        elif t == 0x04 and s == 0x07 and len(body) >= 16:
            parts.append('Fv(%s)' % guid_text(body))
        else:
            parts.append('Node(0x%02X,0x%02X)' % (t, s))
        p += n
    return '/'.join(parts)


def image_load_event(data):
    """(image address, length, device path text) of a UEFI_IMAGE_LOAD_EVENT."""
    if len(data) < 32:
        raise LogError('image load event too short')
    address, length, _, path_size = struct.unpack_from('<QQQQ', data)
    return address, length, device_path_text(data[32:32 + path_size])


def variable_event(data):
    """(vendor GUID text, variable name, variable data) of a
    UEFI_VARIABLE_DATA event."""
    if len(data) < 32:
        raise LogError('variable event too short')
    name_chars, data_size = struct.unpack_from('<QQ', data, 16)
    name_end = 32 + 2 * name_chars
    if name_end + data_size > len(data):
        raise LogError('variable event shorter than its sizes say')
    return guid_text(data[:16]), data[32:name_end].decode('utf-16-le', 'replace'), data[name_end:name_end + data_size]


def describe(e):
    """One line of text for an event's data."""
    try:
        if e.type in (EV_EFI_ACTION, EV_ACTION, EV_S_CRTM_VERSION) or \
                (e.type == EV_NO_ACTION and e.data[:16].rstrip(b'\0').isascii()):
            text = e.data.decode('utf-16-le' if e.type == EV_S_CRTM_VERSION else 'latin-1', 'replace')
            return '"%s"' % text.rstrip('\0')[:100]
        if e.type in (EV_EFI_BOOT_SERVICES_APPLICATION, EV_EFI_BOOT_SERVICES_DRIVER,
                      EV_EFI_RUNTIME_SERVICES_DRIVER):
            return image_load_event(e.data)[2]
        if e.type in (EV_EFI_VARIABLE_DRIVER_CONFIG, EV_EFI_VARIABLE_BOOT, EV_EFI_VARIABLE_BOOT2,
                      EV_EFI_VARIABLE_AUTHORITY):
            guid, name, value = variable_event(e.data)
            return '%s (%d bytes)' % (name, len(value))
        if e.type == EV_SEPARATOR:
            return 'separator %s' % e.data.hex()
    except LogError as err:
        return '<%s>' % err
    return '%d bytes' % len(e.data)
