#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Split the .text of a linked module ELF by where each instruction came from.

Every instruction is charged to the source file its line-table entry names
(the innermost one, so library code inlined into a driver function counts as
library, and driver code inlined into a library function counts as the
driver's). Usage: own_code.py MODULE.debug PACKAGE_DIR_NAME [--by-file]
"""
import re
import subprocess
import sys
from collections import Counter


def attribute(elf, package):
    out = subprocess.run(['objdump', '-d', '-l', '--no-show-raw-insn', '-j', '.text', elf],
                         check=True, capture_output=True, text=True).stdout
    addrs = []          # (address, source file) per instruction, in order
    current = '?'
    for line in out.splitlines():
        if re.match(r'^[0-9a-f]+ <.*>:$', line):
            current = '(no line table: assembly)'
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
    own = sum(n for f, n in by_file.items() if '/' + package + '/' in f)
    return own, sum(by_file.values()), by_file


if __name__ == '__main__':
    own, total, by_file = attribute(sys.argv[1], sys.argv[2])
    if '--by-file' in sys.argv:
        for f, n in by_file.most_common():
            print(f'{n:6d}  {f}')
    print(f'own {own} of {total}')
