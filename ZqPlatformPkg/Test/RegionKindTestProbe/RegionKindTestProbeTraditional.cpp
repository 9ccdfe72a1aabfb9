/** @file
  Test tool only: entry of the probe as a Traditional SMM driver.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <PiMm.h>
}

#include "RegionKindTestProbeEntry.h"

/**
  Register the probe's SMI handler.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @return The status of SmiHandlerRegister.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindTestProbeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return RegionKindTestProbeRegister ();
}
