/** @file
  The opt-in lock of the memory-map hand-off: with
  PcdRegionKindHandoffLockAtReadyToLock on, no delivery is taken once MM
  ready-to-lock has been signalled, whether the hand-off was closed or not.
  Before that point only platform code runs; from then on option ROMs, shell
  applications and OS loaders can reach MM communication, and with the lock
  none of them can replace the maps.

  Each model's entry arms the lock with its own core's notification:
  gEfiSmmReadyToLockProtocolGuid, which PiSmmCore installs in the SMM
  protocol database, and gEfiMmReadyToLockProtocolGuid, which the Standalone
  MM core installs (the same GUID value in every EDK II release the package
  builds on).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "HandoffLock.h"

extern "C" {
  #include <Library/DebugLib.h>
  #include <Library/PcdLib.h>
}

namespace RegionKind {
BOOLEAN  mHandoffLocked = FALSE;
}  // namespace RegionKind

namespace {
/**
  MM ready-to-lock: from now on no delivery is taken.

  @param[in] Protocol   The ready-to-lock protocol GUID.
  @param[in] Interface  Its interface; unused.
  @param[in] Handle     Its handle; unused.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
OnMmReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  RegionKind::mHandoffLocked = TRUE;
  DEBUG ((DEBUG_INFO, "RegionKindService: MM ready-to-lock, memory-map deliveries refused from now on\n"));
  return EFI_SUCCESS;
}
}  // namespace

/**
  Arm the lock, when the platform asked for it, on the ready-to-lock
  notification of the model's MM core.

  Should the notification not be registered, the lock is taken at once:
  the platform asked that nothing be taken after ready-to-lock, and without
  the notification that moment cannot be told.

  @param[in] ReadyToLock  The GUID of the core's MM ready-to-lock protocol.
**/
VOID
RegionKind::ArmHandoffLock (
  IN CONST EFI_GUID  &ReadyToLock
  )
{
  EFI_STATUS  Status;
  VOID        *Registration;

  if (!FixedPcdGetBool (PcdRegionKindHandoffLockAtReadyToLock)) {
    return;
  }

  Registration = nullptr;
  Status       = gMmst->MmRegisterProtocolNotify (&ReadyToLock, OnMmReadyToLock, &Registration);
  if (EFI_ERROR (Status)) {
    RegionKind::mHandoffLocked = TRUE;
    DEBUG ((DEBUG_ERROR, "RegionKindService: no ready-to-lock notification (%r), memory-map deliveries refused\n", Status));
  }
}

/**
  Tell whether the lock refuses deliveries now, and log a refusal.

  @retval TRUE   The lock is on and ready-to-lock has been signalled.
  @retval FALSE  Deliveries are judged as the hand-off's rules say.
**/
BOOLEAN
RegionKind::HandoffLocked (
  VOID
  )
{
  if (!FixedPcdGetBool (PcdRegionKindHandoffLockAtReadyToLock) || !RegionKind::mHandoffLocked) {
    return FALSE;
  }

  DEBUG ((DEBUG_WARN, "RegionKindService: memory-map delivery after MM ready-to-lock refused\n"));
  return TRUE;
}
