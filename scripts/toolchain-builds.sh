#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Builds ZqPlatformPkg (DEBUG and RELEASE) once per EDK II toolchain tag and
# tells, per tag, whether it built, whether our sources drew any warning, and
# the RELEASE sizes of the modules a platform ships.
#
# Usage: toolchain-builds.sh OUT_DIR [TAG...]
# Tags default to $ZQ_TOOLCHAINS, else the tree's gcc tag (GCC where its
# tools_def has it, GCC5 on older trees), CLANGDWARF and CLANGPDB. The EDK II
# tree is the one of setup-edk2.sh (EDK2_PATH or Debian's); the workspace is
# edk2-build.sh's (ZQ_EDK2_WORKSPACE). OUT_DIR gets build-<TAG>.log per tag
# and results.tsv: tag, result, then the RELEASE bytes of each of MODULES
# ("-" where it did not build). Exits 1 when any tag failed.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:?usage: toolchain-builds.sh OUT_DIR [TAG...]}"
shift
EDK2="$("$REPO/scripts/setup-edk2.sh" | tail -1)"
TOOLS_DEF="$EDK2/BaseTools/Conf/tools_def.template"
WORKSPACE_DIR="${ZQ_EDK2_WORKSPACE:-$REPO/build/edk2}"
MODULES=(RescueHotkeyDxe RegionKindService RegionKindServiceStandaloneMm MemoryMapHandoffDxe)
# The .dsc builds RescueHotkeyDxe.inf once per variant, so EDK II names each
# image RescueHotkeyDxe_<FILE_GUID>; the shipped one has the .inf's own.
RESCUE_HOTKEY_IMAGE="RescueHotkeyDxe_$(sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p' \
  "$REPO/ZqPlatformPkg/RescueHotkeyDxe/RescueHotkeyDxe.inf" | tr a-f A-F)"

has_tag() {
  grep -q "^\*_$1_\*_\*_FAMILY" "$TOOLS_DEF"
}

if [ "$#" -eq 0 ]; then
  # shellcheck disable=SC2086
  set -- ${ZQ_TOOLCHAINS:-}
fi
if [ "$#" -eq 0 ]; then
  if has_tag GCC; then set -- GCC; else set -- GCC5; fi
  set -- "$@" CLANGDWARF CLANGPDB
fi

mkdir -p "$OUT"
: >"$OUT/results.tsv"
failed=0
for tag in "$@"; do
  log="$OUT/build-$tag.log"
  if ! has_tag "$tag"; then
    printf '%s\tnot in tools_def%s\n' "$tag" "$(printf '\t-%.0s' "${MODULES[@]}")" >>"$OUT/results.tsv"
    failed=1
    continue
  fi
  echo "toolchain-builds: $tag (DEBUG, RELEASE) -> $log"
  result=ok
  TOOL_CHAIN_TAG="$tag" "$REPO/scripts/edk2-build.sh" \
    -p ZqPlatformPkg/ZqPlatformPkg.dsc -b DEBUG -b RELEASE -t "$tag" >"$log" 2>&1 || result=FAILED
  # -Werror turns compiler warnings into failures; this also catches those
  # the compiler or linker driver reports for our files without failing.
  ours="$(grep -cE "ZqPlatformPkg/[^ :]+\.(cpp|c|h):[0-9]+(:[0-9]+)?: warning" "$log" || true)"
  if [ "$result" = ok ] && [ "$ours" -gt 0 ]; then
    result="$ours warnings"
  fi
  [ "$result" = ok ] || failed=1
  sizes=()
  for driver in "${MODULES[@]}"; do
    image="$driver"
    [ "$driver" = RescueHotkeyDxe ] && image="$RESCUE_HOTKEY_IMAGE"
    efi="$WORKSPACE_DIR/Build/ZqPlatformPkg/RELEASE_$tag/X64/$image.efi"
    if [ "$result" = ok ] && [ -f "$efi" ]; then sizes+=("$(stat -c %s "$efi")"); else sizes+=(-); fi
  done
  (IFS=$'\t'; printf '%s\n' "$tag"$'\t'"$result"$'\t'"${sizes[*]}") >>"$OUT/results.tsv"
done

printf '\nRELEASE bytes per toolchain tag (package build: DEBUG and RELEASE)\n'
printf '%-12s %-14s' toolchain "package build"
printf ' %30s' "${MODULES[@]}"
printf '\n'
while IFS=$'\t' read -r tag result sizes; do
  printf '%-12s %-14s' "$tag" "$result"
  # shellcheck disable=SC2086
  printf ' %30s' ${sizes//$'\t'/ }
  printf '\n'
done <"$OUT/results.tsv"
echo
exit "$failed"
