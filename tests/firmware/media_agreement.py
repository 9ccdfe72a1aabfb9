#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""zq-image against the driver on real firmware.

media table    Debian's prebuilt OVMF with the driver as Driver0000 (the
               store of hotkey_scenarios.py --register-driver), one boot
               with a disk per case: on SATA ports 1-5, on NVMe controllers
               (512-byte and 4 KiB logical blocks) and on a USB stick that
               says it is removable. Each disk is made by the tool's code,
               checked with "zq-image media check" (the command, its exit
               status is the verdict), and after the hotkey the loader runs
               that came from it are counted. The driver tries every volume
               and the sample loader returns success, so one disk's loader
               does not keep another's from being tried; each recovery
               partition has a size of its own and each SATA disk its own
               port, so no disk can answer for another's volume (the driver
               links a volume to a disk by port, position, start and size
               alone). The shell then lists the volumes the firmware mounted
               and their labels, so a loader that did not run is known to
               have been passed over by the driver, not by the firmware.
media loader-missing
               One disk whose recovery volume has no loader: LoadImage
               fails and ends the driver's scan, so this case boots alone.
flash on|off   The OVMF built here (driver in its DXE volume): "zq-image
               flash set" turns the feature on or off in a copy of the code
               image, "zq-image flash show" says what the driver will do, a
               disk from "zq-image media make" is attached, the hotkey is
               pressed; the loader runs exactly when the tool said on.

The Secure Boot rows (unsigned and foreign-signed loaders) are the
debian-sb scenarios of hotkey_scenarios.py, which check "media check
--db-cert" against what the firmware did on the same disk.

Usage: media_agreement.py --case NAME     (names: --list)
Exit status 0 when every verdict of the tool matched the driver.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hotkey_scenarios as hs   # noqa: E402
from zqfw import disk, paths, qemu   # noqa: E402

TOOL = os.path.join(paths.REPO, 'tools', 'zq-image')
LOADER = 'ZQVEM/zqloader.efi'
VOL_MARK = 'ZQVOL'
STARTUP = ('@echo -off\r\n'
           'map\r\n'
           'for %%a run (0 15)\r\n'
           '  echo %s fs%%a\r\n'
           '  vol fs%%a:\r\n'
           'endfor\r\n'
           'echo %s\r\n'
           'reset -s\r\n' % (VOL_MARK, hs.BOOT_MARKER)).encode()
MAP_LINE = re.compile(r'^\s*(FS\d+):.*\n\s*(\S+)$', re.M)
# One loader run: its start is enough to count it. Its line can be cut
# short by the loader's print buffer when the paths are long (a GPT volume's
# path carries a GUID), so the status is read only where it was printed.
LOADER_RUN = re.compile(r'ZQLOADER: SampleRecoveryLoader run (\d+) from (\S+?);')
LOADER_STATUS = re.compile(r'; returning (0x[0-9a-fA-F]+)')
NVME_SLOT = 0x10                 # PCI device number of the first NVMe controller, minus 1
HD_NODE = re.compile(r'HD\((\d+),(MBR|GPT),[^,]+,0x([0-9A-Fa-f]+),0x([0-9A-Fa-f]+)\)', re.I)


@dataclass
class MediaCase:
    name: str
    what: str
    bus: str                       # 'sata N', 'nvme', 'nvme-4k', 'usb-removable'
    size_mib: int                  # the recovery partition's: unique per disk
    label: str = 'ZQSERV_PART'
    ptype: int = 0x12
    gpt: bool = False
    record: int = None             # MBR record (GPT: hybrid record)
    gpt_entry: int = None
    logical: bool = False
    loader: bool = True

    def partition(self, loader):
        files = {LOADER: loader} if self.loader else {'ZQVEM/readme.txt': b'no loader here\n'}
        return disk.Partition(self.ptype, self.label, self.size_mib, files, logical=self.logical,
                              record=self.record, gpt_entry=self.gpt_entry)

    def locator(self, nvme_slot=None):
        """Regex of the disk's part of a firmware device path."""
        if self.bus.startswith('sata'):
            return r'/Sata\(0x%X,' % int(self.bus.split()[1])
        if self.bus == 'usb-removable':
            return r'/USB\('
        return r'/Pci\(0x%X,0x0\)/NVMe\(' % nvme_slot

    @property
    def block(self):
        return 4096 if self.bus == 'nvme-4k' else 512

    def check_args(self):
        args = []
        if self.block != 512:
            args += ['--sector-size', str(self.block)]
        if self.bus == 'usb-removable':
            args.append('--removable')
        return args


