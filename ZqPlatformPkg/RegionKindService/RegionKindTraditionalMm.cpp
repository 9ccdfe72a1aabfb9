/** @file
  Traditional MM (DXE_SMM_DRIVER) part of the region-kind service: the entry,
  which finds the SMM services, captures the SMRAM ranges from
  EFI_SMM_ACCESS2_PROTOCOL and registers the hand-off handlers, and the
  buffer checks of SmmMemLib. The entry never fails the image load.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "HandoffLock.h"

extern "C" {
  #include <PiSmm.h>
  #include <Protocol/SmmBase2.h>
  #include <Protocol/SmmAccess2.h>
  #include <Protocol/SmmReadyToLock.h>
  #include <Library/SmmMemLib.h>
  #include <Library/UefiBootServicesTableLib.h>
}

namespace {
/**
  Fill the MMRAM table from EFI_SMM_ACCESS2_PROTOCOL.

  Any failure leaves the table empty (count 0); a table buffer obtained
  before the failure is returned to the pool, since nothing would ever read
  it. The caller goes on either way.
**/
VOID
CaptureSmramRanges (
  VOID
  )
{
  EFI_STATUS                Status;
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess;
  UINTN                     Size;

  SmmAccess = nullptr;
  Status    = gBS->LocateProtocol (
                     &gEfiSmmAccess2ProtocolGuid,
                     nullptr,
                     reinterpret_cast<VOID **>(&SmmAccess)
                     );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: no EFI_SMM_ACCESS2_PROTOCOL: %r\n", Status));
    return;
  }

  //
  // A size query: EFI_BUFFER_TOO_SMALL is the expected answer, so only the
  // size it leaves behind counts.
  //
  Size = 0;
  SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  if (Size == 0) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: GetCapabilities reports no SMRAM ranges\n"));
    return;
  }

  ZqPlatform::PoolOwner<EFI_SMRAM_DESCRIPTOR, ZqPlatform::MmPool>  Table;

  Status = Table.Allocate (Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: SMRAM table of %u bytes: %r\n", static_cast<UINT32>(Size), Status));
    return;
  }

  Status = SmmAccess->GetCapabilities (
                        SmmAccess,
                        &Size,
                        Table.Get ()
                        );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: GetCapabilities: %r\n", Status));
    return;
  }

  //
  // The table is complete before the handlers that read it are registered.
  //
  RegionKind::mSmramRanges     = Table.Release ();
  RegionKind::mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
}
}  // namespace

/**
  SmmMemLib's check: outside SMRAM, within the processor's address width
  and, after SMM ready-to-lock, in memory that stays mapped in SMM.

  @param[in] Address  First byte of the buffer.
  @param[in] Length   Bytes in the buffer.

  @retval TRUE   SMM code may read the buffer.
  @retval FALSE  It may not.
**/
BOOLEAN
RegionKind::BufferValidOutsideMm (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  return SmmIsBufferOutsideSmmValid (Address, Length);
}

/**
  The SMM core hands a handler the sender's communication buffer itself, in
  memory the sender can still change: it must pass the checks of any region
  outside SMRAM.

  @param[in] Address  First byte of the message.
  @param[in] Length   Bytes the handler will read from it.

  @retval TRUE   The message may be read.
  @retval FALSE  It overlaps SMRAM or lies where SMM may not read.
**/
BOOLEAN
RegionKind::MessageReadable (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  return RegionKind::RegionReadable (Address, Length);
}

/**
  Driver entry on Traditional MM: check that SMM services are there, capture
  the SMRAM ranges and register the hand-off handlers.

  Without SMM services the image stays loaded but inert: no handler is
  registered, and the load is still reported as successful.

  @param[in] ImageHandle  Handle of this image; not used.
  @param[in] SystemTable  UEFI system table; not used (gBS is).

  @retval EFI_SUCCESS  The handlers are registered, or the driver stays inert.
  @retval other        A warning status from SmiHandlerRegister, passed on.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS              Status;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2;
  EFI_SMM_SYSTEM_TABLE2   *Smst;

  //
  // MmServicesTableLib has set gMmst already, but only the SMM base
  // protocol tells whether this image runs in SMM at all.
  //
  SmmBase2 = nullptr;
  Status   = gBS->LocateProtocol (
                    &gEfiSmmBase2ProtocolGuid,
                    nullptr,
                    reinterpret_cast<VOID **>(&SmmBase2)
                    );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: no EFI_SMM_BASE2_PROTOCOL (%r); staying inert\n", Status));
    return EFI_SUCCESS;
  }

  Smst   = nullptr;
  Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  if (EFI_ERROR (Status) || (Smst == nullptr)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: not running in SMM (%r); staying inert\n", Status));
    return EFI_SUCCESS;
  }

  CaptureSmramRanges ();
  RegionKind::ArmHandoffLock (gEfiSmmReadyToLockProtocolGuid);
  return RegionKind::RegisterHandoffHandlers ();
}
