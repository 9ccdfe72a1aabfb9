#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# run-fuzzer.sh FUZZER SEEDS WORKDIR SECONDS [REGRESSIONS]
#
# Replays the committed regression inputs (if any), then fuzzes for SECONDS
# starting from the seed corpus. New inputs go to WORKDIR, never into the
# committed seeds. Prints libFuzzer's final statistics (executions, coverage).
set -euo pipefail
# Every input builds a fresh firmware model: a smaller ASan quarantine keeps
# the page churn down and still catches any use of memory freed in the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
fuzzer=$1 seeds=$2 work=$3 seconds=$4 regressions=${5:-}

mkdir -p "$work/corpus"
if [ -n "$regressions" ] && [ -d "$regressions" ] && compgen -G "$regressions/*" >/dev/null; then
  "$fuzzer" -runs=1 "$regressions"/* 2>"$work/regressions.log" || { cat "$work/regressions.log"; exit 1; }
  echo "regressions: $(ls "$regressions" | wc -l) inputs replayed"
fi
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" 2>"$work/fuzz.log" \
  || { tail -80 "$work/fuzz.log"; exit 1; }
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/fuzz.log" || true
