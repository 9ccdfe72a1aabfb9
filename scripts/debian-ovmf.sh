#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Provides Debian's prebuilt OVMF of the release ZQ_EDK2 names (see
# scripts/edk2-versions; with only EDK2_PATH given, the default release) and
# prints the folder holding its images (OVMF_CODE_4M.fd, OVMF_VARS_4M.fd,
# ...) on the last line of stdout.
#
# The ovmf .deb is fetched from the machine's Debian archive, checked
# against the release's signed Packages index (scripts/debian-archive.sh)
# and unpacked with dpkg-deb -x into the per-user cache, keyed by version;
# it is never installed (a newer release's package does not belong on this
# one).
#
# Since Debian split the firmware packages (ovmf became a metapackage; the
# images are in ovmf-generic), the images start no UEFI shell of their own:
# for such a release the shell package of the same source build,
# efi-shell-x64, is fetched the same way and unpacked beside the images
# (usr/share/efi-shell-x64/shellx64.efi), where the firmware tests take it
# for the ESP.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_ROOT="${ZQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-platform}"
# shellcheck source=scripts/debian-archive.sh
. "$REPO/scripts/debian-archive.sh"

zq_release

DEST="$CACHE_ROOT/$OVMF_PACKAGE-$OVMF_VERSION"
IMAGES="$DEST/root/usr/share/OVMF"
if [ ! -f "$DEST/.unpacked" ]; then
  mkdir -p "$DEST"
  exec 9>"$CACHE_ROOT/.$OVMF_PACKAGE-$OVMF_VERSION.lock"
  flock 9
  if [ ! -f "$DEST/.unpacked" ]; then
    echo "debian-ovmf: fetching $OVMF_PACKAGE $OVMF_VERSION ($OVMF_SUITE)" >&2
    rm -rf "$DEST/root" "$DEST/root.tmp" "$DEST/download"
    debian_binary "$OVMF_SUITE" main/binary-amd64/Packages "$OVMF_PACKAGE" "$OVMF_VERSION" "$DEST/download/ovmf.deb"
    dpkg-deb -x "$DEST/download/ovmf.deb" "$DEST/root.tmp"
    mv "$DEST/root.tmp" "$DEST/root"
    rm -rf "$DEST/download"
    touch "$DEST/.unpacked"
  fi
fi
if [ "$OVMF_PACKAGE" != ovmf ] && [ ! -f "$DEST/.shell-unpacked" ]; then
  exec 9>"$CACHE_ROOT/.$OVMF_PACKAGE-$OVMF_VERSION.lock"
  flock 9
  if [ ! -f "$DEST/.shell-unpacked" ]; then
    echo "debian-ovmf: fetching efi-shell-x64 $OVMF_VERSION ($OVMF_SUITE)" >&2
    rm -rf "$DEST/shell.tmp" "$DEST/download"
    debian_binary "$OVMF_SUITE" main/binary-amd64/Packages efi-shell-x64 "$OVMF_VERSION" "$DEST/download/shell.deb"
    dpkg-deb -x "$DEST/download/shell.deb" "$DEST/shell.tmp"
    [ -f "$DEST/shell.tmp/usr/share/efi-shell-x64/shellx64.efi" ] || {
      echo "debian-ovmf: efi-shell-x64 $OVMF_VERSION has no usr/share/efi-shell-x64/shellx64.efi" >&2; exit 1; }
    mkdir -p "$DEST/root/usr/share/efi-shell-x64"
    mv "$DEST/shell.tmp/usr/share/efi-shell-x64/shellx64.efi" "$DEST/root/usr/share/efi-shell-x64/"
    rm -rf "$DEST/shell.tmp" "$DEST/download"
    touch "$DEST/.shell-unpacked"
  fi
fi
echo "$IMAGES"
