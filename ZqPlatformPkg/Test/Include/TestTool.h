/** @file
  Test tool only. What the test applications share beyond the package's
  owners and CHAR16 literals (ZqCppSupport.h): reading the one-byte global
  variables that tell the Secure Boot state.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_TEST_TOOL_H_
#define ZQ_TEST_TOOL_H_

#include <ZqCppSupport.h>

/**
  Read a one-byte global variable, such as SetupMode or SecureBoot.

  @param[in] Name  Variable name.

  @return The value, or -1 when it cannot be read.
**/
inline
INTN
ReadGlobalByte (
  IN CONST CHAR16  *Name
  )
{
  UINT8       Value = 0;
  UINTN       Size  = sizeof (Value);
  EFI_STATUS  Status;

  Status = gRT->GetVariable (const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, &Value);
  if (EFI_ERROR (Status) || (Size != sizeof (Value))) {
    return -1;
  }

  return Value;
}

#endif
