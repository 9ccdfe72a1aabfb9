#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Recovery hotkey scenarios on real firmware under QEMU.

Two firmwares:
  built   the OVMF of scripts/build-ovmf.sh, RescueHotkeyDxe in its DXE FV;
  debian  Debian's prebuilt OVMF_CODE_4M.fd; the driver comes from the ESP
          as a Driver#### load option that a first boot registers with the
          shell's "bcfg driver add" (--register-driver makes that variable
          store once; the scenarios boot copies of it). Images that start
          no shell of their own (Debian's split packages, 2026.08 on) boot
          Debian's efi-shell-x64 from the ESP (zqfw.paths.esp_shell_files).

Each scenario provisions the flash data area of a copy of the code image,
builds an ESP (AHCI port 0) whose startup.nsh prints a marker and powers the
machine off, and a fixed recovery disk (AHCI port 3). During the firmware's
boot-menu wait it hot-plugs a USB keyboard (QMP device_add usb-kbd on
qemu-xhci; the machine has no PS/2 keyboard) and sends the hotkey with QMP
send-key. The verdict comes from what the sample loader and the shell print
on the serial console, and on the built firmware also from its debug log.

A third firmware, built-sb, is the Secure Boot variant of the built one
(ZQ_OVMF_SECURE_BOOT=1 scripts/build-ovmf.sh) with its own scenarios: a first
boot (--enrol-keys) enrols a key set made by openssl at that moment (PK, KEK,
db; see zqfw.secureboot) and its variable store, Secure Boot on, is copied for
each scenario; the loader on the recovery disk is signed with the db key,
with a key the platform does not know, or not at all.

A fourth, debian-sb, is Debian's prebuilt Secure Boot image
(OVMF_CODE_4M.secboot.fd, with SMM) on its snakeoil variable store: Secure
Boot on, PK, KEK and db the snakeoil certificate whose key Debian ships. No
unsigned shell may run there, so nothing is set up by a first boot: each
scenario writes the driver's Driver0000 load option and DriverOrder into its
copy of the store offline (zqfw.varstore); the driver, the loader and the
ESP's boot file are signed with the snakeoil key (or the loader not, or
with a key made at that moment). The image is a RELEASE build without a
debug log: the verdict comes from the console (loader runs, BootOnProbe).

Usage: hotkey_scenarios.py --firmware built|debian|built-sb|debian-sb [--scenario NAME ...]
       hotkey_scenarios.py --firmware debian --register-driver
       hotkey_scenarios.py --firmware built-sb --enrol-keys
       hotkey_scenarios.py [--firmware built-sb] --list
Exit status 0 when every scenario run passed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zqfw import disk, flash, paths, qemu, secureboot, varstore   # noqa: E402

DRIVER_INF = 'ZqPlatformPkg/RescueHotkeyDxe/RescueHotkeyDxe.inf'
ESP_PORT = 0
RECOVERY_PORT = 3
ESP_SIGNATURE = 0x5A51E5B0
RECOVERY_SIGNATURE = 0x5A51AEC0
BOOT_WAIT_MS = 10000
RUN_LIMIT_S = 90
MACHINE_LIFETIME_S = 120        # below the CTest timeout of every scenario
BOOT_MARKER = 'ZQ-BOOT-CONTINUED'
SETUP_MARKER = 'ZQ-DRIVER-REGISTERED'
ENROL_MARKER = 'ZQ-KEYS-ENROLLED'
LOADER_LINE = re.compile(
    r'ZQLOADER: SampleRecoveryLoader run (\d+) from (\S+); parent image (\S+) (.*?); returning (0x[0-9a-fA-F]+)')
ERROR_STATUS = 0x8000000000000001      # EFI_LOAD_ERROR
DRIVER_DESCRIPTION = 'Recovery hotkey driver'
DRIVER_FILE = '\\RescueHotkeyDxe.efi'     # on the ESP, for a Driver#### option

STARTUP_BOOT = ('@echo -off\r\n'
                'echo %s\r\n'
                'reset -s\r\n' % BOOT_MARKER).encode()
STARTUP_REGISTER = ('@echo -off\r\n'
                    'bcfg driver add 0 fs0:%s "%s"\r\n' % (DRIVER_FILE, DRIVER_DESCRIPTION) +
                    'bcfg driver dump\r\n'
                    'echo %s\r\n'
                    'reset -s\r\n' % SETUP_MARKER).encode()
