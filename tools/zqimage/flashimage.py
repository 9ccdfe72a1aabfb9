# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The flash data area inside a firmware image, as RescueHotkeyDxe reads it.

The driver reads a 4 KiB flash data area at a fixed physical address
(the platform's PcdFlashDataAreaBase, 0xFFF1D000 unless the platform sets
another). Its built-in directory places the CNF1 area (256 bytes) at area
offset 0xE00, and byte 0x49 of CNF1, RecoveryHotkeyEnable, turns the
recovery hotkey on when it is exactly 0x01; any other value (0x00, 0x02,
0xFF of erased flash, ...) leaves it off. The driver reads the bytes as
they are: it does not look for a signature.

A firmware image maps to the top of the 4 GiB address space: a code image
(OVMF_CODE.fd) and a whole flash image (variable store and code, or a
flash-descriptor image whose BIOS region ends the chip) both end at 4 GiB,
so a physical address A is at file offset A - (4 GiB - image size).

The tool writes a CNF1 area only where the firmware build leaves room for
it: outside every firmware volume (found by their own headers), over erased
flash or over an existing CNF1 area (which starts with its signature as the
directory stores it, little-endian: the bytes "1FNC").
"""

import os
import struct
import uuid
from dataclasses import dataclass, field

from . import Refusal

DEFAULT_AREA_BASE = 0xFFF1D000
AREA_SIZE = 0x1000
CNF1_OFFSET = 0xE00
CNF1_SIZE = 0x100
ENABLE_OFFSET = 0x49
CNF1_SIGNATURE = 0x434E4631                      # 'CNF1', first character most significant
CNF1_SIGNATURE_BYTES = struct.pack('<I', CNF1_SIGNATURE)   # b'1FNC'
ENABLE_ON = 0x01
ENABLE_OFF = 0x00
TOP_OF_4G = 1 << 32
FLASH_BLOCK = 0x1000

FV_SIGNATURE = b'_FVH'
FV_SIGNATURE_OFFSET = 0x28
FV_HEADER_MIN = 0x48                  # header with a one-entry block map and its terminator
FVB2_ERASE_POLARITY = 0x00000800
FFS_ATTRIB_LARGE_FILE = 0x01
NV_DATA_FV_GUID = uuid.UUID('fff12b8d-7696-4c8b-a985-2747075b4f50')
FFS2_GUID = uuid.UUID('8c8ce578-8a3d-4f1c-9935-896185c32dd3')
FFS3_GUID = uuid.UUID('5473c07a-3dcb-4dca-bd6f-1e9689e7349a')
FLASH_DESCRIPTOR_SIGNATURE = 0x0FF0A55A


@dataclass
class FirmwareVolume:
    """A firmware volume found by its header. free_start: file offset where
    the erased space after its last file begins (None: the volume is not
    an FFS volume we can walk, so none of it counts as free)."""
    offset: int
    length: int
    guid: uuid.UUID
    free_start: object = None

    @property
    def end(self):
        return self.offset + self.length

    def kind(self):
        if self.guid == NV_DATA_FV_GUID:
            return 'variable store'
        if self.guid in (FFS2_GUID, FFS3_GUID):
            return 'firmware file system'
        return 'file system %s' % self.guid


@dataclass
class FlashReport:
    """What an image holds at the flash data area (inspect())."""
    size: int
    image_base: int
    area_base: int
    layout: str
    volumes: list = field(default_factory=list)
    area_offset: int = 0
    overlapping: list = field(default_factory=list)   # volumes the data area overlaps
    in_free_space: bool = False      # every overlapping volume has the area in its free space
    area_erased: bool = False
    area_used: int = 0               # bytes of the data area that are not 0xFF
    cnf1_state: str = ''             # 'erased', 'cnf1', 'other'
    enable: int = 0xFF

    @property
    def cnf1_offset(self):
        return self.area_offset + CNF1_OFFSET

    @property
    def enable_offset(self):
        return self.cnf1_offset + ENABLE_OFFSET

    @property
    def feature_on(self):
        return self.enable == ENABLE_ON

    def physical(self, offset):
        return self.image_base + offset


def describe_value(value):
    """What the driver makes of a RecoveryHotkeyEnable value."""
    if value == ENABLE_ON:
        return 'on'
    if value == 0xFF:
        return 'off (0xFF: erased flash; only 0x01 turns the feature on)'
    return 'off (only 0x01 turns the feature on)'


def _header_checksum_ok(data, offset, header_length):
    words = struct.unpack_from('<%dH' % (header_length // 2), data, offset)
    return sum(words) & 0xFFFF == 0


def _free_space_start(data, fv_offset, fv_length, header_length, ext_offset, attributes):
    """File offset where the FFS files of a volume end and its erased space
    begins, walking the files by their sizes; None when a file header does
    not fit the volume (then the walk cannot be trusted)."""
    erased = 0xFF if attributes & FVB2_ERASE_POLARITY else 0x00
    pos = header_length
    if ext_offset:
        if ext_offset + 20 > fv_length:
            return None
        ext_size, = struct.unpack_from('<I', data, fv_offset + ext_offset + 16)
        pos = ext_offset + ext_size
    end = fv_length
    while True:
        pos = (pos + 7) & ~7
        if pos + 24 > end:
            return fv_offset + min(pos, end)
        header = data[fv_offset + pos:fv_offset + pos + 24]
        if header == bytes([erased]) * 24:
            return fv_offset + pos
        size = int.from_bytes(header[20:23], 'little')
        if header[19] & FFS_ATTRIB_LARGE_FILE and size == 0:
            if pos + 32 > end:
                return None
            size, = struct.unpack_from('<Q', data, fv_offset + pos + 24)
        if size < 24 or pos + size > end:
            return None
        pos += size


def find_volumes(data):
    """Firmware volumes of an image, found by their headers: the "_FVH"
    signature, revision 2, a header whose 16-bit words sum to 0 and a length
    that fits the image. Volumes nested in another's files are listed too."""
    volumes = []
    at = data.find(FV_SIGNATURE)
    while at >= 0:
        offset = at - FV_SIGNATURE_OFFSET
        if offset >= 0 and offset + FV_HEADER_MIN <= len(data):
            length, = struct.unpack_from('<Q', data, offset + 0x20)
            attributes, header_length, _, ext_offset, _, revision = struct.unpack_from(
                '<IHHHBB', data, offset + 0x2C)
            if (revision == 2 and FV_HEADER_MIN <= header_length < length and header_length % 2 == 0
                    and offset + length <= len(data)
                    and _header_checksum_ok(data, offset, header_length)):
                guid = uuid.UUID(bytes_le=bytes(data[offset + 0x10:offset + 0x20]))
                free = None
                if guid in (FFS2_GUID, FFS3_GUID):
                    free = _free_space_start(data, offset, length, header_length, ext_offset, attributes)
                volumes.append(FirmwareVolume(offset, length, guid, free))
        at = data.find(FV_SIGNATURE, at + 1)
    return volumes


