// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// DebugLib as the drivers link it, for both models: every level is on, and
// each line goes, formatted, to the model in use (zqmodel::RecordDebug).

#include "ModelDebugLib.h"

extern "C" {
  #include <Library/DebugLib.h>
}

//
// DebugLib.h declared these with C linkage, which the definitions keep.
//

BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  )
{
  return TRUE;
}

VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  std::string  Text = zqmodel::FormatDebugLine (Format, Marker);
  VA_END (Marker);
  zqmodel::RecordDebug (ErrorLevel, Format, Text);
}

BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return TRUE;
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  zqmodel::RecordAssert (std::string ("ASSERT ") + FileName + ": " + Description);
}
