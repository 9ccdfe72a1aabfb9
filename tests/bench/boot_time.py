#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make bench, boot time: what the drivers cost in EDK II's own records.

1. Builds the test platform with performance recording
   (ZQ_OVMF_PERF=1 scripts/build-ovmf.sh -> <build>/ovmf-perf) and the same
   platform without the package's drivers (ZQ_OVMF_PERF=baseline ->
   <build>/ovmf-perf-baseline); both share the plain platform's workspace,
   so each rebuilds only what links a PerformanceLib, and the flash images.
2. Boots each BOOT_TIME_BOOTS times (default 5) to the shell, with
   RescueHotkeyEnable set and no press, and reads the boot performance table
   of each boot (tests/firmware/perf_records.py, tests/bench/fpdt.py).
3. Prints, as medians over the boots: the entry of each of our drivers,
   the sender's end-of-DXE notification and each hand-off handler call,
   next to the median entry of EDK II's drivers in the same boots and the
   anchors of the size table; and the whole boot to the shell (emulator
   start to the shell's banner, host clock) with and without our drivers.

Times are those of an emulated machine (TCG): compare them with each other,
not with real hardware.
"""
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, 'tests', 'firmware'))
import fpdt  # noqa: E402
import perf_records  # noqa: E402
from zqfw import paths  # noqa: E402

BOOTS = int(os.environ.get('BOOT_TIME_BOOTS', '5'))
# EDK II records module names in 24-byte fields (23 characters and the end).
NAME_LEN = fpdt.NAME_LENGTH
OURS = ['RescueHotkeyDxe', 'MemoryMapHandoffDxe', 'RegionKindService']
# The anchors of the size table, by the names EDK II records (BASE_NAME:
# SataControllerDxe.inf builds SataController).
ANCHORS = ['SataController', 'DiskIoDxe', 'SmmLockBox', 'CpuIo2Smm']
# The package's test tools in the image (not counted as EDK II's).
TEST_TOOLS = ('RegionKindTestProbe', 'RegionKindTestBuffer')
# Records of the SMM core and the SMM CPU driver, in every SMI: the SMM
# records, copied into the table at ready-to-boot, start with the first.
SMM_MARKS = ('SmmEntryPoint', 'SmiManage', 'BSPHandler')
SENDER = perf_records.SENDER_CALLBACK
HANDLERS = perf_records.SERVICE_HANDLERS


def build(mode):
    out = perf_records.perf_out(baseline=(mode == 'baseline'))
    env = dict(os.environ, ZQ_OVMF_PERF=mode, ZQ_OVMF_OUT=out)
    subprocess.run([os.path.join(REPO, 'scripts', 'build-ovmf.sh')], env=env, check=True)
    return out


def one_boot(out, tag, i):
    work = paths.work_dir('bench-boot-time-%s-%d' % (tag, i))
    basic, records, wall = perf_records.boot(out, work)
    entries = fpdt.entries(records)
    calls = {}
    for pid, name, _g, _b, d in fpdt.pairs(records):
        if pid in (fpdt.FUNCTION_START, fpdt.CALLBACK_START):
            calls.setdefault(name, []).append(d)
    mark = [r.offset for r in records if r.string in SMM_MARKS]
    smm_from = min(mark) if mark else None
    mine = {n[:NAME_LEN] for n in OURS + list(TEST_TOOLS)}
    edk2 = {'all': [], 'dxe': [], 'smm': []}
    for pid, name, _g, b, d in fpdt.pairs(records):
        if pid == fpdt.MODULE_START and name not in mine:
            edk2['all'].append(d)
            if smm_from is not None:
                edk2['smm' if b.offset >= smm_from else 'dxe'].append(d)
    return {'wall': wall, 'entries': entries, 'calls': calls, 'edk2': edk2, 'records': len(records)}


def med(values):
    return statistics.median(values) if values else float('nan')


def main():
    print('boot time: building the performance variants (ZQ_EDK2=%s)' % os.environ.get('ZQ_EDK2', 'default'))
    with_out = build('1')
    base_out = build('baseline')
    runs = {'with': [], 'without': []}
    for i in range(BOOTS):
        # Interleaved, so that a slower spell of a shared machine hits both.
        runs['with'].append(one_boot(with_out, 'with', i))
        runs['without'].append(one_boot(base_out, 'without', i))
        print('  boot %d: with %.2f s (%d records), without %.2f s (%d records)'
              % (i + 1, runs['with'][-1]['wall'], runs['with'][-1]['records'],
                 runs['without'][-1]['wall'], runs['without'][-1]['records']))

    w = runs['with']

    def per_boot(name):
        """Median over the boots of a module's entry time (us), or None."""
        vals = [med(b['entries'][name[:NAME_LEN]]) for b in w if name[:NAME_LEN] in b['entries']]
        return med(vals) / 1000 if vals else None

    def edk2(kind):
        return med([med(b['edk2'][kind]) for b in w]) / 1000, med([len(b['edk2'][kind]) for b in w])

    edk2_median, edk2_count = edk2('all')
    print('\nEDK II performance records, %d boots each, medians (us; emulated machine, TCG)' % BOOTS)
    print('%-40s %12s' % ('entry point', 'us'))
    for name in OURS:
        v = per_boot(name)
        print('%-40s %12s' % (name, 'no record' if v is None else '%.1f' % v))
    print('%-40s %12.1f' % ('EDK II drivers, median (%d per boot)' % edk2_count, edk2_median))
    for kind in ('dxe', 'smm'):
        m, n = edk2(kind)
        print('%-40s %12.1f' % ('  %s drivers only (%d)' % (kind.upper(), n), m))
    for name in ANCHORS:
        v = per_boot(name)
        print('%-40s %12s' % ('  ' + name, 'no record' if v is None else '%.1f' % v))

    sender = med([sum(b['calls'].get(SENDER, [0])) for b in w]) / 1000
    handler_calls = {}
    for b in w:
        for h in HANDLERS:
            for k, d in enumerate(b['calls'].get(h[:NAME_LEN], [])):
                handler_calls.setdefault('%s #%d' % (h, k + 1), []).append(d)
    print('%-40s %12.1f' % ('sender at end of DXE (%s)' % SENDER, sender))
    for label in sorted(handler_calls):
        print('%-40s %12.1f' % ('  handler ' + label, med(handler_calls[label]) / 1000))

    wall_with = med([b['wall'] for b in w])
    wall_without = med([b['wall'] for b in runs['without']])
    print('%-40s %12.2f s' % ('boot to the shell, with our drivers', wall_with))
    print('%-40s %12.2f s' % ('boot to the shell, without them', wall_without))
    print('  (each boot: %s)' % ', '.join('%.2f/%.2f' % (a['wall'], b['wall'])
                                          for a, b in zip(w, runs['without'])))

    print('\ngoals:')
    for name in OURS:
        v = per_boot(name)
        ok = v is not None and v <= edk2_median
        print('  %s %s entry <= median EDK II driver entry' % ('met    ' if ok else 'MISSED ', name))
    smm_median = edk2('smm')[0]
    v = per_boot('RegionKindService')
    print('  (RegionKindService against the EDK II SMM drivers\' median: %.1f us, %s)'
          % (smm_median, 'at or below' if v is not None and v <= smm_median else 'above'))
    share = sender / 1e6 / wall_with * 100 if wall_with else float('nan')
    print('  %s hand-off at end of DXE < 1%% of the boot (%.3f%%)' % ('met    ' if share < 1 else 'MISSED ', share))


if __name__ == '__main__':
    main()