def _layout(data, volumes):
    if len(data) >= 0x14 and struct.unpack_from('<I', data, 0x10)[0] == FLASH_DESCRIPTOR_SIGNATURE:
        return 'whole flash image with a flash descriptor, ending at 4 GiB'
    if volumes and volumes[0].offset == 0 and volumes[0].guid == NV_DATA_FV_GUID:
        return 'whole flash image (variable store, then code), ending at 4 GiB'
    return 'code image, ending at 4 GiB'


def inspect(data, area_base=DEFAULT_AREA_BASE, image_base=None):
    """Where the flash data area lies in an image (bytes) and what it holds.

    image_base: physical address of the image's first byte (default: the
    image ends at 4 GiB). Raises Refusal when the area does not lie in the
    image, or the image size is not a whole number of 4 KiB flash blocks:
    then the tool cannot tell which kind of image it is.
    """
    size = len(data)
    if size == 0 or size % FLASH_BLOCK:
        raise Refusal('unknown image size: %d bytes is not a whole number of 4 KiB flash blocks, '
                      'so this is no code image or flash image the tool knows' % size)
    custom_base = image_base is not None
    if image_base is None:
        image_base = TOP_OF_4G - size
    if not (image_base <= area_base and area_base + AREA_SIZE <= image_base + size):
        where = ('mapped at 0x%X' % image_base if custom_base
                 else 'ending at 4 GiB, it starts at 0x%X' % image_base)
        volumes = find_volumes(data)
        hint = ''
        if volumes and all(v.guid == NV_DATA_FV_GUID for v in volumes):
            hint = '; it holds only a variable store (give the code image)'
        raise Refusal('unknown image size: the flash data area 0x%X-0x%X does not lie in this '
                      '0x%X-byte image (%s)%s' % (area_base, area_base + AREA_SIZE - 1, size, where, hint))
    volumes = find_volumes(data)
    rep = FlashReport(size=size, image_base=image_base, area_base=area_base,
                      layout=('image mapped at 0x%X' % image_base) if custom_base else _layout(data, volumes),
                      volumes=volumes, area_offset=area_base - image_base)
    start, end = rep.area_offset, rep.area_offset + AREA_SIZE
    rep.overlapping = [v for v in volumes if v.offset < end and start < v.end]
    rep.in_free_space = bool(rep.overlapping) and all(
        v.free_start is not None and v.free_start <= start and end <= v.end for v in rep.overlapping)
    area = bytes(data[start:end])
    rep.area_used = sum(1 for b in area if b != 0xFF)
    rep.area_erased = rep.area_used == 0
    cnf1 = area[CNF1_OFFSET:CNF1_OFFSET + CNF1_SIZE]
    if cnf1 == b'\xff' * CNF1_SIZE:
        rep.cnf1_state = 'erased'
    elif cnf1[:4] == CNF1_SIGNATURE_BYTES:
        rep.cnf1_state = 'cnf1'
    else:
        rep.cnf1_state = 'other'
    rep.enable = cnf1[ENABLE_OFFSET]
    return rep


