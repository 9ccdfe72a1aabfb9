# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform's flash data area inside an OVMF code image, through the
integrator tool's own code (tools/zqimage/flashimage.py), so the images the
scenarios boot are provisioned exactly as zq-image flash set provisions
them.

The 4 KiB data area is read by the firmware at physical 0xFFF1D000. The code
image is mapped so that it ends at 4 GiB, so the area lies at file offset
0xFFF1D000 - (4 GiB - image size). Its directory places CNF1 (256 bytes) at
area offset 0xE00; RecoveryHotkeyEnable is byte 0x49 of CNF1.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools'))
from zqimage import Refusal, flashimage   # noqa: E402

FLASH_DATA_AREA_BASE = flashimage.DEFAULT_AREA_BASE
FLASH_DATA_AREA_SIZE = flashimage.AREA_SIZE
CNF1_OFFSET = flashimage.CNF1_OFFSET
CNF1_SIZE = flashimage.CNF1_SIZE
RECOVERY_HOTKEY_ENABLE = flashimage.ENABLE_OFFSET
CNF1_SIGNATURE = flashimage.CNF1_SIGNATURE

# The tool's refusal: the image cannot take the data area as asked.
FlashError = Refusal


def code_offset(image_size, address):
    """File offset of a physical address in a code image ending at 4 GiB."""
    base = (1 << 32) - image_size
    if not base <= address < (1 << 32):
        raise FlashError('address 0x%X is outside a 0x%X-byte code image' % (address, image_size))
    return address - base


def cnf1_area(enable):
    """The 256 bytes of a provisioned CNF1 area with the given enable byte."""
    return flashimage.cnf1_area(enable)


def read_image(path):
    """The whole contents of an image file."""
    with open(path, 'rb') as f:
        return f.read()


def area_bytes(image, offset=CNF1_OFFSET, size=CNF1_SIZE, base=FLASH_DATA_AREA_BASE):
    """The bytes of an image at a data-area offset."""
    data = read_image(image)
    start = code_offset(len(data), base + offset)
    return data[start:start + size]


def provision(src, dst, enable, base=FLASH_DATA_AREA_BASE, allow_fv_free_space=True):
    """Copy code image src to dst with RecoveryHotkeyEnable = enable (a byte
    value; None leaves the data area as it is). Returns CNF1's file offset.

    base: where the platform's flash data area lies (PcdFlashDataAreaBase).
    Raises FlashError, leaving no dst, where zq-image flash set refuses.
    allow_fv_free_space is its --allow-fv-free-space: Debian's prebuilt
    4 MiB images leave the area in the erased space at the end of their
    main firmware volume (no room was made for it), and the scenarios try
    the driver on them as a platform engineer would, with that option.
    """
    data = read_image(src)
    if enable is None:
        new, start = data, code_offset(len(data), base + CNF1_OFFSET)
    else:
        new, rep = flashimage.set_enable(data, enable, area_base=base,
                                         allow_fv_free_space=allow_fv_free_space)
        start = rep.cnf1_offset
    flashimage.write_atomically(dst, new)
    return start
