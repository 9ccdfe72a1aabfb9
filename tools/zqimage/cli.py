# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The zq-image command line: flash show|set, media make|check."""

import argparse
import os
import sys

from . import (EXIT_CHECK_FAILED, EXIT_ERROR, EXIT_OK, EXIT_REFUSED, EXIT_USAGE, Refusal,
               ToolError, blockdev, flashimage, media)

EXIT_CODES = '''exit status:
  0  done; media check: the driver would start the loader
  1  media check: the driver would not start the loader
  2  the command line was not understood
  3  refused: nothing was written
  4  an I/O error, or a helper program (mkfs.fat, mtools, sbsign, sbverify) failed'''

FLASH_HELP = '''The feature byte of RescueHotkeyDxe in a firmware image.

The driver reads the CNF1 area at offset 0xE00 of the platform's 4 KiB flash
data area (physical 0xFFF1D000 unless the platform's PcdFlashDataAreaBase
says otherwise: --area-base) and turns the recovery hotkey on only when
byte 0x49 of it, RecoveryHotkeyEnable, is exactly 0x01. A code image
(OVMF_CODE.fd) or a whole flash image ends at 4 GiB, which places the area
in the file.'''

FLASH_SET_HELP = '''Write RecoveryHotkeyEnable: on = 0x01, off = 0x00.

Over erased flash a new CNF1 area is written (its signature "1FNC", the
byte, zeros); over a CNF1 area only the byte changes. Refused, with nothing
written, when the flash data area lies inside a firmware volume (the
firmware build owns those bytes; --allow-fv-free-space accepts the erased
space after a volume's last file, as in images built without room for the
area), when the CNF1 bytes hold other data, or when the image size is not
one of a code or flash image. The result goes to a new file (-o, default
IMAGE with ".hotkey-on" or ".hotkey-off" before its extension); --in-place
replaces IMAGE through a temporary file and a rename, so it is never
half-written.'''

MEDIA_HELP = '''Recovery media for RescueHotkeyDxe.

The driver starts \\ZQVEM\\zqloader.efi from a volume only when its FAT
label is exactly "ZQSERV_PART" and a fixed disk with 512-byte logical
blocks, on the same SATA port (a disk without one, NVMe say, counts as port
0), holds a primary MBR record of type 0x12 at the position equal to the
volume's partition number, with the volume's start and size. With Secure
Boot on the loader must be signed with a key in db.'''

MEDIA_MAKE_HELP = '''Make a recovery disk: an MBR whose record 1 is the whole disk from 1 MiB
on, type 0x12, a FAT volume labelled ZQSERV_PART, the loader as
\\ZQVEM\\zqloader.efi. TARGET is a new image file (made in a temporary file
and renamed), or with --device a whole-disk block device, written only when
--confirm-size and --confirm-model name its size in bytes and its model as
the system reports them, and only when it is fixed, has 512-byte logical
blocks and is not mounted. The result is checked as "media check" does.'''

MEDIA_CHECK_HELP = '''Apply the driver's rules to a disk image or a whole-disk block device and
print each rule's verdict: the disk (logical block size, removable or
fixed, and for a device its transport, from sysfs), the partition table as
the firmware reads it (GPT before MBR), and for each volume its label, the
primary record its partition number names, that record's type, start and
size; then the loader's presence, and with --db-cert its signature
(sbverify). An image file is taken as a fixed disk with 512-byte blocks
unless --sector-size or --removable say how it will be presented.'''


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError('%r is not a number' % text)


def _size(text):
    units = {'K': 1 << 10, 'M': 1 << 20, 'G': 1 << 30, 'T': 1 << 40}
    t = text.strip().upper().rstrip('B').rstrip('I')
    try:
        if t and t[-1] in units:
            return int(t[:-1]) * units[t[-1]]
        return int(t)
    except ValueError:
        raise argparse.ArgumentTypeError('%r is not a size (bytes, or with K, M, G, T)' % text)


