# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform's flash data area inside an OVMF code image.

The 4 KiB data area is read by the firmware at physical 0xFFF1D000. The code
image is mapped so that it ends at 4 GiB, so the area lies at file offset
0xFFF1D000 - (4 GiB - image size). Its directory places CNF1 (256 bytes) at
area offset 0xE00; RecoveryHotkeyEnable is byte 0x49 of CNF1.
"""

import shutil
import struct

FLASH_DATA_AREA_BASE = 0xFFF1D000
FLASH_DATA_AREA_SIZE = 0x1000
CNF1_OFFSET = 0xE00
CNF1_SIZE = 0x100
RECOVERY_HOTKEY_ENABLE = 0x49
CNF1_SIGNATURE = 0x434E4631     # 'CNF1', first character most significant


class FlashError(Exception):
    """The image cannot take the data area as asked."""


def code_offset(image_size, address):
    """File offset of a physical address in a code image ending at 4 GiB."""
    base = (1 << 32) - image_size
    if not base <= address < (1 << 32):
        raise FlashError('address 0x%X is outside a 0x%X-byte code image' % (address, image_size))
    return address - base


def cnf1_area(enable):
    """The 256 bytes of a provisioned CNF1 area with the given enable byte.

    The area starts with its signature as the directory stores it
    (little-endian, reading "1FNC" in memory); the other bytes are zero.
    """
    area = bytearray(CNF1_SIZE)
    struct.pack_into('<I', area, 0, CNF1_SIGNATURE)
    area[RECOVERY_HOTKEY_ENABLE] = enable
    return bytes(area)


def read_image(path):
    """The whole contents of an image file."""
    with open(path, 'rb') as f:
        return f.read()


def area_bytes(image, offset=CNF1_OFFSET, size=CNF1_SIZE, base=FLASH_DATA_AREA_BASE):
    """The bytes of an image at a data-area offset."""
    data = read_image(image)
    start = code_offset(len(data), base + offset)
    return data[start:start + size]


def provision(src, dst, enable, base=FLASH_DATA_AREA_BASE):
    """Copy code image src to dst and write its CNF1 area.

    enable None leaves the data area as it is (erased on a fresh image).
    base: where the platform's flash data area lies (PcdFlashDataAreaBase).
    Raises FlashError, leaving no dst, when the bytes to be replaced are not
    erased (0xFF): they then belong to something else in the image.
    """
    data = bytearray(read_image(src))
    start = code_offset(len(data), base + CNF1_OFFSET)
    if enable is not None:
        current = bytes(data[start:start + CNF1_SIZE])
        if current != b'\xff' * CNF1_SIZE:
            used = [i for i, b in enumerate(current) if b != 0xFF]
            raise FlashError(
                '%s: CNF1 area (file offset 0x%X, physical 0x%X) is not erased: '
                '%d of %d bytes hold data, first at area offset 0x%X; the image '
                'keeps other contents there' % (src, start, base + CNF1_OFFSET,
                                                len(used), CNF1_SIZE, CNF1_OFFSET + used[0]))
        data[start:start + CNF1_SIZE] = cnf1_area(enable)
    with open(dst + '.tmp', 'wb') as out:
        out.write(data)
    shutil.move(dst + '.tmp', dst)
    return start
