#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make lint's checks (scripts/lint/lint.py) on a copy of this tree in a
throwaway git repository: the copy as it stands passes every check, and
each check fails on a fault planted in the copy, naming it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
EDK2 = os.environ.get('EDK2_PATH', '')
PKG = 'ZqPlatformPkg'
IDENTITY = {
    'GIT_AUTHOR_NAME': 'Zq Tester', 'GIT_AUTHOR_EMAIL': 'tester@example.com',
    'GIT_COMMITTER_NAME': 'Zq Tester', 'GIT_COMMITTER_EMAIL': 'tester@example.com',
}
# What the copy takes from this tree: what the checks read.
COPIED = (PKG, 'README.md', 'docs', 'scripts/lint/lint.py')


def tools():
    out = subprocess.run([os.path.join(REPO, 'scripts', 'setup-lint.sh'), EDK2],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


@unittest.skipUnless(os.path.isfile(os.path.join(EDK2, 'BaseTools', 'Scripts', 'PatchCheck.py')),
                     'EDK2_PATH names no EDK II tree')
class LintTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tools = tools()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zq-lint-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, 'tree')
        os.makedirs(self.root)
        self.git('init', '-q', '-b', 'main')
        # History before make lint came in is not judged: an unsigned
        # commit with the package and docs.
        for path in COPIED[:-1]:
            src = os.path.join(REPO, path)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(self.root, path))
            else:
                shutil.copy(src, os.path.join(self.root, path))
        self.git('add', '-A')
        self.git('commit', '-q', '-m', 'Start of the copy')
        os.makedirs(os.path.join(self.root, 'scripts', 'lint'))
        shutil.copy(os.path.join(REPO, COPIED[-1]), os.path.join(self.root, COPIED[-1]))
        self.commit('scripts: add make lint', 'The checks the copy is judged by.')

    # -- helpers ----------------------------------------------------------------

    def git(self, *args):
        return subprocess.run(['git', *args], cwd=self.root, check=True, capture_output=True,
                              text=True, env=dict(os.environ, **IDENTITY)).stdout

    def commit(self, subject, body, signed=True, paths=('-A',)):
        self.git('add', *paths)
        self.git('commit', '-q', *(['-s'] if signed else []), '-m', subject, '-m', body)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.path(rel), 'rb') as f:
            return f.read().decode('utf-8')

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), 'wb') as f:
            f.write(text.encode('utf-8'))

    def replace(self, rel, old, new, count=1):
        text = self.read(rel)
        self.assertIn(old, text, f'{rel} no longer holds what the fault is planted in')
        self.write(rel, text.replace(old, new, count))

    def lint(self, *checks):
        res = subprocess.run(['/usr/bin/python3', self.path('scripts/lint/lint.py'), '--root', self.root,
                              '--edk2', EDK2, '--tools', self.tools, *checks],
                             capture_output=True, text=True)
        return res.returncode, res.stdout + res.stderr

    def assertFails(self, check, pattern):
        status, out = self.lint(check)
        self.assertNotEqual(status, 0, out)
        self.assertIn(f'lint: {check}: FAIL', out)
        self.assertRegex(out, pattern)
        return out

    # -- the copy as it stands ------------------------------------------------------

    def test_copy_passes_every_check(self):
        status, out = self.lint()
        self.assertEqual(status, 0, out)
        for check in ('spelling', 'markdown', 'encoding', 'dsc', 'guids', 'library-classes',
                      'dependencies', 'ecc', 'commits'):
            self.assertIn(f'lint: {check}: PASS', out)
        # Only the commit that brought lint in is judged, not the unsigned one.
        self.assertIn('1 commit(s) since', out)

    def test_tree_without_configuration(self):
        # An EDK II tree without EDK II's lint configuration is refused by
        # name, before any check runs.
        tree = os.path.join(self.tmp, 'old-edk2')
        for rel in ('.pytool/Plugin/SpellCheck/cspell.base.yaml', 'BaseTools/Scripts/PatchCheck.py'):
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            shutil.copy(os.path.join(EDK2, rel), os.path.join(tree, rel))
        res = subprocess.run(['/usr/bin/python3', self.path('scripts/lint/lint.py'), '--root', self.root,
                              '--edk2', tree, '--tools', self.tools], capture_output=True, text=True)
        self.assertEqual(res.returncode, 1, res.stdout)
        self.assertIn('has no .markdownlint.yaml, BaseTools/Source/Python/Ecc/EccMain.py', res.stdout)
        self.assertNotIn('== lint:', res.stdout)

    # -- one planted fault each ----------------------------------------------------

    def test_spelling(self):
        cases = [
            ('README.md', '# ', '# Recieve ', r'README\.md:\d+:\d+ - Unknown word \(Recieve\)'),
            # .cpp is scanned too, which EDK II's plugin skips by default.
            (f'{PKG}/RescueHotkeyDxe/RescueHotkeyDxe.cpp', '/** @file', '/** @file Occured',
             r'RescueHotkeyDxe\.cpp:\d+:\d+ - Unknown word \(Occured\)'),
            # The package's words come from its .ci.yaml and nowhere else.
            (f'{PKG}/{PKG}.ci.yaml', '"zqloader",', '', r'Unknown word \(zqloader\)'),
        ]
        # One cspell run finds all three, each named with its place.
        for rel, old, new, _ in cases:
            self.replace(rel, old, new)
        out = self.assertFails('spelling', cases[0][3])
        for _, _, _, pattern in cases[1:]:
            self.assertRegex(out, pattern)

    def test_markdown(self):
        self.write('docs/extra.md', '# Extra\n\n```\nno language\n```\n')
        self.assertFails('markdown', r'docs/extra\.md:3 .*MD040')

    def test_encoding(self):
        dxe = f'{PKG}/RescueHotkeyDxe/RescueHotkeyDxe.h'
        cases = [
            (dxe, lambda t: t.replace('\r\n', '\n'), rf'{dxe}:1: line ending is not CRLF'),
            (dxe, lambda t: t.replace('\r\n', '\n', 3), rf'{dxe}:1: line ending is not CRLF'),
            (dxe, lambda t: '\ufeff' + t, rf'{dxe}: UTF-8 byte order mark'),
            (dxe, lambda t: t.replace('#define', '#define\t', 1), rf'{dxe}:\d+: tab'),
            (dxe, lambda t: t.replace('\r\n', ' \r\n', 1), rf'{dxe}:1: trailing whitespace'),
            ('docs/contributing.md', lambda t: t.replace('\n', '\r\n'),
             r'docs/contributing\.md:1: CR in a file kept with LF endings'),
        ]
        for rel, change, pattern in cases:
            with self.subTest(pattern):
                original = self.read(rel)
                try:
                    self.write(rel, change(original))
                    self.assertFails('encoding', pattern)
                finally:
                    self.write(rel, original)
        with open(self.path(dxe), 'ab') as f:
            f.write(b'/* \xff */\r\n')
        self.assertFails('encoding', rf'{dxe}: not UTF-8')

    def test_dsc_lists_every_module(self):
        dsc = f'{PKG}/{PKG}.dsc'
        inf = f'{PKG}/MemoryMapHandoffDxe/MemoryMapHandoffDxe.inf'
        self.write(dsc, '\r\n'.join(l for l in self.read(dsc).split('\r\n') if inf not in l))
        self.assertFails('dsc', rf'{inf}: not in {dsc}')
        # Listed in a file the .dsc includes, inside its [Components], it counts.
        self.write(f'{PKG}/Extra.dsc.inc', f'  {inf}\r\n')
        self.write(dsc, self.read(dsc).replace(
            '[Components', f'[Components.X64]\r\n!include {PKG}/Extra.dsc.inc\r\n\r\n[Components', 1))
        status, out = self.lint('dsc')
        self.assertEqual(status, 0, out)

    def test_guids(self):
        dxe = f'{PKG}/RescueHotkeyDxe/RescueHotkeyDxe.inf'
        sender = f'{PKG}/MemoryMapHandoffDxe/MemoryMapHandoffDxe.inf'
        ours = re.search(r'FILE_GUID\s*=\s*(\S+)', self.read(dxe)).group(1)
        theirs = re.search(r'FILE_GUID\s*=\s*(\S+)',
                           open(os.path.join(EDK2, 'MdeModulePkg/Core/Dxe/DxeMain.inf')).read()).group(1)
        original = self.read(sender)
        self.write(sender, re.sub(r'(FILE_GUID\s*=\s*)\S+', lambda m: m.group(1) + ours, original))
        self.assertFails('guids', rf'(?i){ours}: ({sender} FILE_GUID and {dxe}|{dxe} FILE_GUID and {sender}) FILE_GUID')
        self.write(sender, re.sub(r'(FILE_GUID\s*=\s*)\S+', lambda m: m.group(1) + theirs, original))
        self.assertFails('guids', rf'(?i){theirs}: {sender} FILE_GUID is also EDK II\'s '
                                  r'MdeModulePkg/Core/Dxe/DxeMain\.inf')
        self.write(sender, original)
        # A module's FILE_GUID written into the sources as a data GUID.
        header = f'{PKG}/Test/Include/RegionKindTestProbe.h'
        d = ours.replace('-', '')
        literal = (f'0x{d[0:8]}, 0x{d[8:12]}, 0x{d[12:16]}, {{ '
                   + ', '.join(f'0x{d[i:i + 2]}' for i in range(16, 32, 2)) + ' }')
        text = self.read(header)
        self.write(header, re.sub(r'0x[0-9A-Fa-f]{8}, 0x[^}]*\}', literal, text, count=1))
        self.assertNotEqual(self.read(header), text)
        self.assertFails('guids', rf'(?i){header}:\d+: {ours} is the {dxe} FILE_GUID')

    def test_library_classes(self):
        self.write(f'{PKG}/Include/Library/ZqThingLib.h', '/** @file\r\n  A class.\r\n**/\r\n')
        self.assertFails('library-classes', r'Include/Library/ZqThingLib\.h: library header without a class')

    def test_dependencies(self):
        inf = f'{PKG}/RescueHotkeyDxe/RescueHotkeyDxe.inf'
        self.replace(inf, '  MdePkg/MdePkg.dec\r\n', '  MdePkg/MdePkg.dec\r\n  NetworkPkg/NetworkPkg.dec\r\n')
        self.assertFails('dependencies', rf'{inf}: depends on NetworkPkg/NetworkPkg\.dec')

    def test_ecc(self):
        header = f'{PKG}/Include/Guid/MemoryMapHandoff.h'
        self.replace(header, '#endif', 'VOID\r\nZqCountThings (\r\n  IN int  Count\r\n  )\r\n{\r\n}\r\n\r\n#endif')
        out = self.assertFails('ecc', rf'{header}:\d+: \[7001\] .*Parameter Count')
        self.assertRegex(out, rf'{header}:\d+: \[6004\] .*Function definition')

    def test_commits(self):
        rel = 'docs/contributing.md'
        cases = [
            ('no Signed-off-by', dict(subject='docs: say more', signed=False),
             r'Missing Signed-off-by'),
            ('subject too long', dict(subject='docs: ' + 'a' * 70),
             r'subject longer than 72 characters'),
            ('two top-level folders', dict(subject='docs: say more', extra='tests/x.txt'),
             r'touches docs/, tests/: one top-level folder'),
            ('subject not naming the folder', dict(subject='Documentation: say more'),
             r'Subject line not in "package,package: description" format'),
            ('LF in a package file', dict(subject='ZqPlatformPkg: add a note',
                                          file=f'{PKG}/Note.txt', text='a note\n'),
             r'Line ending .* is not CRLF'),
        ]
        for name, case, pattern in cases:
            with self.subTest(name):
                head = self.git('rev-parse', 'HEAD').strip()
                try:
                    self.write(case.get('file', rel), case.get('text', self.read(rel) + '\nMore.\n'))
                    if 'extra' in case:
                        self.write(case['extra'], 'x\n')
                    self.commit(case['subject'], 'Why the change is made.', signed=case.get('signed', True))
                    self.assertFails('commits', pattern)
                finally:
                    self.git('reset', '-q', '--hard', head)
                    self.git('clean', '-q', '-fd')
        # A merge is refused even when both sides pass.
        self.git('checkout', '-q', '-b', 'side')
        self.write('docs/side.md', '# Side\n')
        self.commit('docs: add a side page', 'For the merge.')
        self.git('checkout', '-q', 'main')
        self.write('docs/main.md', '# Main\n')
        self.commit('docs: add a main page', 'For the merge.')
        self.git('merge', '-q', '--no-ff', '-m', 'docs: merge the side page', 'side')
        self.assertFails('commits', r'merge commit \(rebase instead\)')


if __name__ == '__main__':
    unittest.main()
