#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Writes the committed seed corpora: each seed encodes, in the byte order the
# fuzzer's decoder reads, one of the cases the behaviour is defined by, so
# that fuzzing starts from the interesting states rather than from nothing.
#
#   tools/make_seeds.py            (re)writes tests/fuzz/corpus/<fuzzer>/* and
#                                  tests/fuzz/regressions/<fuzzer>/*
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, '..', 'corpus')


def u8(v): return struct.pack('<B', v & 0xFF)
def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def u64(v): return struct.pack('<Q', v & 0xFFFFFFFFFFFFFFFF)


def write(fuzzer, name, data):
    d = os.path.join(CORPUS, fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


# ---- region-kind service (SmmFuzzCommon.h) ---------------------------------

def smram(ranges):
    """ranges: ('arena', offset, size) | ('raw', start, size) | ('top', back, size)"""
    out = u8(len(ranges))
    for r in ranges:
        if r[0] == 'arena':
            out += u8(0) + u32(r[1]) + u16(r[2]) + u8(0)
        elif r[0] == 'raw':
            out += u8(3) + u64(r[1]) + u64(r[2])
        else:
            out += u8(4) + u16(r[1]) + u8(1) + u64(r[2])
    return out


def arena(offset):
    """An arena address (DecodeAddress, default branch)."""
    return u8(0) + u16(0) + u32(offset)


def smram_edge(index, end, delta):
    return u8(4 if end else 3) + u16(delta) + u8(index)


def raw_address(value):
    return u8(5) + u16(0) + u64(value)


def count(n):
    if n < 24:
        return u8(n << 2)
    return u8(3) + u64(n)


def stride(size):
    if size == 48:
        return u8(0)
    if size == 40:
        return u8(2)
    if 32 <= size < 72:
        return u8(3) + u8(size - 32)
    return u8(4) + u64(size)


def command(c):
    table = {0x10: 0, 0x20: 3, 0x30: 4, 0x11: 5, 0x00: 6}
    return u8(table[c]) if c in table else u8(0xE0) + u8(c)


def delivery(cmd=0x10, place=None, mm=(0x100, 3, 48), gcd=(0x800, 2), size=56,
             comm_null=False, size_null=False, fail_alloc=0, install_fail=False,
             unused=None, queries=()):
    out = raw_address(0x10)                 # scribble: outside the arena, nothing written
    flags = 0
    if comm_null:
        flags = 1
    elif size_null:
        flags = 2
    if size == 55:
        flags |= 2 << 4
        out += u8(flags)
    elif size == 56:
        out += u8(flags)
    else:
        flags |= 3 << 4
        out += u8(flags) + u64(size)
    out += place if place is not None else arena(0x2000)
    out += command(cmd)
    out += (u8(1) + bytes(unused)) if unused else u8(0)
    mm_addr = mm[0] if isinstance(mm[0], bytes) else arena(mm[0])
    out += mm_addr + count(mm[1]) + stride(mm[2])
    gcd_addr = gcd[0] if isinstance(gcd[0], bytes) else arena(gcd[0])
    out += gcd_addr + count(gcd[1])
    out += u64(0)                                  # Reserved
    out += u8(fail_alloc)
    out += u8(0 if install_fail else 1)
    out += u8(len(queries))
    for (addr, length) in queries:
        out += arena(addr) + u8(1) + u16(length)
    return out


def handoff_seeds():
    one = smram([('arena', 0x3000, 0x1000)]) + u8(0)   # all descriptors captured
    q = [(0x100, 48), (0x800, 56), (0x3000, 8), (0x100, 0)]
    write('handoff_fuzzer', 'publish-twice-then-close',
          one + u8(7) + delivery(queries=q) + delivery(queries=q) + delivery(cmd=0x20) +
          delivery(cmd=0x10))
    write('handoff_fuzzer', 'close-before-publish',
          one + u8(1) + delivery(cmd=0x30) + delivery(cmd=0x10) + delivery(comm_null=True))
    write('handoff_fuzzer', 'short-record-does-not-close',
          one + u8(2) + delivery(cmd=0x20, size=55) + delivery(cmd=0x20, size_null=True) +
          delivery(cmd=0x10, queries=q))
    write('handoff_fuzzer', 'map-inside-smram',
          one + u8(3) + delivery(mm=(0x3000, 1, 48)) + delivery(mm=(0x3000, 0, 48)) +
          delivery(mm=(0x3000 - 48, 1, 48)) + delivery(mm=(0x3000 - 47, 1, 48)))
    write('handoff_fuzzer', 'gcd-allocation-fails-then-installs',
          one + u8(4) + delivery(fail_alloc=2) + delivery(fail_alloc=1) + delivery(queries=q))
    write('handoff_fuzzer', 'product-beyond-64-bits',
          one + u8(5) + delivery(mm=(0x100, 1 << 32, 1 << 32)) + delivery(gcd=(0x800, 1 << 60)) +
          delivery(mm=(raw_address((1 << 64) - 16), 1, 48)))
    write('handoff_fuzzer', 'record-in-smram',
          one + u8(6) + delivery(place=smram_edge(0, False, -55)) +
          delivery(place=smram_edge(0, False, -56)) + delivery(place=smram_edge(0, True, 0)))
    write('handoff_fuzzer', 'empty-smram-table',
          smram([]) + u8(0) + u8(8) + delivery() + delivery(cmd=0x20))
    write('handoff_fuzzer', 'installation-fails',
          one + u8(9) + delivery(install_fail=True) + delivery(queries=q))
    write('handoff_fuzzer', 'short-stride-and-odd-commands',
          one + u8(10) + delivery(mm=(0x100, 2, 39)) + delivery(cmd=0x11, mm=(0x101, 5, 41)) +
          delivery(cmd=0x10, unused=[1, 2, 3, 4, 5, 6, 7]) + delivery(mm=(0x200, 0, 3)))
    write('handoff_fuzzer', 'smram-at-top-and-everywhere',
          smram([('top', 0x10, 1 << 63), ('raw', 0, 0x1000)]) + u8(0) + u8(11) + delivery() +
          delivery(cmd=0x20))
    # GetCapabilities reports one descriptor (plus 3 bytes) of two: the
    # driver's table lacks the second range, SmmMemLib still knows it.
    write('handoff_fuzzer', 'smram-partly-captured',
          smram([('arena', 0x3000, 0x1000), ('arena', 0x800, 0x100)]) + u8(0xF1) + u8(12) +
          delivery(mm=(0x800, 1, 48), queries=[(0x800, 8)]) + delivery(gcd=(0x100, 2)) + delivery(place=arena(0x880)))


# ---- query protocol (QueryFuzzer.cpp) ----------------------------------------

def mm_entry(type_, start_mode, start, pages_mode, pages):
    out = u8(0xF0 if type_ == 0xFF else type_)
    if start_mode == 'prev_end':
        out += u8(0)
    elif start_mode == 'raw':
        out += u8(2) + u64(start)
    else:
        out += u8(4) + u16(start >> 12)
    if pages_mode == 'raw':
        out += u8(0) + u64(pages)
    else:
        out += u8(2) + u8(pages)
    return out


def gcd_entry(type_, start, length):
    if type_ == 3:
        t = u8(1)
    elif type_ % 2 == 0 and type_ < 8:
        t = u8(type_)
    else:
        t = u8(0xF0) + u32(type_)
    return t + u8(4) + u16(start >> 12) + u8(1) + u64(length)


def query(anchor, delta, length):
    return u8(0x08) + u8(anchor) + u8(delta) + u8(length)


def query_span(a_anchor, a_delta, b_anchor, b_delta):
    return u8(0x00) + u8(a_anchor) + u8(a_delta) + u8(b_anchor) + u8(b_delta)


def query_seeds():
    one = smram([('arena', 0x3000, 0x1000), ('raw', 0x80000000, 0x100000)])
    mm = (u8(1) + u8(3) +                          # stride 48, three entries
          mm_entry(7, 'page', 0x100000, 'small', 16) +
          mm_entry(4, 'prev_end', 0, 'small', 1) +
          mm_entry(11, 'page', 0x200000, 'small', 1))
    gcd = (u8(3) + gcd_entry(3, 0x200000, 0x1000) + gcd_entry(3, 0xFE00000, 0x1000) +
           gcd_entry(2, 0x8000000, 0x1000))
    # anchors: mm 0..5, gcd 6..11, smram 12..15, 0, ~0
    queries = (query_span(0, 0, 1, 0) + query_span(1, 0, 1, 0) + query(1, 0xF0, 0x20) +
               query(4, 0, 16) + query(8, 0, 16) + query(10, 0, 16) + query_span(14, 0, 15, 0) +
               query_span(12, 0, 13, 0) + u8(0x30) + u8(0) + u8(0) + u8(0) + u8(0))
    write('query_fuzzer', 'edge-cases', one + mm + gcd + queries)
    top = (u8(0) + u8(2) + mm_entry(6, 'raw', (1 << 64) - 0x1000, 'raw', 2) +
           mm_entry(0xFF, 'raw', 0x5000, 'small', 1))
    write('query_fuzzer', 'top-of-address-space',
          smram([('top', 0x100, 1 << 40)]) + top + u8(0) + query_span(0, 0, 1, 0) + query(0, 0, 0xFF) +
          query_span(2, 0, 3, 0) + query(4, 0, 0) + query(0, 0xFF, 2))
    write('query_fuzzer', 'empty', smram([]) + u8(0) + u8(0) + u8(0) + query(0, 0, 1))
    odd = (u8(2) + u8(4) +                          # stride 41: unaligned entries
           mm_entry(1, 'page', 0x1000, 'small', 1) + mm_entry(2, 'prev_end', 0, 'small', 1) +
           mm_entry(3, 'page', 0x1000, 'small', 2) + mm_entry(0xFF, 'page', 0x1000, 'small', 1))
    write('query_fuzzer', 'odd-stride-overlaps',
          one + odd + u8(1) + gcd_entry(3, 0x1000, 0x1000) + query_span(0, 0, 1, 0) +
          query_span(2, 0, 3, 0) + query_span(1, 0, 1, 0) + query_span(6, 0, 7, 0))


# ---- recovery driver (DxeFuzzCommon.h, PartitionFuzzer.cpp) --------------

PORTS = [2, 0, 1, 3]
NUMBERS = [1, 2, 3, 4, 0x103, 0]
STARTS = [0x00100800, 0x80000800, 0, 0xFFFFFFFF]
SIZES = [0x00032000, 1, 0xFFFFFFFF, 0]


def enc_port(port):
    return u8(PORTS.index(port)) if port in PORTS else u8(0x80) + u16(port)


def enc_pooled(value, pool):
    return u8(pool.index(value)) if value in pool else u8(0x80) + u32(value)


def dp_sata(port):
    return u8(0) + enc_port(port)


def dp_hd(number, start, size):
    num = u8(NUMBERS.index(number)) if number in NUMBERS else u8(0xC0) + u32(number)
    return u8(3) + num + enc_pooled(start, STARTS) + enc_pooled(size, SIZES)


def dp_pci():
    return u8(6) + u8(0) + u8(1)


def dp_node(type_, subtype, body):
    return u8(9) + u8(type_) + u8(subtype) + u8(len(body)) + bytes(body)


def dp_raw_header(type_, subtype, length, body):
    return u8(0xE1) + u8(type_) + u8(subtype) + u8(len(body)) + bytes(body) + u8(length)


def path(*nodes):
    return u8(len(nodes)) + b''.join(nodes)


BLOCK_SIZES = [512, 512, 512, 4096, 256, 1024, 520, 128]


def disk(nodes, records, block=512, align=0, flags=0, sig=(0x55, 0xAA)):
    out = u8(BLOCK_SIZES.index(block) << 1) + u8(align) + u8(flags) + path(*nodes)
    recs = dict(records)
    for n in range(1, 5):
        if n in recs:
            type_, start, size = recs[n]
            t = u8(0) if type_ == 0x12 else (u8(7) if type_ == 0x07 else u8(3) + u8(type_))
            out += t + enc_pooled(start, STARTS) + enc_pooled(size, SIZES)
        else:
            out += u8(3) + u8(0) + u8(2) + u8(2)      # empty record, type 0
    return out + u8(sig[0]) + u8(sig[1])


LABELS = {'lower': 0, 'short': 1, 'long': 2, '51': 3, '52': 4, 'empty': 5, 'ok': 6}


def volume(nodes, label='ok', partition=True, loader=True, has_path=True, exit_ok=True, alt_case=False):
    flags = (1 if partition else 0) | (0 if loader else 6) | (0 if has_path else 0x18) | (0x20 if alt_case else 0)
    return u8(1) + path(*nodes) + u8(LABELS[label]) + u8(flags) + u8(3 if exit_ok else 0)


def story(items, verdict=0, inject=None):
    out = u8(len(items)) + b''.join(items) + u8(verdict)
    out += u8(0) if inject is None else u8(0xE0 | (inject % 32)) + u8(inject // 32)
    return out


def partition_seeds():
    rec = {2: (0x12, 0x00100800, 0x00032000)}
    d = disk([dp_pci(), dp_sata(2)], rec)
    v = volume([dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)])
    write('partition_fuzzer', 'recovery-partition', story([d, v]))
    write('partition_fuzzer', 'two-volumes-second-fails',
          story([d, v, volume([dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)], exit_ok=False), v]))
    write('partition_fuzzer', 'label-lower-case', story([d, volume([dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)], label='lower')]))
    write('partition_fuzzer', 'removable-and-4k-disks',
          story([disk([dp_sata(2)], rec, flags=0x03), disk([dp_sata(2)], rec, block=4096), v]))
    write('partition_fuzzer', 'position-3-from-0x103',
          story([disk([dp_sata(2)], {3: (0x12, 0x80000800, 1)}),
                 volume([dp_sata(2), dp_hd(0x103, 0x80000800, 1)])]))
    write('partition_fuzzer', 'no-sata-node-port-0',
          story([disk([dp_pci()], {1: (0x12, 0, 0)}), volume([dp_hd(1, 0, 0)])]))
    write('partition_fuzzer', 'end-like-node-in-disk-path',
          story([disk([dp_pci(), dp_node(0xFF, 0xFF, [0, 0]), dp_sata(2)], rec), v]))
    write('partition_fuzzer', 'odd-lengths-in-disk-path',
          story([disk([dp_raw_header(0x01, 0x01, 2, [0x7F, 0xFF, 4, 0, 0, 0]), dp_sata(2)], rec), v]))
    write('partition_fuzzer', 'short-sata-node',
          story([disk([dp_sata(0)], rec), volume([u8(0x14) + u8(1) + u8(2), dp_hd(2, 0x00100800, 0x00032000)])]))
    write('partition_fuzzer', 'image-refused', story([d, v], verdict=0xFE))
    write('partition_fuzzer', 'image-security-violation', story([d, v], verdict=0xFF))
    write('partition_fuzzer', 'loader-missing-and-no-path',
          story([d, volume([dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)], loader=False),
                 volume([dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)], has_path=False), v]))
    write('partition_fuzzer', 'disks-only', story([d, d]))
    write('partition_fuzzer', 'failed-call', story([d, v], inject=5))
    write('partition_fuzzer', 'no-medium-aligned-odd-blocks',
          story([disk([dp_sata(2)], rec, flags=0x30), disk([dp_sata(2)], rec, block=256, align=4),
                 disk([dp_sata(2)], rec, block=128, flags=0xC0), v]))


