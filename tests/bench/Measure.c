/** @file
  The one-instruction function of Measure.h.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "Measure.h"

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