TABLE = [
    MediaCase('good', 'record 1 type 0x12, "ZQSERV_PART", loader present', 'sata 1', 10),
    MediaCase('label-lowercase', 'label "zqserv_part"', 'sata 2', 11, label='zqserv_part'),
    MediaCase('type-07', 'record 1 of type 0x07', 'sata 3', 12, ptype=0x07),
    MediaCase('position-differs', 'GPT disk whose hybrid MBR record 2 (type 0x12) mirrors GPT entry 3 '
              '(partition number 3)', 'sata 4', 13, gpt=True, record=2, gpt_entry=3),
    MediaCase('logical', 'logical partition of type 0x12 in an extended partition (record 1)',
              'sata 5', 14, logical=True),
    MediaCase('gpt', 'GPT disk, the volume in entry 1, protective MBR only', 'nvme', 15, gpt=True),
    MediaCase('position-equal', 'GPT disk whose hybrid MBR record 3 (type 0x12) mirrors GPT entry 3',
              'nvme', 16, gpt=True, record=3, gpt_entry=3),
    MediaCase('no-sata', 'record 1 type 0x12 on an NVMe disk: no SATA node, port 0 on both sides',
              'nvme', 17),
    MediaCase('sectors-4k', 'record 1 type 0x12 on an NVMe disk with 4 KiB logical blocks',
              'nvme-4k', 18),
    MediaCase('removable', 'record 1 type 0x12 on a USB stick that reports a removable medium',
              'usb-removable', 19),
]
MISSING = MediaCase('loader-missing', 'record 1 type 0x12, "ZQSERV_PART", no \\ZQVEM\\zqloader.efi',
                    'sata 1', 10, loader=False)
CASES = {'table': TABLE, 'loader-missing': [MISSING]}
FLASH = ('on', 'off')


@dataclass
class Result:
    name: str
    ok: bool = True
    rows: list = field(default_factory=list)     # (case, tool verdict, driver verdict, agree, note)
    log: list = field(default_factory=list)
    seconds: float = 0.0

    def check(self, cond, text):
        if not cond:
            self.ok = False
            self.log.append('FAIL: ' + text)
        return cond


