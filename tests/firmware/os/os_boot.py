#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A real OS booted as the normal boot option after the drivers acted.

Debian 12's Linux kernel (scripts/debian-linux.sh: the kernel that
linux-image-amd64 of bookworm's signed index names, EFI stub) and a
busybox-static initramfs (cpio, built here) on the ESP; a Boot#### load
option for the kernel, with its command line as optional data, and a
BootOrder that names it first, written offline into the firmware's variable
store (zqfw.varstore), so BDS boots it as it would an installed OS. The
init (init.sh) mounts efivarfs and reads BootCurrent, BootOrder,
PlatformLang and the booted load option at runtime (OVMF's variable services
run in MM), prints the kernel log and powers off.

Firmware: the OVMF of scripts/build-ovmf.sh, Traditional SMM (built) or
Standalone MM (built-mm, ZQ_OVMF_MM_OUT, 32 MiB TSEG), as make builds them
(hardened by default). Cases:
  no-hotkey      the hotkey driver armed (flash byte 1), no keyboard, no key
  hotkey-loader  a USB keyboard hot-plugged during the boot-menu wait and
                 Ctrl+\\ pressed: the recovery loader (the sample loader,
                 which returns) runs at ready-to-boot, then the kernel boots

Judged: userspace reached; efivarfs read BootCurrent = the option written
here, BootOrder starting with it and the firmware's PlatformLang; the
kernel log shows EFI and holds no EFI memory-map warning; no fault in the
firmware's debug log; the loader ran as the case expects; and the sender's
(MemoryMapHandoffDxe) publish and close lines appear where the hand-off
policy puts them (--policy: end-of-dxe: published and closed at end of DXE,
before BDS boots the option; ready-to-boot: published at ready-to-boot
before the option, closed at ExitBootServices, which the kernel's EFI stub
calls; auto, the default: what ZqPlatformPkg.dec and ZQ_OVMF_PCDS give
PcdMemoryMapHandoffPolicy, ready-to-boot where the package has no such PCD).
The time of every boot under TCG is printed.

usage: os_boot.py --firmware built|built-mm --case no-hotkey|hotkey-loader
                  [--policy auto|end-of-dxe|ready-to-boot] [--timeout S]