# With Secure Boot on, Debian's shell refuses to run; the boot goes on to
# the ESP's default boot file instead, BootOnProbe signed with the db key,
# which reports the Secure Boot state and the recovery loaders still loaded.
SECURE_BOOT_ON = re.compile(r'Variable SecureBoot is 1$', re.M)        # AuthVariableLib, at boot
PROBE_STATE = re.compile(r'^ZQPROBE: SecureBoot (-?\d+) SetupMode (-?\d+)$', re.M)
PROBE_IMAGES = re.compile(r'^ZQPROBE: loaded images (\d+), recovery loaders among them (\d+)$', re.M)
VERIFY_LINE = re.compile(r"^(DxeImageVerificationLib: .*|The image doesn't pass verification: .*)$", re.M)


@dataclass
class Scenario:
    name: str
    what: str
    enable: object = 1                  # RecoveryHotkeyEnable; None: area left erased
    keys: tuple = ('ctrl', 'backslash')  # () presses nothing
    label: str = 'ZQSERV_PART'
    ptype: int = 0x12
    volumes: int = 1                    # recovery volumes on the disk (records 1..n)
    loader_status: object = None        # hex status file beside every loader
    expect_loaders: int = 1
    signed_by: object = None            # built-sb: key that signs the loader ('' unsigned)
    verdict: str = None                 # built-sb: the firmware's verification line (regex)
    driver_signed: bool = True          # debian-sb: the driver on the ESP signed with the db key
    driver_pcd: str = None              # debian: the driver variant of the .dsc that sets this PCD
    moved_base: bool = False            # CNF1 written at that variant's PcdFlashDataAreaBase
    debug_lines: tuple = ()             # built: the driver's DEBUG lines the log must show (regexes)


# What the driver's DEBUG build says (OVMF's debug log, built firmware).
HOOKED = r'RescueHotkeyDxe: keyboard [0-9A-F]+ hooked \(2 forms of the hotkey\)'
SEEN = r'RescueHotkeyDxe: hotkey seen \(char 0x5C, shift state 0x8000000[48]\)'
STARTED = r'RescueHotkeyDxe: StartImage of the loader: Success'

SCENARIOS = [
    Scenario('left-ctrl', 'enabled; Left Ctrl + \\ on the hot-plugged keyboard',
             debug_lines=(r'RescueHotkeyDxe: feature on: RecoveryHotkeyEnable is 1 '
                          r'\(flash data area at 0xFFF1D000\)',
                          r'RescueHotkeyDxe: armed: ', HOOKED, SEEN, STARTED)),
    Scenario('right-ctrl', 'enabled; Right Ctrl + \\ on the hot-plugged keyboard',
             keys=('ctrl_r', 'backslash'), debug_lines=(HOOKED, SEEN, STARTED)),
    Scenario('no-hotkey', 'enabled; keyboard plugged, no key pressed', keys=(), expect_loaders=0,
             debug_lines=(HOOKED, r'RescueHotkeyDxe: ready-to-boot: hotkey not pressed')),
    Scenario('disabled-erased', 'flash byte erased (0xFF); hotkey pressed', enable=None,
             expect_loaders=0,
             debug_lines=(r'RescueHotkeyDxe: feature off: RecoveryHotkeyEnable is 0xFF, not 1 '
                          r'\(CNF1 byte 0x49, flash data area at 0xFFF1D000\); unloading',)),
    Scenario('disabled-0', 'flash byte 0; hotkey pressed', enable=0, expect_loaders=0,
             debug_lines=(r'RescueHotkeyDxe: feature off: RecoveryHotkeyEnable is 0x00, not 1',)),
    Scenario('disabled-2', 'flash byte 2; hotkey pressed', enable=2, expect_loaders=0,
             debug_lines=(r'RescueHotkeyDxe: feature off: RecoveryHotkeyEnable is 0x02, not 1',)),
    Scenario('label-lowercase', 'volume label "zqserv_part"; hotkey pressed',
             label='zqserv_part', expect_loaders=0,
             debug_lines=(SEEN, r'RescueHotkeyDxe: volume [0-9A-F]+ passed over: label is not '
                                r'ZQSERV_PART;\n')),
    Scenario('type-07', 'recovery record of type 0x07; hotkey pressed', ptype=0x07,
             expect_loaders=0,
             debug_lines=(r'RescueHotkeyDxe:   MBR record 1: type 0x07 start 0x[0-9A-F]+ size '
                          r'0x[0-9A-F]+; wanted type 0x12',
                          r'RescueHotkeyDxe: volume [0-9A-F]+ passed over: no fixed disk at its '
                          r'SATA port has a type 0x12 primary MBR record')),
    Scenario('two-volumes', 'two recovery volumes, loaders succeed: both start in turn',
             volumes=2, expect_loaders=2),
    Scenario('loader-error', 'two recovery volumes, the loader returns EFI_LOAD_ERROR: '
             'the scan ends after the first', volumes=2, loader_status=ERROR_STATUS,
             expect_loaders=1,
             debug_lines=(r'RescueHotkeyDxe: StartImage of the loader: Load Error',
                          r'RescueHotkeyDxe: recovery scan ended: Load Error; the boot goes on')),
]

