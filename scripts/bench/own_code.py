#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Split the .text of a linked module ELF by where each instruction came from.

Every instruction is charged to the source file its line-table entry names
(the innermost one, so library code inlined into a driver function counts as
library, and driver code inlined into a library function counts as the
driver's). Usage: own_code.py MODULE.debug PACKAGE_SOURCE_DIR [--by-file]
Own code is what the line table places under PACKAGE_SOURCE_DIR.

LTO writes part of the line table against its own "<artificial>" unit
instead of the source file; such instructions are charged to the function
they lie in, which is own code when the package's sources define a
function of that name.
"""
import glob
import os
import re
import subprocess
import sys
from collections import Counter


def attribute(elf, package_dir):
    out = subprocess.run(['objdump', '-d', '-l', '--no-show-raw-insn', '-j', '.text', elf],
                         check=True, capture_output=True, text=True).stdout
    prefix = package_dir.rstrip('/') + '/'
    sources = ''.join(open(f, errors='replace').read()
                      for f in glob.glob(prefix + '**/*.[ch]*', recursive=True))
    addrs = []          # (address, source file) per instruction, in order
    current = '?'
    function = '?'
    for line in out.splitlines():
        m = re.match(r'^[0-9a-f]+ <(.*)>:$', line)
        if m:
            current = '(no line table: assembly)'
            name = subprocess.run(['c++filt', m.group(1)], capture_output=True, text=True).stdout.strip()
            name = re.sub(r'<[^<>]*(<[^<>]*>[^<>]*)*>', '', name.replace('(anonymous namespace)::', ''))
            base = re.sub(r'\(.*$', '', name).split()[-1].split('::')[-1].split('.')[0]
            function = (prefix + '(function ' + base + ')') if re.search(r'\b' + re.escape(base) + r'\s*\(', sources) \
                else '(library function ' + base + ')'
            continue
        if '<artificial>' in line:
            current = function
            continue
        m = re.match(r'^(/\S+|\S+\.(?:c|cpp|h|nasm|S|s)):\d+', line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r'^\s+([0-9a-f]+):\s', line)
        if m:
            addrs.append((int(m.group(1), 16), current))
    sizes = subprocess.run(['objdump', '-h', elf], check=True, capture_output=True, text=True).stdout
    text_end = None
    for line in sizes.splitlines():
        f = line.split()
        if len(f) > 3 and f[1] == '.text':
            text_end = int(f[3], 16) + int(f[2], 16)
    by_file = Counter()
    for i, (addr, src) in enumerate(addrs):
        end = addrs[i + 1][0] if i + 1 < len(addrs) else text_end
        by_file[src] += end - addr
    own = sum(n for f, n in by_file.items() if f.startswith(prefix))
    return own, sum(by_file.values()), by_file


if __name__ == '__main__':
    own, total, by_file = attribute(sys.argv[1], sys.argv[2])
    if '--by-file' in sys.argv:
        for f, n in by_file.most_common():
            print(f'{n:6d}  {f}')
    print(f'own {own} of {total}')