def tool(*args):
    """Run zq-image; (exit status, output)."""
    res = subprocess.run([sys.executable, TOOL] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    return res.returncode, res.stdout


def esp_for(fw, work):
    """The ESP of the Driver0000 store (same partition, so the option's path
    holds), with a startup.nsh beside the shell too."""
    path = os.path.join(work, 'esp.img')
    files = {'startup.nsh': STARTUP, 'EFI/BOOT/startup.nsh': STARTUP,
             'RescueHotkeyDxe.efi': hs.debian_modules()[0]}
    files.update(paths.esp_shell_files(fw))
    disk.build_disk(path, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=hs.ESP_SIGNATURE)
    return path


def machine_args(cases, images):
    """QEMU arguments of the disks that are not on the AHCI ports."""
    extra, n = [], 0
    for case, img in zip(cases, images):
        if case.bus.startswith('sata'):
            continue
        n += 1
        case.slot = NVME_SLOT + n
        drive = 'xd%d' % n
        extra += ['-drive', 'if=none,id=%s,format=raw,file=%s' % (drive, img)]
        if case.bus == 'usb-removable':
            extra += ['-device', 'usb-storage,bus=xhci.0,drive=%s,removable=on' % drive]
        else:
            dev = 'nvme,serial=ZQNVME%d,drive=%s,addr=0x%X' % (n, drive, NVME_SLOT + n)
            if case.block != 512:
                dev += ',logical_block_size=%d,physical_block_size=%d' % (case.block, case.block)
            extra += ['-device', dev]
    return extra


def press_hotkey(m, fw):
    """Plug a USB keyboard during the boot-menu wait and press Ctrl+\\ (as
    hotkey_scenarios.run does), then let the shell run startup.nsh."""
    if fw.debug:
        m.wait_for(r'\[Bds\]BdsWait', hs.RUN_LIMIT_S, source='debug')
    else:
        m.wait_for(r'\S', hs.RUN_LIMIT_S)
        time.sleep(1.5)
    m.plug_usb_keyboard()
    if fw.debug:
        m.wait_for(r'UsbConnectDriver: TPL after', 15, source='debug', start=m.debug().find('[Bds]BdsWait'))
        time.sleep(0.5)
    else:
        time.sleep(3.5)
    for _ in range(3):
        m.send_keys(['ctrl', 'backslash'])
        time.sleep(0.5)
    early = 'BdsDxe:' in m.serial()
    m.wait_for(r'Press .*ESC', hs.RUN_LIMIT_S)
    m.send_keys(['ret'])
    return early


def mounted_volumes(serial):
    """{device path: label} of the file systems the shell listed."""
    paths_of = {fs.lower(): p for fs, p in MAP_LINE.findall(serial)}
    labels = {}
    for block in serial.split(VOL_MARK + ' ')[1:]:
        fs, _, rest = block.partition('\n')
        vol = re.search(r'^Volume (.*?) \((r[ow])\)', rest, re.M)
        if fs.strip().lower() in paths_of and vol:
            labels[paths_of[fs.strip().lower()]] = vol.group(1)
    return labels


def loader_runs(serial):
    """[(run number, volume path, status or None)] of the loader's lines."""
    found = list(LOADER_RUN.finditer(serial))
    out = []
    for i, m in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(serial)
        status = LOADER_STATUS.search(serial, m.end(), end)
        out.append((int(m.group(1)), m.group(2), status.group(1) if status else None))
    return out


def span_of(path):
    m = HD_NODE.findall(path)
    if not m:
        return None
    number, kind, start, size = m[-1]
    return int(number), int(start, 16), int(size, 16)


def run_media(name, out=print):
    t0 = time.monotonic()
    res = Result('media ' + name)
    cases = CASES[name]
    fw = paths.debian_firmware()
    work = paths.work_dir('debian-media-%s' % name)
    if not os.path.exists(hs.debian_vars_path()):
        hs.register_driver(out)
    loader = hs.debian_modules()[1]
    code = os.path.join(work, 'code.fd')
    rc, text = tool('flash', 'set', fw.code, 'on', '-o', code, '--allow-fv-free-space')
    res.log.append('zq-image flash set %s on -o code.fd --allow-fv-free-space -> exit %d'
                   % (os.path.basename(fw.code), rc))
    if not res.check(rc == 0, 'flash set failed:\n' + text):
        return res
    esp = esp_for(fw, work)
    images, expect = [], {}
    for i, case in enumerate(cases):
        img = os.path.join(work, '%s.img' % case.name)
        spans = disk.build_disk(img, [case.partition(loader)], signature=0x5A51D100 + i,
                                gpt=case.gpt, sector_size=case.block)
        images.append(img)
        rc, text = tool('media', 'check', img, *case.check_args())
        with open(os.path.join(work, '%s.check.txt' % case.name), 'w') as f:
            f.write(text)
        res.check(rc in (0, 1), '%s: media check exit %d:\n%s' % (case.name, rc, text))
        expect[case.name] = rc == 0
        start, count = spans[0]
        case.span = (start, count)
        res.log.append('%s (%s): %s; zq-image media check %s-> exit %d' % (
            case.name, case.bus, case.what, ' '.join(case.check_args()) + (' ' if case.check_args() else ''), rc))
    sata = [(int(c.bus.split()[1]), img) for c, img in zip(cases, images) if c.bus.startswith('sata')]
    vars_copy = os.path.join(work, 'vars.fd')
    with open(hs.debian_vars_path(), 'rb') as src, open(vars_copy, 'wb') as dst:
        dst.write(src.read())
    extra = machine_args(cases, images)
    machine = qemu.Machine(fw, work, disks=[(hs.ESP_PORT, esp)] + sata, code=code, vars=vars_copy,
                           boot_wait_ms=hs.BOOT_WAIT_MS, lifetime=hs.MACHINE_LIFETIME_S,
                           extra_args=extra)
    with machine as m:
        early = press_hotkey(m, fw)
        exited = m.wait_exit(hs.RUN_LIMIT_S)
        serial = m.serial()
    res.check(not early, 'the firmware was booting before the keys were sent')
    res.check(exited, 'the machine did not power off within %d s' % hs.RUN_LIMIT_S)
    res.check(re.search(r'^%s$' % hs.BOOT_MARKER, serial, re.M) is not None,
              'the boot did not go on to the shell')
    runs = loader_runs(serial)
    res.check([r[0] for r in runs] == list(range(1, len(runs) + 1)), 'loader run numbers %s' % runs)
    started = {}
    for run_no, path, status in runs:
        span = span_of(path)
        match = [c for c in cases if re.search(c.locator(getattr(c, 'slot', None)), path)]
        res.check(len(match) == 1 and span is not None and span[1:] == match[0].span,
                  'a loader run from %s matches no case disk' % path)
        if match:
            started.setdefault(match[0].name, []).append(path)
        res.check(status is None or int(status, 16) == 0, 'a loader returned %s' % status)
    mounted = mounted_volumes(serial)
    for case in cases:
        ran = case.name in started
        vols = [label for p, label in mounted.items()
                if re.search(case.locator(getattr(case, 'slot', None)), p)]
        seen = ('the firmware mounted its volume, label "%s"' % vols[0]) if vols else \
            'the firmware mounted no volume of it'
        agree = expect[case.name] == ran
        res.check(agree, '%s: media check says %s, the driver %s' % (
            case.name, 'start' if expect[case.name] else 'no start', 'started it' if ran else 'did not'))
        res.check(len(started.get(case.name, [])) <= 1, '%s: its loader ran %d times'
                  % (case.name, len(started.get(case.name, []))))
        res.rows.append((case.name, 'starts' if expect[case.name] else 'does not start',
                         ('started from ' + started[case.name][0]) if ran else 'not started', agree, seen))
    res.seconds = time.monotonic() - t0
    return res


def run_flash(value, out=print):
    t0 = time.monotonic()
    res = Result('flash ' + value)
    fw = paths.built_firmware()
    work = paths.work_dir('built-flash-%s' % value)
    code = os.path.join(work, 'code.fd')
    rc, text = tool('flash', 'set', fw.code, value, '-o', code)
    res.log.append('zq-image flash set %s %s -o code.fd -> exit %d' % (os.path.basename(fw.code), value, rc))
    res.check(rc == 0, 'flash set failed:\n' + text)
    rc, shown = tool('flash', 'show', code)
    said = re.search(r'the driver: recovery hotkey (on|off)', shown)
    res.check(rc == 0 and said is not None, 'flash show:\n' + shown)
    said_on = bool(said) and said.group(1) == 'on'
    res.log.append('zq-image flash show code.fd: "%s"' % (said.group(0) if said else '?'))
    rec = os.path.join(work, 'recovery.img')
    rc, text = tool('media', 'make', rec, '--loader', paths.efi('SampleRecoveryLoader'), '--size', '16M',
                    '--disk-signature', '0x%X' % hs.RECOVERY_SIGNATURE)
    res.check(rc == 0, 'media make failed:\n' + text)
    esp = os.path.join(work, 'esp.img')
    files = {'startup.nsh': hs.STARTUP_BOOT}
    files.update(paths.esp_shell_files(fw))
    disk.build_disk(esp, [disk.Partition(0xEF, 'ZQESP', 16, files)], signature=hs.ESP_SIGNATURE)
    with qemu.Machine(fw, work, disks=[(hs.ESP_PORT, esp), (hs.RECOVERY_PORT, rec)], code=code,
                      boot_wait_ms=hs.BOOT_WAIT_MS, lifetime=hs.MACHINE_LIFETIME_S) as m:
        early = press_hotkey(m, fw)
        exited = m.wait_exit(hs.RUN_LIMIT_S)
        serial, debug = m.serial(), m.debug()
    res.check(not early, 'the firmware was booting before the keys were sent')
    res.check(exited, 'the machine did not power off within %d s' % hs.RUN_LIMIT_S)
    runs = loader_runs(serial)
    # The DXE core logs the entry's status when the driver declines (feature off).
    loaded, failed = hs.driver_entry(debug)
    res.check(loaded, 'the firmware log shows no load of RescueHotkeyDxe')
    entry = 'entry returned %s, image unloaded' % failed if failed else 'entry succeeded, armed'
    ran = len(runs) == 1
    agree = said_on == ran and (failed is None) == said_on
    res.check(agree, 'flash show says %s; the driver: %s; loader runs %d' % (
        'on' if said_on else 'off', entry, len(runs)))
    res.rows.append(('flash ' + value, 'hotkey ' + ('on' if said_on else 'off'),
                     '%s; loader %s' % (entry, 'started' if ran else 'not started'), agree, ''))
    res.seconds = time.monotonic() - t0
    return res


def report(res, out=print):
    out('== %s' % res.name)
    for line in res.log:
        out('   ' + line)
    out('   %-18s %-22s %-8s %s' % ('case', 'zq-image says', 'agree', 'what the driver did'))
    for case, said, did, agree, note in res.rows:
        out('   %-18s %-22s %-8s %s%s' % (case, said, 'yes' if agree else 'NO', did, ('; ' + note) if note else ''))
    out('   verdict: %s (%.1f s)' % ('PASS' if res.ok else 'FAIL', res.seconds))


def names():
    return ['media-' + n for n in CASES] + ['flash-' + v for v in FLASH]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--case', action='append', default=[], choices=names())
    ap.add_argument('--list', action='store_true')
    args = ap.parse_args()
    if args.list:
        print('\n'.join(names()))
        return 0
    ok = True
    for name in args.case or names():
        try:
            res = run_media(name[6:]) if name.startswith('media-') else run_flash(name[6:])
        except (qemu.MachineError, OSError) as e:
            res = Result(name, ok=False, log=['FAIL: %s' % e])
        report(res)
        ok = ok and res.ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
