#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/setup-edk2.sh and scripts/edk2-build.sh on a small EDK II tree:
the real edksetup.sh and BuildEnv of EDK2_PATH, a BaseTools makefile and a
`build` command that only record what they were asked to do."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
EDK2 = os.environ.get('EDK2_PATH', '')

# Stands in for EDK II's build: prints its arguments and the Conf/ it was given.
FAKE_BUILD = '''#!/bin/sh
echo "CONF_PATH=$CONF_PATH"
echo "ARGS=$*"
'''


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)


@unittest.skipUnless(os.path.isfile(os.path.join(EDK2, 'edksetup.sh')), 'EDK2_PATH names no EDK II tree')
class Edk2ScriptsTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zq-edk2-scripts-')
        self.addCleanup(shutil.rmtree, self.tmp)
        self.tree = os.path.join(self.tmp, 'edk2')
        os.makedirs(os.path.join(self.tree, 'MdePkg'))
        os.makedirs(os.path.join(self.tree, 'BaseTools', 'Conf'))
        shutil.copy(os.path.join(EDK2, 'edksetup.sh'), self.tree)
        shutil.copy(os.path.join(EDK2, 'BaseTools', 'BuildEnv'), os.path.join(self.tree, 'BaseTools'))
        for name in ('build_rule', 'target'):
            shutil.copy(os.path.join(EDK2, 'BaseTools', 'Conf', name + '.template'),
                        os.path.join(self.tree, 'BaseTools', 'Conf'))
        self.tools_def('*_GCC_X64_CC_PATH = gcc\n*_GCC5_X64_CC_PATH = gcc\n')
        # EDK II's tree ships a Conf/ folder of its own, as Debian's does.
        write(os.path.join(self.tree, 'Conf', 'ReadMe.txt'), 'templates go to the workspace\n')
        write(os.path.join(self.tree, 'BaseTools', 'BinWrappers', 'PosixLike', 'build'), FAKE_BUILD, 0o755)
        self.basetools_make(fails=False)
        self.env = dict(os.environ, EDK2_PATH=self.tree, ZQ_EDK2_WORKSPACE=os.path.join(self.tmp, 'ws'))
        for name in ('TOOL_CHAIN_TAG', 'WORKSPACE', 'CONF_PATH', 'EDK_TOOLS_PATH', 'PACKAGES_PATH',
                     'CUSTOM_STACK_CHECK_LIB'):
            self.env.pop(name, None)

    def tools_def(self, text):
        write(os.path.join(self.tree, 'BaseTools', 'Conf', 'tools_def.template'), text)

    def basetools_make(self, fails):
        # GenFw first, as EDK II's BaseTools build makes it, then the outcome.
        write(os.path.join(self.tree, 'BaseTools', 'GNUmakefile'),
              'all:\n\tmkdir -p Source/C/bin && touch Source/C/bin/GenFw && chmod +x Source/C/bin/GenFw\n'
              '\techo built >>%s/make-runs\n\t%s\n' % (self.tmp, 'false' if fails else 'true'))

    def run_script(self, name, *args, env=None):
        return subprocess.run([os.path.join(REPO, 'scripts', name)] + list(args), env=env or self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def make_runs(self):
        path = os.path.join(self.tmp, 'make-runs')
        return len(read(path).split()) if os.path.exists(path) else 0

    def test_half_built_basetools_are_built_again(self):
        self.basetools_make(fails=True)
        self.assertNotEqual(self.run_script('setup-edk2.sh').returncode, 0)
        # GenFw exists now, yet the build never finished: the next run builds again.
        self.assertNotEqual(self.run_script('setup-edk2.sh').returncode, 0)
        self.assertEqual(self.make_runs(), 2)
        self.basetools_make(fails=False)
        done = self.run_script('setup-edk2.sh')
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip().splitlines()[-1], self.tree)
        self.assertEqual(self.run_script('setup-edk2.sh').returncode, 0)
        self.assertEqual(self.make_runs(), 3)

    def test_basetools_without_brotli_sources_leave_brotlicompress_out(self):
        c = os.path.join(self.tree, 'BaseTools', 'Source', 'C')
        # EDK II's list of C tools, continued over lines, and makefiles that
        # record which tools they were asked for.
        write(os.path.join(c, 'GNUmakefile'),
              'APPLICATIONS = \\\n  BrotliCompress \\\n  GenFw \\\n  VfrCompile\n\n'
              'all:\n\techo "C $(APPLICATIONS) $(EDK2_PATH)" >>%s/make-runs\n' % self.tmp)
        write(os.path.join(self.tree, 'BaseTools', 'Source', 'Python', 'GNUmakefile'),
              'all:\n\techo Python >>%s/make-runs\n' % self.tmp)
        brotli = os.path.join(c, 'BrotliCompress', 'brotli')
        cases = [
            # (the brotli copy: None absent, [] empty, files), what gets built
            (None, ['C GenFw VfrCompile ' + self.tree, 'Python']),
            ([], ['C GenFw VfrCompile ' + self.tree, 'Python']),
            (['common/version.h'], ['built']),
        ]
        for files, expected in cases:
            with self.subTest(brotli=files):
                shutil.rmtree(os.path.dirname(brotli), ignore_errors=True)
                os.makedirs(os.path.dirname(brotli))
                for name in files if files is not None else []:
                    write(os.path.join(brotli, name), '')
                if files == []:
                    os.makedirs(brotli)
                for path in (os.path.join(self.tmp, 'make-runs'), os.path.join(self.tree, '.zq-basetools-built')):
                    if os.path.exists(path):
                        os.remove(path)
                # Run from make test's loop, whose command line clears EDK2_PATH
                # in MAKEFLAGS: BaseTools still get the tree.
                r = self.run_script('setup-edk2.sh', env=dict(self.env, MAKEFLAGS=' EDK2_PATH=', MAKELEVEL='1'))
                self.assertEqual(r.returncode, 0, r.stderr)
                runs = [' '.join(l.split()) for l in read(os.path.join(self.tmp, 'make-runs')).splitlines()]
                self.assertEqual(runs, expected)

    def build_args(self, *args, env=None):
        r = self.run_script('edk2-build.sh', *args, env=env)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        lines = dict(l.split('=', 1) for l in r.stdout.splitlines() if '=' in l)
        return lines['CONF_PATH'], lines['ARGS'].split()

    def test_defaults_give_way_only_to_their_own_option(self):
        dsc = ['-p', 'ZqPlatformPkg/ZqPlatformPkg.dsc']
        cases = [
            ([], dsc + ['-b', 'DEBUG', '-b', 'RELEASE', '-a', 'X64', '-t', 'GCC']),
            (['-b', 'RELEASE'], dsc + ['-a', 'X64', '-t', 'GCC', '-b', 'RELEASE']),
            (['-p', 'Other/Other.dsc', '-t', 'GCC5'],
             ['-b', 'DEBUG', '-b', 'RELEASE', '-a', 'X64', '-p', 'Other/Other.dsc', '-t', 'GCC5']),
            (['--arch=IA32', 'clean'], dsc + ['-b', 'DEBUG', '-b', 'RELEASE', '-t', 'GCC', '--arch=IA32', 'clean']),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                args = self.build_args(*given)[1]
                self.assertEqual([a for a in args if a != '-n' and not a.isdigit()], expected)

    def test_tag_follows_the_tree_unless_set(self):
        cases = [
            ('*_GCC5_X64_CC_PATH = gcc\n*_GCC48_X64_CC_PATH = gcc\n', None, 'GCC5'),
            ('*_GCC_X64_CC_PATH = gcc\n*_GCC5_X64_CC_PATH = gcc\n', None, 'GCC'),
            ('*_GCC_X64_CC_PATH = gcc\n', None, 'GCC'),
            ('*_GCC5_X64_CC_PATH = gcc\n', 'CLANGDWARF', 'CLANGDWARF'),
        ]
        for tools_def, tag, expected in cases:
            with self.subTest(tools_def=tools_def, tag=tag):
                self.tools_def(tools_def)
                env = dict(self.env, **({'TOOL_CHAIN_TAG': tag} if tag else {}))
                args = self.build_args(env=env)[1]
                self.assertEqual(args[args.index('-t') + 1], expected)

    def test_stack_check_choice_reaches_the_build(self):
        cases = [
            ({}, [], None),
            ({'CUSTOM_STACK_CHECK_LIB': 'DYNAMIC'}, [], 'CUSTOM_STACK_CHECK_LIB=DYNAMIC'),
            ({'CUSTOM_STACK_CHECK_LIB': 'STATIC'}, [], 'CUSTOM_STACK_CHECK_LIB=STATIC'),
            ({'CUSTOM_STACK_CHECK_LIB': ''}, [], None),
            # A choice on the command line wins and is not given twice.
            ({'CUSTOM_STACK_CHECK_LIB': 'DYNAMIC'}, ['-D', 'CUSTOM_STACK_CHECK_LIB=STATIC'], 'CUSTOM_STACK_CHECK_LIB=STATIC'),
        ]
        for extra, given, expected in cases:
            with self.subTest(env=extra, given=given):
                args = self.build_args(*given, env=dict(self.env, **extra))[1]
                defines = [args[i + 1] for i, a in enumerate(args) if a == '-D']
                self.assertEqual(defines, [expected] if expected else [])

    def test_conf_stays_in_the_workspace(self):
        conf = self.build_args()[0]
        self.assertEqual(conf, os.path.join(self.tmp, 'ws', 'Conf'))
        self.assertTrue(os.path.isfile(os.path.join(conf, 'BuildEnv.sh')))
        self.assertTrue(os.path.isfile(os.path.join(conf, 'tools_def.txt')))
        self.assertEqual(os.listdir(os.path.join(self.tree, 'Conf')), ['ReadMe.txt'])
        # A workspace built from another tree before takes this tree's templates.
        self.tools_def('*_GCC_X64_CC_PATH = gcc\n# this tree\n')
        self.build_args()
        self.assertIn('# this tree', read(os.path.join(conf, 'tools_def.txt')))


if __name__ == '__main__':
    unittest.main(verbosity=2)