def parser():
    fmt = argparse.RawDescriptionHelpFormatter
    ap = argparse.ArgumentParser(
        prog='zq-image', formatter_class=fmt, epilog=EXIT_CODES,
        description='Prepare firmware images and recovery media for RescueHotkeyDxe.')
    top = ap.add_subparsers(dest='area', metavar='flash|media')
    top.required = True

    fl = top.add_parser('flash', help='the feature byte in a firmware image', description=FLASH_HELP,
                        formatter_class=fmt, epilog=EXIT_CODES)
    fsub = fl.add_subparsers(dest='command', metavar='show|set')
    fsub.required = True
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument('--area-base', type=_number, default=flashimage.DEFAULT_AREA_BASE, metavar='ADDR',
                        help='physical base of the flash data area (default 0x%X)'
                        % flashimage.DEFAULT_AREA_BASE)
    common.add_argument('--image-base', type=_number, metavar='ADDR',
                        help='physical address of the image\'s first byte (default: the image ends at 4 GiB)')
    show = fsub.add_parser('show', parents=[common], formatter_class=fmt, epilog=EXIT_CODES,
                           help='where CNF1 is, the byte, and what the driver does with it',
                           description='Show where the CNF1 area lies in IMAGE, whether the flash data '
                           'area is erased and whether it lies inside a firmware volume (found by the '
                           'volumes\' own headers), the value of RecoveryHotkeyEnable and what the '
                           'driver does with it.')
    show.add_argument('image', metavar='IMAGE', help='code image or whole flash image')
    st = fsub.add_parser('set', parents=[common], formatter_class=fmt, epilog=EXIT_CODES,
                         help='write the byte (to a new file by default)', description=FLASH_SET_HELP)
    st.add_argument('image', metavar='IMAGE', help='code image or whole flash image')
    st.add_argument('value', choices=('on', 'off'))
    out = st.add_mutually_exclusive_group()
    out.add_argument('-o', '--output', metavar='OUT', help='the new image (refused if it exists, unless --force)')
    out.add_argument('--in-place', action='store_true', help='replace IMAGE (atomically)')
    st.add_argument('--force', action='store_true', help='replace an existing OUT')
    st.add_argument('--allow-fv-free-space', action='store_true',
                    help='accept a data area in the erased space after a firmware volume\'s last file')

    md = top.add_parser('media', help='recovery disks', description=MEDIA_HELP, formatter_class=fmt,
                        epilog=EXIT_CODES)
    msub = md.add_subparsers(dest='command', metavar='make|check')
    msub.required = True
    mk = msub.add_parser('make', formatter_class=fmt, epilog=EXIT_CODES, help='make a recovery disk',
                         description=MEDIA_MAKE_HELP)
    mk.add_argument('target', metavar='TARGET', help='a new disk image file, or with --device a whole-disk block device')
    mk.add_argument('--loader', required=True, metavar='FILE', help='the recovery loader (x64 UEFI image)')
    mk.add_argument('--size', type=_size, metavar='SIZE',
                    help='size of a new image: bytes, or with K, M, G (default 64M; at least 8M)')
    mk.add_argument('--force', action='store_true', help='replace an existing image file')
    mk.add_argument('--device', action='store_true', help='TARGET is a block device; write it')
    mk.add_argument('--confirm-size', type=int, metavar='BYTES', help='the device\'s size in bytes')
    mk.add_argument('--confirm-model', metavar='MODEL', help='the device\'s model, as "media check" prints it')
    mk.add_argument('--sign-key', metavar='KEY', help='sign the loader for db with this key (sbsign) ...')
    mk.add_argument('--sign-cert', metavar='CERT', help='... and this certificate; then check it (sbverify)')
    mk.add_argument('--db-cert', metavar='CERT', help='refuse a loader that does not verify against this certificate')
    mk.add_argument('--disk-signature', type=_number, metavar='N', help='MBR disk signature (default: random)')
    ck = msub.add_parser('check', formatter_class=fmt, epilog=EXIT_CODES,
                         help='apply the driver\'s rules to a disk', description=MEDIA_CHECK_HELP)
    ck.add_argument('target', metavar='TARGET', help='a disk image file or a whole-disk block device')
    ck.add_argument('--db-cert', metavar='CERT', help='check the loader\'s signature against this db certificate')
    ck.add_argument('--sector-size', type=int, metavar='BYTES',
                    help='image files: the logical block size it will be presented with (default 512)')
    ck.add_argument('--removable', action='store_true',
                    help='image files: it will be presented as a removable medium')
    return ap


def _default_output(image, value):
    root, ext = os.path.splitext(image)
    return '%s.hotkey-%s%s' % (root, value, ext)


