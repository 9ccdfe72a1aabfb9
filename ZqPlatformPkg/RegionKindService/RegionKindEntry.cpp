/** @file
  Load and registration of the SMM region-kind service: find this image's
  SMST, capture the platform's SMRAM ranges, and register the memory-map
  hand-off handler. The entry never fails the image load.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "SmmPool.h"

namespace RegionKind {
EFI_SMM_SYSTEM_TABLE2   *mSmst           = nullptr;
EFI_SMM_BASE2_PROTOCOL  *mSmmBase2       = nullptr;
EFI_SMRAM_DESCRIPTOR    *mSmramRanges    = nullptr;
UINTN                   mSmramRangeCount = 0;
}  // namespace RegionKind

using namespace RegionKind;

namespace {
/**
  Fill mSmramRanges and mSmramRangeCount from EFI_SMM_ACCESS2_PROTOCOL.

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
    return;
  }

  //
  // A size query: EFI_BUFFER_TOO_SMALL is the expected answer, so only the
  // size it leaves behind counts.
  //
  Size = 0;
  SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  if (Size == 0) {
    return;
  }

  RegionKind::SmmPoolBuffer  Table (mSmst);

  Status = Table.Allocate (Size);
  if (EFI_ERROR (Status)) {
    return;
  }

  Status = SmmAccess->GetCapabilities (
                        SmmAccess,
                        &Size,
                        static_cast<EFI_SMRAM_DESCRIPTOR *>(Table.Get())
                        );
  if (EFI_ERROR (Status)) {
    return;
  }

  //
  // The table is complete before the handler that reads it is registered.
  //
  mSmramRanges     = static_cast<EFI_SMRAM_DESCRIPTOR *>(Table.Release ());
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
}
}  // namespace

/**
  Driver entry: find the SMST, capture the SMRAM ranges and register the
  hand-off handler.

  Without SMM services the image stays loaded but inert: no handler is
  registered, and the load is still reported as successful.

  @param[in] ImageHandle  Handle of this image; not used.
  @param[in] SystemTable  UEFI system table; not used (gBS is).

  @retval EFI_SUCCESS  The handler is registered, or the driver stays inert.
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
  EFI_STATUS  Status;
  EFI_HANDLE  DispatchHandle;

  Status = gBS->LocateProtocol (
                  &gEfiSmmBase2ProtocolGuid,
                  nullptr,
                  reinterpret_cast<VOID **>(&mSmmBase2)
                  );
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  Status = mSmmBase2->GetSmstLocation (mSmmBase2, &mSmst);
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  CaptureSmramRanges ();

  //
  // The handler is never unregistered, so its dispatch handle is not kept.
  //
  DispatchHandle = nullptr;
  Status         = mSmst->SmiHandlerRegister (
                            MemoryMapHandoffHandler,
                            &gMemoryMapHandoffGuid,
                            &DispatchHandle
                            );
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  return Status;
}
