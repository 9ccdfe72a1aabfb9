#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The flash data area inside the code images the scenarios boot."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zqfw import flash, paths   # noqa: E402


class FlashAreaTest(unittest.TestCase):

    def setUp(self):
        self.work = paths.work_dir('flash-area')

    def provisioned(self, src, enable):
        dst = os.path.join(self.work, 'code.fd')
        flash.provision(src, dst, enable)
        return flash.read_image(src), flash.read_image(dst)

    def assert_only_cnf1_written(self, src, enable):
        before, after = self.provisioned(src, enable)
        self.assertEqual(len(before), len(after))
        start = flash.code_offset(len(before), 0xFFF1DE00)
        changed = [i for i in range(len(before)) if before[i] != after[i]]
        self.assertTrue(changed)
        self.assertGreaterEqual(min(changed), start)
        self.assertLess(max(changed), start + 0x100)
        self.assertEqual(after[start + 0x49], enable)
        self.assertEqual(after[start:start + 4], b'1FNC')   # signature as the directory stores it

    @unittest.skipIf(os.environ.get('ZQ_FW_NO_BUILT') == '1', 'no OVMF built for this release')
    def test_built_images_keep_the_area_erased_and_take_cnf1(self):
        # The Secure Boot variant, where this release's tests use it, has the
        # same flash layout.
        images = [paths.built_firmware()]
        if os.environ.get('ZQ_FW_SECURE_BOOT') == '1':
            images.append(paths.built_sb_firmware())
        for fw in images:
            with self.subTest(fw.name):
                data = flash.read_image(fw.code)
                start = flash.code_offset(len(data), flash.FLASH_DATA_AREA_BASE)
                self.assertEqual(start, 0x299000)
                self.assertEqual(data[start:start + 0x1000], b'\xff' * 0x1000)
                self.assert_only_cnf1_written(fw.code, 1)

    def test_debian_4m_image_has_the_area_erased(self):
        self.assert_only_cnf1_written(paths.debian_firmware().code, 1)

    def test_debian_2m_image_is_refused(self):
        # In the 2 MiB layout 0xFFF1DE00 falls inside the compressed main FV.
        src = os.path.join(paths.debian_ovmf_dir(), 'OVMF_CODE.fd')
        if not os.path.exists(src):
            self.skipTest('no 2 MiB image in this release (Debian 13 ships 4 MiB only)')
        dst = os.path.join(self.work, 'refused.fd')
        with self.assertRaisesRegex(flash.FlashError, 'inside the firmware volume'):
            flash.provision(src, dst, 1)
        self.assertFalse(os.path.exists(dst))

    def test_erased_request_leaves_the_image_unchanged(self):
        before, after = self.provisioned(paths.debian_firmware().code, None)
        self.assertEqual(before, after)


if __name__ == '__main__':
    unittest.main()
