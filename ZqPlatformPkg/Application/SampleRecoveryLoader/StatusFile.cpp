/** @file
  Files beside the sample loader: the status file (a hex number, with or
  without 0x, optionally followed by a line end) and the marker files that
  choose its modes.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SampleRecoveryLoader.h"

namespace {
/**
  Open a file on the volume the loader was loaded from, for reading.

  @param[in]  DeviceHandle  Handle of the volume.
  @param[in]  Name          Path of the file on the volume.
  @param[out] Root          Receives the volume's root directory.
  @param[out] File          Receives the open file.

  @retval TRUE   The file is open.
  @retval FALSE  No volume, or no such file.
**/
BOOLEAN
OpenVolumeFile (
  IN  EFI_HANDLE             DeviceHandle,
  IN  CONST CHAR16           *Name,
  OUT ZqPlatform::FileOwner  &Root,
  OUT ZqPlatform::FileOwner  &File
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs = nullptr;
  EFI_STATUS                       Result;

  if (DeviceHandle == nullptr) {
    return FALSE;
  }

  Result = gBS->HandleProtocol (DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs));
  if (EFI_ERROR (Result)) {
    return FALSE;
  }

  Result = Fs->OpenVolume (Fs, Root.OutPointer ());
  if (EFI_ERROR (Result)) {
    return FALSE;
  }

  Result = Root.Get ()->Open (Root.Get (), File.OutPointer (), const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
  return !EFI_ERROR (Result);
}
}  // namespace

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
  )
{
  ZqPlatform::FileOwner  Root;
  ZqPlatform::FileOwner  File;

  return OpenVolumeFile (DeviceHandle, Name, Root, File);
}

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
  )
{
  ZqPlatform::FileOwner  Root;
  ZqPlatform::FileOwner  File;
  CHAR8                  Text[40];
  UINTN                  Size;
  EFI_STATUS             Result;

  if (!OpenVolumeFile (DeviceHandle, SAMPLE_LOADER_STATUS_FILE, Root, File)) {
    return FALSE;
  }

  Size   = sizeof (Text) - 1;
  Result = File.Get ()->Read (File.Get (), &Size, Text);
  if (EFI_ERROR (Result) || (Size == 0)) {
    return FALSE;
  }

  Text[Size] = '\0';
  UINTN  Start = 0;

  while ((Start < Size) && ((Text[Start] == ' ') || (Text[Start] == '\t'))) {
    Start++;
  }

  UINTN  Digits = Start;

  if ((Digits + 1 < Size) && (Text[Digits] == '0') && ((Text[Digits + 1] == 'x') || (Text[Digits + 1] == 'X'))) {
    Digits += 2;
  }

  UINTN  End = Digits;

  while ((End < Size) &&
         (((Text[End] >= '0') && (Text[End] <= '9')) ||
          ((Text[End] >= 'a') && (Text[End] <= 'f')) ||
          ((Text[End] >= 'A') && (Text[End] <= 'F'))))
  {
    End++;
  }

  if ((End == Digits) || (End - Digits > 16)) {
    return FALSE;
  }

  Text[End] = '\0';
  *Status   = static_cast<EFI_STATUS>(AsciiStrHexToUint64 (&Text[Digits]));
  return TRUE;
}
