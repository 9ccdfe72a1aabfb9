#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Provides an EDK II tree with built BaseTools and prints its path on the
# last line of stdout.
#
# EDK2_PATH, when it names an existing tree, is used as it is (BaseTools are
# built in it unless a previous run here finished building them).
# Otherwise ZQ_EDK2 picks one of the Debian releases of scripts/edk2-versions
# (default: the first, the newest). Its edk2 source package is fetched from
# the Debian archive of the machine's apt entries and verified against the
# release's signed Sources index, or for a source only in the archive's pool
# ("pool:<suite>") against its uploader's signature with the debian-keyring
# of that suite's signed index (scripts/debian-archive.sh), unpacked with
# Debian's patches applied in series order, and cached per user outside the
# clone, keyed by version, so later clones reuse it:
#   $ZQ_CACHE_DIR/edk2-<Debian version>/src      the tree (read-only to builds:
#                                                Conf/ lives in each workspace)
#   $ZQ_CACHE_DIR/edk2-<Debian version>/.unpacked        tree complete
#   $ZQ_CACHE_DIR/edk2-<Debian version>/.basetools-built BaseTools complete
# Concurrent runs serialise on a lock per version; a tree is only ever
# published whole (unpacked and patched elsewhere, then renamed into place).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_ROOT="${ZQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-platform}"
# shellcheck source=scripts/debian-archive.sh
. "$REPO/scripts/debian-archive.sh"

# build_basetools TREE MARKER: builds BaseTools unless MARKER says a whole
# build finished. GenFw alone proves nothing: it is one of the first tools
# built, so an interrupted build would otherwise pass for a complete one.
# BaseTools' makefiles find the tree's headers through EDK2_PATH (2025.02
# on). This project's make hands its own EDK2_PATH down in MAKEFLAGS (make
# test clears it for the other releases), so their make gets the tree
# itself and none of the caller's make settings.
basetools_make() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make "$@" EDK2_PATH="$tree"
}

build_basetools() {
  local tree="$1" marker="$2" log apps=""
  [ -f "$marker" ] && return 0
  log="$(dirname "$marker")/.zq-basetools.log"
  echo "setup-edk2: building BaseTools in $tree" >&2
  if [ -d "$tree/BaseTools/Source/C/BrotliCompress" ] &&
     [ -z "$(ls -A "$tree/BaseTools/Source/C/BrotliCompress/brotli" 2>/dev/null)" ]; then
    # No brotli sources for BaseTools: a git checkout without its submodules
    # (upstream's own repository), or a tarball that leaves that copy out
    # (Debian's 2026.05 one). The package and OVMF need no BrotliCompress, so
    # the other tools are built; MdePkg only needs the MIPI SyS-T include
    # folder to exist.
    echo "setup-edk2: $tree has no BaseTools brotli sources; BaseTools without BrotliCompress" >&2
    mkdir -p "$tree/MdePkg/Library/MipiSysTLib/mipisyst/library/include"
    apps="$(tr -d '\r' <"$tree/BaseTools/Source/C/GNUmakefile" |
            awk '/^APPLICATIONS *=/ {on = 1; sub(/^APPLICATIONS *=/, "")}
                 on {line = $0; sub(/\\$/, "", line); printf "%s ", line; if ($0 !~ /\\$/) exit}' |
            sed 's/BrotliCompress//')"
  fi
  if [ -n "$apps" ]; then
    { basetools_make -C "$tree/BaseTools/Source/C" -j"${ZQ_BUILD_JOBS:-$(nproc)}" APPLICATIONS="$apps" &&
      basetools_make -C "$tree/BaseTools/Source/Python"; } >"$log" 2>&1
  else
    basetools_make -C "$tree/BaseTools" -j"${ZQ_BUILD_JOBS:-$(nproc)}" >"$log" 2>&1
  fi || {
    tail -40 "$log" >&2
    echo "setup-edk2: BaseTools build failed, see $log" >&2
    exit 1
  }
  touch "$marker"
}

if [ -n "${EDK2_PATH:-}" ]; then
  if [ ! -d "${EDK2_PATH}/MdePkg" ]; then
    echo "setup-edk2: EDK2_PATH=$EDK2_PATH is not an EDK II tree (no MdePkg)" >&2
    exit 1
  fi
  EDK2_PATH="$(cd "$EDK2_PATH" && pwd)"
  exec 9>"$EDK2_PATH/.zq-setup.lock"
  flock 9
  build_basetools "$EDK2_PATH" "$EDK2_PATH/.zq-basetools-built"
  echo "$EDK2_PATH"
  exit 0
fi

zq_release

DEST="$CACHE_ROOT/edk2-$DEB_VERSION"
TREE="$DEST/src"
if [ -f "$DEST/.unpacked" ] && [ -f "$DEST/.basetools-built" ]; then
  echo "$TREE"
  exit 0
fi

mkdir -p "$DEST"
exec 9>"$CACHE_ROOT/.edk2-$DEB_VERSION.lock"
flock 9

# apply_debian_patches TREE: debian/patches/series in order, as dpkg-source
# would for a 3.0 (quilt) package (whose .dsc the archive may not serve).
apply_debian_patches() {
  local tree="$1" patch opt
  [ -f "$tree/debian/patches/series" ] || return 0
  while read -r patch opt; do
    case "$patch" in ''|'#'*) continue ;; esac
    patch -d "$tree" "${opt:--p1}" -s -f --no-backup-if-mismatch \
      <"$tree/debian/patches/$patch" || {
      echo "setup-edk2: Debian patch $patch does not apply" >&2
      return 1
    }
  done <"$tree/debian/patches/series"
}

if [ ! -f "$DEST/.unpacked" ]; then
  echo "setup-edk2: fetching edk2 $DEB_VERSION ($SUITE)" >&2
  DL="$DEST/download"
  rm -rf "$DL" "$TREE" "$DEST/src.tmp" "$DEST/.basetools-built"
  case "$SUITE" in
    pool:*) debian_pool_source "${SUITE#pool:}" edk2 "$DEB_VERSION" "$DL" ;;
    *) debian_source "$SUITE" edk2 "$DEB_VERSION" "$DL" ;;
  esac
  mkdir -p "$DEST/src.tmp"
  tar -xJf "$DL"/edk2_*.orig.tar.xz -C "$DEST/src.tmp" --strip-components=1
  tar -xJf "$DL"/edk2_*.debian.tar.xz -C "$DEST/src.tmp"
  apply_debian_patches "$DEST/src.tmp"
  mv "$DEST/src.tmp" "$TREE"
  rm -rf "$DL"
  touch "$DEST/.unpacked"
fi
build_basetools "$TREE" "$DEST/.basetools-built"
echo "$TREE"
