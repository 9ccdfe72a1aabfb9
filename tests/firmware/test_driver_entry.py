#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reading the driver's entry status from the DXE core's debug log.

The scenarios decide from this whether the driver armed itself. The log
fragments are cut from real OVMF 2026.05 boots: on the plain image RngDxe
fails on a machine without an RNG and the core loads RescueHotkeyDxe at
the address it freed, so a failure line with the driver's address can
belong to another image.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hotkey_scenarios as hs   # noqa: E402

RNG_FAILED_THEN_DRIVER_ARMED = '''\
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4F6E5 RngDxe.efi
InstallProtocolInterface: BC62157E-3E33-4FEC-9920-2D3B36D750DF 3DC73D98
Error: Image at 0003DC4D000 start failed: 00000001
Loading driver 5B6E3A2C-91D4-4F87-B0C3-7E2A4D9F1C65
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4FDF9 RescueHotkeyDxe.efi
RescueHotkeyDxe: feature on: RecoveryHotkeyEnable is 1 (flash data area at 0xFFF1D000)
Loading driver E4E6C80A-ED07-460A-B94D-0EE31DEEE97E
Loading driver at 0x0003D9EB000 EntryPoint=0x0003D9ED8C5 MemoryMapHandoffDxe.efi
'''

RNG_FAILED_THEN_DRIVER_DECLINED = '''\
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4F6E5 RngDxe.efi
Error: Image at 0003DC4D000 start failed: 00000001
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4FDF9 RescueHotkeyDxe.efi
RescueHotkeyDxe: feature off: RecoveryHotkeyEnable is 0 (flash data area at 0xFFF1D000)
Error: Image at 0003DC4D000 start failed: Unsupported
Loading driver at 0x0003D9EB000 EntryPoint=0x0003D9ED8C5 MemoryMapHandoffDxe.efi
'''

NEXT_IMAGE_FAILED_AT_SAME_ADDRESS = '''\
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4FDF9 RescueHotkeyDxe.efi
Loading driver at 0x0003DC4D000 EntryPoint=0x0003DC4F6E5 OtherDxe.efi
Error: Image at 0003DC4D000 start failed: Unsupported
'''


class DriverEntryTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ('earlier image failed at the same address', RNG_FAILED_THEN_DRIVER_ARMED, (True, None)),
            ('driver declined after an earlier failure', RNG_FAILED_THEN_DRIVER_DECLINED, (True, 'Unsupported')),
            ('later image failed at the same address', NEXT_IMAGE_FAILED_AT_SAME_ADDRESS, (True, None)),
            ('driver never loaded', 'Loading driver at 0x0003DC4D000 EntryPoint=0x1 RngDxe.efi\n', (False, None)),
        ]
        for name, log, want in cases:
            with self.subTest(name):
                self.assertEqual(hs.driver_entry(log), want)


if __name__ == '__main__':
    unittest.main()
