/** @file
  Sample recovery loader. Prints one line naming itself, the device path it
  was loaded from, its run number in this boot and its parent image, then
  returns the chosen status; when asked, it signals the ready-to-boot group
  first, as a loader that boots on through the boot manager library does.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SampleRecoveryLoader.h"

namespace {
//
// Volatile variable counting the runs of the loader in this boot, so a second
// start in the same boot is visible in its own output. Its vendor GUID is the
// loader's own namespace, apart from the image's FILE_GUID, which names a file
// and may be changed by whoever rebuilds it.
//
EFI_GUID  mSampleLoaderVendorGuid = {
  0x19ec178d, 0x77a7, 0x4e5c, { 0x9b, 0x47, 0x48, 0x2d, 0x6d, 0x00, 0x84, 0xe1 }
};
#define RUN_COUNT_NAME  const_cast<CHAR16 *>(STR16 ("ZqSampleLoaderRuns"))

/**
  Count this run in the volatile run counter.

  @return The number of this run in the current boot, 1 for the first; 0 when
          the counter cannot be kept.
**/
UINT32
CountRun (
  VOID
  )
{
  UINT32      Runs = 0;
  UINTN       Size = sizeof (Runs);
  EFI_STATUS  Status;

  Status = gRT->GetVariable (RUN_COUNT_NAME, &mSampleLoaderVendorGuid, nullptr, &Size, &Runs);
  if (EFI_ERROR (Status) || (Size != sizeof (Runs))) {
    Runs = 0;
  }

  Runs++;
  Status = gRT->SetVariable (
                  RUN_COUNT_NAME,
                  &mSampleLoaderVendorGuid,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  sizeof (Runs),
                  &Runs
                  );
  return EFI_ERROR (Status) ? 0 : Runs;
}

/**
  Text form of the full device path an image was loaded from.

  @param[in] ImageHandle  The image.
  @param[in] Loaded       Its loaded-image protocol, used when the firmware
                          keeps no loaded-image device path for it.

  @return Pool string owned by the caller, or nullptr.
**/
CHAR16 *
ImagePathText (
  IN EFI_HANDLE                 ImageHandle,
  IN EFI_LOADED_IMAGE_PROTOCOL  *Loaded
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path = nullptr;
  EFI_STATUS                Status;

  Status = gBS->HandleProtocol (
                  ImageHandle,
                  &gEfiLoadedImageDevicePathProtocolGuid,
                  reinterpret_cast<VOID **>(&Path)
                  );
  if (!EFI_ERROR (Status) && (Path != nullptr)) {
    return ConvertDevicePathToText (Path, FALSE, FALSE);
  }

  if ((Loaded == nullptr) || (Loaded->FilePath == nullptr)) {
    return nullptr;
  }

  //
  // No full path kept: put the volume's path and the file path together.
  //
  EFI_DEVICE_PATH_PROTOCOL  *Device = DevicePathFromHandle (Loaded->DeviceHandle);

  if (Device == nullptr) {
    return ConvertDevicePathToText (Loaded->FilePath, FALSE, FALSE);
  }

  ZqPlatform::PoolOwner<EFI_DEVICE_PATH_PROTOCOL>  Full (AppendDevicePath (Device, Loaded->FilePath));

  if (Full.Get () == nullptr) {
    return nullptr;
  }

  return ConvertDevicePathToText (Full.Get (), FALSE, FALSE);
}
}  // namespace

/**
  Entry of the sample loader.

  @param[in] ImageHandle  The loader's image handle.
  @param[in] SystemTable  The system table.

  @return The status read from the status file beside the loader, or
          SAMPLE_LOADER_DEFAULT_STATUS.
**/
extern "C"
EFI_STATUS
EFIAPI
SampleRecoveryLoaderMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded           = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL  *ParentLoaded     = nullptr;
  EFI_HANDLE                 Parent            = nullptr;
  EFI_STATUS                 Result            = SAMPLE_LOADER_DEFAULT_STATUS;
  BOOLEAN                    SignalReadyToBoot = FALSE;
  EFI_STATUS                 Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR (Status)) {
    Loaded = nullptr;
  }

  if (Loaded != nullptr) {
    Parent = Loaded->ParentHandle;
    ReadStatusFile (Loaded->DeviceHandle, &Result);
    SignalReadyToBoot = VolumeFileExists (Loaded->DeviceHandle, SAMPLE_LOADER_READY_TO_BOOT_FILE);
  }

  if (Parent != nullptr) {
    Status = gBS->HandleProtocol (Parent, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&ParentLoaded));
    if (EFI_ERROR (Status)) {
      ParentLoaded = nullptr;
    }
  }

  UINT32                         Run = CountRun ();
  ZqPlatform::PoolOwner<CHAR16>  Self (ImagePathText (ImageHandle, Loaded));
  ZqPlatform::PoolOwner<CHAR16>  ParentPath ((Parent != nullptr) ? ImagePathText (Parent, ParentLoaded) : nullptr);
  CONST CHAR16                   *SelfText   = (Self.Get () != nullptr) ? Self.Get () : STR16 ("(unknown)");
  CONST CHAR16                   *ParentText = (ParentPath.Get () != nullptr) ? ParentPath.Get () : STR16 ("(unknown)");

  //
  // One line, on the console and on the firmware's debug output alike,
  // written in pieces: Print and DEBUG each format into a bounded buffer
  // (PcdUefiLibMaxPrintBufferSize, MAX_DEBUG_MESSAGE_LENGTH), and one
  // line with two long device paths (a driver loaded from a disk's file,
  // a GPT partition's) fills it and loses its end.
  //
  Print (STR16 ("ZQLOADER: SampleRecoveryLoader run %u from "), Run);
  Print (STR16 ("%s"), SelfText);
  Print (STR16 ("; parent image %p "), Parent);
  Print (STR16 ("%s"), ParentText);
  Print (STR16 ("; returning 0x%lx\r\n"), static_cast<UINT64>(Result));
  DEBUG ((DEBUG_ERROR, "ZQLOADER: SampleRecoveryLoader run %u from ", Run));
  DEBUG ((DEBUG_ERROR, "%s", SelfText));
  DEBUG ((DEBUG_ERROR, "; parent image %p ", Parent));
  DEBUG ((DEBUG_ERROR, "%s", ParentText));
  DEBUG ((DEBUG_ERROR, "; returning 0x%lx\n", static_cast<UINT64>(Result)));

  if (SignalReadyToBoot) {
    //
    // What a boot manager does just before it starts a boot option; the
    // line after it shows that the signal came back to this run.
    //
    EfiSignalEventReadyToBoot ();
    Print (STR16 ("ZQLOADER: run %u signalled ready-to-boot\r\n"), Run);
    DEBUG ((DEBUG_ERROR, "ZQLOADER: run %u signalled ready-to-boot\n", Run));
  }

  return Result;
}
