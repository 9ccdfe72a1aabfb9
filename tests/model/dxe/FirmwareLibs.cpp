// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Host stand-ins for the EDK II libraries a DXE driver links: the table
// globals of UefiBootServicesTableLib, the BaseMemoryLib/BaseLib routines
// and the GUID variables that AutoGen would emit.

#include "DxeModel.h"

#include <cstring>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;

EFI_GUID  gEfiEventReadyToBootGuid          = EFI_EVENT_GROUP_READY_TO_BOOT;
EFI_GUID  gEfiFileSystemInfoGuid            = EFI_FILE_SYSTEM_INFO_ID;
EFI_GUID  gEfiSimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleFileSystemProtocolGuid  = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID  gEfiBlockIoProtocolGuid           = EFI_BLOCK_IO_PROTOCOL_GUID;
EFI_GUID  gEfiDevicePathProtocolGuid        = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  gEfiLoadedImageProtocolGuid       = EFI_LOADED_IMAGE_PROTOCOL_GUID;

VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  if (Length != 0) {
    memmove (DestinationBuffer, SourceBuffer, Length);
  }

  return DestinationBuffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  if (Length != 0) {
    memset (Buffer, 0, Length);
  }

  return Buffer;
}

VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN UINTN  Length,
  IN UINT8  Value
  )
{
  if (Length != 0) {
    memset (Buffer, Value, Length);
  }

  return Buffer;
}

INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  return (Length == 0) ? 0 : memcmp (DestinationBuffer, SourceBuffer, Length);
}

UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  )
{
  UINTN  Length = 0;
  while (String[Length] != 0) {
    Length++;
  }

  return Length;
}
}
