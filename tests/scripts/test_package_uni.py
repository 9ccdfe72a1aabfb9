#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The package's UNI files as EDK II's packaging tool reads them: every .uni
the .dec and the .inf files name is parsed by the UNI parser of EDK2_PATH's
BaseTools (UPT's, the one that reads MODULE_UNI_FILE and PACKAGE_UNI_FILE;
build only copies them), and holds the strings that parser expects: the
abstract and description of the package and of each module, its name in the
Extra file, a prompt and help for every PCD of the .dec and a message for
every @ValidList error code."""

import glob
import os
import re
import subprocess
import sys
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
PKG = os.path.join(REPO, 'ZqPlatformPkg')
EDK2 = os.environ.get('EDK2_PATH', '')
UPT = os.path.join(EDK2, 'BaseTools', 'Source', 'Python', 'UPT')


def strings(path):
    """The string names of one UNI file, parsed in a child process (UPT's
    logger ends the process on a parse error)."""
    code = '''
import os, sys
sys.path[:0] = [sys.argv[1], os.path.dirname(sys.argv[1])]
import Logger.Log as Logger
Logger.Initialize()
from Library.UniClassObject import UniFileClassObject
class File:
    def __init__(self, path):
        self.Path, self.Dir = path, os.path.dirname(path)
    def __str__(self):
        return self.Path
uni = UniFileClassObject([File(sys.argv[2])])
print(' '.join(sorted({s.StringName for l in uni.OrderedStringList.values() for s in l})))
'''
    run = subprocess.run([sys.executable, '-c', code, UPT, path], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError('%s does not parse:\n%s%s' % (path, run.stdout, run.stderr))
    return set(run.stdout.split())


def defines(path):
    with open(path) as f:
        text = f.read()
    head = dict(re.findall(r'^\s*(\w+)\s*=\s*(\S+)', text.split('[Defines]', 1)[1].split('\n[', 1)[0], re.M))
    extra = re.search(r'\[UserExtensions\.TianoCore\."ExtraFiles"\]\s*\n\s*(\S+)', text)
    return text, head, extra.group(1) if extra else None


@unittest.skipUnless(os.path.isdir(UPT), 'EDK2_PATH names no EDK II tree with BaseTools')
class PackageUniTest(unittest.TestCase):

    def test_package(self):
        text, head, extra = defines(os.path.join(PKG, 'ZqPlatformPkg.dec'))
        self.assertIn('PACKAGE_UNI_FILE', head)
        names = strings(os.path.join(PKG, head['PACKAGE_UNI_FILE']))
        wanted = {'STR_PACKAGE_ABSTRACT', 'STR_PACKAGE_DESCRIPTION'}
        for space, pcd in re.findall(r'^\s*(\w+)\.(Pcd\w+)\|', text, re.M):
            wanted |= {'STR_%s_%s_PROMPT' % (space, pcd), 'STR_%s_%s_HELP' % (space, pcd)}
        for code in re.findall(r'@ValidList\s+0x([0-9A-Fa-f]+)', text):
            wanted.add('STR_gZqPlatformPkgTokenSpaceGuid_ERR_%s' % code.upper())
        self.assertEqual(wanted - names, set())
        self.assertIsNotNone(extra)
        self.assertIn('STR_PROPERTIES_PACKAGE_NAME', strings(os.path.join(PKG, extra)))

    def test_modules(self):
        infs = sorted(glob.glob(os.path.join(PKG, '**', '*.inf'), recursive=True))
        self.assertTrue(infs)
        for inf in infs:
            with self.subTest(inf=os.path.relpath(inf, REPO)):
                _, head, extra = defines(inf)
                self.assertEqual(head.get('MODULE_UNI_FILE'), head['BASE_NAME'] + '.uni')
                folder = os.path.dirname(inf)
                self.assertLessEqual({'STR_MODULE_ABSTRACT', 'STR_MODULE_DESCRIPTION'},
                                     strings(os.path.join(folder, head['MODULE_UNI_FILE'])))
                self.assertEqual(extra, head['BASE_NAME'] + 'Extra.uni')
                self.assertIn('STR_PROPERTIES_MODULE_NAME', strings(os.path.join(folder, extra)))


if __name__ == '__main__':
    unittest.main()