"""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from zqfw import disk, flash, paths, qemu, varstore  # noqa: E402
from zqfw.verdict import Verdict  # noqa: E402

ESP_PORT = 0
RECOVERY_PORT = 3
ESP_SIGNATURE = 0x5A510505
RECOVERY_SIGNATURE = 0x5A51AEC0
BOOT_NUMBER = 0x0010
BOOT_DESCRIPTION = 'ZQ test OS'
KERNEL_FILE = '\\EFI\\ZQOS\\VMLINUZ.EFI'
INITRD_FILE = '\\EFI\\ZQOS\\INITRD.IMG'
# efi=debug: the kernel lists the memory map it was handed.
CMDLINE = 'initrd=%s console=ttyS0,115200 efi=debug panic=-1 rdinit=/init' % INITRD_FILE
BOOT_WAIT_MS = 10000
STANDALONE_ARGS = ['-global', 'mch.extended-tseg-mbytes=32']
GLOBAL_GUID = '8be4df61-93ca-11d2-aa0d-00e098032b8c'

LOADER_LINE = re.compile(r'ZQLOADER: SampleRecoveryLoader run (\d+) from (\S+);.*returning (0x[0-9a-fA-F]+)')
FATAL = ('ASSERT', '!!!! X64 Exception', 'Page fault', 'forbidden address')
# What the kernel prints when the memory map it was handed is wrong
# (arch/x86/platform/efi, drivers/firmware/efi): invalid or overlapping
# entries, a descriptor version or size it does not know, a map it cannot
# reserve or that the memory attributes table contradicts.
MEMMAP_WARNING = re.compile(
    r'(?i)(firmware bug|invalid efi memory map|invalid memory map|unexpected efi_memory_descriptor'
    r'|efi.*(corrupt|overlap|bogus|inconsistent)|removing \d+ invalid memory map'
    r'|efi.*memory map.*(fail|error|warn)|memattr:.*(invalid|unexpected))')
# The sender's lines; the occasion in parentheses (after the hand-off policy
# work) or none (before it: publish at ready-to-boot, close at
# ExitBootServices).
SENDER_PUBLISHED = re.compile(r'MemoryMapHandoffDxe: published[^\n]*?(?: \(([^)\n]+)\))?$', re.M)
SENDER_CLOSED = re.compile(r'MemoryMapHandoffDxe: hand-off closed[^\n]*?(?: \(([^)\n]+)\))?$', re.M)
POLICIES = {
    # policy: (publish occasion, close occasion, close before the option boots)
    'end-of-dxe': ('end of DXE', 'end of DXE', True),
    'ready-to-boot': ('ready-to-boot', 'ExitBootServices', False),
}


@dataclass
class Case:
    name: str
    what: str
    hotkey: bool


CASES = [
    Case('no-hotkey', 'hotkey driver armed, no key: BDS boots the OS option', hotkey=False),
    Case('hotkey-loader', 'Ctrl+\\ during the boot-menu wait: the recovery loader runs and returns, '
         'then BDS boots the OS option', hotkey=True),
]


def policy_of_package():
    """The hand-off policy the firmware was built with: PcdMemoryMapHandoffPolicy
    from ZQ_OVMF_PCDS, else its default in ZqPlatformPkg.dec; a package
    without that PCD publishes at ready-to-boot and closes at
    ExitBootServices."""
    value = None
    for item in os.environ.get('ZQ_OVMF_PCDS', '').split():
        name, _, v = item.partition('=')
        if name.endswith('.PcdMemoryMapHandoffPolicy'):
            value = v
    if value is None:
        with open(os.path.join(paths.REPO, 'ZqPlatformPkg', 'ZqPlatformPkg.dec')) as f:
            m = re.search(r'\.PcdMemoryMapHandoffPolicy\|([^|\s]+)\|', f.read())
        if m is None:
            return 'ready-to-boot'
        value = m.group(1)
    return 'end-of-dxe' if int(value, 0) == 0 else 'ready-to-boot'


def firmware_of(name):
    """(Firmware, output folder, extra QEMU arguments)."""
    if name == 'built':
        return paths.built_firmware(), paths.OVMF_OUT, []
    out = os.environ.get('ZQ_OVMF_MM_OUT', paths.OVMF_OUT + '-mm')
    code = os.path.join(out, 'OVMF_CODE.fd')
    if not os.path.exists(code):
        raise FileNotFoundError('%s missing: run ZQ_OVMF_STANDALONE_MM=1 scripts/build-ovmf.sh' % code)
    return (paths.Firmware('built-mm', code, os.path.join(out, 'OVMF_VARS.fd'), smm=True, debug=True),
            out, STANDALONE_ARGS)


def linux_dir():
    """Folder of scripts/debian-linux.sh: vmlinuz, efivarfs.ko, busybox, versions."""
    out = subprocess.run([os.path.join(paths.REPO, 'scripts', 'debian-linux.sh')], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.strip().splitlines()[-1]


def make_initrd(linux, work):
    """A gzip'd newc cpio: busybox, init.sh as /init, efivarfs.ko."""
    root = os.path.join(work, 'initrd-root')
    shutil.rmtree(root, ignore_errors=True)
    for d in ('bin', 'proc', 'sys', 'dev'):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(linux, 'busybox'), os.path.join(root, 'bin', 'busybox'))
    shutil.copy(os.path.join(HERE, 'init.sh'), os.path.join(root, 'init'))
    shutil.copy(os.path.join(linux, 'efivarfs.ko'), os.path.join(root, 'efivarfs.ko'))
    for f in ('bin/busybox', 'init'):
        os.chmod(os.path.join(root, f), 0o755)
    names = subprocess.run(['find', '.'], cwd=root, check=True, stdout=subprocess.PIPE).stdout
    archive = subprocess.run(['cpio', '--quiet', '-o', '-H', 'newc', '-R', '0:0'], cwd=root, input=names,
                             check=True, stdout=subprocess.PIPE).stdout
    path = os.path.join(work, 'initrd.img')
    with open(path, 'wb') as f:
        f.write(gzip.compress(archive, 6))
    return path


