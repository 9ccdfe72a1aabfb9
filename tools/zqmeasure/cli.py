# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""zq-measure: what a verifier of a RescueHotkeyDxe platform checks.

  zq-measure eventlog LOG [--pcrs DIR] [--bank sha256]
      list the events of a TCG2 event log (binary_bios_measurements) and
      the PCR values they replay to; with --pcrs, a folder of PCR values as
      Linux shows them (pcr-<bank>/<n> files, or /sys/class/tpm/tpm0),
      compare PCR 0-7 and exit 1 on any difference.
  zq-measure authenticode IMAGE...
      the Authenticode SHA-256 of each PE/COFF image: the digest the
      firmware puts in PCR 4 when it loads the image.
"""

import argparse
import os
import sys

from . import authenticode, eventlog


def read_pcr_dir(folder):
    """{bank: {pcr: bytes}} from a folder holding pcr-<bank>/<n> files."""
    banks = {}
    for entry in sorted(os.listdir(folder)):
        if not entry.startswith('pcr-'):
            continue
        values = {}
        for name in os.listdir(os.path.join(folder, entry)):
            if name.isdigit():
                with open(os.path.join(folder, entry, name)) as f:
                    values[int(name)] = bytes.fromhex(f.read().strip())
        banks[entry[4:]] = values
    return banks


def cmd_eventlog(args):
    with open(args.log, 'rb') as f:
        log = eventlog.parse(f.read())
    print('log: %s; banks %s' % (log.spec['version'], ', '.join(
        '%s (%d bytes)' % kv for kv in log.algorithms.items())))
    for e in log.events:
        d = e.digests.get(args.bank)
        print('%4d PCR %2d %-34s %s %s' % (e.index, e.pcr, e.type_name, d.hex() if d else '-',
                                           eventlog.describe(e)))
    replayed = eventlog.replay(log)
    for alg, values in replayed.items():
        for n in range(10):
            print('replay %s PCR %d: %s' % (alg, n, values[n].hex()))
    if args.pcrs:
        problems = eventlog.compare(replayed, read_pcr_dir(args.pcrs), range(8))
        for p in problems:
            print('MISMATCH: ' + p)
        print('PCR 0-7: %s' % ('replay differs from the TPM' if problems else 'replay matches the TPM'))
        return 1 if problems else 0
    return 0


def cmd_authenticode(args):
    status = 0
    for path in args.images:
        try:
            print('%s  %s' % (authenticode.file_digest(path).hex(), path))
        except (OSError, authenticode.ImageError) as e:
            print('zq-measure: %s: %s' % (path, e), file=sys.stderr)
            status = 1
    return status


def main(argv=None):
    ap = argparse.ArgumentParser(prog='zq-measure', description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    p = sub.add_parser('eventlog', help='list and replay a TCG2 event log')
    p.add_argument('log')
    p.add_argument('--pcrs', help='folder with pcr-<bank>/<n> files to compare PCR 0-7 with')
    p.add_argument('--bank', default='sha256', help='digest shown per event (default sha256)')
    p = sub.add_parser('authenticode', help='Authenticode SHA-256 of PE/COFF images')
    p.add_argument('images', nargs='+')
    args = ap.parse_args(argv)
    try:
        return cmd_eventlog(args) if args.command == 'eventlog' else cmd_authenticode(args)
    except (OSError, eventlog.LogError) as e:
        print('zq-measure: %s' % e, file=sys.stderr)
        return 1
