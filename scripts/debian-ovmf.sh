#!/usr/bin/env bash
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
echo "$IMAGES"
