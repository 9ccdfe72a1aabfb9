#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The judge of the SMM scenarios must pass a correct run and catch each kind
of wrong answer. The run below is written by hand from the maps it prints."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_judge as pj  # noqa: E402

NF = '800000000000000E'
IP = '8000000000000002'
AD = '800000000000000F'

# The three questions about the split SMRAM of PUBLISH_RUN: (kind, address,
# length, IsSmramRange, buffer check, LookupMemoryType).
EDGES = [
    ('split', '3F000800', '1000', '0 1', AD, '0 0'),
    ('tseg', '3F000000', '1000000', '0 1', AD, '0 0'),
    ('firstbyte', '3F000000', '1', '0 1', AD, '0 0'),
    ('lastbyte', '3FFFFFFF', '1', '0 1', AD, '0 0'),
    ('bytebefore', '3EFFFFFF', '1', NF + ' 0', AD, NF + ' FF'),
    ('byteafter', '40000000', '1', NF + ' 0', AD, NF + ' FF'),
    ('overstart', '3EFFFFFF', '2', NF + ' 0', AD, NF + ' FF'),
    ('overend', '3FFFFFFF', '2', NF + ' 0', AD, NF + ' FF'),
    ('halfin', '3F800000', '1000000', NF + ' 0', AD, NF + ' FF'),
]
EDGE_LINES = ''.join(
    'ZQPROBE INSMRAM published %s %s %s 0 1 %s\n'
    'ZQPROBE BUFFER published %s %s %s 0 1 %s 0\n'
    'ZQPROBE LOOKUP published %s %s %s 0 1 %s\n' % (k, a, n, i, k, a, n, b, k, a, n, l)
    for (k, a, n, i, b, l) in EDGES)

# Two adjacent SMRAM ranges; memory map: conventional 0..0x10000, boot data
# 0x10000..0x20000, reserved 0x3F000000 (16 MiB, the SMRAM); GCD: system
# memory, and an MMIO range at 0xFEC00000 that the memory map also lists
# (type 11), so asking it is ambiguous, and one at 0xFED00000 that it does not.
PUBLISH_RUN = '''
ZQPROBE COUNTS 2 4 30 3
ZQPROBE SMRAM 0 3F000000 3F000000 1000 1E
ZQPROBE SMRAM 1 3F001000 3F001000 FFF000 E
ZQPROBE MAP 0 7 0 10
ZQPROBE MAP 1 4 10000 10
ZQPROBE MAP 2 0 3F000000 1000
ZQPROBE MAP 3 B FEC00000 1
ZQPROBE GCD 0 2 0 40000000
ZQPROBE GCD 1 3 FEC00000 1000
ZQPROBE GCD 2 3 FED00000 400
ZQPROBE LOCATE before 0 1 0
ZQPROBE SEND publish 10 0
ZQPROBE LOCATE after 0 1 0
ZQPROBE LOOKUP published entry 0 10000 0 1 0 7
ZQPROBE LOOKUP published entry 10000 10000 0 1 0 4
ZQPROBE LOOKUP published entry 3F000000 1000000 0 1 0 0
ZQPROBE LOOKUP published entry FEC00000 1000 0 1 {IP} FF
ZQPROBE LOOKUP published mmio FEC00000 1000 0 1 {IP} FF
ZQPROBE LOOKUP published mmio FED00000 400 0 1 0 B
ZQPROBE LOOKUP published straddle F000 2000 0 1 {NF} FF
ZQPROBE INSMRAM published whole 3F000000 1000 0 1 0 1
ZQPROBE INSMRAM published first 3F000000 1 0 1 0 1
ZQPROBE INSMRAM published across 3F000800 1000 0 1 0 1
ZQPROBE INSMRAM published whole 3F001000 FFF000 0 1 0 1
ZQPROBE INSMRAM published first 3F001000 1 0 1 0 1
ZQPROBE INSMRAM published across 3FFFF800 1000 0 1 {NF} 0
ZQPROBE INSMRAM published below 3EFFF000 1000 0 1 {NF} 0
ZQPROBE INSMRAM published above 40000000 1000 0 1 {NF} 0
ZQPROBE BUFFER published typed 3F000000 1000000 0 1 {AD} 0
{EDGES}ZQPROBE DONE publish 0
'''.format(NF=NF, IP=IP, AD=AD, EDGES=EDGE_LINES)


