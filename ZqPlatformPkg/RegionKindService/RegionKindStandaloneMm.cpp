/** @file
  Standalone MM (MM_STANDALONE) part of the region-kind service: the entry,
  which captures the MMRAM ranges from the gEfiSmmSmramMemoryGuid HOB and
  registers the hand-off handlers, and the buffer checks of MemLib. The entry
  never fails the image load.

  Standalone MM maps only MMRAM, the communication buffer and the ranges of
  the resource HOBs of its HOB list; MemLib accepts only buffers inside those
  ranges, so maps handed over by address in ordinary memory are refused, and
  the inline form is the one that works here.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "HandoffLock.h"
#include "RangeContainment.h"

extern "C" {
  #include <Guid/SmramMemoryReserve.h>
  #include <Library/HobLib.h>
  #include <Library/StandaloneMmMemLib.h>
  #include <Protocol/MmReadyToLock.h>
}

static_assert (OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8, "MMRAM descriptors at 8 in the HOB");

namespace {
/**
  Fill the MMRAM table from the gEfiSmmSmramMemoryGuid HOB, which the MM IPL
  builds for the MM HOB list from the same descriptors that
  EFI_SMM_ACCESS2_PROTOCOL reports on Traditional MM.

  The table is copied into MM pool so that it has the same owner and life
  as on Traditional MM. Descriptors the HOB claims but does not hold are
  dropped. Any failure leaves the table empty (count 0); the caller goes on
  either way.
**/
VOID
CaptureMmramRanges (
  VOID
  )
{
  EFI_STATUS                            Status;
  VOID                                  *GuidHob;
  CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK  *Block;
  UINTN                                 DataSize;
  UINTN                                 Count;
  UINTN                                 Size;

  GuidHob = GetFirstGuidHob (&gEfiSmmSmramMemoryGuid);
  if (GuidHob == nullptr) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: no MMRAM HOB %g\n", &gEfiSmmSmramMemoryGuid));
    return;
  }

  Block    = static_cast<CONST EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(GET_GUID_HOB_DATA (GuidHob));
  DataSize = GET_GUID_HOB_DATA_SIZE (GuidHob);
  if (DataSize < OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: MMRAM HOB of %u bytes is too short\n", static_cast<UINT32>(DataSize)));
    return;
  }

  Count = (DataSize - OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) / sizeof (EFI_SMRAM_DESCRIPTOR);
  if (Block->NumberOfSmmReservedRegions < Count) {
    Count = Block->NumberOfSmmReservedRegions;
  }

  if (Count == 0) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: MMRAM HOB holds no descriptor\n"));
    return;
  }

  Size = Count * sizeof (EFI_SMRAM_DESCRIPTOR);
  ZqPlatform::PoolOwner<EFI_SMRAM_DESCRIPTOR, ZqPlatform::MmPool>  Table;

  Status = Table.Allocate (Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: MMRAM table of %u bytes: %r\n", static_cast<UINT32>(Size), Status));
    return;
  }

  CopyMem (Table.Get (), Block->Descriptor, Size);

  //
  // The table is complete before the handlers that read it are registered.
  //
  RegionKind::mSmramRanges     = Table.Release ();
  RegionKind::mSmramRangeCount = Count;
}
}  // namespace

/**
  MemLib's check: within the processor's address width and inside one of
  the ranges the resource HOBs of the MM HOB list describe, the only
  memory outside MMRAM that MM page tables map.

  @param[in] Address  First byte of the buffer.
  @param[in] Length   Bytes in the buffer.

  @retval TRUE   MM code may read the buffer.
  @retval FALSE  It may not.
**/
BOOLEAN
RegionKind::BufferValidOutsideMm (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  return MmIsBufferOutsideMmValid (Address, Length);
}

/**
  The Standalone MM core copies each message into MMRAM before it calls a
  handler, so the message a handler is given lies in MMRAM, where nobody
  outside MM can change it. A core that hands over the communication buffer
  itself is met with the checks of any region outside MMRAM instead.

  @param[in] Address  First byte of the message.
  @param[in] Length   Bytes the handler will read from it.

  @retval TRUE   The message may be read.
  @retval FALSE  It is neither within MMRAM nor readable outside it.
**/
BOOLEAN
RegionKind::MessageReadable (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  if (RegionKind::RangeInsideMmram (Address, Length)) {
    return TRUE;
  }

  return RegionKind::RegionReadable (Address, Length);
}

/**
  Driver entry on Standalone MM: capture the MMRAM ranges and register the
  hand-off handlers. StandaloneMmServicesTableLib has set gMmst from
  MmSystemTable before this runs.

  @param[in] ImageHandle    Handle of this image; not used.
  @param[in] MmSystemTable  MM system table; not used (gMmst is).

  @retval EFI_SUCCESS  The handlers are registered, or a registration failed.
  @retval other        A warning status from MmiHandlerRegister, passed on.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindStandaloneMmEntryPoint (
  IN EFI_HANDLE           ImageHandle,
  IN EFI_MM_SYSTEM_TABLE  *MmSystemTable
  )
{
  CaptureMmramRanges ();
  RegionKind::ArmHandoffLock (gEfiMmReadyToLockProtocolGuid);
  return RegionKind::RegisterHandoffHandlers ();
}
