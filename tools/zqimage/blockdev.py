# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Whole-disk block devices as Linux's sysfs describes them: size, logical
block size, removable or fixed, model and transport.

The sysfs root is /sys; tests point ZQ_SYSFS_ROOT at a folder laid out the
same way. With ZQ_FAKE_BLOCK_DEVICES=1 as well, a regular file under that
folder's dev/ counts as the block device named like the file (so the
device logic runs in tests without any real device).
"""

import os
import stat
from dataclasses import dataclass

from . import Refusal

SYSFS_ROOT_ENV = 'ZQ_SYSFS_ROOT'
FAKE_DEVICES_ENV = 'ZQ_FAKE_BLOCK_DEVICES'


def sysfs_root():
    return os.environ.get(SYSFS_ROOT_ENV, '/sys')


@dataclass
class BlockDevice:
    path: str
    name: str
    size: int              # bytes
    logical_block_size: int
    removable: bool
    model: str
    transport: str         # 'SATA', 'NVMe', 'USB', 'virtio', 'SCSI', 'MMC' or 'unknown'

    def describe(self):
        human = ('%.1f GiB' % (self.size / (1 << 30)) if self.size >= 1 << 30
                 else '%.1f MiB' % (self.size / (1 << 20)))
        return '%s: %s, %d bytes (%s), %d-byte logical blocks, %s, transport %s' % (
            self.path, self.model or 'model unknown', self.size, human,
            self.logical_block_size, 'removable' if self.removable else 'fixed', self.transport)


def _read(folder, name, default=''):
    try:
        with open(os.path.join(folder, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def _transport(folder):
    """Transport from where the disk sits in the device tree."""
    real = os.path.realpath(folder)
    for part, name in (('/usb', 'USB'), ('/nvme', 'NVMe'), ('/ata', 'SATA'), ('/virtio', 'virtio'),
                       ('/mmc', 'MMC'), ('/host', 'SCSI')):
        if part in real:
            return name
    return 'unknown'


def is_fake_device(path):
    fake_dev = os.path.join(sysfs_root(), 'dev')
    return (os.environ.get(FAKE_DEVICES_ENV) == '1' and os.path.isfile(path)
            and os.path.dirname(os.path.abspath(path)) == os.path.abspath(fake_dev))


def is_block_device(path):
    try:
        return stat.S_ISBLK(os.stat(path).st_mode) or is_fake_device(path)
    except OSError:
        return False


def _sysfs_folder(path):
    root = sysfs_root()
    if is_fake_device(path):
        return os.path.join(root, 'class', 'block', os.path.basename(path))
    st = os.stat(path)
    return os.path.join(root, 'dev', 'block', '%d:%d' % (os.major(st.st_rdev), os.minor(st.st_rdev)))


def describe(path):
    """The BlockDevice at path (a whole disk). Raises Refusal for a
    partition or a device sysfs does not describe."""
    folder = _sysfs_folder(path)
    if not os.path.isdir(folder):
        raise Refusal('%s: sysfs has no entry for it (%s)' % (path, folder))
    name = os.path.basename(os.path.realpath(folder))
    if os.path.exists(os.path.join(folder, 'partition')):
        raise Refusal('%s is a partition; give the whole disk (the recovery partition is a record '
                      'of the disk\'s MBR)' % path)
    sectors = _read(folder, 'size')
    if not sectors.isdigit():
        raise Refusal('%s: sysfs gives no size' % path)
    block = _read(os.path.join(folder, 'queue'), 'logical_block_size', '512')
    model = ' '.join(x for x in (_read(os.path.join(folder, 'device'), 'vendor'),
                                 _read(os.path.join(folder, 'device'), 'model')) if x)
    return BlockDevice(path=path, name=name, size=int(sectors) * 512,
                       logical_block_size=int(block) if block.isdigit() else 512,
                       removable=_read(folder, 'removable', '0') == '1',
                       model=model, transport=_transport(folder))


def mounted_parts(dev, mounts='/proc/self/mounts'):
    """Mount points of the device or its partitions."""
    out = []
    try:
        with open(mounts) as f:
            lines = f.read().splitlines()
    except OSError:
        return out
    for line in lines:
        fields = line.split()
        if len(fields) < 2 or not fields[0].startswith('/dev/'):
            continue
        src = os.path.basename(os.path.realpath(fields[0]))
        if src == dev.name or (src.startswith(dev.name) and src[len(dev.name):].lstrip('p').isdigit()):
            out.append(fields[1])
    return out


def confirm(dev, size, model):
    """Refuse unless the caller named the device's size in bytes and its
    model exactly as sysfs gives them."""
    if size is None or model is None:
        raise Refusal('%s is a block device; to write it, confirm what it is with '
                      '--confirm-size %d --confirm-model %r' % (dev.path, dev.size, dev.model))
    if int(size) != dev.size or model != dev.model:
        raise Refusal('%s is %d bytes, model %r; the confirmation named %s bytes, model %r'
                      % (dev.path, dev.size, dev.model, size, model))
