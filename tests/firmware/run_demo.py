#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make run: boot the built platform firmware with the recovery hotkey enabled.

Default: three short boots, one with Left Ctrl + backslash pressed on a
hot-plugged USB keyboard, one without, and one where the keyboard is pulled
again after the press, each followed by a readable transcript (what was
armed, which key went in, where the loader came from, the verdict).

--interactive: one boot whose serial console is this terminal. A USB keyboard
is plugged in during the firmware's boot-menu wait; press Ctrl+\\ then to
start the recovery loader (the relay turns the terminal's Ctrl+\\ into the
real key combination on that keyboard; other keys go to the console).
Ctrl+] ends the session.
"""

import argparse
import os
import select
import socket
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hotkey_flows as hf                   # noqa: E402
import hotkey_scenarios as hs               # noqa: E402
from zqfw import disk, flash, paths, qemu   # noqa: E402

CTRL_BACKSLASH = b'\x1c'
CTRL_RBRACKET = b'\x1d'
INTERACTIVE_WAIT_MS = 20000


def transcript():
    boots = [(sc, hs.run) for name in ('left-ctrl', 'no-hotkey')
             for sc in hs.SCENARIOS if sc.name == name]
    boots += [(f, hf.run) for f in hf.FLOWS if f.name == 'unplug-after-press']
    ok = True
    for sc, run in boots:
        print('-- booting: %s' % sc.what, flush=True)
        try:
            res = run('built', sc)
        except (qemu.MachineError, flash.FlashError) as e:
            res = hs.Outcome(sc.name, 'built', ok=False, problems=[str(e)])
        hs.report(res)
        print('   logs: %s' % os.path.join(paths.RUN_ROOT, 'built-' + sc.name), flush=True)
        ok = ok and res.ok
    return 0 if ok else 1


def relay(m):
    """Terminal <-> serial socket; Ctrl+\\ becomes QMP keys, Ctrl+] quits."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    deadline = time.monotonic() + 20
    while True:
        try:
            sock.connect(m.serial_socket)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise qemu.MachineError('serial socket never came up')
            time.sleep(0.05)
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    plugged = False
    msg = lambda text: os.write(1, ('\r\n[zq] %s\r\n' % text).encode())
    try:
        tty.setraw(fd)
        msg('firmware booting; Ctrl+] quits')
        while m.running():
            if not plugged and '[Bds]BdsWait' in m.debug():
                m.plug_usb_keyboard()
                plugged = True
                msg('USB keyboard plugged in; the firmware waits %d s before it boots: '
                    'press Ctrl+\\ now' % (INTERACTIVE_WAIT_MS // 1000))
            ready, _, _ = select.select([fd, sock], [], [], 0.2)
            if sock in ready:
                data = sock.recv(4096)
                if not data:
                    break
                os.write(1, data)
            if fd in ready:
                data = os.read(fd, 64)
                if CTRL_RBRACKET in data:
                    break
                if CTRL_BACKSLASH in data:
                    if plugged:
                        m.send_keys(['ctrl', 'backslash'])
                        msg('sent Left Ctrl + backslash to the USB keyboard')
                    else:
                        msg('no USB keyboard yet; wait for the boot-menu wait')
                    data = data.replace(CTRL_BACKSLASH, b'')
                if data:
                    sock.sendall(data)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        sock.close()
    print()


def interactive():
    fw = paths.built_firmware()
    work = paths.work_dir('interactive')
    code = os.path.join(work, 'code.fd')
    flash.provision(fw.code, code, 1)
    esp = os.path.join(work, 'esp.img')
    files = {'startup.nsh': b'@echo -off\r\necho "The boot went on to the shell. Ctrl+] quits."\r\n'}
    files.update(paths.esp_shell_files(fw))
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=hs.ESP_SIGNATURE)
    rec = os.path.join(work, 'recovery.img')
    disk.build_disk(rec, [disk.Partition(0x12, 'ZQSERV_PART', 16, {
        'ZQVEM/zqloader.efi': paths.efi('SampleRecoveryLoader')})], signature=hs.RECOVERY_SIGNATURE)
    print('recovery hotkey enabled in the flash data area of %s' % code)
    print('recovery disk on AHCI port %d, ESP on port %d; logs in %s'
          % (hs.RECOVERY_PORT, hs.ESP_PORT, work))
    with qemu.Machine(fw, work, disks=[(hs.ESP_PORT, esp), (hs.RECOVERY_PORT, rec)], code=code,
                      boot_wait_ms=INTERACTIVE_WAIT_MS, interactive=True, lifetime=None) as m:
        relay(m)
    loaders = hs.LOADER_LINE.findall(qemu.Machine._text(os.path.join(work, 'serial.log')))
    print('recovery loader runs: %d' % len(loaders))
    for run_no, path, handle, parent, status in loaders:
        print('  run %s from %s, returned %s' % (run_no, path, status))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--interactive', action='store_true')
    args = ap.parse_args()
    if args.interactive:
        if not sys.stdin.isatty():
            sys.exit('--interactive needs a terminal')
        return interactive()
    return transcript()


if __name__ == '__main__':
    sys.exit(main())
