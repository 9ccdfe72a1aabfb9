/** @file
  The status file beside the sample loader: a hex number, with or without
  0x, optionally followed by a line end.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SampleRecoveryLoader.h"

/**
  Closes an open file when the owner leaves scope.
**/
class FileHandle {
public:
  FileHandle () : mFile (nullptr) {}
  ~FileHandle () { if (mFile != nullptr) { mFile->Close (mFile); } }
  FileHandle (const FileHandle &)            = delete;
  FileHandle &operator= (const FileHandle &) = delete;
  EFI_FILE_PROTOCOL **Out () { return &mFile; }
  EFI_FILE_PROTOCOL *Get () const { return mFile; }
private:
  EFI_FILE_PROTOCOL  *mFile;
};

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
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs = nullptr;
  FileHandle                       Root;
  FileHandle                       File;
  CHAR8                            Text[40];
  UINTN                            Size;
  EFI_STATUS                       Result;

  if (DeviceHandle == nullptr) {
    return FALSE;
  }

  Result = gBS->HandleProtocol (DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs));
  if (EFI_ERROR (Result)) {
    return FALSE;
  }

  Result = Fs->OpenVolume (Fs, Root.Out ());
  if (EFI_ERROR (Result)) {
    return FALSE;
  }

  Result = Root.Get ()->Open (Root.Get (), File.Out (), const_cast<CHAR16 *>(SAMPLE_LOADER_STATUS_FILE), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Result)) {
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
  *Status   = (EFI_STATUS)AsciiStrHexToUint64 (&Text[Digits]);
  return TRUE;
}
