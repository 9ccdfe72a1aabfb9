/** @file
  Enrols the Secure Boot key set lying beside this application: db, KEK and
  PK as time-based authenticated variable writes, PK last. The firmware does
  all the checking (in setup mode it takes db and KEK as they are and PK
  only when self-signed), so a refused payload shows as the status printed.
  Lines start with ZQENROL: so the harness can pick them from the console.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <Uefi.h>
  #include <Guid/FileInfo.h>
  #include <Guid/GlobalVariable.h>
  #include <Guid/ImageAuthentication.h>
  #include <Protocol/LoadedImage.h>
  #include <Protocol/SimpleFileSystem.h>
  #include <Library/BaseLib.h>
  #include <Library/MemoryAllocationLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Library/UefiLib.h>
  #include <Library/UefiRuntimeServicesTableLib.h>
}

#include "../Include/TestTool.h"

///
/// One authenticated variable and the file holding its payload.
///
struct ENROL_ITEM {
  CONST CHAR16    *Variable;
  EFI_GUID        *Vendor;
  CONST CHAR16    *File;
};

namespace {
constexpr UINT32  mEnrolAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

/**
  Read a whole file from the root of a volume.

  @param[in]  Root  Root directory of the volume.
  @param[in]  Name  File name.
  @param[out] Data  Pool buffer with the contents, owned by the caller.
  @param[out] Size  Number of bytes in Data.

  @retval EFI_SUCCESS  The file was read.
  @retval Others       It could not be opened, sized or read.
**/
EFI_STATUS
ReadWholeFile (
  IN  EFI_FILE_PROTOCOL  *Root,
  IN  CONST CHAR16       *Name,
  OUT VOID               **Data,
  OUT UINTN              *Size
  )
{
  EFI_FILE_PROTOCOL  *File = nullptr;
  EFI_STATUS         Status;

  *Data  = nullptr;
  *Size  = 0;
  Status = Root->Open (Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZqPlatform::FileOwner  Closer (File);
  UINTN                  InfoSize = 0;

  Status = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }

  ZqPlatform::PoolOwner<EFI_FILE_INFO>  Info (reinterpret_cast<EFI_FILE_INFO *>(AllocatePool (InfoSize)));

  if (Info.Get () == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, Info.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  Length = static_cast<UINTN>(Info.Get ()->FileSize);

  if (Length == 0) {
    return EFI_BAD_BUFFER_SIZE;
  }

  ZqPlatform::PoolOwner<VOID>  Buffer (AllocatePool (Length));

  if (Buffer.Get () == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN  Read = Length;

  Status = File->Read (File, &Read, Buffer.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Read != Length) {
    return EFI_END_OF_FILE;
  }

  *Data = Buffer.Release ();
  *Size = Length;
  return EFI_SUCCESS;
}
}  // namespace

/**
  Entry of the enrolment tool.

  @param[in] ImageHandle  The tool's image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Every payload was written.
  @retval Others       The first failure: its volume could not be opened, or
                       a payload could not be read or was refused.
**/
extern "C"
EFI_STATUS
EFIAPI
SecureBootEnrolMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *Loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Volume = nullptr;
  EFI_FILE_PROTOCOL                *Root   = nullptr;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (!EFI_ERROR (Status)) {
    Status = gBS->HandleProtocol (Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  }

  if (!EFI_ERROR (Status)) {
    Status = Volume->OpenVolume (Volume, &Root);
  }

  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQENROL: own volume cannot be opened: %r\r\n"), Status);
    return Status;
  }

  ZqPlatform::FileOwner  RootCloser (Root);
  ENROL_ITEM             Items[] = {
    { STR16 ("db"),  &gEfiImageSecurityDatabaseGuid, STR16 ("db.auth")  },
    { STR16 ("KEK"), &gEfiGlobalVariableGuid,        STR16 ("KEK.auth") },
    { STR16 ("PK"),  &gEfiGlobalVariableGuid,        STR16 ("PK.auth")  },
  };

  EFI_STATUS  Result = EFI_SUCCESS;

  for (UINTN Index = 0; Index < ARRAY_SIZE (Items); Index++) {
    ZqPlatform::PoolOwner<VOID>  Payload;
    UINTN                        Size = 0;

    Status = ReadWholeFile (Root, Items[Index].File, Payload.OutPointer (), &Size);
    if (!EFI_ERROR (Status)) {
      Status = gRT->SetVariable (
                      const_cast<CHAR16 *>(Items[Index].Variable),
                      Items[Index].Vendor,
                      mEnrolAttributes,
                      Size,
                      Payload.Get ()
                      );
    }

    Print (STR16 ("ZQENROL: %s from %s (%lu bytes): %r\r\n"), Items[Index].Variable, Items[Index].File, static_cast<UINT64>(Size), Status);
    if (EFI_ERROR (Status)) {
      Result = Status;
      break;
    }
  }

  Print (
    STR16 ("ZQENROL: SetupMode %d SecureBoot %d\r\n"),
    static_cast<INT32>(ReadGlobalByte (STR16 ("SetupMode"))),
    static_cast<INT32>(ReadGlobalByte (STR16 ("SecureBoot")))
    );
  return Result;
}