def os_vars(fw, work, esp_span):
    """Copy of fw's variable store with Boot0010 -> the kernel on the ESP
    (command line as optional data) and BootOrder naming it first."""
    store = varstore.load(fw.vars)
    path = varstore.sata_file_path(ESP_PORT, 1, ESP_SIGNATURE, esp_span[0], esp_span[1], KERNEL_FILE)
    optional = (CMDLINE + '\0').encode('utf-16-le')
    store.set('Boot%04X' % BOOT_NUMBER, varstore.load_option(BOOT_DESCRIPTION, path, optional))
    store.set('BootOrder', struct.pack('<H', BOOT_NUMBER))
    dest = os.path.join(work, 'vars.fd')
    varstore.save(store, dest)
    return dest


def var_data(hexbytes):
    """Data of an efivarfs file (its first four bytes are the attributes)."""
    raw = bytes.fromhex(hexbytes)
    return raw[4:]


def boot(fw_name, case, timeout):
    """Boot one case; returns (work, exited, seconds, boot_seconds, serial, debug, notes)."""
    fw, out, extra = firmware_of(fw_name)
    work = paths.work_dir('os-%s-%s' % (fw_name, case.name))
    notes = []
    linux = linux_dir()
    with open(os.path.join(linux, 'versions')) as f:
        notes.append('OS: %s' % f.read().strip())
    with open(os.path.join(out, 'hardening')) if os.path.exists(os.path.join(out, 'hardening')) else \
            open(os.devnull) as f:
        settings = f.read().split()
    notes.append('firmware: %s (%s)' % (os.path.relpath(fw.code, paths.REPO),
                                        'hardened: ' + ', '.join(s.split('.')[-1] for s in settings)
                                        if settings and settings != ['plain'] else 'plain'))
    initrd = make_initrd(linux, work)
    esp = os.path.join(work, 'esp.img')
    esp_span, = disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 32, {
        KERNEL_FILE.lstrip('\\').replace('\\', '/'): os.path.join(linux, 'vmlinuz'),
        INITRD_FILE.lstrip('\\').replace('\\', '/'): initrd,
    })], signature=ESP_SIGNATURE)
    code = os.path.join(work, 'code.fd')
    flash.provision(fw.code, code, 1)
    rec = os.path.join(work, 'recovery.img')
    disk.build_disk(rec, [disk.Partition(0x12, 'ZQSERV_PART', 16, {
        'ZQVEM/zqloader.efi': paths.efi('SampleRecoveryLoader', out)})], signature=RECOVERY_SIGNATURE)
    vars_copy = os_vars(fw, work, esp_span)
    notes.append('boot option: Boot%04X "%s" -> ESP %s, "%s"; BootOrder %04X (written offline)'
                 % (BOOT_NUMBER, BOOT_DESCRIPTION, KERNEL_FILE, CMDLINE, BOOT_NUMBER))

    machine = qemu.Machine(fw, work, disks=[(ESP_PORT, esp), (RECOVERY_PORT, rec)], code=code,
                           vars=vars_copy, boot_wait_ms=BOOT_WAIT_MS if case.hotkey else 0,
                           extra_args=extra + ['-no-reboot'], lifetime=timeout + 10)
    boot_started = None
    with machine as m:
        if case.hotkey:
            m.wait_for(r'\[Bds\]BdsWait', timeout, source='debug')
            m.plug_usb_keyboard()
            m.wait_for(r'UsbConnectDriver: TPL after', 15, source='debug',
                       start=m.debug().find('[Bds]BdsWait'))
            time.sleep(0.5)
            for _ in range(3):
                m.send_keys(['ctrl', 'backslash'])
                time.sleep(0.5)
            notes.append('keys: Ctrl+\\ sent 3 times at %.1f s, during the boot-menu wait' % m.elapsed())
        deadline = time.monotonic() + timeout
        exited = False
        while not exited and time.monotonic() < deadline:
            exited = m.wait_exit(1)
            if boot_started is None and '[Bds]Booting %s' % BOOT_DESCRIPTION in m.debug():
                boot_started = m.elapsed()
            if not exited and any(f in m.debug() for f in FATAL):
                break
        seconds = m.elapsed()
        serial, debug = m.serial(), m.debug()
    return work, exited, seconds, boot_started, serial, debug, notes


