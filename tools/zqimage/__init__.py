# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Images and media for platforms that ship RescueHotkeyDxe.

flashimage  the flash data area in a firmware image: where CNF1 lies, what
            RecoveryHotkeyEnable holds, and writing it safely.
disklayout  MBR and GPT partition tables, written and read.
fat         reading a FAT volume the way the firmware's FAT driver does
            (volume label, files by path).
media       recovery disks: making them and checking them against the
            driver's identity rules.
blockdev    whole-disk block devices described by sysfs.
cli         the zq-image command line.

Standard library only; media making calls mkfs.fat and mtools (dosfstools,
mtools), signing calls sbsign and sbverify (sbsigntool).
"""

# Exit codes of every command (cli.py uses them; the README lists them).
EXIT_OK = 0          # done; media check: the driver would start the loader
EXIT_CHECK_FAILED = 1  # media check: the driver would not start the loader
EXIT_USAGE = 2       # command line not understood
EXIT_REFUSED = 3     # refused before writing anything
EXIT_ERROR = 4       # I/O error or a helper program failed


class Refusal(Exception):
    """The tool will not do what was asked; nothing has been written."""


class ToolError(Exception):
    """An I/O error or a helper program failed."""
