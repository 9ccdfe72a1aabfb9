#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Lists the .efi images that the package build produced, with their sizes.
set -euo pipefail
REPO="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${ZQ_EDK2_WORKSPACE:-$REPO/build/edk2}/Build/ZqPlatformPkg"
TAG="$("$REPO/scripts/edk2-tag.sh")"
printf '%-8s %-28s %8s  %s\n' TARGET IMAGE BYTES PATH
for target in DEBUG RELEASE; do
  dir="$OUT/${target}_${TAG}/X64"
  [ -d "$dir" ] || continue
  for f in "$dir"/*.efi; do
    [ -e "$f" ] || continue
    printf '%-8s %-28s %8d  %s\n' "$target" "$(basename "$f")" "$(stat -c %s "$f")" "${f#"$REPO"/}"
  done
done
