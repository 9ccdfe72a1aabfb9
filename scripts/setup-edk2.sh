#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Provides an EDK II tree with built BaseTools and prints its path on the
# last line of stdout.
#
# EDK2_PATH, when it names an existing tree, is used as it is (BaseTools are
# built in it only if they are missing). Otherwise Debian's edk2 source
# package, at the pinned version, is fetched through apt's source entries,
# unpacked with Debian's patches applied, and cached per user outside the
# clone, keyed by version, so later clones reuse it.
set -euo pipefail

EDK2_DEBIAN_VERSION="${EDK2_DEBIAN_VERSION:-2022.11-6+deb12u2}"
CACHE_ROOT="${ZQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-platform}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

build_basetools() {
  local tree="$1"
  if [ ! -x "$tree/BaseTools/Source/C/bin/GenFw" ]; then
    echo "setup-edk2: building BaseTools in $tree" >&2
    make -C "$tree/BaseTools" -j"$(nproc)" >"$tree/.zq-basetools.log" 2>&1 || {
      tail -40 "$tree/.zq-basetools.log" >&2
      exit 1
    }
  fi
}

# Source entries are derived from the machine's own binary entries (deb822
# files and one-line lists alike), so no mirror is named here.
enable_deb_src() {
  if apt-cache showsrc edk2 2>/dev/null | grep -q "^Version: ${EDK2_DEBIAN_VERSION}\$"; then
    return
  fi
  local tmp
  tmp="$(mktemp -d)"
  python3 - "$tmp" <<'PY'
import glob, os, sys
out = sys.argv[1]
stanzas, lines_out = [], []
for f in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    if os.path.basename(f).startswith('zq-deb-src'):
        continue
    for st in open(f).read().split('\n\n'):
        lines = [l for l in st.splitlines() if l.strip() and not l.lstrip().startswith('#')]
        types = [l for l in lines if l.startswith('Types:')]
        if not types or 'deb' not in types[0].split()[1:]:
            continue
        stanzas.append('\n'.join('Types: deb-src' if l.startswith('Types:') else l for l in lines))
for f in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    if os.path.basename(f).startswith('zq-deb-src') or not os.path.exists(f):
        continue
    for line in open(f):
        parts = line.split()
        if parts and parts[0] == 'deb':
            lines_out.append('deb-src ' + ' '.join(parts[1:]))
if stanzas:
    open(os.path.join(out, 'zq-deb-src.sources'), 'w').write('\n\n'.join(stanzas) + '\n')
if lines_out:
    open(os.path.join(out, 'zq-deb-src.list'), 'w').write('\n'.join(lines_out) + '\n')
PY
  for f in "$tmp"/*; do
    [ -e "$f" ] && $SUDO cp "$f" /etc/apt/sources.list.d/
  done
  rm -rf "$tmp"
  $SUDO apt-get update -qq
}

if [ -n "${EDK2_PATH:-}" ] && [ -d "${EDK2_PATH}/MdePkg" ]; then
  build_basetools "$EDK2_PATH"
  echo "$EDK2_PATH"
  exit 0
fi

DEST="$CACHE_ROOT/edk2-$EDK2_DEBIAN_VERSION"
TREE="$DEST/src"
if [ ! -f "$DEST/.unpacked" ]; then
  enable_deb_src
  rm -rf "$DEST"
  mkdir -p "$DEST"
  (cd "$DEST" && apt-get source --download-only "edk2=$EDK2_DEBIAN_VERSION" >/dev/null 2>&1) || {
    echo "setup-edk2: cannot download edk2 $EDK2_DEBIAN_VERSION source" >&2
    exit 1
  }
  (cd "$DEST" && dpkg-source -x "edk2_${EDK2_DEBIAN_VERSION}.dsc" src >/dev/null)
  touch "$DEST/.unpacked"
fi
build_basetools "$TREE"
echo "$TREE"
