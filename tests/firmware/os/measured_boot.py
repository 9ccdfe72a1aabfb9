#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Measured boot with the recovery hotkey driver, read back from a real OS.

Firmware: Debian's prebuilt, TPM 2.0-capable OVMF of the release in use
(OVMF_CODE_4M.fd, or OVMF_CODE_4M.secboot.fd on its snakeoil store for
Secure Boot); the driver, a RELEASE image of the package build, is
Driver0000 from the ESP (written offline with DriverOrder), the feature byte
set in a copy of the code image (tools/zq-image's code). Each boot has a
fresh swtpm on tpm-crb (zqfw.tpm). The OS is tests/firmware/os's Debian
kernel, booted as Boot0010; its init prints the event log
(binary_bios_measurements) and every PCR of each bank.

Cases:
  recovery     feature on, Ctrl+\\ during the boot-menu wait: the loader runs
               at ready-to-boot, then the kernel boots
  recovery-sb  the same under Secure Boot; driver, loader and kernel signed
               with the store's db key
  normal       two boots, no key: feature byte 0, then 1

Judged on the host (tools/zqmeasure): the log replays to the TPM's PCR 0-7
in every bank, and PCR 2 holds the driver's image under its Authenticode
SHA-256 (so the driver was there in every boot). Recovery: PCR 4 holds exactly one
EV_EFI_BOOT_SERVICES_APPLICATION with the loader's Authenticode SHA-256
and its path on the recovery partition, directly after the driver's own
EV_EFI_ACTION, and both stand after the eight separators of PCR 0-7 and
after "Calling EFI Application from Boot Option"; the kernel's event comes
after the loader's. Under Secure Boot PCR 7 holds the
EV_EFI_VARIABLE_AUTHORITY of the db entry that signed the loader. Normal:
PCR 0-7 are the same with the feature byte off and on, and no launch is
in the log.

usage: measured_boot.py --case recovery|recovery-sb|normal [--timeout S]
"""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import hotkey_scenarios as hs  # noqa: E402
import os_boot  # noqa: E402
from zqfw import disk, flash, paths, qemu, secureboot, varstore  # noqa: E402
from zqfw.tpm import Swtpm  # noqa: E402
from zqfw.verdict import Verdict  # noqa: E402

sys.path.insert(0, os.path.join(paths.REPO, 'tools'))
from zqmeasure import authenticode, eventlog  # noqa: E402

# What the driver records before it loads the loader (its data, measured
# without a NUL; the digest is the hash of it).
LAUNCH_ACTION = b'RescueHotkeyDxe: starting recovery loader \\ZQVEM\\zqloader.efi'
LAUNCH_PCR = 4
IMAGE_SECURITY_DATABASE_GUID = 'D719B2CB-3D3A-4596-A3BC-DAD00E67656F'
BOOT_WAIT_MS = 10000
LOADER_PATH = re.compile(r'/Sata\(0x%X,0xFFFF,0x0\)/HD\(1,MBR,0x%08X,0x[0-9A-F]+,0x[0-9A-F]+\)/\\ZQVEM\\zqloader\.efi$'
                         % (os_boot.RECOVERY_PORT, os_boot.RECOVERY_SIGNATURE), re.I)


def signed(image, keys, work):
    """image signed with the store's db key; an image that carries
    signatures already (the Debian kernel) loses them first."""
    base = os.path.splitext(os.path.basename(image))[0]
    plain = os.path.join(work, base + '-unsigned.efi')
    shutil.copyfile(image, plain)
    # Fails, harmlessly, on an image without signatures.
    subprocess.run(['sbattach', '--remove', plain], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return secureboot.sign(plain, keys, 'db', os.path.join(work, base + '-db.efi'))


def boot(tag, secure, enable, hotkey, timeout, notes):
    """One boot; returns (serial, images) where images names the files the
    firmware loaded: loader, kernel, and the db certificate under Secure
    Boot."""
    fw = paths.debian_sb_firmware() if secure else paths.debian_firmware()
    work = paths.work_dir('tpm-%s' % tag)
    linux = os_boot.linux_dir()
    driver, loader = hs.debian_modules()
    kernel = os.path.join(linux, 'vmlinuz')
    cert = None
    if secure:
        keys = secureboot.shipped_db_keys(os.path.join(work, 'keys'), *paths.debian_snakeoil_key())
        cert = os.path.join(keys, 'db.crt')
        driver, loader, kernel = (signed(i, keys, work) for i in (driver, loader, kernel))
    initrd = os_boot.make_initrd(linux, work)
    esp = os.path.join(work, 'esp.img')
    esp_span, = disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 32, {
        os_boot.KERNEL_FILE.lstrip('\\').replace('\\', '/'): kernel,
        os_boot.INITRD_FILE.lstrip('\\').replace('\\', '/'): initrd,
        hs.DRIVER_FILE.lstrip('\\'): driver,
    })], signature=os_boot.ESP_SIGNATURE)
    rec = os.path.join(work, 'recovery.img')
    disk.build_disk(rec, [disk.Partition(0x12, 'ZQSERV_PART', 16, {'ZQVEM/zqloader.efi': loader})],
                    signature=os_boot.RECOVERY_SIGNATURE)
    code = os.path.join(work, 'code.fd')
    flash.provision(fw.code, code, enable)

    store = varstore.load(fw.vars)
    esp_file = lambda f: varstore.sata_file_path(os_boot.ESP_PORT, 1, os_boot.ESP_SIGNATURE,  # noqa: E731
                                                 esp_span[0], esp_span[1], f)
    varstore.add_driver_option(store, 0, hs.DRIVER_DESCRIPTION, esp_file(hs.DRIVER_FILE))
    store.set('Boot%04X' % os_boot.BOOT_NUMBER, varstore.load_option(
        os_boot.BOOT_DESCRIPTION, esp_file(os_boot.KERNEL_FILE), (os_boot.CMDLINE + '\0').encode('utf-16-le')))
    store.set('BootOrder', struct.pack('<H', os_boot.BOOT_NUMBER))
    vars_copy = os.path.join(work, 'vars.fd')
    varstore.save(store, vars_copy)
    notes.append('%s: %s%s, RecoveryHotkeyEnable 0x%02X, Driver0000 -> ESP %s (%s), Boot%04X -> %s%s'
                 % (tag, os.path.basename(fw.code), ' on %s' % os.path.basename(fw.vars) if secure else '',
                    enable, hs.DRIVER_FILE, os.path.basename(hs.debian_modules()[0]), os_boot.BOOT_NUMBER,
                    os_boot.KERNEL_FILE, '; driver, loader and kernel signed with the db key' if secure else ''))

    with Swtpm(work) as tpm, qemu.Machine(
            fw, work, disks=[(os_boot.ESP_PORT, esp), (os_boot.RECOVERY_PORT, rec)], code=code,
            vars=vars_copy, boot_wait_ms=BOOT_WAIT_MS if hotkey else 0,
            extra_args=tpm.qemu_args() + ['-no-reboot'], lifetime=timeout + 10) as m:
        if hotkey:
            m.wait_for(r'\S', timeout)         # consoles connected, boot wait begins
            time.sleep(1.5)
            m.plug_usb_keyboard()
            time.sleep(3.5)
            for _ in range(3):
                m.send_keys(['ctrl', 'backslash'])
                time.sleep(0.5)
            notes.append('%s: Ctrl+\\ sent 3 times at %.1f s on a hot-plugged USB keyboard' % (tag, m.elapsed()))
        exited = m.wait_exit(timeout)
        seconds = m.elapsed()
        serial = m.serial()
    notes.append('%s: machine %.1f s%s' % (tag, seconds, '' if exited else ' (did not power off)'))
    if not exited:
        raise qemu.MachineError('%s: the machine did not power off within %d s; logs in %s' % (tag, timeout, work))
    return serial, {'driver': driver, 'loader': loader, 'kernel': kernel, 'cert': cert, 'work': work}


def read_measurements(serial, work):
    """(Log, {bank: {pcr: bytes}}) from the test OS's console; the log is
    kept in the run folder as event-log.bin (zq-measure eventlog reads it)."""
    m = re.search(r'^ZQOS: TPM-LOG ([0-9a-f]+)$', serial, re.M)
    if m is None:
        raise eventlog.LogError('the OS printed no TPM event log')
    with open(os.path.join(work, 'event-log.bin'), 'wb') as f:
        f.write(bytes.fromhex(m.group(1)))
    pcrs = {}
    for bank, n, value in re.findall(r'^ZQOS: PCR (\w+) (\d+) ([0-9A-Fa-f]+)$', serial, re.M):
        pcrs.setdefault(bank, {})[int(n)] = bytes.fromhex(value)
    return eventlog.parse(bytes.fromhex(m.group(1))), pcrs


def check_replay(log, pcrs, v, tag):
    replayed = eventlog.replay(log)
    problems = eventlog.compare(replayed, pcrs, range(8))
    for p in problems:
        v.check(False, '%s: %s' % (tag, p))
    v.check(bool(pcrs), '%s: the OS read no PCR bank' % tag)
    extra = eventlog.compare(replayed, pcrs, (8, 9))
    v.note('%s: %d events; replay of PCR 0-7 %s the TPM in bank(s) %s; PCR 8-9 %s'
           % (tag, len(log.events), 'matches' if not problems else 'DIFFERS FROM', ', '.join(sorted(pcrs)),
              'match too' if not extra else 'differ: ' + '; '.join(extra)))
    return replayed


def check_driver(log, images, v, tag):
    """The driver was there: BDS loaded Driver0000, measured in PCR 2 under
    the Authenticode SHA-256 of the file on the ESP."""
    digest = authenticode.file_digest(images['driver'])
    events = [e for e in log.events if e.pcr == 2 and e.type == eventlog.EV_EFI_BOOT_SERVICES_DRIVER
              and e.digests.get('sha256') == digest]
    v.check(len(events) == 1, '%s: %d PCR 2 driver events carry the driver\'s Authenticode SHA-256 %s'
            % (tag, len(events), digest.hex()))
    for e in events:
        v.note('%s: driver event #%d: PCR 2 %s sha256 %s %s' % (tag, e.index, e.type_name, digest.hex(),
                                                              eventlog.image_load_event(e.data)[2]))


def launch_events(log):
    """The driver's action events and every PCR 4 application event."""
    actions = [e for e in log.events if e.type == eventlog.EV_EFI_ACTION and e.data == LAUNCH_ACTION]
    apps = [e for e in log.events if e.pcr == 4 and e.type == eventlog.EV_EFI_BOOT_SERVICES_APPLICATION]
    return actions, apps


def judge_recovery(log, loader_digest, kernel_digest):
    """Problems with the place and content of a recovery launch in a log
    (empty when it is as it must be), and notes."""
    problems, notes = [], []
    events = log.events
    pos = {id(e): i for i, e in enumerate(events)}
    separators = [e for e in events if e.type == eventlog.EV_SEPARATOR and e.pcr <= 7]
    calling = [e for e in events if e.type == eventlog.EV_EFI_ACTION and e.data == eventlog.CALLING_EFI_APPLICATION]
    actions, apps = launch_events(log)
    loaders = [e for e in apps if e.digests.get('sha256') == loader_digest]
    kernels = [e for e in apps if e.digests.get('sha256') == kernel_digest]
    if sorted(e.pcr for e in separators) != list(range(8)):
        problems.append('separators in PCR %s, not one in each of PCR 0-7' % sorted(e.pcr for e in separators))
    if not calling:
        problems.append('no "%s" action' % eventlog.CALLING_EFI_APPLICATION.decode())
    if len(loaders) != 1:
        problems.append('%d PCR 4 application events carry the loader\'s Authenticode SHA-256 %s'
                        % (len(loaders), loader_digest.hex()))
        return problems, notes
    loader = loaders[0]
    at = pos[id(loader)]
    _, _, path = eventlog.image_load_event(loader.data)
    if not LOADER_PATH.search(path):
        problems.append('the loader event names %s, not the recovery partition\'s loader' % path)
    for s in separators:
        if pos[id(s)] > at:
            problems.append('the loader event (#%d) comes before the PCR %d separator (#%d)'
                            % (loader.index, s.pcr, s.index))
    if calling and pos[id(calling[0])] > at:
        problems.append('the loader event (#%d) comes before the boot-option action (#%d)'
                        % (loader.index, calling[0].index))
    if len(actions) != 1:
        problems.append('%d launch actions in the log, expected 1' % len(actions))
    else:
        action = actions[0]
        if action.pcr != LAUNCH_PCR:
            problems.append('the launch action is in PCR %d' % action.pcr)
        if action.digests.get('sha256') != hashlib.sha256(LAUNCH_ACTION).digest():
            problems.append('the launch action\'s digest is not the hash of its text')
        between = [e for e in events[pos[id(action)] + 1:at] if e.pcr == LAUNCH_PCR]
        if pos[id(action)] > at or between:
            problems.append('the launch action (#%d) does not directly precede the loader event (#%d) in PCR 4'
                            % (action.index, loader.index))
    if len(kernels) != 1:
        problems.append('%d PCR 4 events carry the kernel\'s Authenticode SHA-256' % len(kernels))
    elif pos[id(kernels[0])] < at:
        problems.append('the kernel event (#%d) comes before the loader event (#%d)' % (kernels[0].index, loader.index))
    notes.append('loader event #%d: PCR 4 %s sha256 %s %s' % (loader.index, loader.type_name,
                                                             loader.digests['sha256'].hex(), path))
    return problems, notes


def event_lines(log, first, last):
    return ['#%d PCR %d %s sha256 %s %s' % (e.index, e.pcr, e.type_name,
                                            e.digests.get('sha256', b'').hex(), eventlog.describe(e))
            for e in log.events if first <= e.index <= last]


def run_recovery(secure, timeout, v):
    tag = 'recovery-sb' if secure else 'recovery'
    serial, images = boot(tag, secure, 1, True, timeout, v.notes)
    loaders = os_boot.LOADER_LINE.findall(serial)
    v.check(len(loaders) == 1, 'expected one recovery loader run, saw %d' % len(loaders))
    v.check('ZQOS: DONE' in serial, 'the OS did not finish its init')
    log, pcrs = read_measurements(serial, images['work'])
    check_replay(log, pcrs, v, tag)
    check_driver(log, images, v, tag)
    loader_digest = authenticode.file_digest(images['loader'])
    kernel_digest = authenticode.file_digest(images['kernel'])
    v.note('loader on the recovery volume: Authenticode SHA-256 %s' % loader_digest.hex())
    problems, notes = judge_recovery(log, loader_digest, kernel_digest)
    for p in problems:
        v.check(False, p)
    v.notes.extend(notes)
    calling = [e for e in log.events if e.data == eventlog.CALLING_EFI_APPLICATION]
    kernels = [e for e in log.events if e.pcr == 4 and e.digests.get('sha256') == kernel_digest]
    if calling and kernels:
        v.notes.append('events from the boot-option action to the kernel:')
        v.notes.extend('  ' + line for line in event_lines(log, calling[0].index - 1, kernels[0].index))
    if secure:
        with open(images['cert']) as f:
            der = __import__('ssl').PEM_cert_to_DER_cert(f.read())
        authorities = []
        for e in log.events:
            if e.pcr == 7 and e.type == eventlog.EV_EFI_VARIABLE_AUTHORITY:
                guid, name, data = eventlog.variable_event(e.data)
                authorities.append((e, guid, name, data))
                v.note('PCR 7 #%d EV_EFI_VARIABLE_AUTHORITY %s %s, %d bytes, sha256 %s'
                       % (e.index, guid, name, len(data), e.digests['sha256'].hex()))
        admitting = [a for a in authorities if a[1] == IMAGE_SECURITY_DATABASE_GUID and a[2] == 'db'
                     and a[3][16:] == der]
        v.check(len(admitting) == 1, 'PCR 7 holds %d EV_EFI_VARIABLE_AUTHORITY events of the db entry '
                'that signed the loader (its certificate, as EFI_SIGNATURE_DATA)' % len(admitting))


def run_normal(timeout, v):
    banks = {}
    for enable in (0, 1):
        tag = 'normal-byte%d' % enable
        serial, images = boot(tag, False, enable, False, timeout, v.notes)
        v.check(not os_boot.LOADER_LINE.findall(serial), '%s: a recovery loader ran' % tag)
        log, pcrs = read_measurements(serial, images['work'])
        check_replay(log, pcrs, v, tag)
        check_driver(log, images, v, tag)
        actions, apps = launch_events(log)
        v.check(not actions, '%s: the log holds a launch action' % tag)
        banks[enable] = pcrs
        for n in range(8):
            v.note('%s: sha256 PCR %d %s' % (tag, n, pcrs.get('sha256', {}).get(n, b'').hex()))
    for bank in sorted(set(banks[0]) | set(banks[1])):
        for n in range(8):
            a, b = banks[0].get(bank, {}).get(n), banks[1].get(bank, {}).get(n)
            v.check(a is not None and a == b, '%s PCR %d differs: byte 0 %s, byte 1 %s'
                    % (bank, n, a.hex() if a else '-', b.hex() if b else '-'))
    same = all(banks[0].get(b, {}).get(n) == banks[1].get(b, {}).get(n)
               for b in set(banks[0]) | set(banks[1]) for n in range(8))
    v.note('PCR 0-7 with the feature byte 0 and 1, no key: %s' % ('identical in every bank' if same else 'DIFFERENT'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--case', choices=('recovery', 'recovery-sb', 'normal'), required=True)
    ap.add_argument('--timeout', type=float, default=200)
    args = ap.parse_args()
    started = time.monotonic()
    v = Verdict(notes=[])
    try:
        if args.case == 'normal':
            run_normal(args.timeout, v)
        else:
            run_recovery(args.case == 'recovery-sb', args.timeout, v)
    except (FileNotFoundError, RuntimeError, subprocess.CalledProcessError, qemu.MachineError,
            eventlog.LogError, secureboot.SigningError, varstore.VarStoreError) as e:
        v.failures.append(str(e))
    for n in v.notes:
        print('note: ' + n)
    print('measured boot %s: total %.1f s' % (args.case, time.monotonic() - started))
    if v.failures:
        for f in v.failures[:40]:
            print('FAIL: ' + f)
        return 1
    print('PASS')
    return 0


if __name__ == '__main__':
    sys.exit(main())
