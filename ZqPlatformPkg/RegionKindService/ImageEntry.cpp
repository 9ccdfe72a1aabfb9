/** @file
  Image entry of the SMM region-kind service.

  MdePkg's entry point for SMM drivers runs the driver's entry inside a
  SetJump frame, so that a driver may leave from any call depth through
  ExitDriver(). This driver never calls ExitDriver(), and that frame (the
  jump code with its shadow-stack handling, and a 256-byte jump buffer) took
  a sixth of the image, which SMRAM holds for the whole boot. This
  entry does what the library's does for a driver with one entry function
  and no unload handler: the revision check, library constructors, the
  driver entry, and the library destructors when the entry fails.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"

extern "C" {
#include <Library/UefiDriverEntryPoint.h>
}

/**
  Image entry, called by the SMM core when it dispatches the image.

  @param[in] ImageHandle  Handle of this image.
  @param[in] SystemTable  UEFI system table.

  @retval EFI_INCOMPATIBLE_VERSION  The firmware is older than the UEFI
                                    revision the image was built for.
  @return The status of RegionKindEntryPoint otherwise.
**/
extern "C"
EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  //
  // The .inf names no UEFI revision, so this folds away; it stays in case
  // one is added.
  //
  if ((_gUefiDriverRevision != 0) && (SystemTable->Hdr.Revision < _gUefiDriverRevision)) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  Status = RegionKindEntryPoint (ImageHandle, SystemTable);

  //
  // A failed entry gets the image unloaded, so the libraries must take back
  // what they registered (SmmMemLib's notifications name code in it).
  //
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}