# Debian's firmware takes the driver from the ESP, so it also runs a variant
# of the package build: the driver of a platform whose flash data area lies
# elsewhere (PcdFlashDataAreaBase set in the .dsc), with CNF1 written there
# in the image's erased flash, and with CNF1 only at the default base.
DEBIAN_SCENARIOS = SCENARIOS + [
    Scenario('moved-base', 'driver built with PcdFlashDataAreaBase moved; CNF1 enabled at the '
             'moved base, the default area erased; Left Ctrl + \\',
             driver_pcd='PcdFlashDataAreaBase', moved_base=True),
    Scenario('moved-base-default-area', 'driver built with PcdFlashDataAreaBase moved; CNF1 '
             'enabled only at the default base: the driver reads its own base, stays off',
             driver_pcd='PcdFlashDataAreaBase', expect_loaders=0),
]

# Secure Boot on (built-sb firmware): the platform verifies the loader when
# the driver loads it; the driver itself judges nothing.
SB_SCENARIOS = [
    Scenario('signed-db', 'Secure Boot on; loader signed with the db key: runs once',
             signed_by='db'),
    Scenario('unsigned', 'Secure Boot on; unsigned loader: refused by LoadImage, unloaded, '
             'nothing started', signed_by='', expect_loaders=0,
             # The hash the line names differs by release (SHA256 on 2022.11,
             # SHA1 on 2025.02).
             verdict=r'Image is not signed and SHA\d+ hash of image is not found in DB/DBX'),
    Scenario('signed-foreign', 'Secure Boot on; loader signed with a key not in db: refused '
             'likewise', signed_by='foreign', expect_loaders=0,
             verdict=r'Image is signed but signature is not allowed by DB and SHA\d+ hash of '
                     r'image is not found in DB/DBX'),
]


# On debian-sb the driver itself is an image from the ESP that the firmware
# verifies before BDS starts it.
DEBIAN_SB_SCENARIOS = SB_SCENARIOS + [
    Scenario('driver-unsigned', 'Secure Boot on; the driver unsigned: BDS refuses its Driver0000, '
             'so the signed loader never starts and the boot goes on', signed_by='db',
             expect_loaders=0, driver_signed=False),
]
SB_FIRMWARES = ('built-sb', 'debian-sb')


def scenarios_of(fw_name):
    if fw_name == 'debian-sb':
        return DEBIAN_SB_SCENARIOS
    if fw_name == 'debian':
        return DEBIAN_SCENARIOS
    return SB_SCENARIOS if fw_name == 'built-sb' else SCENARIOS


@dataclass
class Outcome:
    scenario: str
    firmware: str
    ok: bool = True
    problems: list = field(default_factory=list)
    log: list = field(default_factory=list)
    seconds: float = 0.0

    def note(self, text):
        self.log.append(text)

    def check(self, cond, text):
        if not cond:
            self.ok = False
            self.problems.append(text)
        return cond


def firmware_of(name):
    if name == 'built-sb':
        return paths.built_sb_firmware()
    if name == 'debian-sb':
        return paths.debian_sb_firmware()
    return paths.built_firmware() if name == 'built' else paths.debian_firmware()


def debian_vars_path():
    return os.path.join(paths.RUN_ROOT, 'debian-driver-vars.fd')


def debian_modules(driver_pcd=None):
    """Driver and loader for the Debian firmware: the RELEASE images of the
    package's own build, as a platform engineer would take them, or the
    ones built with our OVMF when that build is absent. driver_pcd: the
    driver variant of the package .dsc that sets this PCD, which only the
    package build has."""
    drv = paths.package_efi(paths.rescue_hotkey_image(driver_pcd))
    ldr = paths.package_efi('SampleRecoveryLoader')
    if drv and ldr:
        return drv, ldr
    if driver_pcd is not None:
        raise FileNotFoundError('%s.efi not in the package build: run make firmware'
                                % paths.rescue_hotkey_image(driver_pcd))
    return paths.efi('RescueHotkeyDxe'), paths.efi('SampleRecoveryLoader')


def make_esp(path, fw, startup, with_driver, driver_pcd=None):
    """The ESP of a shell boot: startup.nsh, the driver for a Driver####
    option (the variant driver_pcd names), and the shell itself when fw's
    image starts none."""
    files = {'startup.nsh': startup}
    files.update(paths.esp_shell_files(fw))
    if with_driver:
        files['RescueHotkeyDxe.efi'] = debian_modules(driver_pcd)[0]
    return disk.build_disk(path, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=ESP_SIGNATURE)