class PublishJudge(unittest.TestCase):
    def failures(self, text):
        return pj.judge_publish(pj.Log(text)).failures

    def test_correct_run_passes(self):
        self.assertEqual(self.failures(PUBLISH_RUN), [])

    def test_each_wrong_answer_is_caught(self):
        wrong = [
            ('entry 10000 10000 0 1 0 4', 'entry 10000 10000 0 1 0 7'),          # another type
            ('entry 0 10000 0 1 0 7', 'entry 0 10000 0 1 %s FF' % NF),           # entry not found
            ('entry FEC00000 1000 0 1 %s FF' % IP, 'entry FEC00000 1000 0 1 0 B'),  # ambiguity missed
            ('mmio FED00000 400 0 1 0 B', 'mmio FED00000 400 0 1 %s FF' % NF),   # MMIO not answered
            ('straddle F000 2000 0 1 %s FF' % NF, 'straddle F000 2000 0 1 0 7'),  # straddle answered
            ('whole 3F001000 FFF000 0 1 0 1', 'whole 3F001000 FFF000 0 1 %s 0' % NF),
            ('across 3F000800 1000 0 1 0 1', 'across 3F000800 1000 0 1 %s 0' % NF),  # split TSEG
            ('across 3FFFF800 1000 0 1 %s 0' % NF, 'across 3FFFF800 1000 0 1 0 1'),
            ('BUFFER published split 3F000800 1000 0 1 %s' % AD, 'BUFFER published split 3F000800 1000 0 1 0'),
            ('BUFFER published overend 3FFFFFFF 2 0 1 %s' % AD, 'BUFFER published overend 3FFFFFFF 2 0 1 0'),
            ('INSMRAM published tseg 3F000000 1000000 0 1 0 1', 'INSMRAM published tseg 3F000000 1000000 0 1 %s 0' % NF),
            ('INSMRAM published halfin 3F800000 1000000 0 1 %s 0' % NF, 'INSMRAM published halfin 3F800000 1000000 0 1 0 1'),
            ('BUFFER published tseg 3F000000 1000000 0 1', 'BUFFER published tseg 3F000000 1000000 0 0'),  # protocol absent
            ('ZQPROBE INSMRAM published split 3F000800 1000 0 1 0 1\n', ''),       # boundary not asked
            ('above 40000000 1000 0 1 %s 0' % NF, 'above 40000000 1000 0 1 0 1'),
            ('LOCATE before 0 1 0', 'LOCATE before 0 0 %s' % NF),                # sender did not publish
            ('LOCATE after 0 1 0', 'LOCATE after 0 0 %s' % NF),                 # never installed
            ('SEND publish 10 0', 'SEND publish 10 %s' % NF),
            ('entry 0 10000 0 1 0 7', 'entry 0 10000 0 0 %s A5A5A5A5' % NF),     # probe lost it
            ('ZQPROBE DONE publish 0', ''),                                     # run cut short
        ]
        for old, new in wrong:
            with self.subTest(old=old):
                self.assertIn(old, PUBLISH_RUN)
                self.assertNotEqual(self.failures(PUBLISH_RUN.replace(old, new, 1)), [])

    def test_console_noise_is_ignored(self):
        noisy = PUBLISH_RUN.replace('\nZQPROBE', '\r\n\x1b[0m\x1b[1;1HZQPROBE')
        self.assertEqual(self.failures(noisy), [])


