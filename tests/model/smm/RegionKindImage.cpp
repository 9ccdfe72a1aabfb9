/** @file
  Image load of the region-kind service on the SMM model.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindImage.h"
#include "RegionKindService.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
}

namespace zqsmm {
void
ResetRegionKindModuleState (
  )
{
  RegionKind::mSmst                              = nullptr;
  RegionKind::mSmmBase2                          = nullptr;
  RegionKind::mSmramRanges                       = nullptr;
  RegionKind::mSmramRangeCount                   = 0;
  RegionKind::mMemoryMapCopy                     = nullptr;
  RegionKind::mMemoryMapEntryCount               = 0;
  RegionKind::mMemoryMapDescriptorSize           = 0;
  RegionKind::mGcdMemoryMapCopy                  = nullptr;
  RegionKind::mGcdMemoryMapEntryCount            = 0;
  RegionKind::mHandoffEnabled                    = TRUE;
  RegionKind::mProtocolInstalled                 = FALSE;
  RegionKind::mRegionKindProtocol.LookupMemoryType = nullptr;
  RegionKind::mRegionKindProtocol.IsSmramRange     = nullptr;
}

void
UnloadRegionKindImage (
  SmmModel  &Model
  )
{
  VOID  *Kept[] = {
    RegionKind::mSmramRanges,
    RegionKind::mMemoryMapCopy,
    RegionKind::mGcdMemoryMapCopy
  };

  for (VOID *Buffer : Kept) {
    if (Buffer != nullptr) {
      Model.Smst ()->SmmFreePool (Buffer);
    }
  }

  ResetRegionKindModuleState ();
}

EFI_STATUS
LoadRegionKindImage (
  SmmModel  &Model
  )
{
  EFI_STATUS  Status;

  ResetRegionKindModuleState ();

  // What UefiBootServicesTableLib's constructor does before any entry runs.
  gImageHandle = Model.ImageHandle ();
  gST          = Model.SystemTable ();
  gBS          = gST->BootServices;

  // _ModuleEntryPoint: the image status starts as a load error and becomes
  // whatever the driver entry returns.
  Status = EFI_LOAD_ERROR;
  Status = RegionKindEntryPoint (gImageHandle, gST);
  return Status;
}
}  // namespace zqsmm
