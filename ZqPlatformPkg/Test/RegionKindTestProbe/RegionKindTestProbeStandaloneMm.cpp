/** @file
  Test tool only: entry of the probe as a Standalone MM driver.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <PiMm.h>
}

#include "RegionKindTestProbeEntry.h"

/**
  Register the probe's MMI handler.

  @param[in] ImageHandle  Not used.
  @param[in] MmSystemTable  Not used (StandaloneMmServicesTableLib keeps it in gMmst).

  @return The status of MmiHandlerRegister.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindTestProbeStandaloneMmEntryPoint (
  IN EFI_HANDLE           ImageHandle,
  IN EFI_MM_SYSTEM_TABLE  *MmSystemTable
  )
{
  return RegionKindTestProbeRegister ();
}
