#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Provides the real OS the firmware tests boot after the drivers acted:
# Debian 12's Linux kernel (the one linux-image-amd64 of bookworm's signed
# index depends on, so no version is pinned that the archive will drop) and
# busybox-static of the same index. Prints the folder holding vmlinuz (the
# kernel with its EFI stub), config (its build configuration), modules/
# (the kernel's module tree) and busybox on the last line of stdout.
#
# Each .deb is checked against bookworm's signed Packages index
# (scripts/debian-archive.sh: InRelease with gpgv and the archive keyring ->
# SHA-256 of the index -> SHA-256 of the package) and unpacked with
# dpkg-deb -x into the per-user cache, keyed by version; nothing is
# installed on the machine.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_ROOT="${ZQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-platform}"
SUITE="${ZQ_LINUX_SUITE:-bookworm}"
INDEX=main/binary-amd64/Packages
# shellcheck source=scripts/debian-archive.sh
. "$REPO/scripts/debian-archive.sh"

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.debian-linux-$SUITE.lock"
flock 9

# The signed index of today, kept for a day: the kernel it names changes
# with each point release, and the cache follows it.
IDX="$CACHE_ROOT/debian-linux-$SUITE/index"
if [ ! -f "$IDX/$INDEX" ] || [ -n "$(find "$IDX/$INDEX" -mmin +1440)" ]; then
  echo "debian-linux: reading $SUITE's signed Packages index" >&2
  rm -rf "$IDX"
  debian_index "$SUITE" "$INDEX" "$IDX" >&2
fi
META_VERSION="$(debian_stanza_latest "$IDX/$INDEX" linux-image-amd64)"
KERNEL_PACKAGE="$(debian_stanza "$IDX/$INDEX" linux-image-amd64 "$META_VERSION" |
  sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p')"
[ -n "$KERNEL_PACKAGE" ] || { echo "debian-linux: linux-image-amd64 $META_VERSION names no kernel" >&2; exit 1; }
KERNEL_VERSION="$(debian_stanza_latest "$IDX/$INDEX" "$KERNEL_PACKAGE")"
BUSYBOX_VERSION="$(debian_stanza_latest "$IDX/$INDEX" busybox-static)"

DEST="$CACHE_ROOT/$KERNEL_PACKAGE-$KERNEL_VERSION+busybox-${BUSYBOX_VERSION#*:}"
if [ ! -f "$DEST/.unpacked" ]; then
  echo "debian-linux: fetching $KERNEL_PACKAGE $KERNEL_VERSION and busybox-static $BUSYBOX_VERSION ($SUITE)" >&2
  rm -rf "$DEST"
  mkdir -p "$DEST/download"
  cp -a "$IDX" "$DEST/download/index"
  debian_binary "$SUITE" "$INDEX" "$KERNEL_PACKAGE" "$KERNEL_VERSION" "$DEST/download/kernel.deb" >&2
  debian_binary "$SUITE" "$INDEX" busybox-static "$BUSYBOX_VERSION" "$DEST/download/busybox.deb" >&2
  dpkg-deb -x "$DEST/download/kernel.deb" "$DEST/kernel.tmp"
  dpkg-deb -x "$DEST/download/busybox.deb" "$DEST/busybox.tmp"
  mv "$DEST"/kernel.tmp/boot/vmlinuz-* "$DEST/vmlinuz"
  mv "$DEST"/kernel.tmp/boot/config-* "$DEST/config"
  # Of the module tree (390 MiB) only what the test's init loads.
  mv "$DEST"/kernel.tmp/lib/modules/*/kernel/fs/efivarfs/efivarfs.ko "$DEST/efivarfs.ko"
  mv "$DEST/busybox.tmp/bin/busybox" "$DEST/busybox"
  echo "$KERNEL_PACKAGE $KERNEL_VERSION busybox-static $BUSYBOX_VERSION $SUITE" >"$DEST/versions"
  rm -rf "$DEST/download" "$DEST/kernel.tmp" "$DEST/busybox.tmp"
  touch "$DEST/.unpacked"
fi
echo "$DEST"
