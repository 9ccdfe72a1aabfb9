/** @file
  What the entries of both MM models share: the MMRAM table they fill, and
  the registration of the two hand-off handlers once that table is complete.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"

namespace RegionKind {
EFI_SMRAM_DESCRIPTOR  *mSmramRanges    = nullptr;
UINTN                 mSmramRangeCount = 0;
}  // namespace RegionKind

/**
  Register the hand-off handlers of both forms through gMmst.

  The handlers are never unregistered, so their dispatch handles are not
  kept. Each form is registered on its own: a failed registration leaves
  that form unreachable and the other one working, and the image loaded.

  @retval EFI_SUCCESS  Both handlers are registered, or a registration
                       failed and that form stays unreachable.
  @retval other        A warning status from MmiHandlerRegister, passed on
                       (the first one, by-address before inline).
**/
EFI_STATUS
RegionKind::RegisterHandoffHandlers (
  VOID
  )
{
  EFI_STATUS  Status;
  EFI_STATUS  Result;
  EFI_HANDLE  DispatchHandle;

  if (RegionKind::mSmramRangeCount == 0) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: no MMRAM ranges captured; every hand-off will be refused\n"));
  }

  for (UINTN Index = 0; Index < RegionKind::mSmramRangeCount; Index++) {
    DEBUG ((
      DEBUG_INFO,
      "RegionKindService: MMRAM range %u: 0x%lx-0x%lx (state 0x%lx)\n",
      static_cast<UINT32>(Index),
      RegionKind::mSmramRanges[Index].CpuStart,
      RegionKind::mSmramRanges[Index].CpuStart + RegionKind::mSmramRanges[Index].PhysicalSize - 1,
      RegionKind::mSmramRanges[Index].RegionState
      ));
  }

  Result         = EFI_SUCCESS;
  DispatchHandle = nullptr;
  Status         = gMmst->MmiHandlerRegister (
                            MemoryMapHandoffHandler,
                            &gMemoryMapHandoffGuid,
                            &DispatchHandle
                            );
  DEBUG ((
    EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO,
    "RegionKindService: by-address hand-off handler %g %a: %r\n",
    &gMemoryMapHandoffGuid,
    EFI_ERROR (Status) ? "not registered" : "registered",
    Status
    ));
  if (!EFI_ERROR (Status)) {
    Result = Status;
  }

  DispatchHandle = nullptr;
  Status         = gMmst->MmiHandlerRegister (
                            MemoryMapHandoffInlineHandler,
                            &gMemoryMapHandoffInlineGuid,
                            &DispatchHandle
                            );
  DEBUG ((
    EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO,
    "RegionKindService: inline hand-off handler %g %a: %r\n",
    &gMemoryMapHandoffInlineGuid,
    EFI_ERROR (Status) ? "not registered" : "registered",
    Status
    ));
  if (!EFI_ERROR (Status) && (Result == EFI_SUCCESS)) {
    Result = Status;
  }

  return Result;
}
