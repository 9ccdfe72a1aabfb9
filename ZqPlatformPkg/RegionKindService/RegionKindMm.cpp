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
  Register one hand-off handler through gMmst and say whether it took.

  @param[in] Handler  The handler of one form.
  @param[in] Guid     The form's handler GUID.
  @param[in] Form     The form's name, for the debug log.

  @retval EFI_SUCCESS  The handler is registered, or the registration
                       failed and that form stays unreachable.
  @retval other        A warning status from MmiHandlerRegister.
**/
STATIC
EFI_STATUS
RegisterOneHandler (
  IN EFI_MM_HANDLER_ENTRY_POINT  Handler,
  IN CONST EFI_GUID              *Guid,
  IN CONST CHAR8                 *Form
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  DispatchHandle;

  DispatchHandle = nullptr;
  Status         = gMmst->MmiHandlerRegister (Handler, Guid, &DispatchHandle);
  DEBUG ((
    EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO,
    "RegionKindService: %a hand-off handler %g %a: %r\n",
    Form,
    Guid,
    EFI_ERROR (Status) ? "not registered" : "registered",
    Status
    ));
  return EFI_ERROR (Status) ? EFI_SUCCESS : Status;
}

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

  Result = RegisterOneHandler (MemoryMapHandoffHandler, &gMemoryMapHandoffGuid, "by-address");
  Status = RegisterOneHandler (MemoryMapHandoffInlineHandler, &gMemoryMapHandoffInlineGuid, "inline");
  if (Result == EFI_SUCCESS) {
    Result = Status;
  }

  return Result;
}
