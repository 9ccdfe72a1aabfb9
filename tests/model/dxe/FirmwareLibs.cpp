// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Host stand-ins for the EDK II libraries a DXE driver links: the table
// globals of UefiBootServicesTableLib, the BaseMemoryLib/BaseLib routines
// and the GUID variables that AutoGen would emit.

#include "DxeModel.h"
#include "../ModelDebugLib.h"

#include <cstring>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/MemoryMapHandoff.h>

// These table pointers start null, so each must be pointed at the model's tables before any driver
// code reads through it.
EFI_HANDLE         gImageHandle = nullptr;
EFI_DXE_SERVICES   *gDS         = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;

// Each GUID variable is set from the matching header macro, so the drivers' GUID comparisons use
// the same values that the headers define.
EFI_GUID  gEfiEventReadyToBootGuid          = EFI_EVENT_GROUP_READY_TO_BOOT;
EFI_GUID  gEfiFileSystemInfoGuid            = EFI_FILE_SYSTEM_INFO_ID;
EFI_GUID  gEfiSimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
EFI_GUID  gEfiSimpleFileSystemProtocolGuid  = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID  gEfiBlockIoProtocolGuid           = EFI_BLOCK_IO_PROTOCOL_GUID;
EFI_GUID  gEfiDevicePathProtocolGuid        = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  gEfiTcg2ProtocolGuid              = EFI_TCG2_PROTOCOL_GUID;
EFI_GUID  gEfiLoadedImageProtocolGuid       = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID  gEfiEventExitBootServicesGuid     = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
EFI_GUID  gEfiEventVirtualAddressChangeGuid = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
EFI_GUID  gEfiMmCommunicationProtocolGuid   = EFI_MM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID  gEfiMmCommunication2ProtocolGuid  = EFI_MM_COMMUNICATION2_PROTOCOL_GUID;
EFI_GUID  gMemoryMapHandoffGuid             = MEMORY_MAP_HANDOFF_GUID;
EFI_GUID  gMemoryMapHandoffInlineGuid       = MEMORY_MAP_HANDOFF_INLINE_GUID;




VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  // memmove rather than memcpy lets source and destination overlap. The zero-length guard keeps a
  // null pointer paired with a zero length away from the C library call, where it would be
  // undefined.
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
  // The zero-length guard keeps a null Buffer with no length away from memset.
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
  // Only the sign of memcmp's result is passed on. A zero length compares equal without reading
  // either pointer.
  return (Length == 0) ? 0 : memcmp (DestinationBuffer, SourceBuffer, Length);
}

GUID *
EFIAPI
CopyGuid (
  OUT GUID       *DestinationGuid,
  IN CONST GUID  *SourceGuid
  )
{
  // memmove copes with DestinationGuid and SourceGuid being the same or overlapping.
  memmove (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  )
{
  UINTN  Length = 0;
  // Counts CHAR16 units up to the first zero unit, with no bound, so String must be terminated.
  // For example, L"ab" gives 2.
  while (String[Length] != 0) {
    Length++;
  }

  return Length;
}
}

//
// DebugLib (tests/model/ModelDebugLib.cpp): every line is kept for the tests; a
// failed ASSERT is a fault of the driver.
//
void
zqmodel::RecordDebug (
  UINTN              Level,
  const char         *Format,
  const std::string  &Text
  )
{
  // Every debug line goes to whichever Firmware is current, so one must exist while driver code
  // runs.
  zqdxe::Firmware::Current ().RecordDebug (Level, Format, Text);
}

void
zqmodel::RecordAssert (
  const std::string  &What
  )
{
  zqdxe::Firmware::Current ().Fault (What);
}
