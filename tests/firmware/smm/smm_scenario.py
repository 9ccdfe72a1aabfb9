#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One scenario of the SMM region-kind service on the emulated machine.

Boots the OVMF of scripts/build-ovmf.sh (SMM_REQUIRE; RegionKindService and
the probe SMM driver in its DXE volume) on a fresh variable store with an
ESP whose startup.nsh runs RegionKindTestShell.efi <scenario> and powers
off, then judges the ZQPROBE lines of the serial console.

usage: smm_scenario.py publish|refuse|bootdata|close [--timeout S]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import probe_judge  # noqa: E402
from zqfw import disk, paths, qemu  # noqa: E402

STARTUP = '@echo -off\r\nfs0:\r\nRegionKindTestShell.efi %s\r\nreset -s\r\n'

# Firmware debug-log lines that mean SMM or DXE code failed.
FATAL = ('ASSERT', '!!!! X64 Exception', 'Page fault', 'forbidden address')


def _fatal(debug):
    return [line.strip() for line in debug.splitlines() if any(f in line for f in FATAL)]


def run(scenario, timeout):
    firmware = paths.built_firmware()
    work = paths.work_dir('smm-' + scenario)
    esp = os.path.join(work, 'esp.img')
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQTEST', 16, {
        'EFI/BOOT/BOOTX64.EFI': paths.efi('Shell'),
        'RegionKindTestShell.efi': paths.efi('RegionKindTestShell'),
        'startup.nsh': (STARTUP % scenario).encode(),
    })])
    with qemu.Machine(firmware, work, disks=[(0, esp)]) as machine:
        # A fault in SMM stops the machine for good: give up as soon as the
        # debug log shows one instead of waiting out the timeout.
        deadline = time.monotonic() + timeout
        exited = False
        while not exited and time.monotonic() < deadline:
            exited = machine.wait_exit(1)
            if not exited and _fatal(machine.debug()):
                break
        seconds = machine.elapsed()
        serial, debug = machine.serial(), machine.debug()
    return work, exited, seconds, serial, debug


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('scenario', choices=sorted(probe_judge.JUDGES))
    ap.add_argument('--timeout', type=float, default=240)
    args = ap.parse_args()

    started = time.monotonic()
    try:
        work, exited, seconds, serial, debug = run(args.scenario, args.timeout)
    except (FileNotFoundError, RuntimeError, qemu.MachineError) as e:
        print('FAIL: %s' % e)
        return 1

    log = probe_judge.Log(serial)
    verdict = probe_judge.JUDGES[args.scenario](log)
    verdict.failures[:0] = ['firmware debug log: ' + line for line in _fatal(debug)]
    if not exited:
        verdict.failures.insert(0, 'machine did not power off (stopped after %.0f s)' % seconds)

    print('scenario %s: machine %.1f s, total %.1f s; %d memory-map, %d GCD, %d SMRAM entries; '
          '%d lookups, %d SMRAM questions'
          % (args.scenario, seconds, time.monotonic() - started, len(log.memmap), len(log.gcd),
             len(log.smram), len(log.lookups), len(log.insmram)))
    for n in verdict.notes:
        print('note: ' + n)
    if verdict.failures:
        for f in verdict.failures[:40]:
            print('FAIL: ' + f)
        if len(verdict.failures) > 40:
            print('FAIL: ... %d more' % (len(verdict.failures) - 40))
        print('logs in ' + work)
        print('serial tail:\n  ' + '\n  '.join([l for l in serial.splitlines() if l.strip()][-12:]))
        return 1
    print('PASS')
    return 0


if __name__ == '__main__':
    sys.exit(main())
