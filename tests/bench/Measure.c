/** @file
  The one-instruction function and the answer check of Measure.h.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#define _GNU_SOURCE
#include "Measure.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

void *
MeasureRetOnly (void)
{
  static unsigned char  *Code;

  if (Code == NULL) {
    Code = mmap (NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Code == MAP_FAILED) {
      abort ();
    }

    Code[0] = 0xC3;
  }

  return Code;
}

void
Expect (int Condition, const char *What)
{
  if (!Condition) {
    fprintf (stderr, "%s: %s\n", program_invocation_short_name, What);
    exit (1);
  }
}
