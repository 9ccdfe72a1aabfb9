/** @file
  Test tool only: firmware headers of RegionKindTestShell, included once
  with C linkage, the package's CHAR16 literals, and the scenarios it runs.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_SHELL_H_
#define REGION_KIND_TEST_SHELL_H_

extern "C" {
  #include <PiDxe.h>
  #include <Library/BaseLib.h>
  #include <Library/BaseMemoryLib.h>
  #include <Library/DxeServicesTableLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Library/UefiRuntimeServicesTableLib.h>
  #include <Library/UefiLib.h>
  #include <Protocol/ShellParameters.h>
  #include <Protocol/SmmAccess2.h>
  #include <Protocol/SmmCommunication.h>
  #include <Guid/MemoryMapHandoff.h>
  #include <Protocol/SmmRegionKind.h>
}

#include <ZqCppSupport.h>

#include "../Include/RegionKindTestProbe.h"

static_assert (sizeof (MEMORY_MAP_HANDOFF) == 56, "hand-off record is 56 bytes");
static_assert (sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == HANDOFF_GCD_ENTRY_SIZE, "GCD entry is 56 bytes");
static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor is 32 bytes");

/**
  Publish the real maps and ask every kind of question about them.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunPublishScenario (
  VOID
  );

/**
  Publish the real maps, then send records whose maps lie in SMRAM, and show
  the answers before and after.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunRefusalScenario (
  VOID
  );

/**
  Publish the real maps, then send closing records whose maps lie in
  boot-services data, which SMM may not read after ready-to-lock, then a
  replacement without GCD map, and show the answers after each.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunBootDataScenario (
  VOID
  );

/**
  Close the hand-off, then try to publish without the GCD map, and show the
  answers after each.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunCloseScenario (
  VOID
  );

/**
  Publish inline, then send closing inline records whose maps leave the
  message or whose offset or length wraps, then a replacement without GCD
  map, and show the answers after each.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunInlineRefusalScenario (
  VOID
  );

/**
  Publish inline, then send closing records by address with the real maps in
  runtime-services data, then an inline replacement without GCD map.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunByAddressRefusalScenario (
  VOID
  );

/**
  Leave boot services as an OS loader does, so that the platform's sender
  closes the hand-off, then power the machine off. Returns only when
  ExitBootServices failed.

  @return The status of the last ExitBootServices or GetMemoryMap call.
**/
EFI_STATUS
RunExitBootServicesScenario (
  IN EFI_HANDLE  ImageHandle
  );

/**
  After the platform's sender has had its say (and, with the service's
  lock, after MM ready-to-lock), send a forged inline publish and a forged
  close, and ask the map questions before and after each.

  @retval EFI_SUCCESS  The scenario ran; its lines tell the outcome.
  @return              Error status when the maps or SMM could not be reached.
**/
EFI_STATUS
RunAfterLockScenario (
  VOID
  );

/**
  Choose the form of the scenarios' own publishing and replacing
  deliveries.

  @param[in] Inline  TRUE: maps inside the message; FALSE: by address.
**/
VOID
SelectHandoffForm (
  IN BOOLEAN  Inline
  );

#endif
