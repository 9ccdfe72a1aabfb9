#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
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

--sender says where the platform's sender (MemoryMapHandoffDxe) was built
to publish and close: ready-to-boot (PcdMemoryMapHandoffPolicy 1: publish
before the shell, close at ExitBootServices) or end-of-dxe (policy 0, the
default: publish and close before the shell); unclosed is policy 1 on a
build whose service refuses everything after ready-to-lock, so that no
publish and no close can land and the sender must say so. afterlock-locked
judges the afterlock scenario on a build with the service's lock on
(PcdRegionKindHandoffLockAtReadyToLock), where the service must log its
refusals; exitboot-locked the exitboot scenario on such a build.

usage: smm_scenario.py publish|refuse|bootdata|close|inline|byaddress|exitboot|exitboot-locked|afterlock|afterlock-locked
                       [--standalone] [--sender ready-to-boot|end-of-dxe|unclosed] [--timeout S]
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
# What the sender (MemoryMapHandoffDxe) logs when its publish was taken,
# and when its close was, each line ending with the occasion.
SENDER_PUBLISHED = 'MemoryMapHandoffDxe: published'
SENDER_CLOSED = 'MemoryMapHandoffDxe: hand-off closed'
OCCASION = {'ready-to-boot': '(ready-to-boot)', 'end-of-dxe': '(end of DXE)', 'unclosed': '(ready-to-boot)'}
# What the sender logs (DEBUG_ERROR) when its close did not land.
SENDER_OPEN = 'MemoryMapHandoffDxe: close refused: '
SENDER_OPEN_TAIL = '; the hand-off stays open (ExitBootServices)'

# What the service logs when its lock refuses a delivery.
LOCK_REFUSED = 'RegionKindService: memory-map delivery after MM ready-to-lock refused'
# What the debug log shows of MM ready-to-lock: the DXE core logs BDS's
# installation of gEfiDxeSmmReadyToLockProtocolGuid (gEfiDxeMmReadyToLockProtocolGuid),
# which makes either MM core signal its own ready-to-lock at once; PiSmmCore
# also logs the installation of gEfiSmmReadyToLockProtocolGuid in SMM (the
# Standalone MM core's own lines do not reach this log).
READY_TO_LOCK = ('InstallProtocolInterface: 60FF8964-E906-41D0-AFED-F241E974E08E',
                 'SmmInstallProtocolInterface: 47B7FA8C-F4BD-4AF6-8200-333086F0D2C8')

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


def _lines(debug, text):
    """Indexes of the debug-log lines holding text."""
    return [i for i, line in enumerate(debug.splitlines()) if text in line]


