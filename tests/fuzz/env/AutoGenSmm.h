/** @file
  What the EDK II build's AutoGen.h gives a DXE_SMM_DRIVER before its own
  headers: the PI DXE definitions. Force-included into the driver sources.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_AUTOGEN_SMM_H_
#define ZQ_FUZZ_AUTOGEN_SMM_H_

#ifdef __cplusplus
extern "C" {
#endif
#include <PiDxe.h>
#ifdef __cplusplus
}
#endif

//
// ProcessorBind.h makes every later declaration hidden when compiling
// position-independent code, which in a host program would also hide the C
// library's functions (abort, malloc) from the dynamic linker.
//
#if defined (__GNUC__) && defined (__pic__)
  #pragma GCC visibility pop
#endif

#endif