def setup_boot(fw, work, esp, marker):
    """A first boot whose shell runs the ESP's startup.nsh up to marker and
    powers off; returns (powered off, console text, debug text)."""
    with qemu.Machine(fw, work, disks=[(ESP_PORT, esp)], lifetime=MACHINE_LIFETIME_S) as m:
        m.wait_for(r'Press .*ESC', RUN_LIMIT_S)
        m.plug_usb_keyboard()
        time.sleep(1.5)
        m.send_keys(['ret'])           # skip the shell's startup countdown
        m.wait_for(marker, RUN_LIMIT_S)
        done = m.wait_exit(30)
        return done, m.serial(), m.debug()


def keep_vars(work, dest):
    """Keep a first boot's variable store for the scenarios (by rename, so a
    scenario never copies half a file)."""
    os.makedirs(paths.RUN_ROOT, exist_ok=True)
    shutil.copyfile(os.path.join(work, 'vars.fd'), dest + '.tmp')
    os.replace(dest + '.tmp', dest)


def register_driver(out=print):
    """First boot of the Debian firmware: the shell registers the driver as
    Driver0000 and powers off; the variable store is kept for the scenarios."""
    fw = paths.debian_firmware()
    work = paths.work_dir('debian-register-driver')
    esp = os.path.join(work, 'esp.img')
    make_esp(esp, fw, STARTUP_REGISTER, with_driver=True)
    done, text, _ = setup_boot(fw, work, esp, SETUP_MARKER)
    option = re.search(r'Variable: (Driver\d{4}).*?DevPath - (\S+)', text, re.S)
    if not option or not done:
        raise qemu.MachineError('driver registration failed, see %s' % work)
    keep_vars(work, debian_vars_path())
    out('debian: %s = %s registered with "bcfg driver add"; variable store %s'
        % (option.group(1), option.group(2), debian_vars_path()))


def sb_keys_dir():
    return os.path.join(paths.RUN_ROOT, 'built-sb-keys')


def sb_vars_path():
    return os.path.join(paths.RUN_ROOT, 'built-sb-enrolled-vars.fd')


def enrol_keys(out=print):
    """First boot of the Secure Boot firmware, in setup mode: keys made now
    are written as authenticated variables (db, KEK, then PK) by the test
    tool SecureBootEnrol.efi that the shell runs from the ESP; the variable
    store, now in user mode, is kept for the scenarios."""
    fw = paths.built_sb_firmware()
    work = paths.work_dir('built-sb-enrol-keys')
    keys = sb_keys_dir()
    shutil.rmtree(keys, ignore_errors=True)
    payloads = secureboot.make_keys(keys)
    files = {'startup.nsh': secureboot.enrol_script(ENROL_MARKER),
             'SecureBootEnrol.efi': paths.efi('SecureBootEnrol', paths.OVMF_SB_OUT)}
    files.update({var + '.auth': path for var, path in payloads.items()})
    files.update(paths.esp_shell_files(fw))
    esp = os.path.join(work, 'esp.img')
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=ESP_SIGNATURE)
    done, text, debug = setup_boot(fw, work, esp, ENROL_MARKER)
    modes = dict(re.findall(r'Variable (SetupMode|SecureBoot) is (\d)', debug))
    writes = re.findall(r'^ZQENROL: (\w+) from \S+ \((\d+) bytes\): (.*)$', text, re.M)
    setup = re.search(r"EFIGlobalVariable:SetupMode' DataSize = 0x01\n\s*00000000: (\w\w)", text)
    ok = [w[0] for w in writes if w[2] == 'Success'] == list(secureboot.ENROLLED)
    if not done or not ok or not setup or setup.group(1) != '00':
        raise qemu.MachineError('key enrolment failed (writes %s, SetupMode %s), see %s'
                                % (writes, setup.group(1) if setup else 'not shown', work))
    keep_vars(work, sb_vars_path())
    out('built-sb: keys made in %s (PK, KEK, db enrolled; "foreign" not)' % keys)
    out('built-sb: the firmware began in SetupMode %s, SecureBoot %s; SetVariable %s; '
        'then the shell reads SetupMode %s; variable store %s'
        % (modes.get('SetupMode', '?'), modes.get('SecureBoot', '?'),
           ', '.join('%s (%s bytes) %s' % w for w in writes), setup.group(1), sb_vars_path()))


def media_check(image, db_cert=None):
    """(exit status, verdict line) of tools/zq-image media check on a disk."""
    cmd = [sys.executable, os.path.join(paths.REPO, 'tools', 'zq-image'), 'media', 'check', image]
    if db_cert:
        cmd += ['--db-cert', db_cert]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    verdict = re.search(r'verdict: (.*)', res.stdout)
    return res.returncode, verdict.group(1) if verdict else res.stdout.strip()


