/** @file
  Private definitions of the sample recovery loader.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SAMPLE_RECOVERY_LOADER_H_
#define SAMPLE_RECOVERY_LOADER_H_

extern "C" {
  #include <Uefi.h>
  #include <Library/BaseLib.h>
  #include <Library/BaseMemoryLib.h>
  #include <Library/DebugLib.h>
  #include <Library/DevicePathLib.h>
  #include <Library/MemoryAllocationLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Library/UefiLib.h>
  #include <Library/UefiRuntimeServicesTableLib.h>
  #include <Protocol/LoadedImage.h>
  #include <Protocol/SimpleFileSystem.h>
}

#include <ZqCppSupport.h>

#ifndef SAMPLE_LOADER_DEFAULT_STATUS
#define SAMPLE_LOADER_DEFAULT_STATUS  EFI_SUCCESS
#endif

///
/// File beside the loader whose hex contents choose the returned status.
///
#define SAMPLE_LOADER_STATUS_FILE  STR16 ("\\ZQVEM\\zqloader.sts")

///
/// File beside the loader whose presence makes it signal the ready-to-boot
/// group before it returns, as a loader that boots on through the boot
/// manager library does.
///
#define SAMPLE_LOADER_READY_TO_BOOT_FILE  STR16 ("\\ZQVEM\\zqloader.rtb")

/**
  Tell whether a file lies on the volume the loader was loaded from.

  @param[in] DeviceHandle  Handle of the volume.
  @param[in] Name          Path of the file on the volume.

  @retval TRUE   The file exists.
  @retval FALSE  No volume, or no such file.
**/
BOOLEAN
VolumeFileExists (
  IN EFI_HANDLE    DeviceHandle,
  IN CONST CHAR16  *Name
  );

/**
  Read the status that the loader returns from the status file on its volume.

  @param[in]  DeviceHandle  Handle of the volume the loader was loaded from.
  @param[out] Status        The status read from the file.

  @retval TRUE   The file exists and holds a hex number; Status is set.
  @retval FALSE  No readable status file; Status is unchanged.
**/
BOOLEAN
ReadStatusFile (
  IN  EFI_HANDLE  DeviceHandle,
  OUT EFI_STATUS  *Status
  );

#endif