def check_sender(verdict, debug, sender, scenario):
    """Where the sender's publish and close are in the debug log."""
    occasion = OCCASION[sender]
    if sender == 'unclosed':
        # Every delivery refused: the publish at ready-to-boot, then the
        # close without maps at ExitBootServices, which the sender reports
        # as leaving the hand-off open, with the status it got.
        lines = debug.splitlines()
        verdict.check(not _lines(debug, SENDER_PUBLISHED), 'the sender reports a publish that was taken')
        verdict.check(not _lines(debug, SENDER_CLOSED), 'the sender reports a close that was taken')
        verdict.check(_lines(debug, 'MemoryMapHandoffDxe: publish refused: ') and
                      all(occasion in lines[i] for i in _lines(debug, 'MemoryMapHandoffDxe: publish refused: ')),
                      'the sender did not report its refused publish %s' % occasion)
        open_lines = [lines[i].strip() for i in _lines(debug, SENDER_OPEN) if SENDER_OPEN_TAIL in lines[i]]
        if verdict.check(len(open_lines) == 1, 'the sender reported %d unlanded closes at ExitBootServices, want 1'
                         % len(open_lines)):
            verdict.note('logged: ' + open_lines[0][open_lines[0].index('MemoryMapHandoffDxe'):])
        return
    published = [i for i in _lines(debug, SENDER_PUBLISHED) if occasion in debug.splitlines()[i]]
    verdict.check(published, 'the sender did not report a publish %s' % occasion)
    refusals = _lines(debug, 'MemoryMapHandoffDxe: publish refused') + _lines(debug, 'MemoryMapHandoffDxe: close refused')
    verdict.check(not refusals, 'the sender reports refusals: %r' % [debug.splitlines()[i].strip() for i in refusals])
    closed = _lines(debug, SENDER_CLOSED)
    lock = [i for t in READY_TO_LOCK for i in _lines(debug, t)]
    if sender == 'end-of-dxe':
        # Published and closed before MM ready-to-lock, once, and nothing
        # afterwards whatever the shell does.
        want = [i for i in closed if '(end of DXE)' in debug.splitlines()[i]]
        verdict.check(len(published) == 1 and len(want) == 1 and closed == want,
                      'sender: publishes %r, closes %r; want one of each at end of DXE' % (published, closed))
        if verdict.check(lock, 'no MM ready-to-lock in the debug log'):
            verdict.check(published and want and max(published[-1], want[-1]) < min(lock),
                          'the sender published or closed after MM ready-to-lock')
    elif scenario == 'exitboot':
        verdict.check(closed and '(ExitBootServices)' in debug.splitlines()[closed[-1]],
                      'the sender did not report its close at ExitBootServices')
        verdict.check(published and closed and published[-1] < closed[-1], 'close reported before the publish')


def run(scenario, timeout, standalone, run_name):
    """Boot once with the shell running scenario; run_name names the run
    folder (one per judged run: the same scenario runs on several
    variants, possibly at once)."""
    if standalone:
        firmware, out = standalone_firmware()
        command, extra, name = scenario + ' inline', STANDALONE_ARGS, 'mm-' + run_name
    else:
        firmware, out, command, extra, name = paths.built_firmware(), None, scenario, [], 'smm-' + run_name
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
    ap.add_argument('--sender', choices=sorted(OCCASION), default='ready-to-boot')
    args = ap.parse_args()
    locked = args.scenario.endswith('-locked')
    shell_scenario = args.scenario[:-len('-locked')] if locked else args.scenario

    started = time.monotonic()
    try:
        run_name = args.scenario + {'end-of-dxe': '-eod', 'unclosed': '-unclosed'}.get(args.sender, '')
        work, exited, seconds, serial, debug = run(shell_scenario, args.timeout, args.standalone, run_name)
    except (FileNotFoundError, RuntimeError, qemu.MachineError) as e:
        print('FAIL: %s' % e)
        return 1

    log = probe_judge.Log(serial)
    log.read_sender(debug)
    verdict = probe_judge.JUDGES[args.scenario](log)
    verdict.failures[:0] = ['firmware debug log: ' + line for line in _fatal(debug)]
    check_sender(verdict, debug, args.sender, shell_scenario)
    refused = len(_lines(debug, LOCK_REFUSED))
    if locked:
        verdict.check(refused == 2, 'the service logged %d refusals by its lock, want 2' % refused)
    else:
        verdict.check(refused == 0, 'the service logged %d refusals by a lock that is off' % refused)
    if shell_scenario == 'exitboot' and args.sender != 'unclosed':
        # The maps a loader leaves, against those handed over.
        for n in probe_judge.map_differences(log):
            verdict.note(n)
    if not exited:
        verdict.failures.insert(0, 'machine did not power off (stopped after %.0f s)' % seconds)

    print('scenario %s%s, sender at %s: machine %.1f s, total %.1f s; %d memory-map, %d GCD, %d SMRAM entries; '
          '%d lookups, %d SMRAM questions'
          % (args.scenario, ' (Standalone MM)' if args.standalone else '', args.sender, seconds, time.monotonic() - started, len(log.memmap), len(log.gcd),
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