def sb_modules(fw_name):
    """(driver or None, loader, boot probe) images of a Secure Boot firmware:
    the Secure Boot OVMF build's, or for debian-sb the package's RELEASE
    build (as for the debian firmware)."""
    if fw_name == 'built-sb':
        return (None, paths.efi('SampleRecoveryLoader', paths.OVMF_SB_OUT),
                paths.efi('BootOnProbe', paths.OVMF_SB_OUT))
    probe = paths.package_efi('BootOnProbe')
    if probe is None:
        raise FileNotFoundError('BootOnProbe.efi not in the package build: run make firmware')
    return debian_modules() + (probe,)


def sb_keys_of(fw_name, work):
    """Key folder of a Secure Boot firmware: the set enrolled by the first
    boot (built-sb), or Debian's snakeoil db key beside a foreign key made
    now (debian-sb)."""
    if fw_name == 'built-sb':
        if not os.path.exists(sb_vars_path()):
            enrol_keys()
        return sb_keys_dir()
    return secureboot.shipped_db_keys(os.path.join(work, 'keys'), *paths.debian_snakeoil_key())


def sb_signed(image, keys, key, work):
    """image as the scenario wants it: signed with one key of the folder
    (sbsign), or, key '' or None, left unsigned."""
    if not key:
        return image
    base = os.path.splitext(os.path.basename(image))[0]
    return secureboot.sign(image, keys, key, os.path.join(work, '%s-%s.efi' % (base, key)))


def registered_driver_vars(fw, work, esp_span):
    """Copy of fw's variable store with Driver0000 -> the driver on the ESP
    and DriverOrder written offline, as no shell may run to add them."""
    store = varstore.load(fw.vars)
    path = varstore.sata_file_path(ESP_PORT, 1, ESP_SIGNATURE, esp_span[0], esp_span[1], DRIVER_FILE)
    name = varstore.add_driver_option(store, 0, DRIVER_DESCRIPTION, path)
    dest = os.path.join(work, 'vars.fd')
    varstore.save(store, dest)
    return dest, name


def check_secure_boot(res, sc, fw, serial, debug):
    """The firmware ran with Secure Boot on and gave the verdict the
    scenario expects on the loader; a refused loader left no image. A
    firmware without a debug log (Debian's RELEASE image) shows its verdict
    only through what ran: the loader count (checked by the caller) and the
    images the next boot option finds loaded."""
    state = PROBE_STATE.search(serial)
    res.check(state is not None and state.groups() == ('1', '0'),
              'the boot option reads SecureBoot/SetupMode %s' % (state.groups() if state else 'nothing',))
    on = SECURE_BOOT_ON.search(debug) is not None
    if fw.debug:
        res.check(on, 'the firmware log does not show "Variable SecureBoot is 1"')
    res.note('secure boot: %sthe signed boot option reads SecureBoot %s, SetupMode %s'
             % ('firmware log "Variable SecureBoot is %s"; ' % ('1' if on else '?') if fw.debug else '',
                *(state.groups() if state else '??')))
    images = PROBE_IMAGES.search(serial)
    res.check(images is not None and images.group(2) == '0',
              'recovery loader images still loaded at the next boot option: %s'
              % (images.group(2) if images else 'not reported'))
    if not fw.debug:
        res.note('recovery loader images loaded at the next boot option: %s'
                 % (images.group(2) if images else 'not reported'))
        return
    lines = VERIFY_LINE.findall(debug)
    for line in lines:
        res.note('firmware verdict: ' + line)
    loader_refused = any('zqloader.efi' in line for line in lines)
    if sc.verdict is None:
        res.check(not loader_refused, 'the firmware refused the signed loader')
        res.note('firmware verdict: loader accepted (no verification failure logged)')
        return
    res.check(any(re.search(sc.verdict, line) for line in lines),
              'the firmware log lacks the verdict %r' % sc.verdict)
    res.check(loader_refused, 'the firmware log names no refused zqloader.efi')
    # The refused image was loaded (the DXE core logs its load) and gone
    # when the next boot option lists the loaded images.
    loaded = re.search(r'Loading driver at 0x[0-9A-Fa-f]+ EntryPoint=0x[0-9A-Fa-f]+ '
                       r'SampleRecoveryLoader\.efi', debug)
    res.check(loaded is not None, 'the firmware log shows no load of the refused loader')
    res.note('refused loader: loaded by LoadImage (handle given), unloaded before the next boot '
             'option: %s' % ('yes' if loaded and images and images.group(2) == '0' else 'NO'))


