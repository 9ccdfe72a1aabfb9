#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's own performance records of a boot of the test platform.

Boots the OVMF built with performance recording (ZQ_OVMF_PERF=1
scripts/build-ovmf.sh; ZQ_OVMF_PERF_OUT, default
ZQ_VERSION_BUILD/ovmf-perf) to the shell, with RescueHotkeyEnable set and
no press, reads the address of the boot performance table from the debug
finds the ACPI FPDT in guest memory as an OS would (QMP pmemsave of the top
of RAM, where OVMF places its ACPI tables), saves the boot performance
table it points to, and parses it (tests/bench/fpdt.py).

--check (make test, firmware.perf.records): the records exist and name
the entry of each of our drivers, the sender's end-of-DXE callback and
the service's hand-off handler. The figures themselves are make bench's.
"""
import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'bench'))
from zqfw import disk, flash, paths, qemu  # noqa: E402
import fpdt  # noqa: E402

ESP_PORT = 0
ESP_SIGNATURE = 0x5A51E5B1
LIFETIME_S = 150
SHELL_LIMIT_S = 120
SHELL_BANNER = r'UEFI Interactive Shell'
MEMORY = 1 << 30                 # the harness's machine: 1 GiB
ACPI_WINDOW = 128 << 20          # searched below its top for the FPDT

# What a boot with our drivers must show (EDK II keeps 23 characters of a
# name): the entries, the sender's end-of-DXE notification and a call of
# either hand-off handler.
OUR_ENTRIES = ('RescueHotkeyDxe', 'MemoryMapHandoffDxe')
SENDER_CALLBACK = 'OnEndOfDxeSettle'
SERVICE_HANDLERS = ('MemoryMapHandoffHandler', 'MemoryMapHandoffInlineHandler')


def perf_out(baseline=False):
    """Output folder of the performance build (or of its baseline, without
    the package's drivers)."""
    env = 'ZQ_OVMF_PERF_BASELINE_OUT' if baseline else 'ZQ_OVMF_PERF_OUT'
    if os.environ.get(env):
        return os.environ[env]
    root = os.environ.get('ZQ_VERSION_BUILD') or os.path.dirname(paths.OVMF_OUT)
    return os.path.join(root, 'ovmf-perf-baseline' if baseline else 'ovmf-perf')


def firmware(out):
    code = os.path.join(out, 'OVMF_CODE.fd')
    if not os.path.exists(code):
        raise FileNotFoundError('%s missing: run ZQ_OVMF_PERF=1 scripts/build-ovmf.sh' % code)
    return paths.Firmware('built-perf', code, os.path.join(out, 'OVMF_VARS.fd'), smm=True, debug=True,
                          shell=paths.built_esp_shell(out))


def boot(out, work, enable=1):
    """One boot to the shell. Returns (basic record, records, seconds from
    the emulator's start to the shell's banner); the table is kept in
    work/fbpt.bin."""
    fw = firmware(out)
    code = os.path.join(work, 'code.fd')
    flash.provision(fw.code, code, enable)
    esp = os.path.join(work, 'esp.img')
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, paths.esp_shell_files(fw))], signature=ESP_SIGNATURE)
    with qemu.Machine(fw, work, disks=[(ESP_PORT, esp)], code=code, lifetime=LIFETIME_S) as m:
        m.wait_for(SHELL_BANNER, SHELL_LIMIT_S)
        wall = m.elapsed()
        top = os.path.join(work, 'top-of-ram.bin')
        m.qmp('pmemsave', val=MEMORY - ACPI_WINDOW, size=ACPI_WINDOW, filename=top)
        with open(top, 'rb') as f:
            address = fpdt.find_fpdt(f.read(), MEMORY - ACPI_WINDOW)
        os.unlink(top)
        head = os.path.join(work, 'fbpt-head.bin')
        m.qmp('pmemsave', val=address, size=8, filename=head)
        with open(head, 'rb') as f:
            length = fpdt.table_length(f.read())
        table = os.path.join(work, 'fbpt.bin')
        m.qmp('pmemsave', val=address, size=length, filename=table)
    with open(table, 'rb') as f:
        basic, records = fpdt.parse(f.read())
    return basic, records, wall


def summary(records):
    """What the records say about our drivers: {label: [ns]}."""
    found = {}
    for pid, name, _guid, _b, d in fpdt.pairs(records):
        if pid == fpdt.MODULE_START:
            found.setdefault('entry ' + name, []).append(d)
        elif pid in (fpdt.CALLBACK_START, fpdt.FUNCTION_START):
            found.setdefault('call ' + name, []).append(d)
    return found


def check(records, standalone=False):
    """Problems with the records of a boot with our drivers ([] when none)."""
    found = summary(records)
    cut = fpdt.NAME_LENGTH
    service = 'RegionKindServiceStandaloneMm' if standalone else 'RegionKindService'
    ours = [n[:cut] for n in OUR_ENTRIES + (service,)]
    problems = ['no record of the entry of %s' % n for n in ours if 'entry ' + n not in found]
    if 'call ' + SENDER_CALLBACK[:cut] not in found:
        problems.append('no record of the sender at end of DXE (%s)' % SENDER_CALLBACK)
    if not any('call ' + h[:cut] in found for h in SERVICE_HANDLERS):
        problems.append('no record of a hand-off handler call (%s)' % ', '.join(SERVICE_HANDLERS))
    if not any(k.startswith('entry ') and k[6:] not in ours for k in found):
        problems.append("no EDK II driver's entry recorded")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--check', action='store_true', help='boot once and check the records name our drivers')
    args = ap.parse_args()
    work = paths.work_dir('perf-records')
    t0 = time.monotonic()
    basic, records, wall = boot(perf_out(), work)
    found = summary(records)
    print('%d records; shell banner after %.1f s; basic boot record %s' % (len(records), wall, basic))
    for label in sorted(found):
        if any(n[:fpdt.NAME_LENGTH] in label for n in OUR_ENTRIES + ('RegionKindService', SENDER_CALLBACK) + SERVICE_HANDLERS):
            print('  %-48s %s us' % (label, ', '.join('%.1f' % (d / 1000) for d in found[label])))
    problems = check(records) if args.check else []
    for p in problems:
        print('FAIL: ' + p)
    print('%s in %.1f s' % ('FAIL' if problems else 'PASS', time.monotonic() - t0))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
