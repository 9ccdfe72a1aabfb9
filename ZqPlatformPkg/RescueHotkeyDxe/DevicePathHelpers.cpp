/** @file
  Device-path helpers that turn a file name on the volume of a handle into
  the device path that LoadImage takes. Every path returned is a new
  boot-services pool buffer owned by the caller.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

namespace {
///
/// A path made of the end node alone.
///
CONST UINT8  mEndDevicePath[END_DEVICE_PATH_NODE_SIZE] = {
  END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_NODE_SIZE, 0
};
}  // namespace

/**
  Test whether a node ends the whole device path. An end-of-instance node
  does not.

  @param[in] Node  Device-path node.

  @retval TRUE   Type 0x7F or 0xFF with subtype 0xFF.
  @retval FALSE  Any other node.
**/
BOOLEAN
RescueHotkey::IsEndOfDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  BOOLEAN  EndType;

  EndType = static_cast<BOOLEAN>((Node->Type == END_DEVICE_PATH_TYPE) || (Node->Type == 0xFF));
  return static_cast<BOOLEAN>(EndType && (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE));
}

/**
  Read the Length field of a node, unsigned and little-endian.

  @param[in] Node  Device-path node.

  @return The node length in bytes, header included.
**/
UINT16
RescueHotkey::DevicePathNodeLength (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  return static_cast<UINT16>(Node->Length[0] | (static_cast<UINT16>(Node->Length[1]) << 8));
}

/**
  Measure a device path. The end node counts as 4 bytes whatever its Length
  field holds; a node of type 0 or of length 0 cuts the path short, and
  neither it nor an end node is counted then.

  @param[in] DevicePath  Device path, or NULL.

  @return Size in bytes; 0 for NULL.
**/
UINTN
RescueHotkey::GetDevicePathSize (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath OPTIONAL
  )
{
  CONST EFI_DEVICE_PATH_PROTOCOL  *Node;
  UINTN                           Size;
  UINT16                          Length;

  if (DevicePath == nullptr) {
    return 0;
  }

  Size = 0;
  for (Node = DevicePath; ; Node = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<CONST UINT8 *>(Node) + Length)) {
    if (RescueHotkey::IsEndOfDevicePath (Node)) {
      return Size + END_DEVICE_PATH_NODE_SIZE;
    }

    Length = RescueHotkey::DevicePathNodeLength (Node);
    if ((Node->Type == 0) || (Length == 0)) {
      return Size;
    }

    Size += Length;
  }
}

/**
  Copy a device path into a new pool buffer.

  @param[in] DevicePath  Device path to copy.

  @return The copy, or NULL when DevicePath is NULL or the allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
RescueHotkey::DuplicateDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath
  )
{
  EFI_STATUS  Status;
  UINTN       Size;
  VOID        *Copy;

  if (DevicePath == nullptr) {
    return nullptr;
  }

  Size   = RescueHotkey::GetDevicePathSize (DevicePath);
  Status = gBS->AllocatePool (EfiBootServicesData, Size, &Copy);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  gBS->CopyMem (Copy, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), Size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

/**
  Build a new path of the nodes of First followed by those of Second.

  A First too short to hold even an end node (cut short by a node of type 0
  or length 0 within its first 4 bytes) contributes no bytes, instead of an
  end node being taken off a path that does not have one.

  @param[in] First   Leading path, or NULL.
  @param[in] Second  Trailing path, or NULL.

  @return The new path, or NULL when the allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
RescueHotkey::AppendDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *First OPTIONAL,
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Second OPTIONAL
  )
{
  EFI_STATUS  Status;
  UINTN       Size1;
  UINTN       Size2;
  UINTN       FirstBody;
  UINT8       *Result;

  if (Second == nullptr) {
    if (First == nullptr) {
      First = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(mEndDevicePath);
    }

    return RescueHotkey::DuplicateDevicePath (First);
  }

  //
  // A NULL First measures 0 bytes and contributes none, so the result is
  // then a copy of Second.
  //
  Size1     = RescueHotkey::GetDevicePathSize (First);
  Size2     = RescueHotkey::GetDevicePathSize (Second);
  FirstBody = (Size1 >= END_DEVICE_PATH_NODE_SIZE) ? Size1 - END_DEVICE_PATH_NODE_SIZE : 0;

  Status = gBS->AllocatePool (EfiBootServicesData, FirstBody + Size2, reinterpret_cast<VOID **>(&Result));
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  if (FirstBody != 0) {
    gBS->CopyMem (Result, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(First), FirstBody);
  }

  gBS->CopyMem (Result + FirstBody, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Second), Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

/**
  Build the device path of a file on the volume of a handle: the handle's
  device path without its end node, a file-path node holding FileName, and
  the end node.

  @param[in] Device    Handle of the volume; one without a device path (or
                       NULL) gives the file-path node and end node alone.
  @param[in] FileName  0-terminated file name.

  @return The new path, or NULL when an allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
RescueHotkey::FileDevicePath (
  IN EFI_HANDLE    Device OPTIONAL,
  IN CONST CHAR16  *FileName
  )
{
  EFI_STATUS                Status;
  UINTN                     NameSize;
  VOID                      *Allocation;
  UINT16                    NodeLength;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;

  NameSize = (StrLen (FileName) + 1) * sizeof (CHAR16);
  Status   = gBS->AllocatePool (EfiBootServicesData, NameSize + 2 * END_DEVICE_PATH_NODE_SIZE, &Allocation);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  //
  // A pointer of its own, never address-taken, so that the stores below
  // need not reload it after each byte.
  //
  UINT8                         *FilePath = static_cast<UINT8 *>(Allocation);
  ZqPlatform::PoolOwner<UINT8>  Temporary (FilePath);

  NodeLength  = static_cast<UINT16>(NameSize + END_DEVICE_PATH_NODE_SIZE);
  FilePath[0] = MEDIA_DEVICE_PATH;
  FilePath[1] = MEDIA_FILEPATH_DP;
  FilePath[2] = static_cast<UINT8>(NodeLength & 0xFF);
  FilePath[3] = static_cast<UINT8>(NodeLength >> 8);
  gBS->CopyMem (FilePath + END_DEVICE_PATH_NODE_SIZE, const_cast<CHAR16 *>(FileName), NameSize);

  *reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath + NodeLength) =
    *reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(mEndDevicePath);

  DevicePath = nullptr;
  gBS->HandleProtocol (Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));

  return RescueHotkey::AppendDevicePath (DevicePath, reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(FilePath));
}
