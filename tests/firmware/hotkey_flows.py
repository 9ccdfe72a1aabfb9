#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Recovery hotkey in real boot flows, on real firmware under QEMU.

Where hotkey_scenarios.py varies the configuration and the recovery disk,
these flows vary what happens around the driver during the boot-menu wait
and at ready-to-boot:

  loader   a recovery loader that signals the ready-to-boot group before it
           returns (\\ZQVEM\\zqloader.rtb beside the sample loader), as one
           that boots on through the boot manager library does;
  unplug   USB keyboards hot-plugged and pulled again (QMP device_del)
           before the wait ends, with and without a press;
  serial   the machine's serial console on a socket the run types into,
           next to a PS/2 keyboard (i8042) and a USB keyboard: plain
           backslash and the terminal's Ctrl+\\ (0x1C) on the serial line,
           Ctrl+\\ on the USB and on the PS/2 keyboard.

Firmwares as in hotkey_scenarios.py: "built" (our DEBUG OVMF, the driver in
its DXE FV, debug log checked for faults) and "debian" (Debian's prebuilt
OVMF, the driver as Driver0000 from the ESP). The serial flows also run as
"debian-serial": the Debian firmware with the package's build of the driver
that recognises the terminal form of Ctrl+\\ (SERIAL_DRIVER below).

To address one keyboard among several, USB keyboards that must not take the
plain QMP send-key are bound to a display device (usb-kbd display=...) and
get their keys through input-send-event on that display; send-key goes to
the one unbound keyboard (the PS/2 one, or the USB keyboard plugged last).

Usage: hotkey_flows.py --firmware built|debian|debian-serial --flow NAME ...
       hotkey_flows.py --list        (lines "<firmware> <flow>")
