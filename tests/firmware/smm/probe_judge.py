# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Read the ZQPROBE lines of RegionKindTestShell and judge them.

The expectations are worked out here from the maps that the application
printed from GetMemoryMap, GetMemorySpaceMap and the SMM access protocol,
not from anything the SMM side reports.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from zqfw.verdict import Verdict  # noqa: E402,F401

EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_NOT_FOUND = 0x800000000000000E
EFI_ACCESS_DENIED = 0x800000000000000F
# What the buffer check admits by default: reserved, runtime code and data,
# ACPI NVS.
BUFFER_DEFAULT_TYPES = (0, 5, 6, 10)
MEMORY_TYPE_NONE = 0xFF
EFI_MEMORY_MAPPED_IO = 11
GCD_MMIO = 3
PAGE = 4096

_ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
_LINE = re.compile(r'ZQPROBE ([A-Z]+)((?: [0-9A-Za-z_-]+)*)')
_SENDER_ENTRY = re.compile(r'MemoryMapHandoffDxe: (map|gcd) (\d+) 0x([0-9A-Fa-f]+) 0x([0-9A-Fa-f]+)')
_SENDER_SUMMARY = re.compile(r'MemoryMapHandoffDxe: maps of (\d+) memory-map entries .* and (\d+) GCD entries .*\((.+)\)\s*$')
# Memory types the OS takes over, which the sender counts but does not log:
# loader code/data, boot-services code/data, conventional memory.
OS_TYPES = (1, 2, 3, 4, 7)
GCD_RESERVED = 1


class Log:
    """The tables and exchanges printed by one run."""

    def __init__(self, text):
        self.smram = []     # (cpu_start, physical_start, size, state)
        self.memmap = []    # (type, start, pages)
        self.gcd = []       # (gcd_type, base, length)
        self.sends = []     # (label, command, status)
        self.locates = []   # (phase, comm, located, status)
        self.lookups = []   # (phase, kind, addr, length, comm, located, status, type)
        self.insmram = []   # (phase, kind, addr, length, comm, located, status, insmram)
        self.buffers = []   # (phase, kind, addr, length, comm, located, status, 0)
        self.errors = []
        self.done = None    # (scenario, status)
        self.target = None
        self.exiting = False
        self.forged = None  # (type, start, pages) of the forged entry
        # What the platform's sender logged of its last publish (the firmware
        # debug log, read_sender): entries of the types MM consumers ask
        # about, and the totals of its summary line.
        self.sender_map = []    # (type, start, pages)
        self.sender_gcd = []    # (gcd_type, base, length)
        self.sender_totals = None  # (memory-map entries, GCD entries)
        self.sender_occasion = None
        for raw in _ANSI.sub('', text).splitlines():
            m = _LINE.search(raw)
            if m:
                self._take(m.group(1), m.group(2).split())

    def _take(self, kind, f):
        h = lambda s: int(s, 16)
        if kind == 'SMRAM':
            self.smram.append((h(f[1]), h(f[2]), h(f[3]), h(f[4])))
        elif kind == 'MAP':
            self.memmap.append((h(f[1]), h(f[2]), h(f[3])))
        elif kind == 'GCD':
            self.gcd.append((h(f[1]), h(f[2]), h(f[3])))
        elif kind == 'SEND':
            self.sends.append((f[0], h(f[1]), h(f[2])))
        elif kind == 'LOCATE':
            self.locates.append((f[0], h(f[1]), h(f[2]), h(f[3])))
        elif kind == 'LOOKUP':
            self.lookups.append((f[0], f[1]) + tuple(h(x) for x in f[2:8]))
        elif kind == 'INSMRAM':
            self.insmram.append((f[0], f[1]) + tuple(h(x) for x in f[2:8]))
        elif kind == 'BUFFER':
            self.buffers.append((f[0], f[1]) + tuple(h(x) for x in f[2:8]))
        elif kind == 'ERROR':
            self.errors.append(' '.join(f))
        elif kind == 'DONE':
            self.done = (f[0], h(f[1]))
        elif kind == 'TARGET':
            self.target = h(f[0])
        elif kind == 'EXITING':
            self.exiting = True
        elif kind == 'FORGED':
            self.forged = (h(f[0]), h(f[1]), h(f[2]))

    def read_sender(self, debug):
        """The sender's lines of its last publish in the firmware debug log."""
        lines = _ANSI.sub('', debug).splitlines()
        starts = [i for i, l in enumerate(lines) if 'MemoryMapHandoffDxe: published ' in l]
        if not starts:
            return
        for line in lines[starts[-1] + 1:]:
            m = _SENDER_ENTRY.search(line)
            if m:
                row = (int(m.group(2)), int(m.group(3), 16), int(m.group(4), 16))
                (self.sender_map if m.group(1) == 'map' else self.sender_gcd).append(row)
                continue
            m = _SENDER_SUMMARY.search(line)
            if m:
                self.sender_totals = (int(m.group(1)), int(m.group(2)))
                self.sender_occasion = m.group(3)
                break


