# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where the firmware images, built modules and run folders live."""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))
OVMF_OUT = os.environ.get('ZQ_OVMF_OUT', os.path.join(REPO, 'build', 'ovmf'))
OVMF_SB_OUT = os.environ.get('ZQ_OVMF_SB_OUT', os.path.join(REPO, 'build', 'ovmf-sb'))
RUN_ROOT = os.environ.get('ZQ_FW_RUN_DIR', os.path.join(REPO, 'build', 'fwtest'))


def _script(name):
    """Last line of what a setup script of the repo prints; it reads the EDK II
    release from ZQ_EDK2 / EDK2_PATH like every other step."""
    out = subprocess.run([os.path.join(REPO, 'scripts', name)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.strip().splitlines()[-1]


def debian_ovmf_dir():
    """Folder of Debian's prebuilt OVMF images of the EDK II release in use
    (scripts/debian-ovmf.sh; ZQ_DEBIAN_OVMF overrides)."""
    return os.environ.get('ZQ_DEBIAN_OVMF') or _script('debian-ovmf.sh')


@dataclass(frozen=True)
class Firmware:
    """A pair of flash images and how to boot them."""
    name: str
    code: str          # code image, mapped to end at 4 GiB
    vars: str          # variable store template (copied for each run)
    smm: bool          # built with SMM_REQUIRE: needs q35,smm=on and secure pflash
    debug: bool        # DEBUG build: prints to the debug port 0x402
    # UEFI shell for an image that starts none by itself: the harness puts
    # it on the ESP as the removable-media boot file (esp_shell_files).
    shell: str = None


# Default boot file of removable media on x64, which BDS tries when no boot
# option names anything else.
ESP_BOOT_FILE = 'EFI/BOOT/BOOTX64.EFI'


def esp_shell_files(fw):
    """Files an ESP needs so that the firmware boots to a shell: the shell as
    ESP_BOOT_FILE when fw carries it beside the image, else none (the image
    starts its own)."""
    return {ESP_BOOT_FILE: fw.shell} if fw.shell else {}


def built_esp_shell(out):
    """The shell scripts/build-ovmf.sh names in out/esp-shell when its image
    boots none by itself (2026.05 on: the built-in one is an application
    option only), else None."""
    marker = os.path.join(out, 'esp-shell')
    if not os.path.exists(marker):
        return None
    with open(marker) as f:
        return os.path.join(out, f.read().strip())


def built_firmware(shell=None):
    """The OVMF of scripts/build-ovmf.sh, with RescueHotkeyDxe in its DXE FV.
    shell: a shell .efi for the ESP when the image starts none by itself
    (default: ZQ_OVMF_ESP_SHELL, else the one the build names, unset: the
    image's own shell)."""
    code = os.path.join(OVMF_OUT, 'OVMF_CODE.fd')
    if not os.path.exists(code):
        raise FileNotFoundError('%s missing: run scripts/build-ovmf.sh' % code)
    return Firmware('built', code, os.path.join(OVMF_OUT, 'OVMF_VARS.fd'), smm=True, debug=True,
                    shell=shell or os.environ.get('ZQ_OVMF_ESP_SHELL') or built_esp_shell(OVMF_OUT))


def built_sb_firmware(shell=None):
    """The Secure Boot variant (ZQ_OVMF_SECURE_BOOT=1 scripts/build-ovmf.sh).
    Its shell, for the key enrolment boot in setup mode, is the Shell.efi of
    the same build unless shell names another: OVMF leaves the shell out of
    a Secure Boot image from 2025.02 on, and where the image still has its
    own, either shell runs the same startup.nsh."""
    code = os.path.join(OVMF_SB_OUT, 'OVMF_CODE.fd')
    if not os.path.exists(code):
        raise FileNotFoundError('%s missing: run ZQ_OVMF_SECURE_BOOT=1 scripts/build-ovmf.sh' % code)
    built_shell = os.path.join(OVMF_SB_OUT, 'Shell.efi')
    return Firmware('built-sb', code, os.path.join(OVMF_SB_OUT, 'OVMF_VARS.fd'), smm=True, debug=True,
                    shell=shell or (built_shell if os.path.exists(built_shell) else None))


def debian_shell(folder):
    """The UEFI shell of Debian's efi-shell-x64 package when
    scripts/debian-ovmf.sh unpacked it beside the images (releases whose
    images carry none), else None."""
    path = os.path.join(folder, '..', 'efi-shell-x64', 'shellx64.efi')
    return os.path.normpath(path) if os.path.exists(path) else None


def debian_firmware():
    """Debian's prebuilt OVMF (package ovmf or ovmf-generic), 4 MiB layout,
    without SMM; with Debian's shell for the ESP when the images lack one."""
    folder = debian_ovmf_dir()
    return Firmware('debian', os.path.join(folder, 'OVMF_CODE_4M.fd'),
                    os.path.join(folder, 'OVMF_VARS_4M.fd'), smm=False, debug=False,
                    shell=debian_shell(folder))


def debian_sb_firmware():
    """Debian's prebuilt Secure Boot OVMF (OVMF_CODE_4M.secboot.fd, built
    with SMM) and its snakeoil variable store: Secure Boot on, PK, KEK and
    db holding the one certificate whose key Debian ships beside it
    (debian_snakeoil_key())."""
    folder = debian_ovmf_dir()
    return Firmware('debian-sb', os.path.join(folder, 'OVMF_CODE_4M.secboot.fd'),
                    os.path.join(folder, 'OVMF_VARS_4M.snakeoil.fd'), smm=True, debug=False)


def debian_snakeoil_key():
    """(key, PEM certificate, passphrase of the key) of Debian's snakeoil
    Secure Boot key pair (the package's README.Debian gives the passphrase)."""
    folder = os.path.join(debian_ovmf_dir(), '..', 'ovmf')
    key, cert = (os.path.normpath(os.path.join(folder, 'PkKek-1-snakeoil.' + ext))
                 for ext in ('key', 'pem'))
    return key, cert, 'snakeoil'


def efi(name, out=None):
    """Path of a module that scripts/build-ovmf.sh built, e.g. efi('SampleRecoveryLoader');
    out: that build's output folder (OVMF_OUT by default)."""
    path = os.path.join(out or OVMF_OUT, name + '.efi')
    if not os.path.exists(path):
        raise FileNotFoundError('%s missing: run scripts/build-ovmf.sh' % path)
    return path


def package_efi(name, target='RELEASE'):
    """Path of a module of the package's own build (make firmware:
    scripts/edk2-build.sh into ZQ_EDK2_WORKSPACE or build/edk2), or None
    when that build has not made it."""
    ws = os.environ.get('ZQ_EDK2_WORKSPACE', os.path.join(REPO, 'build', 'edk2'))
    tag = _script('edk2-tag.sh')
    path = os.path.join(ws, 'Build', 'ZqPlatformPkg', '%s_%s' % (target, tag), 'X64', name + '.efi')
    return path if os.path.exists(path) else None


RESCUE_HOTKEY_INF = 'ZqPlatformPkg/RescueHotkeyDxe/RescueHotkeyDxe.inf'


def rescue_hotkey_image(pcd=None):
    """Base name of a RescueHotkeyDxe image of the package build. The .dsc
    builds the one .inf once per variant, each with a FILE_GUID of its own,
    so EDK II names every image RescueHotkeyDxe_<FILE_GUID>. pcd None: the
    driver as the .inf describes it; else the PCD (e.g.
    'PcdFlashDataAreaBase') that the .dsc sets for the variant wanted."""
    if pcd is None:
        return 'RescueHotkeyDxe_' + inf_file_guid(RESCUE_HOTKEY_INF)
    with open(os.path.join(REPO, 'ZqPlatformPkg', 'ZqPlatformPkg.dsc')) as f:
        dsc = f.read()
    for block in re.findall(re.escape(RESCUE_HOTKEY_INF) + r'\s*\{(.*?)\}', dsc, re.S):
        if pcd in block:
            return 'RescueHotkeyDxe_' + re.search(r'FILE_GUID\s*=\s*([0-9A-Fa-f-]+)', block).group(1).upper()
    raise LookupError('ZqPlatformPkg.dsc builds no RescueHotkeyDxe variant that sets ' + pcd)


def dsc_pcd_value(pcd):
    """The value the package .dsc gives a PCD in a component block, as int."""
    with open(os.path.join(REPO, 'ZqPlatformPkg', 'ZqPlatformPkg.dsc')) as f:
        return int(re.search(r'\.' + re.escape(pcd) + r'\|(\S+)', f.read()).group(1), 0)


def inf_file_guid(inf_path):
    """FILE_GUID of a module description, relative to the repo or absolute."""
    with open(os.path.join(REPO, inf_path)) as f:
        text = f.read()
    return re.search(r'^\s*FILE_GUID\s*=\s*([0-9A-Fa-f-]+)', text, re.M).group(1)


def work_dir(tag):
    """A fresh folder for one run, under build/fwtest (ZQ_FW_RUN_DIR)."""
    path = os.path.join(RUN_ROOT, tag)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path
