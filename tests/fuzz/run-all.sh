#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# run-all.sh BUILD_DIR SECONDS
#
# Runs every fuzzer that BUILD_DIR holds for SECONDS, FUZZ_JOBS of them at a
# time (default 1), each continuing from its own corpus in
# BUILD_DIR/fuzz/long/<name> plus the committed seeds, and prints per fuzzer
# the executions, coverage (cov/ft) and any finding.
set -euo pipefail
# Every input builds a fresh firmware model: a smaller ASan quarantine keeps
# the page churn down and still catches any use of memory freed in the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
build=$1 seconds=$2 jobs=${FUZZ_JOBS:-1}
here=$(cd "$(dirname "$0")" && pwd)

names=()
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  [ -x "$build/fuzz/$name" ] && names+=("$name")
done
[ "${#names[@]}" -gt 0 ] || { echo "no fuzzers built in $build/fuzz" >&2; exit 1; }

run_one() {
  local name=$1 work="$build/fuzz/long/$1"
  mkdir -p "$work/corpus"
  local rc=0
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$name" >"$work/fuzz.log" 2>&1 || rc=$?
  local done_line execs
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse)' "$work/fuzz.log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
  printf '%-24s rc=%d execs=%s %s\n' "$name" "$rc" "${execs:-?}" \
    "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$done_line" || true)"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/fuzz.log" | head -5
  fi
  return "$rc"
}
export -f run_one
export build seconds here

printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