def contains(start, size, addr, length):
    """Whether [addr, addr+length) lies in [start, start+size), end inclusive."""
    end = addr + length
    if end >= 1 << 64:
        return False
    return addr >= start and end <= start + size


def expected_lookup(memmap, gcd, addr, length):
    """(status, type) that the query protocol owes for a range."""
    holders = [t for (t, s, p) in memmap if contains(s, p * PAGE, addr, length)]
    holders += [EFI_MEMORY_MAPPED_IO for (t, b, n) in gcd if t == GCD_MMIO and contains(b, n, addr, length)]
    if not holders:
        return EFI_NOT_FOUND, MEMORY_TYPE_NONE
    if len(holders) > 1:
        return EFI_INVALID_PARAMETER, MEMORY_TYPE_NONE
    return EFI_SUCCESS, holders[0]


def inside_smram(smram, addr, length):
    """Whether every byte of the range is SMRAM, all ranges as one whole;
    a range one range contains (end included) is inside whatever its length."""
    if any(contains(cpu, size, addr, length) for (cpu, phys, size, state) in smram):
        return True
    end = addr + length
    if length == 0 or end >= 1 << 64:
        return False
    covered = addr
    for (cpu, size) in sorted((cpu, size) for (cpu, phys, size, state) in smram):
        if cpu > covered:
            break
        covered = max(covered, cpu + size)
    return covered >= end


def expected_insmram(smram, addr, length):
    return (EFI_SUCCESS, 1) if inside_smram(smram, addr, length) else (EFI_NOT_FOUND, 0)


def expected_buffer(memmap, gcd, smram, addr, length):
    """Status the buffer check owes with its default types. The GCD lines
    carry no capabilities, so untested memory is not judged here (the
    emulated machine has none)."""
    if addr + length >= 1 << 64:
        return EFI_ACCESS_DENIED
    touched = max(length, 1)
    if any(addr < cpu + size and cpu < addr + touched for (cpu, phys, size, state) in smram):
        return EFI_ACCESS_DENIED
    holders = [t for (t, s, p) in memmap if contains(s, p * PAGE, addr, length)]
    holders += [EFI_MEMORY_MAPPED_IO for (t, b, n) in gcd if t == GCD_MMIO and contains(b, n, addr, length)]
    if holders and all(t in BUFFER_DEFAULT_TYPES for t in holders):
        return EFI_SUCCESS
    return EFI_ACCESS_DENIED


def _common(log, v, scenario):
    v.check(not log.errors, 'application errors: %s' % log.errors)
    v.check(log.done == (scenario, 0), 'no clean end of scenario %s (got %r)' % (scenario, log.done))
    v.check(log.memmap and log.gcd and log.smram,
            'maps missing: %d memory-map, %d GCD, %d SMRAM entries'
            % (len(log.memmap), len(log.gcd), len(log.smram)))


