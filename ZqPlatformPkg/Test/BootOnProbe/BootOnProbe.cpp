/** @file
  Boot option of the Secure Boot test machine: tells whether Secure Boot is
  on, lists the recovery loader images still loaded, prints the marker that
  shows the boot went on past ready-to-boot, and powers the machine off.
  Lines start with ZQPROBE: so the harness can pick them from the console.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <Uefi.h>
  #include <Guid/GlobalVariable.h>
  #include <Protocol/LoadedImage.h>
  #include <Library/BaseLib.h>
  #include <Library/DevicePathLib.h>
  #include <Library/MemoryAllocationLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Library/UefiLib.h>
  #include <Library/UefiRuntimeServicesTableLib.h>
}

#include "../Include/TestTool.h"

#define BOOT_CONTINUED_MARKER  STR16 ("ZQ-BOOT-CONTINUED")
#define RECOVERY_LOADER_FILE   STR16 ("zqloader.efi")

namespace {
/**
  Tell whether an image was loaded from a file named like the recovery
  loader, whatever the letter case of its path.

  @param[in] Text  Text of the image's file path, or nullptr.

  @retval TRUE   The file path ends in the recovery loader's file name.
  @retval FALSE  It does not, or there is no file path.
**/
BOOLEAN
IsRecoveryLoader (
  IN CONST CHAR16  *Text
  )
{
  if (Text == nullptr) {
    return FALSE;
  }

  UINTN  Length = StrLen (Text);
  UINTN  Tail   = StrLen (RECOVERY_LOADER_FILE);

  if (Length < Tail) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < Tail; Index++) {
    CHAR16  Char = Text[Length - Tail + Index];
    if ((Char >= L'A') && (Char <= L'Z')) {
      Char = static_cast<CHAR16>(Char - L'A' + L'a');
    }

    if (Char != RECOVERY_LOADER_FILE[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}
}  // namespace

/**
  Entry of the probe.

  @param[in] ImageHandle  The probe's image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Never returned when the machine powers off; else the
                       report is complete.
  @retval Others       The loaded images could not be listed.
**/
extern "C"
EFI_STATUS
EFIAPI
BootOnProbeMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                         Status;
  UINTN                              HandleCount = 0;
  ZqPlatform::PoolOwner<EFI_HANDLE>  Handles;
  UINTN                              Loaders = 0;

  Print (
    STR16 ("ZQPROBE: SecureBoot %d SetupMode %d\r\n"),
    static_cast<INT32>(ReadGlobalByte (STR16 ("SecureBoot"))),
    static_cast<INT32>(ReadGlobalByte (STR16 ("SetupMode")))
    );

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &HandleCount, Handles.OutPointer ());
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE: loaded images cannot be listed: %r\r\n"), Status);
    return Status;
  }

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL  *Loaded = nullptr;

    Status = gBS->HandleProtocol (Handles.Get ()[Index], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
    if (EFI_ERROR (Status) || (Loaded == nullptr)) {
      continue;
    }

    ZqPlatform::PoolOwner<CHAR16>  Text ((Loaded->FilePath != nullptr) ? ConvertDevicePathToText (Loaded->FilePath, FALSE, FALSE) : nullptr);
    if (IsRecoveryLoader (Text.Get ())) {
      Loaders++;
      Print (STR16 ("ZQPROBE: image still loaded: %s (handle %p)\r\n"), Text.Get (), Handles.Get ()[Index]);
    }
  }

  Print (STR16 ("ZQPROBE: loaded images %lu, recovery loaders among them %lu\r\n"), static_cast<UINT64>(HandleCount), static_cast<UINT64>(Loaders));
  Print (STR16 ("%s\r\n"), BOOT_CONTINUED_MARKER);
  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
