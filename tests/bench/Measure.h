/** @file
  Instruction counts of single calls under callgrind: run the runner with
  --collect-atstart=no, and each MEASURE block is collected alone and dumped
  under its label. Outside valgrind the blocks just run.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_BENCH_MEASURE_H_
#define ZQ_BENCH_MEASURE_H_

#include <valgrind/callgrind.h>

#define MEASURE(Label, Statement)       \
  do {                                  \
    CALLGRIND_ZERO_STATS;               \
    CALLGRIND_TOGGLE_COLLECT;           \
    Statement;                          \
    CALLGRIND_TOGGLE_COLLECT;           \
    CALLGRIND_DUMP_STATS_AT (Label);    \
  } while (0)

/// A function of one instruction, ret, for measuring what a call costs the
/// caller: cast to the type of the call measured, it takes the same
/// arguments the same way. The report takes (its count - 1) off.
void *MeasureRetOnly (void);

/// A runner's check of an answer: on failure, say what went wrong and exit 1.
void Expect (int Condition, const char *What);

#endif