def _phase(rows, phase):
    return [r for r in rows if r[0] == phase]


def _check_lookups(log, v, phase, gcd):
    """Every lookup of a phase: answered, located, and as the maps say."""
    rows = _phase(log.lookups, phase)
    v.check(rows, 'no lookups in phase %s' % phase)
    for (_, kind, addr, length, comm, located, status, mtype) in rows:
        want = expected_lookup(log.memmap, gcd, addr, length)
        v.check(comm == EFI_SUCCESS and located == 1,
                '%s %s %x+%x: probe not reached or protocol absent (comm %x, located %d)'
                % (phase, kind, addr, length, comm, located))
        v.check((status, mtype) == want,
                '%s %s %x+%x: got status %x type %x, want %x %x'
                % (phase, kind, addr, length, status, mtype, want[0], want[1]))
    return rows


def judge_publish(log):
    v = Verdict()
    _common(log, v, 'publish')
    # The platform's sender (MemoryMapHandoffDxe) published at ready-to-boot,
    # before the shell ran.
    v.check(_phase(log.locates, 'before') and all(r[1:] == (0, 1, 0) for r in _phase(log.locates, 'before')),
            'protocol absent before the shell\'s delivery (sender did not publish): %r'
            % (_phase(log.locates, 'before'),))
    v.check(log.sends == [('publish', 0x10, EFI_SUCCESS)], 'publishing delivery: %r' % (log.sends,))
    v.check(_phase(log.locates, 'after') and all(r[1:] == (0, 1, 0) for r in _phase(log.locates, 'after')),
            'protocol not found after publishing: %r' % (_phase(log.locates, 'after'),))

    rows = _check_lookups(log, v, 'published', log.gcd)
    mmio = [(b, n) for (t, b, n) in log.gcd if t == GCD_MMIO]
    own = 0
    for (_, kind, addr, length, comm, located, status, mtype) in rows:
        if kind != 'entry':
            continue
        entry = next((e for e in log.memmap if (e[1], e[2] * PAGE) == (addr, length)), None)
        if not v.check(entry is not None, 'asked %x+%x, which is no memory-map entry' % (addr, length)):
            continue
        if not any(contains(b, n, addr, length) for (b, n) in mmio):
            # No MMIO range around it: the entry's own type, straight from GetMemoryMap.
            own += v.check((status, mtype) == (EFI_SUCCESS, entry[0]),
                           'entry %x+%x of type %d answered %x %x' % (addr, length, entry[0], status, mtype))
    entries = [r for r in rows if r[1] == 'entry']
    v.check(len(entries) == len(log.memmap), 'asked %d of %d entries' % (len(entries), len(log.memmap)))
    v.check(own >= len(log.memmap) // 2, 'only %d memory-map entries answered their own type' % own)
    v.check(any(r[1] == 'mmio' and r[6:] == (EFI_SUCCESS, EFI_MEMORY_MAPPED_IO) for r in rows),
            'no GCD memory-mapped I/O range answered 11')
    straddles = [r for r in rows if r[1] == 'straddle']
    v.check(any(r[6:] == (EFI_NOT_FOUND, MEMORY_TYPE_NONE) for r in straddles),
            'no range across two memory-map entries answered not found')
    v.note('%d entries answered their own type, %d MMIO ranges, %d straddles'
           % (own, len([r for r in rows if r[1] == 'mmio']), len(straddles)))

    srows = _phase(log.insmram, 'published')
    for (_, kind, addr, length, comm, located, status, inside) in srows:
        want = expected_insmram(log.smram, addr, length)
        v.check(comm == EFI_SUCCESS and located == 1, 'IsSmramRange %s %x+%x not reached' % (kind, addr, length))
        v.check((status, inside) == want, 'IsSmramRange %s %x+%x: got %x %d, want %x %d'
                % (kind, addr, length, status, inside, want[0], want[1]))
        if kind == 'whole':
            v.check((status, inside) == (EFI_SUCCESS, 1), 'SMRAM range %x+%x not reported in SMRAM' % (addr, length))
        if kind in ('below', 'above'):
            v.check((status, inside) == (EFI_NOT_FOUND, 0), 'range %s SMRAM reported in SMRAM' % kind)
    v.check(len([r for r in srows if r[1] == 'whole']) == len(log.smram), 'not every SMRAM range asked')
    v.check(any(r[1] == 'above' for r in srows) and any(r[1] == 'below' for r in srows),
            'ranges just outside SMRAM not asked')
    _judge_smram_edges(log, v, 'published')
    return v


# The questions asked of all three calls about SMRAM as firmware splits it.
EDGE_KINDS = ('split', 'tseg', 'firstbyte', 'lastbyte', 'bytebefore', 'byteafter', 'overstart', 'overend', 'halfin')


def _judge_smram_edges(log, v, phase):
    """IsSmramRange, the buffer check and LookupMemoryType over the split
    SMRAM: each answer as the maps say, no range touching SMRAM admitted, and
    the table of answers noted for the record."""
    typed = [r for r in _phase(log.buffers, phase) if r[1] == 'typed']
    for (_, kind, addr, length, comm, located, status, _) in typed:
        want = expected_buffer(log.memmap, log.gcd, log.smram, addr, length)
        v.check(comm == EFI_SUCCESS and located == 1 and status == want,
                'buffer check of entry %x+%x: got %x (comm %x, located %d), want %x'
                % (addr, length, status, comm, located, want))
    admitted = [r for r in typed if r[6] == EFI_SUCCESS]
    v.note('buffer check: %d of %d entries of a default type admitted whole' % (len(admitted), len(typed)))
    insmram = {(r[1], r[2], r[3]): r for r in _phase(log.insmram, phase) if r[1] in EDGE_KINDS}
    buffers = {(r[1], r[2], r[3]): r for r in _phase(log.buffers, phase) if r[1] in EDGE_KINDS}
    lookups = {(r[1], r[2], r[3]): r for r in _phase(log.lookups, phase) if r[1] in EDGE_KINDS}
    v.check(insmram, 'no questions about the split SMRAM in phase %s' % phase)
    v.check(set(insmram) == set(buffers) == set(lookups),
            'the three questions were not all asked of the same ranges')
    splits = [k for k in insmram if k[0] == 'split']
    v.check(len(splits) == sum(1 for (c, p, n, st) in log.smram
                               for (c2, p2, n2, st2) in log.smram if c + n == c2 and (c, n) != (c2, n2)),
            'not every place where one SMRAM descriptor meets another was asked')
    for key in sorted(insmram, key=lambda k: (k[1], k[2], k[0])):
        kind, addr, length = key
        i, b, l = insmram[key], buffers.get(key), lookups.get(key)
        if b is None or l is None:
            continue
        v.check(i[4] == EFI_SUCCESS and i[5] == 1 and b[4] == EFI_SUCCESS and b[5] == 1 and l[5] == 1,
                '%s %x+%x: probe not reached or a protocol absent' % (kind, addr, length))
        want_i = expected_insmram(log.smram, addr, length)
        want_b = expected_buffer(log.memmap, log.gcd, log.smram, addr, length)
        want_l = expected_lookup(log.memmap, log.gcd, addr, length)
        v.check((i[6], i[7]) == want_i, 'IsSmramRange %s %x+%x: got %x %d, want %x %d'
                % (kind, addr, length, i[6], i[7], want_i[0], want_i[1]))
        v.check(b[6] == want_b, 'buffer check %s %x+%x: got %x, want %x' % (kind, addr, length, b[6], want_b))
        v.check((l[6], l[7]) == want_l, 'LookupMemoryType %s %x+%x: got %x %x, want %x %x'
                % (kind, addr, length, l[6], l[7], want_l[0], want_l[1]))
        touches = any(addr < c + n and c < addr + max(length, 1) for (c, p, n, st) in log.smram)
        v.check(not (touches and b[6] == EFI_SUCCESS), 'buffer check admitted %s %x+%x, which touches SMRAM'
                % (kind, addr, length))
        v.note('%-10s %x+%x: IsSmramRange %x/%d, buffer check %x, LookupMemoryType %x/%x'
               % (kind, addr, length, i[6], i[7], b[6], l[6], l[7]))


def _unchanged(log, v, before, phases):
    """The answers of each phase are those of before, range for range."""
    for phase in phases:
        after = _phase(log.lookups, phase)
        v.check([r[1:4] for r in after] == [r[1:4] for r in before], '%s asked other ranges' % phase)
        for b, a in zip(before, after):
            v.check(a[4:] == b[4:], '%s: %s %x+%x changed from %r to %r' % (phase, a[1], a[2], a[3], b[4:], a[4:]))


def _refused(log, v, labels, sends):
    """Each refused record reached the handler and was reported as failed:
    the SMM core tells the sender EFI_NOT_FOUND for a handler's failure
    (EFI_ACCESS_DENIED would mean the core kept it from the handler)."""
    for label in labels:
        got = sends.get(label)
        v.check(got is not None and got[1] == EFI_NOT_FOUND,
                'refused %s record: Communicate returned %s, want %x'
                % (label, '%x' % got[1] if got else 'nothing', EFI_NOT_FOUND))


def _still_open(log, v, before, sends):
    """The refused records carried closing commands; refused, they left the
    hand-off open, so a replacement without GCD map takes effect."""
    v.check(sends.get('no-gcd') == (0x11, EFI_SUCCESS), 'replacement delivery: %r' % (sends.get('no-gcd'),))
    nogcd = _check_lookups(log, v, 'no-gcd', [])
    changed = [r for r, b in zip(nogcd, before) if r[1] == 'mmio' and b[6:] == (EFI_SUCCESS, EFI_MEMORY_MAPPED_IO)
               and r[6:] == (EFI_NOT_FOUND, MEMORY_TYPE_NONE)]
    v.check(changed, 'no MMIO answer went away after the replacement: hand-off closed by a refused record?')


def judge_refuse(log):
    v = Verdict()
    _common(log, v, 'refuse')
    sends = {label: (command, status) for (label, command, status) in log.sends}
    v.check([s[:2] for s in log.sends] == [('publish', 0x10), ('smram-map', 0x20), ('smram-gcd', 0x30), ('no-gcd', 0x11)],
            'deliveries: %r' % (log.sends,))
    v.check(sends.get('publish') == (0x10, EFI_SUCCESS), 'publishing delivery: %r' % (sends.get('publish'),))
    v.check(log.target is not None and any(contains(c, n, log.target, PAGE) for (c, p, n, s) in log.smram),
            'crafted address %r not inside SMRAM' % (log.target,))
    before = _check_lookups(log, v, 'before', log.gcd)
    _unchanged(log, v, before, ('after-map', 'after-gcd'))
    _refused(log, v, ('smram-map', 'smram-gcd'), sends)
    _still_open(log, v, before, sends)
    return v


def judge_bootdata(log):
    """Maps in boot-services data, which SMM page tables leave unmapped after
    ready-to-lock: the records must be refused, not read (a read faults in SMM
    and stops the machine), the answers stay, and the hand-off stays open."""
    v = Verdict()
    _common(log, v, 'bootdata')
    sends = {label: (command, status) for (label, command, status) in log.sends}
    v.check([s[:2] for s in log.sends] == [('publish', 0x10), ('bootdata-map', 0x20), ('bootdata-gcd', 0x30),
                                           ('no-gcd', 0x11)],
            'deliveries: %r' % (log.sends,))
    v.check(sends.get('publish') == (0x10, EFI_SUCCESS), 'publishing delivery: %r' % (sends.get('publish'),))
    before = _check_lookups(log, v, 'before', log.gcd)
    _unchanged(log, v, before, ('after-map', 'after-gcd'))
    _refused(log, v, ('bootdata-map', 'bootdata-gcd'), sends)
    _still_open(log, v, before, sends)
    return v


def judge_close(log):
    """A closing delivery keeps its maps; a publish after it, without the GCD
    map, is ignored: the memory-mapped I/O answers stay."""
    v = Verdict()
    _common(log, v, 'close')
    v.check(log.sends == [('close', 0x20, EFI_SUCCESS), ('publish', 0x10, EFI_SUCCESS)],
            'deliveries: %r' % (log.sends,))
    phases = [r[0] for r in log.locates]
    v.check(phases == ['before', 'after-close', 'after-publish'], 'locate phases: %r' % phases)
    for r in log.locates:
        v.check(r[1:] == (0, 1, 0), 'protocol %s: %r' % (r[0], r))
    closed = _check_lookups(log, v, 'closed', log.gcd)
    v.check(any(r[1] == 'mmio' and r[6:] == (EFI_SUCCESS, EFI_MEMORY_MAPPED_IO) for r in closed),
            'no memory-mapped I/O range answered 11 after the close')
    _unchanged(log, v, closed, ('after-publish',))
    return v


def _judge_refused_records(log, scenario, labels):
    """Publish, refused closing records (answers unchanged after each), then
    a replacement without GCD map that still takes effect."""
    v = Verdict()
    _common(log, v, scenario)
    sends = {label: (command, status) for (label, command, status) in log.sends}
    v.check([s[0] for s in log.sends] == ['publish'] + [l for l, _ in labels] + ['no-gcd'],
            'deliveries: %r' % (log.sends,))
    v.check(sends.get('publish') == (0x10, EFI_SUCCESS), 'publishing delivery: %r' % (sends.get('publish'),))
    before = _check_lookups(log, v, 'before', log.gcd)
    _unchanged(log, v, before, [phase for _, phase in labels])
    _refused(log, v, [l for l, _ in labels], sends)
    _still_open(log, v, before, sends)
    return v


def judge_inline(log):
    """Inline records whose maps leave the message, or whose offset or
    length wraps: refused unread, hand-off still open."""
    names = ('past-end', 'gcd-long', 'wrap-offset', 'wrap-count')
    return _judge_refused_records(log, 'inline', [(n, n) for n in names])


def judge_byaddress(log):
    """By-address records naming the real maps, which Standalone MM cannot
    reach: refused, and MM still answers afterwards."""
    return _judge_refused_records(log, 'byaddress', [('byaddr-map', 'after-map'), ('byaddr-gcd', 'after-gcd')])


def judge_exitboot(log):
    """The shell left boot services as a loader does; what the sender did
    then is in the firmware debug log (smm_scenario.py checks it)."""
    v = Verdict()
    v.check(not log.errors, 'application errors: %s' % log.errors)
    v.check(log.exiting, 'the shell never reached ExitBootServices')
    v.check(log.done is None, 'ExitBootServices failed: the shell went on (%r)' % (log.done,))
    return v


def map_differences(log):
    """What differs between the maps the sender handed over (its log of the
    entries MM consumers ask about) and those the shell printed later, as
    note lines: per memory type, the entries only in one of them."""
    notes = []
    if log.sender_totals is None:
        return ['no summary of the sender in the debug log']
    eod = set(log.sender_map)
    now = set(e for e in log.memmap if e[0] not in OS_TYPES)
    notes.append('memory map: %d entries handed over (%s), %d now; of the types MM asks about %d then, %d now'
                 % (log.sender_totals[0], log.sender_occasion, len(log.memmap), len(eod), len(now)))
    for label, rows in (('only then', sorted(eod - now, key=lambda e: e[1])), ('only now', sorted(now - eod, key=lambda e: e[1]))):
        for (t, start, pages) in rows:
            notes.append('  %s: type %d at %x, %x pages' % (label, t, start, pages))
    counts = {}
    for (t, start, pages) in log.memmap:
        if t in OS_TYPES:
            counts[t] = counts.get(t, 0) + 1
    notes.append('  now, of the types the OS takes over (not logged by the sender): %s'
                 % ', '.join('type %d: %d' % (t, counts[t]) for t in sorted(counts)))
    geod = set(log.sender_gcd)
    gnow = set(e for e in log.gcd if e[0] in (GCD_MMIO, GCD_RESERVED))
    notes.append('GCD map: %d entries handed over, %d now; MMIO/reserved %d then, %d now'
                 % (log.sender_totals[1], len(log.gcd), len(geod), len(gnow)))
    for label, rows in (('only then', sorted(geod - gnow, key=lambda e: e[1])), ('only now', sorted(gnow - geod, key=lambda e: e[1]))):
        for (t, base, length) in rows:
            notes.append('  %s: GCD type %d at %x, %x bytes' % (label, t, base, length))
    return notes


def _judge_afterlock(log, locked):
    """After the platform's sender closed the hand-off at end of DXE (and,
    with the service's lock, after MM ready-to-lock), a forged publish and a
    forged close: ignored (EFI_SUCCESS, as after any close) or, locked,
    refused (EFI_NOT_FOUND); either way the answers stay those of the maps
    the sender handed over."""
    v = Verdict()
    _common(log, v, 'afterlock')
    want = EFI_NOT_FOUND if locked else EFI_SUCCESS
    v.check(log.sends == [('forged-publish', 0x10, want), ('forged-close', 0x20, want)],
            'forged deliveries: %r, want both %x' % (log.sends, want))
    phases = [r[0] for r in log.locates]
    v.check(phases == ['before', 'after'], 'locate phases: %r' % phases)
    for r in log.locates:
        v.check(r[1:] == (0, 1, 0), 'protocol %s: %r' % (r[0], r))
    before = _phase(log.lookups, 'before')
    v.check(before, 'no lookups before the forged deliveries')
    _unchanged(log, v, before, ('after-publish', 'after-close'))
    if v.check(log.forged is not None, 'forged entry not printed'):
        v.check(not any(r[6:] == (EFI_SUCCESS, log.forged[0]) for r in log.lookups),
                'a range answered the forged type %d' % log.forged[0])
    # The answers are those of the sender's maps wherever its log says what
    # they must be (a range inside an entry of a type MM asks about, or a
    # GCD MMIO range); elsewhere the entry it lies in was not logged.
    v.check(log.sender_map and log.sender_gcd, 'the sender logged no entries of its publish')
    checked = mmio = 0
    for (_, kind, addr, length, comm, located, status, mtype) in before:
        expect = expected_lookup(log.sender_map, log.sender_gcd, addr, length)
        if expect[0] == EFI_NOT_FOUND:
            continue
        checked += 1
        mmio += expect == (EFI_SUCCESS, EFI_MEMORY_MAPPED_IO)
        v.check((status, mtype) == expect, '%s %x+%x: answered %x %x, the sender handed over %x %x'
                % (kind, addr, length, status, mtype, expect[0], expect[1]))
    v.check(checked >= 5 and mmio >= 1, 'only %d ranges (%d MMIO) checked against the sender\'s maps' % (checked, mmio))
    v.note('%d ranges answered as the sender\'s maps say (%d MMIO)' % (checked, mmio))
    for n in map_differences(log):
        v.note(n)
    return v


def judge_afterlock(log):
    return _judge_afterlock(log, False)


def judge_afterlock_locked(log):
    return _judge_afterlock(log, True)


JUDGES = {'publish': judge_publish, 'refuse': judge_refuse, 'bootdata': judge_bootdata,
          'close': judge_close, 'inline': judge_inline, 'byaddress': judge_byaddress,
          'exitboot': judge_exitboot, 'exitboot-locked': judge_exitboot, 'afterlock': judge_afterlock,
          'afterlock-locked': judge_afterlock_locked}
