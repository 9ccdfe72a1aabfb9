#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Tries the package on an EDK II tree of your own (EDK2_PATH): builds it
# with each toolchain tag (see toolchain-builds.sh), then builds and runs the
# host suite (gcc) and the fuzzers' regression replays (clang, ASan, UBSan)
# against that tree's MdePkg headers, and prints one table. Everything goes
# to build/compat/<tree>/. Without EDK2_PATH it says so and does nothing.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

if [ -z "${EDK2_PATH:-}" ]; then
  echo "compat: no EDK2_PATH given, nothing to do (usage: make compat EDK2_PATH=/path/to/edk2)"
  exit 0
fi
if [ ! -f "$EDK2_PATH/MdePkg/Include/Uefi.h" ]; then
  echo "compat: EDK2_PATH=$EDK2_PATH is not an EDK II tree" >&2
  exit 1
fi
EDK2_PATH="$(cd "$EDK2_PATH" && pwd)"
export EDK2_PATH
OUT="$REPO/build/compat/$(basename "$EDK2_PATH")-$(printf '%s' "$EDK2_PATH" | sha1sum | cut -c1-8)"
mkdir -p "$OUT"
export ZQ_EDK2_WORKSPACE="$OUT/workspace"

"$REPO/scripts/toolchain-builds.sh" "$OUT/package" || true

# Runs one CMake configuration of tests/ against the tree; prints
# "<result>\t<detail>".
host_suite() {
  local dir="$1" target="$2" labels="$3"
  shift 3
  local log="$dir.log"
  if ! { cmake -S "$REPO/tests" -B "$dir" -DEDK2_PATH="$EDK2_PATH" "$@" &&
         cmake --build "$dir" -j "$JOBS" --target "$target"; } >"$log" 2>&1; then
    printf 'FAILED\tdoes not build, see %s\n' "${log#"$REPO"/}"
    return
  fi
  ctest --test-dir "$dir" -j "$JOBS" $labels --output-on-failure >>"$log" 2>&1 || true
  local summary
  summary="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
  if [ -z "$summary" ]; then
    printf 'FAILED\tno tests ran, see %s\n' "${log#"$REPO"/}"
    return
  fi
  local failed total
  failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\1/' <<<"$summary")"
  total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\2/' <<<"$summary")"
  if [ "$failed" = 0 ]; then
    printf 'ok\t%s/%s passed\n' "$total" "$total"
  else
    printf 'FAILED\t%s/%s passed, see %s\n' "$((total - failed))" "$total" "${log#"$REPO"/}"
  fi
}

echo "compat: host suite (gcc) -> ${OUT#"$REPO"/}/host.log"
host="$(host_suite "$OUT/host" all "-LE firmware")"
echo "compat: fuzzer replays (clang) -> ${OUT#"$REPO"/}/fuzz.log"
fuzz="$(CC=clang CXX=clang++ host_suite "$OUT/fuzz" zq_fuzz_all "-L fuzz" -DZQ_FUZZ=ON)"

status=0
echo
echo "compat: EDK II tree $EDK2_PATH (logs in ${OUT#"$REPO"/})"
row() { printf '%-36s %-8s' "$1" "$2"; shift 2; printf ' %30s' "$@"; printf '\n'; }
row "" "" "RELEASE bytes:"
row check result RescueHotkeyDxe RegionKindService RegionKindServiceStandaloneMm MemoryMapHandoffDxe
while IFS=$'\t' read -r tag result sizes; do
  # shellcheck disable=SC2086
  row "package build $tag" "$result" ${sizes//$'\t'/ }
  [ "$result" = ok ] || status=1
done <"$OUT/package/results.tsv"
row "host suite (gcc)" "${host%%$'\t'*}" "${host#*$'\t'}"
row "fuzzer replays (clang, ASan+UBSan)" "${fuzz%%$'\t'*}" "${fuzz#*$'\t'}"
[ "${host%%$'\t'*}" = ok ] || status=1
[ "${fuzz%%$'\t'*}" = ok ] || status=1
exit "$status"