def _asked(phase, gcd_listed):
    """Lookup lines of one phase of the refusal scenarios, for the maps of
    PUBLISH_RUN, with or without the GCD map in the service's copies."""
    rows = [('entry', '0', '10000', '0 7'), ('entry', '10000', '10000', '0 4'),
            ('entry', '3F000000', '1000000', '0 0')]
    if gcd_listed:
        rows += [('entry', 'FEC00000', '1000', IP + ' FF'), ('mmio', 'FEC00000', '1000', IP + ' FF'),
                 ('mmio', 'FED00000', '400', '0 B')]
    else:
        rows += [('entry', 'FEC00000', '1000', '0 B'), ('mmio', 'FEC00000', '1000', '0 B'),
                 ('mmio', 'FED00000', '400', NF + ' FF')]
    return ''.join('ZQPROBE LOOKUP %s %s %s %s 0 1 %s\n' % ((phase,) + r) for r in rows)


MAPS = PUBLISH_RUN[:PUBLISH_RUN.index('ZQPROBE LOCATE before')]
BOOTDATA_RUN = (MAPS + 'ZQPROBE BOOTDATA 7E000000 7E100000\n'
                + 'ZQPROBE SEND publish 10 0\n' + _asked('before', True)
                + 'ZQPROBE SEND bootdata-map 20 %s\n' % NF + _asked('after-map', True)
                + 'ZQPROBE SEND bootdata-gcd 30 %s\n' % NF + _asked('after-gcd', True)
                + 'ZQPROBE SEND no-gcd 11 0\n' + _asked('no-gcd', False)
                + 'ZQPROBE DONE bootdata 0\n')


class RefusalJudge(unittest.TestCase):
    def failures(self, text):
        return pj.judge_bootdata(pj.Log(text)).failures

    def test_correct_run_passes(self):
        self.assertEqual(self.failures(BOOTDATA_RUN), [])

    def test_each_wrong_outcome_is_caught(self):
        wrong = [
            ('SEND bootdata-map 20 %s' % NF, 'SEND bootdata-map 20 0'),          # refusal reported as success
            ('SEND bootdata-gcd 30 %s' % NF, 'SEND bootdata-gcd 30 8000000000000015'),  # core refused the buffer
            ('after-gcd mmio FED00000 400 0 1 0 B', 'after-gcd mmio FED00000 400 0 1 %s FF' % NF),  # answer changed
            ('no-gcd mmio FED00000 400 0 1 %s FF' % NF, 'no-gcd mmio FED00000 400 0 1 0 B'),  # hand-off closed
            ('SEND no-gcd 11 0', 'SEND no-gcd 11 %s' % NF),
            ('ZQPROBE DONE bootdata 0', ''),                                    # machine stopped
        ]
        for old, new in wrong:
            with self.subTest(old=old):
                self.assertIn(old, BOOTDATA_RUN)
                self.assertNotEqual(self.failures(BOOTDATA_RUN.replace(old, new, 1)), [])


CLOSE_RUN = (MAPS + 'ZQPROBE LOCATE before 0 1 0\n'
             + 'ZQPROBE SEND close 20 0\n' + 'ZQPROBE LOCATE after-close 0 1 0\n' + _asked('closed', True)
             + 'ZQPROBE SEND publish 10 0\n' + 'ZQPROBE LOCATE after-publish 0 1 0\n'
             + _asked('after-publish', True) + 'ZQPROBE DONE close 0\n')

INLINE_NAMES = ('past-end', 'gcd-long', 'wrap-offset', 'wrap-count')
INLINE_RUN = (MAPS + 'ZQPROBE SEND publish 10 0\n' + _asked('before', True)
              + ''.join('ZQPROBE SEND %s 20 %s\n' % (n, NF) + _asked(n, True) for n in INLINE_NAMES)
              + 'ZQPROBE SEND no-gcd 11 0\n' + _asked('no-gcd', False)
              + 'ZQPROBE DONE inline 0\n')


class CloseAndInlineJudges(unittest.TestCase):
    def test_correct_runs_pass(self):
        self.assertEqual(pj.judge_close(pj.Log(CLOSE_RUN)).failures, [])
        self.assertEqual(pj.judge_inline(pj.Log(INLINE_RUN)).failures, [])

    def test_publish_after_close_taking_effect_is_caught(self):
        # The ignored publish carried no GCD map: had it been taken, the
        # MMIO range would no longer answer.
        bad = CLOSE_RUN.replace(_asked('after-publish', True), _asked('after-publish', False))
        self.assertNotEqual(pj.judge_close(pj.Log(bad)).failures, [])

    def test_accepted_bad_inline_record_is_caught(self):
        for name in INLINE_NAMES:
            with self.subTest(name=name):
                bad = INLINE_RUN.replace('SEND %s 20 %s' % (name, NF), 'SEND %s 20 0' % name)
                self.assertNotEqual(pj.judge_inline(pj.Log(bad)).failures, [])
        closed = INLINE_RUN.replace(_asked('no-gcd', False), _asked('no-gcd', True))
        self.assertNotEqual(pj.judge_inline(pj.Log(closed)).failures, [])