def judge(case, policy, serial, debug, v):
    fatal = [line.strip() for line in debug.splitlines() if any(f in line for f in FATAL)]
    for line in fatal:
        v.check(False, 'firmware debug log: ' + line)

    v.check(re.search(r'^ZQOS: userspace reached', serial, re.M) is not None, 'userspace not reached')
    v.check('ZQOS: efivarfs mounted' in serial, 'efivarfs not mounted')
    vars_read = dict(re.findall(r'^ZQOS: VAR (\S+) ([0-9a-f]+)$', serial, re.M))
    current = vars_read.get('BootCurrent')
    if v.check(current is not None, 'BootCurrent not read at runtime'):
        number = struct.unpack('<H', var_data(current)[:2])[0]
        v.check(number == BOOT_NUMBER, 'BootCurrent %04X, the OS option is %04X' % (number, BOOT_NUMBER))
        v.note('runtime read: BootCurrent = %04X' % number)
    order = vars_read.get('BootOrder')
    if v.check(order is not None, 'BootOrder not read at runtime'):
        data = var_data(order)
        numbers = struct.unpack('<%dH' % (len(data) // 2), data)
        v.check(numbers[:1] == (BOOT_NUMBER,), 'BootOrder %s does not start with %04X'
                % (' '.join('%04X' % n for n in numbers), BOOT_NUMBER))
        v.note('runtime read: BootOrder = %s' % ' '.join('%04X' % n for n in numbers))
    lang = vars_read.get('PlatformLang')
    if v.check(lang is not None, 'PlatformLang not read at runtime'):
        text = var_data(lang).rstrip(b'\0').decode('ascii', 'replace')
        v.check(re.fullmatch(r'[a-z]{2,3}(-[A-Za-z0-9]+)*', text) is not None, 'PlatformLang reads %r' % text)
        v.note('runtime read: PlatformLang = %s' % text)
    option = vars_read.get('Boot%04X' % BOOT_NUMBER)
    if v.check(option is not None, 'Boot%04X not read at runtime' % BOOT_NUMBER):
        v.check(BOOT_DESCRIPTION.encode('utf-16-le') in var_data(option),
                'Boot%04X read at runtime is not the option written' % BOOT_NUMBER)
    count = re.search(r'^ZQOS: VARCOUNT (\d+)$', serial, re.M)
    if count:
        v.note('runtime read: %s variables listed in efivarfs' % count.group(1))

    m = re.search(r'^ZQOS: DMESG-BEGIN$(.*?)^ZQOS: DMESG-END$', serial, re.M | re.S)
    if v.check(m is not None, 'no kernel log printed'):
        dmesg = m.group(1)
        efi_lines = [l.strip() for l in dmesg.splitlines() if re.search(r'\befi\b|EFI', l)]
        v.check(any(re.search(r'efi: EFI v\d', l) for l in efi_lines), 'the kernel did not report EFI')
        memmap = [l for l in efi_lines if re.search(r'efi: mem\d+: ', l)]
        v.check(len(memmap) > 0, 'the kernel listed no EFI memory map (efi=debug)')
        warnings = [l.strip() for l in dmesg.splitlines() if MEMMAP_WARNING.search(l)]
        for w in warnings:
            v.check(False, 'kernel: ' + w)
        v.note('kernel: %d EFI lines, %d memory-map entries listed, %d memory-map warnings'
               % (len(efi_lines), len(memmap), len(warnings)))
        memattr = [l for l in efi_lines if re.search(r'efi: memattr:  0x', l)]
        v.note('kernel: %d memory attributes table entries listed' % len(memattr))
        for l in efi_lines:
            if not re.search(r'efi: mem\d+: |efi: memattr:  0x', l):
                v.note('kernel: ' + re.sub(r'^\[\s*[0-9.]+\]\s*', '', l))

    loaders = LOADER_LINE.findall(serial)
    v.check(len(loaders) == (1 if case.hotkey else 0), 'expected %d recovery loader run(s), saw %d'
            % (1 if case.hotkey else 0, len(loaders)))
    for run_no, path, status in loaders:
        v.note('recovery loader run %s from %s returned %s' % (run_no, path, status))
        v.check(int(status, 16) == 0, 'the loader returned %s' % status)

    booting = debug.find('[Bds]Booting %s' % BOOT_DESCRIPTION)
    v.check(booting >= 0, 'BDS never booted the OS option')
    if case.hotkey and loaders:
        # The loader ran at ready-to-boot of the OS option, before its image.
        v.check(serial.find('ZQLOADER:') < serial.find('ZQOS: userspace'),
                'the loader did not run before the OS')
    publish_occasion, close_occasion, closed_before_boot = POLICIES[policy]
    published = list(SENDER_PUBLISHED.finditer(debug))
    closed = list(SENDER_CLOSED.finditer(debug))
    accepted_publish = [p for p in published if (p.group(1) or 'ready-to-boot') == publish_occasion]
    accepted_close = [c for c in closed if (c.group(1) or 'ExitBootServices') == close_occasion]
    v.check(len(accepted_publish) > 0, 'no sender publish (%s) in the firmware log; saw: %s'
            % (publish_occasion, [p.group(0) for p in published]))
    v.check(len(accepted_close) == 1 and len(closed) == 1, 'expected one sender close (%s); saw: %s'
            % (close_occasion, [c.group(0) for c in closed]))
    if accepted_publish and accepted_close and booting >= 0:
        first_publish, close = accepted_publish[0].start(), accepted_close[0].start()
        v.check(first_publish < close, 'the close came before the publish')
        v.check(first_publish < booting, 'the publish came after BDS started the OS option')
        if closed_before_boot:
            v.check(close < booting, 'the close came after BDS started the OS option')
        else:
            v.check(close > booting, 'the close came before BDS started the OS option')
        v.note('sender: %s' % '; '.join(p.group(0).strip() for p in published))
        v.note('sender: %s (%s the OS option started)'
               % (accepted_close[0].group(0).strip(), 'before' if close < booting else 'after'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--firmware', choices=('built', 'built-mm'), required=True)
    ap.add_argument('--case', choices=[c.name for c in CASES], required=True)
    ap.add_argument('--policy', choices=('auto',) + tuple(POLICIES), default='auto')
    ap.add_argument('--timeout', type=float, default=200)
    args = ap.parse_args()
    case = next(c for c in CASES if c.name == args.case)
    policy = policy_of_package() if args.policy == 'auto' else args.policy

    started = time.monotonic()
    try:
        work, exited, seconds, boot_started, serial, debug, notes = boot(args.firmware, case, args.timeout)
    except (FileNotFoundError, RuntimeError, subprocess.CalledProcessError, qemu.MachineError) as e:
        print('FAIL: %s' % e)
        return 1
    v = Verdict(notes=notes)
    v.note('case: %s; hand-off policy judged: %s' % (case.what, policy))
    judge(case, policy, serial, debug, v)
    if not exited:
        v.failures.insert(0, 'the machine did not power off (stopped after %.0f s)' % seconds)
    done = re.search(r'^ZQOS: DONE$', serial, re.M) is not None
    v.check(done, 'the OS did not finish its init')

    print('os %s %s: machine %.1f s (OS option started at %s s, so %s s from BDS booting it to power-off), '
          'total %.1f s' % (args.firmware, case.name, seconds,
                            '%.1f' % boot_started if boot_started is not None else '?',
                            '%.1f' % (seconds - boot_started) if boot_started is not None else '?',
                            time.monotonic() - started))
    for n in v.notes:
        print('note: ' + n)
    if v.failures:
        for f in v.failures[:40]:
            print('FAIL: ' + f)
        print('logs in ' + work)
        print('serial tail:\n  ' + '\n  '.join([l for l in serial.splitlines() if l.strip()][-15:]))
        return 1
    print('PASS')
    return 0


if __name__ == '__main__':
    sys.exit(main())