def refusal(rep, allow_fv_free_space=False):
    """Why a CNF1 write into this image must not happen, or None."""
    if rep.overlapping and not (allow_fv_free_space and rep.in_free_space):
        v = rep.overlapping[0]
        text = ('the flash data area (file offset 0x%X-0x%X) lies inside the firmware volume at '
                '0x%X-0x%X (%s): the firmware build owns those bytes'
                % (rep.area_offset, rep.area_offset + AREA_SIZE - 1, v.offset, v.end - 1, v.kind()))
        if rep.in_free_space:
            text += ('; it is in the erased space after the volume\'s last file, which '
                     '--allow-fv-free-space accepts')
        return text
    if rep.cnf1_state == 'other':
        return ('the CNF1 area (file offset 0x%X) holds data that is neither erased flash nor a '
                'CNF1 area (which starts with "1FNC"): something else of the image lives there'
                % rep.cnf1_offset)
    return None


def cnf1_area(enable):
    """The 256 bytes of a new CNF1 area: its signature, the enable byte,
    zeros elsewhere."""
    area = bytearray(CNF1_SIZE)
    area[0:4] = CNF1_SIGNATURE_BYTES
    area[ENABLE_OFFSET] = enable
    return bytes(area)


def set_enable(data, enable, area_base=DEFAULT_AREA_BASE, image_base=None,
               allow_fv_free_space=False):
    """A copy of image data with RecoveryHotkeyEnable set to enable (0-255).

    Over erased flash a new CNF1 area is written; over a CNF1 area only the
    one byte changes. Raises Refusal (see refusal()); returns (new bytes,
    report of the original image).
    """
    if not 0 <= enable <= 0xFF:
        raise ValueError('enable must be a byte value')
    rep = inspect(data, area_base, image_base)
    why = refusal(rep, allow_fv_free_space)
    if why:
        raise Refusal(why)
    out = bytearray(data)
    if rep.cnf1_state == 'erased':
        out[rep.cnf1_offset:rep.cnf1_offset + CNF1_SIZE] = cnf1_area(enable)
    else:
        out[rep.enable_offset] = enable
    return bytes(out), rep


def read_image(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError as e:
        from . import ToolError
        raise ToolError('%s: %s' % (path, e.strerror or e))


def write_atomically(path, data, mode_from=None):
    """Write data to path through a temporary file in the same folder,
    flushed to disk and renamed over path: readers see the old file or the
    new one, never half of it. mode_from: a file whose permission bits the
    new file takes."""
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, '.%s.%d.tmp' % (os.path.basename(path), os.getpid()))
    try:
        with open(tmp, 'wb') as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if mode_from is not None:
            os.chmod(tmp, os.stat(mode_from).st_mode & 0o7777)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    try:
        dirfd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dirfd)
        finally:
            os.close(dirfd)
    except OSError:
        pass