def flash_show(args, out):
    data = flashimage.read_image(args.image)
    rep = flashimage.inspect(data, args.area_base, args.image_base)
    p = rep.physical
    out('flash show: %s (%d bytes, 0x%X)' % (args.image, rep.size, rep.size))
    out('  image: %s, mapped at 0x%X-0x%X' % (rep.layout, rep.image_base, rep.image_base + rep.size - 1))
    out('  firmware volumes (found by their headers):%s' % (' none' if not rep.volumes else ''))
    for v in rep.volumes:
        free = ('' if v.free_start is None else
                ', files end at 0x%X' % v.free_start if v.free_start < v.end else ', full')
        out('    file offset 0x%06X-0x%06X  %s%s' % (v.offset, v.end - 1, v.kind(), free))
    out('  flash data area: physical 0x%X-0x%X, file offset 0x%X-0x%X' % (
        rep.area_base, rep.area_base + flashimage.AREA_SIZE - 1, rep.area_offset,
        rep.area_offset + flashimage.AREA_SIZE - 1))
    if rep.overlapping:
        for v in rep.overlapping:
            out('    inside the firmware volume at 0x%X-0x%X%s' % (
                v.offset, v.end - 1, ' (in the erased space after its last file)' if rep.in_free_space
                and v.free_start is not None else ''))
    else:
        out('    outside every firmware volume')
    out('    %s' % ('erased' if rep.area_erased else
                    'not erased: %d of %d bytes hold data' % (rep.area_used, flashimage.AREA_SIZE)))
    out('  CNF1: physical 0x%X, file offset 0x%X: %s' % (
        p(rep.cnf1_offset), rep.cnf1_offset, {'erased': 'erased flash', 'cnf1': 'a CNF1 area (starts with "1FNC")',
                                               'other': 'other data, not a CNF1 area'}[rep.cnf1_state]))
    out('  RecoveryHotkeyEnable: CNF1 + 0x49, physical 0x%X, file offset 0x%X = 0x%02X' % (
        p(rep.enable_offset), rep.enable_offset, rep.enable))
    out('  the driver: recovery hotkey %s' % flashimage.describe_value(rep.enable))
    why = flashimage.refusal(rep)
    out('  flash set: %s' % ('would write here' if why is None else 'refuses: ' + why))
    return EXIT_OK


def flash_set(args, out):
    target = args.image if args.in_place else (args.output or _default_output(args.image, args.value))
    if not args.in_place:
        if os.path.exists(target) and os.path.samefile(target, args.image):
            raise Refusal('OUT is IMAGE itself; --in-place says so')
        if os.path.exists(target) and not args.force:
            raise Refusal('%s exists (--force replaces it)' % target)
    data = flashimage.read_image(args.image)
    value = flashimage.ENABLE_ON if args.value == 'on' else flashimage.ENABLE_OFF
    new, rep = flashimage.set_enable(data, value, args.area_base, args.image_base, args.allow_fv_free_space)
    try:
        flashimage.write_atomically(target, new, mode_from=args.image)
    except OSError as e:
        raise ToolError('%s: %s' % (target, e.strerror or e))
    out('flash set: RecoveryHotkeyEnable 0x%02X -> 0x%02X at file offset 0x%X (physical 0x%X)%s' % (
        rep.enable, value, rep.enable_offset, rep.physical(rep.enable_offset),
        ', new CNF1 area over erased flash' if rep.cnf1_state == 'erased' else ''))
    out('  wrote %s%s; the driver: recovery hotkey %s' % (
        target, ' (in place)' if args.in_place else '', flashimage.describe_value(value)))
    return EXIT_OK


def media_make(args, out):
    if args.device:
        if not blockdev.is_block_device(args.target):
            raise Refusal('%s is not a block device' % args.target)
        dev = blockdev.describe(args.target)
        out('device: ' + dev.describe())
        blockdev.confirm(dev, args.confirm_size, args.confirm_model)
        if args.size:
            raise Refusal('--size is for image files; a device is used whole')
    elif blockdev.is_block_device(args.target):
        raise Refusal('%s is a block device: --device, with --confirm-size and --confirm-model, writes it'
                      % args.target)
    res = media.make(args.target, args.loader, size=args.size, device=args.device,
                     signature=args.disk_signature, sign_key=args.sign_key, sign_cert=args.sign_cert,
                     db_cert=args.db_cert, force=args.force)
    out('media make: wrote %s' % args.target)
    for line in res.lines():
        out(line)
    return EXIT_OK if res.ok else EXIT_ERROR


def media_check(args, out):
    is_dev = blockdev.is_block_device(args.target)
    if is_dev and (args.sector_size or args.removable):
        raise Refusal('--sector-size and --removable describe image files; a device says it itself')
    if args.sector_size and (args.sector_size < 512 or args.sector_size & (args.sector_size - 1)):
        raise Refusal('--sector-size %d is not a power of two from 512 on' % args.sector_size)
    res = media.check(args.target, block_size=args.sector_size,
                      removable=True if args.removable else None, db_cert=args.db_cert)
    for line in res.lines():
        out(line)
    return EXIT_OK if res.ok else EXIT_CHECK_FAILED


def main(argv=None, out=print, err=None):
    err = err or (lambda text: print(text, file=sys.stderr))
    ap = parser()
    try:
        args = ap.parse_args(argv)
    except SystemExit as e:
        return EXIT_USAGE if e.code else EXIT_OK
    handler = {('flash', 'show'): flash_show, ('flash', 'set'): flash_set,
               ('media', 'make'): media_make, ('media', 'check'): media_check}[(args.area, args.command)]
    try:
        return handler(args, out)
    except Refusal as e:
        err('zq-image: refused, nothing written: %s' % e)
        return EXIT_REFUSED
    except ToolError as e:
        err('zq-image: error: %s' % e)
        return EXIT_ERROR
    except OSError as e:
        err('zq-image: error: %s' % e)
        return EXIT_ERROR