def driver_entry(debug):
    """What the DXE core's log says of the driver's entry point.

    Returns (loaded, failed): whether the log shows RescueHotkeyDxe loaded,
    and the status its entry returned when the core reports it failed
    (None when it succeeded and the driver stays resident).
    """
    loaded = re.search(r'Loading driver at 0x([0-9A-Fa-f]+) .*RescueHotkeyDxe\.efi', debug)
    if not loaded:
        return False, None
    # Only the driver's own start counts: the DXE core reuses the address
    # of an image that failed before (RngDxe on a machine without an RNG)
    # for the next one, so a failure line with this address may belong to
    # an earlier image.
    after = debug[loaded.end():]
    next_load = re.search(r'Loading driver at 0x', after)
    own = after[:next_load.start()] if next_load else after
    for m_fail in re.finditer(r'Error: Image at ([0-9A-Fa-f]+) start failed: (.*)', own):
        if int(m_fail.group(1), 16) == int(loaded.group(1), 16):
            return True, m_fail.group(2).strip()
    return True, None


def run(fw_name, sc, out=print, interactive=False):
    """Boot one scenario and judge it; returns an Outcome."""
    t0 = time.monotonic()
    res = Outcome(sc.name, fw_name)
    fw = firmware_of(fw_name)
    work = paths.work_dir('%s-%s' % (fw_name, sc.name))

    code = os.path.join(work, 'code.fd')
    base = paths.dsc_pcd_value('PcdFlashDataAreaBase') if sc.moved_base else flash.FLASH_DATA_AREA_BASE
    offset = flash.provision(fw.code, code, sc.enable, base)
    res.note('flash: %s; CNF1 at file offset 0x%X (physical 0x%X), RecoveryHotkeyEnable = %s'
             % (os.path.basename(fw.code), offset, base + flash.CNF1_OFFSET,
                'erased (0xFF)' if sc.enable is None else '0x%02X' % sc.enable))
    if sc.moved_base:
        res.check(flash.area_bytes(code) == b'\xff' * flash.CNF1_SIZE,
                  'the default CNF1 area is not left erased')
        res.note('flash: the default data area at 0x%X left erased' % flash.FLASH_DATA_AREA_BASE)

    esp = os.path.join(work, 'esp.img')
    if fw_name in SB_FIRMWARES:
        keys = sb_keys_of(fw_name, work)
        driver, loader, probe = sb_modules(fw_name)
        esp_files = {paths.ESP_BOOT_FILE: sb_signed(probe, keys, 'db', work)}
        if driver:
            esp_files[DRIVER_FILE.lstrip('\\')] = sb_signed(
                driver, keys, 'db' if sc.driver_signed else '', work)
        esp_span, = disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, esp_files)],
                                    signature=ESP_SIGNATURE)
        res.note('ESP: \\EFI\\BOOT\\BOOTX64.EFI = BootOnProbe signed with the db key '
                 '(Secure Boot keeps an unsigned shell from running)')
        if driver:
            res.note('ESP: %s = %s, %s' % (DRIVER_FILE, os.path.relpath(driver, paths.REPO),
                                           'signed with the db key' if sc.driver_signed
                                           else 'unsigned'))
        loader = sb_signed(loader, keys, sc.signed_by, work)
        res.note('loader: %s' % ('signed with the "%s" key (sbsign)' % sc.signed_by
                                 if sc.signed_by else 'unsigned'))
    else:
        make_esp(esp, fw, STARTUP_BOOT, with_driver=(fw_name == 'debian'), driver_pcd=sc.driver_pcd)
        if fw.shell:
            res.note('ESP: \\%s = %s (the image starts no shell of its own)'
                     % (paths.ESP_BOOT_FILE.replace('/', '\\'), fw.shell))
        loader = debian_modules()[1] if fw_name == 'debian' else paths.efi('SampleRecoveryLoader')
    parts = []
    for n in range(sc.volumes):
        files = {'ZQVEM/zqloader.efi': loader}
        if sc.loader_status is not None:
            files['ZQVEM/zqloader.sts'] = ('%X\n' % sc.loader_status).encode()
        parts.append(disk.Partition(sc.ptype, sc.label, 16, files))
    rec = os.path.join(work, 'recovery.img')
    spans = disk.build_disk(rec, parts, signature=RECOVERY_SIGNATURE)
    res.note('recovery disk: AHCI port %d, %s' % (RECOVERY_PORT, ', '.join(
        'record %d type 0x%02X "%s" LBA 0x%X+0x%X%s' % (
            n + 1, sc.ptype, sc.label, s, c,
            '' if sc.loader_status is None else ' (loader returns 0x%X)' % sc.loader_status)
        for n, (s, c) in enumerate(spans))))

    # What the integrator tool says of this disk, where the driver is armed
    # and the hotkey pressed: it must start a loader exactly when the tool
    # says it will (with Secure Boot, judged against the platform's db).
    media_verdict = None
    # A driver built with a moved data area reads CNF1 only there.
    armed = sc.enable == 1 and (sc.moved_base or sc.driver_pcd != 'PcdFlashDataAreaBase')
    if armed and sc.keys and sc.driver_signed:
        cert = os.path.join(keys, 'db.crt') if fw_name in SB_FIRMWARES else None
        media_verdict, said = media_check(rec, cert)
        res.note('zq-image media check recovery.img%s: exit %d, "%s"'
                 % (' --db-cert db.crt' if cert else '', media_verdict, said))

    vars_copy = None
    if fw_name == 'debian':
        if not os.path.exists(debian_vars_path()):
            register_driver(out)
        vars_copy = os.path.join(work, 'vars.fd')
        shutil.copyfile(debian_vars_path(), vars_copy)
        res.note('driver: Driver0000 load option -> ESP \\RescueHotkeyDxe.efi, dispatched by BDS '
                 '(image %s)' % os.path.relpath(debian_modules(sc.driver_pcd)[0], paths.REPO))
    elif fw_name == 'debian-sb':
        vars_copy, option = registered_driver_vars(fw, work, esp_span)
        res.note('variables: copy of %s (Secure Boot on; PK, KEK, db: Debian\'s snakeoil '
                 'certificate) with %s -> ESP %s and DriverOrder written offline'
                 % (os.path.basename(fw.vars), option, DRIVER_FILE))
    elif fw_name == 'built-sb':
        vars_copy = os.path.join(work, 'vars.fd')
        shutil.copyfile(sb_vars_path(), vars_copy)
        res.note('variables: copy of the store enrolled with PK, KEK, db (%s)'
                 % os.path.relpath(sb_keys_dir(), paths.REPO))
        res.note('driver: RescueHotkeyDxe in the DXE firmware volume')
    else:
        res.note('driver: RescueHotkeyDxe in the DXE firmware volume')

    machine = qemu.Machine(fw, work, disks=[(ESP_PORT, esp), (RECOVERY_PORT, rec)], code=code,
                           vars=vars_copy, boot_wait_ms=BOOT_WAIT_MS, interactive=interactive,
                           lifetime=None if interactive else MACHINE_LIFETIME_S)
    with machine as m:
        if fw.debug:
            # Plug during the firmware's boot-menu wait: a true hot-plug that
            # the USB bus driver finds on its periodic root-hub scan.
            m.wait_for(r'\[Bds\]BdsWait', RUN_LIMIT_S, source='debug')
        else:
            m.wait_for(r'\S', RUN_LIMIT_S)     # consoles connected, boot wait begins
            time.sleep(1.5)
        m.plug_usb_keyboard()
        res.note('keyboard: usb-kbd hot-plugged on qemu-xhci (QMP device_add) at %.1f s, '
                 'during the boot-menu wait' % m.elapsed())
        if fw.debug:
            # Keys only once the USB bus driver has connected the keyboard.
            m.wait_for(r'UsbConnectDriver: TPL after', 15, source='debug',
                       start=m.debug().find('[Bds]BdsWait'))
            time.sleep(0.5)
        else:
            time.sleep(3.5)
        if sc.keys:
            for _ in range(3):
                m.send_keys(list(sc.keys))
                time.sleep(0.5)
            res.note('keys: %s sent 3 times (QMP send-key) at %.1f s'
                     % ('+'.join(sc.keys), m.elapsed()))
        else:
            res.note('keys: none')
        # Ready-to-boot comes just before the first boot option, which BDS
        # announces on the console ("BdsDxe: loading/failed to load ...").
        res.check('BdsDxe:' not in m.serial(), 'the firmware was booting before the keys were sent')
        if fw.debug:
            res.check('[Bds]Exit the waiting' not in m.debug(),
                      'the boot-menu wait was over before the keys were sent')
        if fw_name not in SB_FIRMWARES:
            m.wait_for(r'Press .*ESC', RUN_LIMIT_S)
            m.send_keys(['ret'])               # skip the shell's startup countdown
        exited = m.wait_exit(RUN_LIMIT_S)
        serial, debug = m.serial(), m.debug()

    res.check(exited, 'the machine did not power off within %d s' % RUN_LIMIT_S)
    loaders = LOADER_LINE.findall(serial)
    if not loaders:
        res.note('recovery loader: not started')
    for run_no, path, handle, parent, status in loaders:
        res.note('loader run %s: from %s; parent %s %s; returned %s' % (run_no, path, handle, parent, status))
    res.check(len(loaders) == sc.expect_loaders,
              'expected %d loader run(s), saw %d' % (sc.expect_loaders, len(loaders)))
    guid = paths.inf_file_guid(DRIVER_INF).lower()
    for i, (run_no, path, handle, parent, status) in enumerate(loaders):
        start, count = spans[i] if i < len(spans) else (None, None)
        want = r'/Sata\(0x%X,0xFFFF,0x0\)/HD\(%d,MBR,0x%08X,0x%X,0x%X\)/\\ZQVEM\\zqloader\.efi$' % (
            RECOVERY_PORT, i + 1, RECOVERY_SIGNATURE, start or 0, count or 0)
        res.check(re.search(want, path, re.I) is not None,
                  'loader %d came from %s, expected ...%s' % (i + 1, path, want))
        res.check(run_no == str(i + 1), 'loader %d reports run %s' % (i + 1, run_no))
        if fw_name not in ('debian', 'debian-sb'):
            res.check(('fvfile(%s)' % guid) in parent.lower(),
                      'loader parent %s is not the driver in the FV (%s)' % (parent, guid))
        else:
            res.check(re.search(r'Sata\(0x%X,0xFFFF,0x0\)/HD\(1,MBR,0x%08X,.*\\RescueHotkeyDxe\.efi$'
                                % (ESP_PORT, ESP_SIGNATURE), parent, re.I) is not None,
                      'loader parent %s is not the driver loaded from the ESP' % parent)
        want_status = 0 if sc.loader_status is None else sc.loader_status
        res.check(int(status, 16) == want_status, 'loader returned %s' % status)
    if media_verdict is not None:
        res.check((media_verdict == 0) == bool(loaders),
                  'zq-image media check exit %d, yet the driver started %d loader(s)'
                  % (media_verdict, len(loaders)))
    continued = re.search(r'^%s$' % BOOT_MARKER, serial, re.M) is not None
    res.check(continued, 'the boot did not go on to the shell (no %s)' % BOOT_MARKER)
    res.note('boot went on: %s' % ('NO' if not continued else 'yes, the shell ran startup.nsh'
                                   if fw_name not in SB_FIRMWARES
                                   else 'yes, BDS started the ESP boot file'))
    if fw_name in SB_FIRMWARES:
        check_secure_boot(res, sc, fw, serial, debug)
    if fw.debug:
        # The DXE core logs an entry point's error status; a driver that
        # armed itself returned success and stays resident.
        loaded, failed = driver_entry(debug)
        res.check(loaded, 'the firmware log shows no load of RescueHotkeyDxe')
        if sc.enable == 1:
            res.check(failed is None, 'the driver entry failed: %s' % failed)
        res.note('driver entry: %s' % ('returned success, driver resident (armed)' if failed is None
                                       else 'returned %s, image unloaded (nothing armed)' % failed))
        # Order of events in the firmware's own log: the driver was loaded,
        # then the keyboard appeared, then the boot option.
        d_load = debug.find('RescueHotkeyDxe.efi')
        d_kbd = debug.find('UsbConnectDriver', debug.find('[Bds]BdsWait'))
        d_boot = debug.find('[Bds]Booting')
        if d_boot < 0:
            d_boot = len(debug)
        res.check(0 <= d_load < d_kbd < d_boot,
                  'debug log order driver load / keyboard / boot: %d %d %d' % (d_load, d_kbd, d_boot))
        res.note('firmware log: driver loaded, then the USB keyboard connected during the wait: %s'
                 % ('yes' if 0 <= d_load < d_kbd < d_boot else 'NO'))
        # The driver's own DEBUG lines: what a platform engineer reads.
        for pattern in sc.debug_lines:
            found = re.search(pattern, debug)
            res.check(found is not None, 'the firmware log lacks the driver line %r' % pattern)
            if found:
                res.note('driver log: %s' % found.group(0).strip())
    res.seconds = time.monotonic() - t0
    return res


