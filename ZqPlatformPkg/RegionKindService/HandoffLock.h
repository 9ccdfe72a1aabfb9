/** @file
  The opt-in lock of the memory-map hand-off (HandoffLock.cpp), shared by
  the handler and the entries of both MM models.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_HANDOFF_LOCK_H_
#define REGION_KIND_HANDOFF_LOCK_H_

#include "RegionKindService.h"

namespace RegionKind {
//
// The opt-in lock of the hand-off (HandoffLock.cpp): TRUE once MM
// ready-to-lock was signalled with PcdRegionKindHandoffLockAtReadyToLock on.
//
extern BOOLEAN  mHandoffLocked;

/**
  Arm the lock, when PcdRegionKindHandoffLockAtReadyToLock asks for it, on
  the ready-to-lock notification of the model's MM core. Called by the
  entry of either model before the handlers are registered.

  @param[in] ReadyToLock  The GUID of the core's MM ready-to-lock protocol.
**/
VOID
ArmHandoffLock (
  IN CONST EFI_GUID  &ReadyToLock
  );

/**
  Tell whether the lock refuses deliveries now; logs the refusal.

  @retval TRUE   The lock is on and MM ready-to-lock has been signalled.
  @retval FALSE  Deliveries are judged by the hand-off's rules.
**/
BOOLEAN
HandoffLocked (
  VOID
  );
}  // namespace RegionKind

#endif
