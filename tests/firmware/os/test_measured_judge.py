#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The measured-boot judge on the event log of a real recovery boot
(data/recovery-event-log.bin, captured by measured_boot.py on Debian's
prebuilt OVMF with a swtpm), and on the same log with the launch moved or
changed as a broken driver would leave it."""

import hashlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import measured_boot as mb  # noqa: E402
from zqmeasure import eventlog  # noqa: E402

DATA = os.path.join(HERE, 'data')


def captured():
    with open(os.path.join(DATA, 'recovery-event-log.bin'), 'rb') as f:
        log = eventlog.parse(f.read())
    with open(os.path.join(DATA, 'recovery-event-log.json')) as f:
        facts = json.load(f)
    return log, bytes.fromhex(facts['loader_sha256']), bytes.fromhex(facts['kernel_sha256'])


def find(log, pred):
    return next(i for i, e in enumerate(log.events) if pred(e))


def is_loader(digest):
    return lambda e: e.type == eventlog.EV_EFI_BOOT_SERVICES_APPLICATION and e.digests['sha256'] == digest


def is_action(e):
    return e.type == eventlog.EV_EFI_ACTION and e.data == mb.LAUNCH_ACTION


def move_launch(log, digest, before):
    """The driver's action and the loader's event moved (together, in
    order) in front of the first event before(e) accepts, as a launch that
    ran before the firmware's own ready-to-boot measurements would be."""
    a, l = find(log, is_action), find(log, is_loader(digest))
    launch = [log.events[a], log.events[l]]
    rest = [e for i, e in enumerate(log.events) if i not in (a, l)]
    at = next(i for i, e in enumerate(rest) if before(e))
    log.events = rest[:at] + launch + rest[at:]


def drop(log, pred):
    log.events = [e for e in log.events if not pred(e)]


def swap_launch(log, digest):
    a, l = find(log, is_action), find(log, is_loader(digest))
    log.events[a], log.events[l] = log.events[l], log.events[a]


def retype_action(log):
    e = log.events[find(log, is_action)]
    e.data = b'RescueHotkeyDxe: something else'


class CapturedRecoveryLog(unittest.TestCase):
    def test_the_captured_recovery_boot_passes(self):
        log, loader, kernel = captured()
        problems, notes = mb.judge_recovery(log, loader, kernel)
        self.assertEqual(problems, [])
        self.assertIn('\\ZQVEM\\zqloader.efi', notes[0])

    def test_a_launch_out_of_place_or_altered_fails(self):
        cases = [
            ('launch before the first separator', 'before the PCR',
             lambda log, d: move_launch(log, d, lambda e: e.type == eventlog.EV_SEPARATOR)),
            ('launch before the boot-option action', 'before the boot-option action',
             lambda log, d: move_launch(log, d, lambda e: e.data == eventlog.CALLING_EFI_APPLICATION)),
            ('no launch action', 'launch actions',
             lambda log, d: drop(log, is_action)),
            ('action after the loader event', 'does not directly precede',
             swap_launch),
            ('action with other text', 'launch actions',
             lambda log, d: retype_action(log)),
            ('loader never measured', 'Authenticode',
             lambda log, d: drop(log, is_loader(d))),
            ('loader event after the kernel\'s', 'kernel event',
             lambda log, d: log.events.append(log.events.pop(find(log, is_loader(d))))),
            ('a second loader run', 'Authenticode',
             lambda log, d: log.events.append(log.events[find(log, is_loader(d))])),
        ]
        for name, expected, plant in cases:
            with self.subTest(name):
                log, loader, kernel = captured()
                plant(log, loader)
                problems, _ = mb.judge_recovery(log, loader, kernel)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_the_action_digest_is_the_hash_of_its_text(self):
        log, _, _ = captured()
        action = log.events[find(log, is_action)]
        self.assertEqual(action.pcr, 4)
        self.assertEqual(action.digests['sha256'], hashlib.sha256(mb.LAUNCH_ACTION).digest())
        self.assertEqual(action.digests['sha1'], hashlib.sha1(mb.LAUNCH_ACTION).digest())


if __name__ == '__main__':
    unittest.main()