def report(res, out=print):
    out('== %s firmware, scenario %s' % (res.firmware, res.scenario))
    for line in res.log:
        out('   ' + line)
    for p in res.problems:
        out('   FAIL: ' + p)
    out('   verdict: %s (%.1f s)' % ('PASS' if res.ok else 'FAIL', res.seconds))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--firmware', choices=('built', 'debian', 'built-sb', 'debian-sb'),
                    default='built')
    ap.add_argument('--scenario', action='append', default=[])
    ap.add_argument('--register-driver', action='store_true')
    ap.add_argument('--enrol-keys', action='store_true')
    ap.add_argument('--list', action='store_true')
    args = ap.parse_args()
    scenarios = scenarios_of(args.firmware)
    if args.list:
        for sc in scenarios:
            print('%-16s %s' % (sc.name, sc.what))
        return 0
    if args.register_driver:
        register_driver()
        return 0
    if args.enrol_keys:
        enrol_keys()
        return 0
    chosen = [s for s in scenarios if not args.scenario or s.name in args.scenario]
    unknown = set(args.scenario) - {s.name for s in scenarios}
    if unknown:
        ap.error('unknown scenario(s): %s' % ', '.join(sorted(unknown)))
    ok = True
    for sc in chosen:
        try:
            res = run(args.firmware, sc)
        except (qemu.MachineError, flash.FlashError) as e:
            res = Outcome(sc.name, args.firmware, ok=False, problems=[str(e)])
        report(res)
        ok = ok and res.ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