class Model(unittest.TestCase):
    def test_smram_answers_as_one_whole(self):
        split = [(0x1000, 0x1000, 0x1000, 0), (0x2000, 0x2000, 0x1000, 0), (0x4000, 0x4000, 0x1000, 0)]
        self.assertTrue(pj.inside_smram(split, 0x1800, 0x1000))
        self.assertFalse(pj.inside_smram(split, 0x1000, 0x2001))      # into the gap
        self.assertTrue(pj.inside_smram(split, 0x3000, 0))            # end of one range
        self.assertFalse(pj.inside_smram(split, 0x3000, 1))
        memmap = [(0, 0, 0x10)]                                         # reserved 0..0x10000
        self.assertEqual(pj.expected_buffer(memmap, [], split, 0x3000, 0x1000), pj.EFI_SUCCESS)
        self.assertEqual(pj.expected_buffer(memmap, [], split, 0x2FFF, 2), pj.EFI_ACCESS_DENIED)
        self.assertEqual(pj.expected_buffer(memmap, [], split, 0x3000, 0), pj.EFI_SUCCESS)
        self.assertEqual(pj.expected_buffer(memmap, [], split, 0x1000, 0), pj.EFI_ACCESS_DENIED)
        self.assertEqual(pj.expected_buffer([(7, 0, 0x10)], [], split, 0x3000, 0x100), pj.EFI_ACCESS_DENIED)

    def test_containment_is_end_inclusive_and_overflow_safe(self):
        self.assertTrue(pj.contains(0x1000, 0x1000, 0x2000, 0))
        self.assertTrue(pj.contains(0x1000, 0x1000, 0x1000, 0x1000))
        self.assertFalse(pj.contains(0x1000, 0x1000, 0x1001, 0x1000))
        self.assertFalse(pj.contains(0, 1 << 64, (1 << 64) - 1, 2))


# After the sender closed at end of DXE: its log lists a reserved, two
# runtime and two ACPI entries and one GCD MMIO range; the shell asks for
# those and for a conventional entry the sender did not log, before and
# after a forged publish and close.
AFTERLOCK_DEBUG = '''
MemoryMapHandoffDxe: published 7 memory-map and 3 GCD entries (end of DXE)
MemoryMapHandoffDxe: map 6 0x3E000000 0x10
MemoryMapHandoffDxe: map 5 0x3E010000 0x10
MemoryMapHandoffDxe: map 9 0x3E020000 0x8
MemoryMapHandoffDxe: map 10 0x3E028000 0x8
MemoryMapHandoffDxe: map 0 0x3F000000 0x1000
MemoryMapHandoffDxe: gcd 3 0xFED00000 0x400
MemoryMapHandoffDxe: maps of 7 memory-map entries (2 runtime, 1 reserved, 2 ACPI, 0 MMIO) and 3 GCD entries (1 MMIO, 0 reserved) (end of DXE)
MemoryMapHandoffDxe: hand-off closed (end of DXE)
'''

AFTERLOCK_ASKED = [('entry', '0', '10000', '0 7'), ('entry', '3E000000', '10000', '0 6'),
                   ('entry', '3E010000', '10000', '0 5'), ('entry', '3E020000', '8000', '0 9'),
                   ('entry', '3E028000', '8000', '0 A'), ('entry', '3F000000', '1000000', '0 0'),
                   ('mmio', 'FED00000', '400', '0 B')]


