#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The OS boot's judge on hand-written consoles and firmware logs: what it
must accept (today's sender lines as the ready-to-boot policy, the
occasions after the policy work) and what it must refuse."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import os_boot  # noqa: E402


def var(data, attributes=7):
    return (struct.pack('<I', attributes) + data).hex()


def serial(boot_current=0x10, dmesg_extra='', loader=False):
    option = os_boot.varstore.load_option(os_boot.BOOT_DESCRIPTION, b'\x7f\xff\x04\x00')
    lines = []
    if loader:
        lines.append('ZQLOADER: SampleRecoveryLoader run 1 from PciRoot(0x0)/X; parent image 1 Y; '
                     'returning 0x0')
    lines += [
        'ZQOS: userspace reached, kernel 6.1.0-50-amd64',
        'ZQOS: efivarfs mounted',
        'ZQOS: VAR BootCurrent %s' % var(struct.pack('<H', boot_current), 6),
        'ZQOS: VAR BootOrder %s' % var(struct.pack('<3H', 0x10, 0, 1)),
        'ZQOS: VAR PlatformLang %s' % var(b'en\0'),
        'ZQOS: VAR Boot0010 %s' % var(option),
        'ZQOS: VARCOUNT 26',
        'ZQOS: DMESG-BEGIN',
        '[    0.000000] efi: EFI v2.70 by EDK II',
        '[    0.000000] efi: mem00: [Boot Code|   |  |  |  |  |  |  |  |  |   |WB|WT|WC|UC] range=[0x0-0xfff]',
        '[    0.000000] efi: memattr: Processing EFI Memory Attributes table:',
    ] + ([dmesg_extra] if dmesg_extra else []) + ['ZQOS: DMESG-END', 'ZQOS: DONE']
    return '\n'.join(lines) + '\n'


TODAY = ('MemoryMapHandoffDxe: published 81 memory-map and 249 GCD entries\n'
         '[Bds]Booting ZQ test OS\n'
         'MemoryMapHandoffDxe: hand-off closed\n')
RTB = ('MemoryMapHandoffDxe: published 81 memory-map and 249 GCD entries (ready-to-boot)\n'
       '[Bds]Booting ZQ test OS\n'
       'MemoryMapHandoffDxe: hand-off closed (ExitBootServices)\n')
EOD = ('MemoryMapHandoffDxe: published 77 memory-map and 242 GCD entries (end of DXE)\n'
       'MemoryMapHandoffDxe: hand-off closed (end of DXE)\n'
       '[Bds]Booting ZQ test OS\n')


def failures(policy, debug, hotkey=False, **kw):
    case = next(c for c in os_boot.CASES if c.hotkey == hotkey)
    v = os_boot.Verdict()
    os_boot.judge(case, policy, serial(loader=hotkey, **kw), debug, v)
    return v.failures


class Judge(unittest.TestCase):
    def test_accepted(self):
        for policy, debug in (('ready-to-boot', TODAY), ('ready-to-boot', RTB), ('end-of-dxe', EOD)):
            for hotkey in (False, True):
                with self.subTest(policy=policy, debug=debug, hotkey=hotkey):
                    self.assertEqual(failures(policy, debug, hotkey=hotkey), [])

    def test_refused(self):
        cases = [
            ('end of DXE lines, ready-to-boot expected', 'ready-to-boot', EOD, {}),
            ("today's lines, end of DXE expected", 'end-of-dxe', TODAY, {}),
            ('close before the publish', 'ready-to-boot',
             'MemoryMapHandoffDxe: hand-off closed\nMemoryMapHandoffDxe: published 1 memory-map and 1 GCD '
             'entries\n[Bds]Booting ZQ test OS\n', {}),
            ('close at ExitBootServices before the OS option', 'ready-to-boot',
             'MemoryMapHandoffDxe: published 1 memory-map and 1 GCD entries\n'
             'MemoryMapHandoffDxe: hand-off closed\n[Bds]Booting ZQ test OS\n', {}),
            ('no close', 'ready-to-boot', TODAY.replace('MemoryMapHandoffDxe: hand-off closed\n', ''), {}),
            ('two closes', 'end-of-dxe', EOD + 'MemoryMapHandoffDxe: hand-off closed (end of DXE)\n', {}),
            ('OS option never booted', 'ready-to-boot', TODAY.replace('[Bds]Booting ZQ test OS\n', ''), {}),
            ('firmware ASSERT', 'ready-to-boot', TODAY + 'ASSERT [PiSmmCore] x\n', {}),
            ('BootCurrent another option', 'ready-to-boot', TODAY, {'boot_current': 1}),
            ('invalid memory map entries', 'ready-to-boot', TODAY,
             {'dmesg_extra': '[    0.000000] [Firmware Bug]: Invalid EFI memory map entries:'}),
            ('entries removed', 'ready-to-boot', TODAY,
             {'dmesg_extra': '[    0.000000] efi: Removing 2 invalid memory map entries.'}),
            ('descriptor version', 'ready-to-boot', TODAY,
             {'dmesg_extra': '[    0.000000] efi: Unexpected EFI_MEMORY_DESCRIPTOR version 2'}),
        ]
        for what, policy, debug, kw in cases:
            with self.subTest(what):
                self.assertNotEqual(failures(policy, debug, **kw), [])

    def test_loader_count(self):
        case = next(c for c in os_boot.CASES if c.hotkey)
        v = os_boot.Verdict()
        os_boot.judge(case, 'ready-to-boot', serial(loader=False), TODAY, v)
        self.assertTrue(any('loader' in f for f in v.failures))


if __name__ == '__main__':
    unittest.main()
