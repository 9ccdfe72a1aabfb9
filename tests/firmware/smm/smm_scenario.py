#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One scenario of the SMM region-kind service on the emulated machine.

Boots the OVMF of scripts/build-ovmf.sh (SMM_REQUIRE; RegionKindService and
the probe SMM driver in its DXE volume) on a fresh variable store with an
ESP whose startup.nsh runs RegionKindTestShell.efi <scenario> and powers
off, then judges the ZQPROBE lines of the serial console.

With --standalone it boots the Standalone MM variant
(ZQ_OVMF_STANDALONE_MM=1 scripts/build-ovmf.sh; ZQ_OVMF_MM_OUT names its
folder) with the 32 MiB TSEG it needs, and the shell's own publishing
deliveries use the inline form (the maps in the message): Standalone MM
cannot reach maps named by address.

usage: smm_scenario.py publish|refuse|bootdata|close|inline|byaddress|exitboot [--standalone] [--timeout S]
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
# QEMU 7.2's default 16 MiB TSEG is too small for the Standalone MM core
# and its variable driver.
STANDALONE_ARGS = ['-global', 'mch.extended-tseg-mbytes=32']
# What the sender (MemoryMapHandoffDxe) logs when its ready-to-boot
# delivery was taken.
SENDER_PUBLISHED = 'MemoryMapHandoffDxe: published'
# ... and when its close at ExitBootServices was taken.
SENDER_CLOSED = 'MemoryMapHandoffDxe: hand-off closed'

# Firmware debug-log lines that mean SMM or DXE code failed.
FATAL = ('ASSERT', '!!!! X64 Exception', 'Page fault', 'forbidden address')


def _fatal(debug):
    return [line.strip() for line in debug.splitlines() if any(f in line for f in FATAL)]


def standalone_firmware():
    out = os.environ.get('ZQ_OVMF_MM_OUT', paths.OVMF_OUT + '-mm')
    code = os.path.join(out, 'OVMF_CODE.fd')
    if not os.path.exists(code):
        raise FileNotFoundError('%s missing: run ZQ_OVMF_STANDALONE_MM=1 scripts/build-ovmf.sh' % code)
    return paths.Firmware('built-mm', code, os.path.join(out, 'OVMF_VARS.fd'), smm=True, debug=True), out


def run(scenario, timeout, standalone):
    if standalone:
        firmware, out = standalone_firmware()
        command, extra, name = scenario + ' inline', STANDALONE_ARGS, 'mm-' + scenario
    else:
        firmware, out, command, extra, name = paths.built_firmware(), None, scenario, [], 'smm-' + scenario
    work = paths.work_dir(name)
    esp = os.path.join(work, 'esp.img')
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQTEST', 16, {
        'EFI/BOOT/BOOTX64.EFI': paths.efi('Shell', out),
        'RegionKindTestShell.efi': paths.efi('RegionKindTestShell', out),
        'startup.nsh': (STARTUP % command).encode(),
    })])
    with qemu.Machine(firmware, work, disks=[(0, esp)], extra_args=extra) as machine:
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
    ap.add_argument('--standalone', action='store_true')
    args = ap.parse_args()

    started = time.monotonic()
    try:
        work, exited, seconds, serial, debug = run(args.scenario, args.timeout, args.standalone)
    except (FileNotFoundError, RuntimeError, qemu.MachineError) as e:
        print('FAIL: %s' % e)
        return 1

    log = probe_judge.Log(serial)
    verdict = probe_judge.JUDGES[args.scenario](log)
    verdict.failures[:0] = ['firmware debug log: ' + line for line in _fatal(debug)]
    # The sender's delivery at ready-to-boot, before the shell ran.
    verdict.check(SENDER_PUBLISHED in debug, 'the sender did not report a publish at ready-to-boot')
    if args.scenario == 'exitboot':
        verdict.check(SENDER_CLOSED in debug, 'the sender did not report its close at ExitBootServices')
        verdict.check(debug.find(SENDER_PUBLISHED) < debug.find(SENDER_CLOSED), 'close reported before the publish')
    if not exited:
        verdict.failures.insert(0, 'machine did not power off (stopped after %.0f s)' % seconds)

    print('scenario %s%s: machine %.1f s, total %.1f s; %d memory-map, %d GCD, %d SMRAM entries; '
          '%d lookups, %d SMRAM questions'
          % (args.scenario, ' (Standalone MM)' if args.standalone else '', seconds, time.monotonic() - started, len(log.memmap), len(log.gcd),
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