def devpath_raw(data):
    return u8(3) + u8(len(data)) + bytes(data)


def devpath_nodes(*nodes):
    return u8(0) + path(*nodes)


def device_path_seeds():
    end = [0x7F, 0xFF, 4, 0]
    odd = [1, 1, 6, 0, 0, 0, 0x7F, 1, 4, 0, 1, 1, 8, 0, 0, 0, 0, 0, 0x7F, 0xFF, 8, 0]
    loader = u8(0)
    write('device_path_fuzzer', 'end-instance-in-the-middle', devpath_raw(odd) + devpath_raw(end) + loader + u8(0))
    write('device_path_fuzzer', 'cut-short', devpath_raw([1, 1, 6, 0, 0, 0, 0, 1, 4, 0] + end) +
          devpath_raw([1, 1, 6, 0, 0, 0, 1, 1, 0, 0] + end) + loader + u8(0))
    write('device_path_fuzzer', 'ff-end-and-long-length', devpath_raw([0xFF, 0xFF, 4, 0]) +
          devpath_raw([1, 1, 0x2C, 1] + [0] * 296 + end) + loader + u8(0))
    write('device_path_fuzzer', 'first-shorter-than-end', devpath_raw([0, 0, 0, 0]) +
          devpath_raw([1, 1, 6, 0, 9, 9] + end) + loader + u8(0))
    write('device_path_fuzzer', 'disk-and-partition', devpath_nodes(dp_pci(), dp_sata(2), dp_hd(2, 0x00100800, 0x00032000)) +
          devpath_nodes(dp_pci()) + u8(0xC3) + u8(3) + u16(0x41) + u16(0x5C) + u16(0xFFFF) + u8(0))
    write('device_path_fuzzer', 'long-name', devpath_raw(end) + devpath_raw(end) + u8(0xFF) + b'\x41\x00' * 300 + u8(0))
    for n in range(1, 4):
        write('device_path_fuzzer', 'allocation-%d-fails' % n,
              devpath_raw(odd) + devpath_raw([1, 2, 8, 0, 1, 2, 3, 4] + end) + loader + u8(0xF0 | n))


# ---- regressions: inputs of faults found, replayed by every test run -------

REGRESSIONS = os.path.join(HERE, '..', 'regressions')


def write_regression(fuzzer, name, data):
    d = os.path.join(REGRESSIONS, fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def regressions():
    # The GCD type is the sender's: a value beyond the enum's must be read as
    # a number (UBSan: load of an invalid EFI_GCD_MEMORY_TYPE).
    gcd = u8(2) + gcd_entry(0x9E1C2A15, 0x200000, 0x1000) + gcd_entry(3, 0x200000, 0x1000)
    write_regression('query_fuzzer', 'gcd-type-beyond-the-enum',
                     smram([]) + u8(1) + u8(0) + gcd + query(0, 0, 0x10) + query(2, 0, 0x10))


if __name__ == '__main__':
    which = sys.argv[1:] or ['handoff', 'query', 'partition', 'device_path', 'regressions']
    if 'handoff' in which:
        handoff_seeds()
    if 'query' in which:
        query_seeds()
    if 'partition' in which:
        partition_seeds()
    if 'device_path' in which:
        device_path_seeds()
    if 'regressions' in which:
        regressions()