Exit status 0 when every flow run passed.
"""

import argparse
import os
import re
import sys
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hotkey_scenarios as hs               # noqa: E402
from zqfw import disk, flash, paths, qemu   # noqa: E402

# Package build of the driver with the terminal form of Ctrl+\ recognised
# (its FeatureFlag PCD on). The package .dsc is expected to build it under
# this base name; until it does, the debian-serial flows fail saying so.
SERIAL_DRIVER = paths.rescue_hotkey_image('PcdRecoveryHotkeySerialControlChar')

DISPLAY = 'kbdisp'              # display device the bound USB keyboards use
BOOT_WAIT_MS = 15000            # room for plug, press, unplug, plug again
FAULT = re.compile(r'!!!! X64 Exception[^\n]*|RIP  - [0-9A-F]+[^\n]*|ASSERT [^\n]*')
RTB_LINE = re.compile(r'ZQLOADER: run (\d+) signalled ready-to-boot')
# The loader line up to its path: on the Debian firmware a serial console on
# a socket now and then loses the tail of a long line (the parent and the
# status), which these flows do not judge.
LOADER_RUN = re.compile(r'ZQLOADER: SampleRecoveryLoader run (\d+) from (\S+);')
CTRL_BACKSLASH = ('ctrl', 'backslash')


@dataclass
class Flow:
    """One boot. steps run in order during the boot-menu wait:
      ('plug', id)          hot-plug USB keyboard id, unbound (takes send-key)
      ('plug-bound', id)    hot-plug USB keyboard id bound to the display
      ('press', id)         Ctrl+\\ on keyboard id (a USB id, or 'ps2')
      ('unplug', id)        device_del of USB keyboard id
      ('type', bytes)       bytes typed on the serial line
    expect maps a firmware name to the loader runs it must show."""
    name: str
    what: str
    steps: tuple
    expect: dict
    ps2: bool = False
    serial: bool = False
    rtb: bool = False


def _all(n, *firmwares):
    return {fw: n for fw in (firmwares or ('built', 'debian'))}


SERIAL_FWS = ('built', 'debian-serial')
FLOWS = [
    Flow('loader-signals-rtb', 'hotkey pressed; the loader signals ready-to-boot before it returns',
         (('plug', 'kbd1'), ('press', 'kbd1')), _all(1), rtb=True),
    Flow('unplug-after-press', 'Ctrl+\\ on a USB keyboard, then the keyboard is pulled',
         (('plug', 'kbd1'), ('press', 'kbd1'), ('unplug', 'kbd1')), _all(1, 'built')),
    Flow('unplug-replug', 'Ctrl+\\, the keyboard is pulled, another one plugged',
         (('plug', 'kbd1'), ('press', 'kbd1'), ('unplug', 'kbd1'), ('plug', 'kbd2')),
         _all(1, 'built')),
    Flow('unplug-no-press', 'a USB keyboard plugged and pulled, nothing pressed',
         (('plug', 'kbd1'), ('unplug', 'kbd1')), _all(0, 'built')),
    Flow('two-kbd-unplug-first', 'two USB keyboards; Ctrl+\\ on the first, which is pulled',
         (('plug-bound', 'kbd1'), ('plug', 'kbd2'), ('press', 'kbd1'), ('unplug', 'kbd1')),
         _all(1, 'built')),
    Flow('two-kbd-unplug-last', 'two USB keyboards; Ctrl+\\ on the second, which is pulled',
         (('plug-bound', 'kbd1'), ('plug', 'kbd2'), ('press', 'kbd2'), ('unplug', 'kbd2')),
         _all(1, 'built')),
    Flow('serial-backslash', 'plain \\ (0x5C) typed on the serial console',
         (('type', b'\\'),), _all(0, *SERIAL_FWS), serial=True),
    Flow('serial-ctrl-code', 'Ctrl+\\ of a terminal (0x1C) typed on the serial console',
         (('type', b'\x1c'),), {'built': 0, 'debian-serial': 1}, serial=True),
    Flow('keyboards-usb', 'USB + PS/2 + serial console; Ctrl+\\ on the USB keyboard',
         (('plug-bound', 'kbd1'), ('press', 'kbd1')), _all(1, *SERIAL_FWS), ps2=True, serial=True),
    Flow('keyboards-ps2', 'USB + PS/2 + serial console; Ctrl+\\ on the PS/2 keyboard',
         (('plug-bound', 'kbd1'), ('press', 'ps2')), _all(1, *SERIAL_FWS), ps2=True, serial=True),
    Flow('keyboards-serial', 'USB + PS/2 + serial console; 0x1C on the serial console',
         (('plug-bound', 'kbd1'), ('type', b'\x1c')), {'built': 0, 'debian-serial': 1},
         ps2=True, serial=True),
]


def driver_image(fw_name):
    """The driver the Debian firmware loads from its ESP, or None (built)."""
    if fw_name == 'debian':
        return hs.debian_modules()[0]
    if fw_name == 'debian-serial':
        image = paths.package_efi(SERIAL_DRIVER)
        if image is None:
            raise qemu.MachineError('%s.efi not in the package build (make firmware): the '
                                    'flag-on driver is needed for this flow' % SERIAL_DRIVER)
        return image
    return None


class Run:
    """One booted flow: does its steps and keeps the transcript."""

    def __init__(self, m, res, fw, flow, line):
        self.m, self.res, self.fw, self.flow, self.line = m, res, fw, flow, line
        self.bound = set()
        self.plugged = []

    def usb_change(self, qmp_step, debug_pattern, blind_wait_s):
        """Do a USB hot-plug step and wait until the firmware took it in: its
        debug log says so (looked for only after the step), or, without a
        debug log, a fixed time. True when the firmware was seen to act."""
        mark = len(self.m.debug())
        qmp_step()
        if not self.fw.debug:
            time.sleep(blind_wait_s)
            return False
        self.m.wait_for(debug_pattern, 15, source='debug', start=mark)
        time.sleep(0.5)
        return True

    def step(self, kind, arg):
        m, note = self.m, self.res.note
        if kind in ('plug', 'plug-bound'):
            bound = kind == 'plug-bound'
            self.usb_change(lambda: m.plug_usb_keyboard(arg, display=DISPLAY if bound else None),
                            r'UsbConnectDriver: TPL after', 3.5)
            self.plugged.append(arg)
            if bound:
                self.bound.add(arg)
            note('%.1f s: usb-kbd %s hot-plugged%s' % (m.elapsed(), arg,
                 ' (bound to the display)' if bound else ''))
        elif kind == 'press':
            # send-key reaches the one unbound keyboard: make sure it is this one.
            unbound = [k for k in self.plugged if k not in self.bound]
            if arg == 'ps2' and (unbound or not self.flow.ps2) or \
                    arg != 'ps2' and arg not in self.bound and (unbound[-1:] != [arg]):
                raise ValueError('flow %s: keys for %s would reach another keyboard'
                                 % (self.flow.name, arg))
            for _ in range(3):
                if arg in self.bound:
                    m.press_on_display(DISPLAY, list(CTRL_BACKSLASH))
                else:
                    m.send_keys(list(CTRL_BACKSLASH))
                time.sleep(0.5)
            note('%.1f s: Left Ctrl + \\ pressed 3 times on %s' % (m.elapsed(),
                 'the PS/2 keyboard' if arg == 'ps2' else 'usb-kbd ' + arg))
        elif kind == 'unplug':
            seen = self.usb_change(lambda: m.unplug(arg),
                                   r'UsbRemoveDevice|UsbKeyboardDriverBindingStop', 2.5)
            self.plugged.remove(arg)
            self.bound.discard(arg)
            note('%.1f s: usb-kbd %s pulled (QMP device_del)%s' % (
                m.elapsed(), arg, '; the firmware removed it' if seen else ''))
        elif kind == 'type':
            self.line.type(arg)
            note('%.1f s: typed %s on the serial console' % (
                m.elapsed(), ' '.join('0x%02X' % b for b in arg)))
        else:
            raise ValueError(kind)

    def skip_countdown(self):
        """Skip the shell's startup.nsh countdown with any key there is;
        with none, the countdown runs out by itself."""
        if self.line:
            self.line.type(b'\r')
        elif self.flow.ps2 or any(k not in self.bound for k in self.plugged):
            self.m.send_keys(['ret'])


def faulted(m, fw):
    """The first fault the firmware reported, on its console or debug port."""
    return FAULT.search(m.serial()) or (fw.debug and FAULT.search(m.debug()))


def wait_or_fault(m, fw, pattern, limit):
    """Wait for pattern on the console, or for power-off when pattern is
    None; give up early once the firmware reports a fault. True when seen."""
    regex = re.compile(pattern) if pattern else None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if regex and regex.search(m.serial()):
            return True
        if m.wait_exit(0.5):
            return regex is None or regex.search(m.serial()) is not None
        if faulted(m, fw):
            time.sleep(2)           # let the dump finish
            return False
    return False


def run(fw_name, flow, out=print):
    """Boot one flow on one firmware and judge it; returns an hs.Outcome."""
    t0 = time.monotonic()
    res = hs.Outcome(flow.name, fw_name)
    fw = hs.firmware_of('built' if fw_name == 'built' else 'debian')
    work = paths.work_dir('%s-%s' % (fw_name, flow.name))
    code = os.path.join(work, 'code.fd')
    flash.provision(fw.code, code, 1)
    drv = driver_image(fw_name)

    esp = os.path.join(work, 'esp.img')
    files = {'startup.nsh': hs.STARTUP_BOOT}
    files.update(paths.esp_shell_files(fw))
    if drv:
        files['RescueHotkeyDxe.efi'] = drv
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=hs.ESP_SIGNATURE)
    loader = hs.debian_modules()[1] if drv else paths.efi('SampleRecoveryLoader')
    rec_files = {'ZQVEM/zqloader.efi': loader}
    if flow.rtb:
        rec_files['ZQVEM/zqloader.rtb'] = b'signal ready-to-boot\r\n'
    rec = os.path.join(work, 'recovery.img')
    (start, count), = disk.build_disk(rec, [disk.Partition(0x12, 'ZQSERV_PART', 16, rec_files)],
                                      signature=hs.RECOVERY_SIGNATURE)
    res.note('firmware: %s; driver %s; RecoveryHotkeyEnable = 0x01' % (
        os.path.basename(fw.code), 'in the DXE FV' if not drv else
        'Driver0000 -> ESP \\RescueHotkeyDxe.efi = ' + os.path.relpath(drv, paths.REPO)))
    res.note('recovery volume: AHCI port %d, record 1 LBA 0x%X+0x%X%s' % (
        hs.RECOVERY_PORT, start, count, '; zqloader.rtb beside the loader' if flow.rtb else ''))
    res.note('keyboards: %s' % ', '.join(
        ['PS/2 (i8042)'] * flow.ps2 + ['serial console on a socket'] * flow.serial +
        ['USB hot-plugged during the wait'] * any(s[0].startswith('plug') for s in flow.steps)))

    vars_copy = None
    if drv:
        if not os.path.exists(hs.debian_vars_path()):
            hs.register_driver(out)
        vars_copy = os.path.join(work, 'vars.fd')
        with open(hs.debian_vars_path(), 'rb') as src, open(vars_copy, 'wb') as dst:
            dst.write(src.read())

    needs_display = any(s[0] == 'plug-bound' for s in flow.steps)
    machine = qemu.Machine(fw, work, disks=[(hs.ESP_PORT, esp), (hs.RECOVERY_PORT, rec)],
                           code=code, vars=vars_copy, boot_wait_ms=BOOT_WAIT_MS, ps2=flow.ps2,
                           serial_line=flow.serial, display=DISPLAY if needs_display else None,
                           lifetime=hs.MACHINE_LIFETIME_S, extra_args=['-no-reboot'])
    with machine as m:
        if fw.debug:
            m.wait_for(r'\[Bds\]BdsWait', hs.RUN_LIMIT_S, source='debug')
        else:
            m.wait_for(r'\S', hs.RUN_LIMIT_S)
            time.sleep(1.5)
        r = Run(m, res, fw, flow, m.line)
        for kind, arg in flow.steps:
            r.step(kind, arg)
        res.check('BdsDxe:' not in m.serial(), 'the firmware was booting before the steps ended')
        if fw.debug:
            res.check('[Bds]Exit the waiting' not in m.debug(),
                      'the boot-menu wait was over before the steps ended')
        if wait_or_fault(m, fw, r'Press .*ESC|%s' % hs.BOOT_MARKER, hs.RUN_LIMIT_S):
            r.skip_countdown()
        exited = wait_or_fault(m, fw, None, hs.RUN_LIMIT_S)
    serial, debug = machine.serial(), machine.debug()      # all of it, now that QEMU ended
    judge(res, fw_name, fw, flow, serial, debug, exited, start, count)
    res.seconds = time.monotonic() - t0
    return res


def judge(res, fw_name, fw, flow, serial, debug, exited, start, count):
    """The verdict from the console and, on the built firmware, its debug log."""
    want = flow.expect[fw_name]
    loaders = LOADER_RUN.findall(serial)
    for run_no, path in loaders[:3]:
        res.note('loader run %s: from %s' % (run_no, path))
    if len(loaders) > 3:
        res.note('... loader runs %d to %s not shown' % (4, loaders[-1][0]))
    if not loaders:
        res.note('recovery loader: not started')
    res.check(len(loaders) == want, 'expected %d loader run(s), saw %d' % (want, len(loaders)))
    where = r'/Sata\(0x%X,0xFFFF,0x0\)/HD\(1,MBR,0x%08X,0x%X,0x%X\)/\\ZQVEM\\zqloader\.efi$' % (
        hs.RECOVERY_PORT, hs.RECOVERY_SIGNATURE, start, count)
    for run_no, path in loaders:
        res.check(re.search(where, path, re.I) is not None, 'loader run %s came from %s' % (run_no, path))
    if flow.rtb:
        signalled = RTB_LINE.findall(serial)
        res.note('ready-to-boot signalled by loader run(s): %s' % (', '.join(signalled) or 'none'))
        res.check(signalled == ['1'] * want,
                  'expected the single loader run to signal ready-to-boot once and come back, '
                  'saw %s' % (signalled or 'none'))
    # -no-reboot: a reset (the triple fault of a run-away nest) ends QEMU
    # instead of booting again without the hotkey.
    resets = len(re.findall(r'SecCoreStartupWithStack', debug)) - 1 if fw.debug else 0
    res.check(resets <= 0, 'the machine reset %d time(s) during the boot' % resets)
    faults = FAULT.findall(debug if fw.debug else serial) or FAULT.findall(serial)
    for f in faults[:3]:
        res.note('firmware fault: %s' % f.strip())
    res.check(not faults, 'the firmware reported a fault')
    if not faults and resets <= 0:
        res.note('firmware %s: no fault, no reset' % ('debug log and console' if fw.debug else 'console'))
    continued = re.search(r'^%s$' % hs.BOOT_MARKER, serial, re.M) is not None
    res.check(continued, 'the boot did not go on to the shell (no %s)' % hs.BOOT_MARKER)
    res.check(exited, 'the machine did not power off')
    res.note('boot went on: %s' % ('yes, the shell ran startup.nsh' if continued else 'NO'))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--firmware', choices=('built', 'debian', 'debian-serial'), default='built')
    ap.add_argument('--flow', action='append', default=[])
    ap.add_argument('--list', action='store_true')
    args = ap.parse_args()
    if args.list:
        for flow in FLOWS:
            for fw_name in flow.expect:
                print('%s %s' % (fw_name, flow.name))
        return 0
    chosen = [f for f in FLOWS if args.firmware in f.expect and (not args.flow or f.name in args.flow)]
    unknown = set(args.flow) - {f.name for f in chosen}
    if unknown:
        ap.error('no such flow on %s: %s' % (args.firmware, ', '.join(sorted(unknown))))
    ok = True
    for flow in chosen:
        try:
            res = run(args.firmware, flow)
        except (qemu.MachineError, flash.FlashError) as e:
            res = hs.Outcome(flow.name, args.firmware, ok=False, problems=[str(e)])
        hs.report(res)
        ok = ok and res.ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
