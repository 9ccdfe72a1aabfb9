# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""fpdt.py on a fragment of a boot performance table captured from the test
platform (fbpt-fragment.hex: the header, the basic boot record and the
records of a few drivers, ours among them, and of the hand-off), as it is
and with faults planted in it."""
import os
import struct
import unittest

import fpdt

HERE = os.path.dirname(os.path.abspath(__file__))


def fragment():
    with open(os.path.join(HERE, 'fbpt-fragment.hex')) as f:
        return bytes.fromhex(''.join(line.split('#', 1)[0] for line in f))


def records_at(data):
    """Offsets of the records after the header."""
    out, off = [], 8
    while off < len(data):
        out.append(off)
        off += data[off + 2]
    return out


class CapturedFragment(unittest.TestCase):
    def test_reads_the_drivers_entries_and_the_hand_off(self):
        basic, records = fpdt.parse(fragment())
        self.assertGreater(basic['os_loader_start_image_start'], 0)
        entries = fpdt.entries(records)
        for name in ('RescueHotkeyDxe', 'MemoryMapHandoffDxe', 'RegionKindService', 'DiskIoDxe', 'SmmLockBox'):
            self.assertIn(name, entries)
            self.assertEqual(len(entries[name]), 1, name)
            # Entries of drivers take microseconds to milliseconds, never
            # what a misread timestamp or a wrong pairing would give.
            self.assertTrue(1e3 < entries[name][0] < 1e9, (name, entries[name]))
        calls = [(name, d) for pid, name, _g, _b, d in fpdt.pairs(records) if pid == fpdt.FUNCTION_START]
        names = [n for n, _ in calls]
        self.assertIn('OnEndOfDxeSettle', names)
        self.assertTrue(any(n.startswith('MemoryMapHandoff') and n.endswith(('Handler', 'InlineH')) for n in names), names)
        # The sender's notification contains the service's handler calls.
        sender = dict(calls)['OnEndOfDxeSettle']
        handlers = sum(d for n, d in calls if n != 'OnEndOfDxeSettle')
        self.assertLess(handlers, sender)

    def test_a_wrapped_counter_still_gives_the_duration(self):
        """The emulated platform's counter wraps every 4.69 s: an end record
        stamped after the wrap has the smaller timestamp."""
        data = bytearray(fragment())
        _, records = fpdt.parse(bytes(data))
        begin = next(r for r in records if r.progress_id == fpdt.MODULE_START and r.string == 'RescueHotkeyDxe')
        end = next(r for r in records if r.progress_id == fpdt.MODULE_END and r.string == 'RescueHotkeyDxe')
        want = end.timestamp - begin.timestamp
        # Move the begin to just before the wrap, the end just after it.
        new_begin = int(fpdt.PM_TIMER_WRAP_NS) - 1000
        struct.pack_into('<Q', data, begin.offset + 10, new_begin)
        struct.pack_into('<Q', data, end.offset + 10, new_begin + want - int(fpdt.PM_TIMER_WRAP_NS) + 1)
        got = fpdt.entries(fpdt.parse(bytes(data))[1])['RescueHotkeyDxe'][0]
        self.assertAlmostEqual(got, want, delta=2)


class PlantedFaults(unittest.TestCase):
    def assertRefused(self, data, what):
        with self.assertRaises(fpdt.FpdtError, msg=what):
            fpdt.parse(bytes(data))

    def test_refuses_what_it_cannot_account_for(self):
        good = fragment()
        offs = records_at(good)
        last = offs[-1]
        string_rec = next(o for o in offs if struct.unpack_from('<H', good, o)[0] == fpdt.DYNAMIC_STRING_EVENT)

        def with_byte(off, value):
            d = bytearray(good)
            d[off] = value
            return d

        cases = [
            ('signature', bytearray(b'XBPT') + good[4:]),
            ('table longer than what was read', bytearray(good[:4]) + struct.pack('<I', len(good) + 1) + good[8:]),
            # A zero length would loop for ever on the same record.
            ('record of length 0', with_byte(offs[2] + 2, 0)),
            ('record running past the table', with_byte(last + 2, good[last + 2] + 1)),
            ('string record shorter than its fixed part', with_byte(string_rec + 2, 20)),
            ('no basic boot record', with_byte(offs[0], 0x77)),
        ]
        # A string without its terminator: the fragment's first string
        # record filled to its end.
        d = bytearray(good)
        n = d[string_rec + 2]
        d[string_rec + 4 + fpdt.FIXED[fpdt.DYNAMIC_STRING_EVENT]:string_rec + n] = b'A' * (n - 4 - fpdt.FIXED[fpdt.DYNAMIC_STRING_EVENT])
        cases.append(('string without terminator', d))
        for what, data in cases:
            with self.subTest(what):
                self.assertRefused(data, what)

    def test_an_end_without_its_begin_pairs_nothing(self):
        """A table cut before a begin record leaves its end unmatched: no
        duration is made up from another module's begin."""
        good = fragment()
        _, records = fpdt.parse(good)
        cut = [r for r in records if not (r.progress_id == fpdt.MODULE_START and r.string == 'DiskIoDxe')]
        self.assertNotIn('DiskIoDxe', fpdt.entries(cut))
        self.assertIn('RescueHotkeyDxe', fpdt.entries(cut))


if __name__ == '__main__':
    unittest.main()