def afterlock_run(status='0', change=None):
    """The shell's output; change (phase or '*', index, answer) alters one
    answer in one phase or in all three."""
    lines = ['ZQPROBE SMRAM 0 3F000000 3F000000 1000000 A',
             'ZQPROBE MAP 0 7 0 10', 'ZQPROBE MAP 1 6 3E000000 10', 'ZQPROBE MAP 2 5 3E010000 10',
             'ZQPROBE MAP 3 9 3E020000 8', 'ZQPROBE MAP 4 A 3E028000 8', 'ZQPROBE MAP 5 0 3F000000 1000',
             'ZQPROBE GCD 0 2 0 40000000', 'ZQPROBE GCD 1 3 FED00000 400',
             'ZQPROBE LOCATE before 0 1 0']
    for phase in ('before', 'after-publish', 'after-close'):
        if phase == 'after-publish':
            lines += ['ZQPROBE FORGED D 0 100000', 'ZQPROBE SEND forged-publish 10 %s' % status]
        if phase == 'after-close':
            lines += ['ZQPROBE SEND forged-close 20 %s' % status, 'ZQPROBE LOCATE after 0 1 0']
        for index, (kind, addr, length, answer) in enumerate(AFTERLOCK_ASKED):
            if change and change[0] in (phase, '*') and change[1] == index:
                answer = change[2]
            lines.append('ZQPROBE LOOKUP %s %s %s %s 0 1 %s' % (phase, kind, addr, length, answer))
    lines.append('ZQPROBE DONE afterlock 0')
    return '\n'.join(lines) + '\n'


class AfterLockJudge(unittest.TestCase):
    def failures(self, text, debug=AFTERLOCK_DEBUG, locked=False):
        log = pj.Log(text)
        log.read_sender(debug)
        return (pj.judge_afterlock_locked if locked else pj.judge_afterlock)(log).failures

    def test_correct_runs_pass(self):
        self.assertEqual(self.failures(afterlock_run()), [])
        self.assertEqual(self.failures(afterlock_run(NF), locked=True), [])

    def test_each_wrong_outcome_is_caught(self):
        cases = {
            'forged deliveries taken while locked': (afterlock_run('0'), AFTERLOCK_DEBUG, True),
            'forged deliveries refused with the lock off': (afterlock_run(NF), AFTERLOCK_DEBUG, False),
            'answer changed by the forged publish': (afterlock_run(change=('after-publish', 1, '0 D')), AFTERLOCK_DEBUG, False),
            'answer changed after the forged close': (afterlock_run(change=('after-close', 6, NF + ' FF')), AFTERLOCK_DEBUG, False),
            'answer other than the sender\'s maps': (afterlock_run(change=('*', 3, '0 A')), AFTERLOCK_DEBUG, False),
            'MMIO range answered otherwise': (afterlock_run(change=('*', 6, NF + ' FF')), AFTERLOCK_DEBUG, False),
            'an answer of the forged type': (afterlock_run(change=('*', 0, '0 D')), AFTERLOCK_DEBUG, False),
            'no sender lines': (afterlock_run(), '', False),
        }
        for name, (text, debug, locked) in cases.items():
            with self.subTest(name):
                self.assertNotEqual(self.failures(text, debug, locked), [])

    def test_unlogged_entries_are_not_judged(self):
        # The conventional entry is not in the sender's log: any answer
        # there is neither required nor refused, as long as it stays.
        text = afterlock_run()
        for phase in ('before', 'after-publish', 'after-close'):
            text = text.replace('LOOKUP %s entry 0 10000 0 1 0 7' % phase, 'LOOKUP %s entry 0 10000 0 1 0 3' % phase)
        self.assertEqual(self.failures(text), [])

    def test_differences_are_noted(self):
        log = pj.Log(afterlock_run().replace('ZQPROBE MAP 4 A 3E028000 8', 'ZQPROBE MAP 4 A 3E028000 9'))
        log.read_sender(AFTERLOCK_DEBUG)
        notes = '\n'.join(pj.map_differences(log))
        self.assertIn('only then: type 10 at 3e028000, 8 pages', notes)
        self.assertIn('only now: type 10 at 3e028000, 9 pages', notes)


if __name__ == '__main__':
    unittest.main()
