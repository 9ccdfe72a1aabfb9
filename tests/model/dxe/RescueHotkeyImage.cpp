// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "RescueHotkeyImage.h"

#include <cstring>
#include <vector>

namespace zqdxe {
namespace RescueHotkey {

namespace {

// The directory as the image file carries it, taken before any entry ran.
std::vector<FLASH_AREA_ENTRY>
Pristine ()
{
  std::vector<FLASH_AREA_ENTRY>  Rows;
  size_t                         Index = 0;

  do {
    Rows.push_back (::RescueHotkey::mFlashAreaDirectory[Index]);
  } while (::RescueHotkey::mFlashAreaDirectory[Index++].Signature != FLASH_AREA_SIGNATURE_END);

  return Rows;
}

const std::vector<FLASH_AREA_ENTRY>  kLoadDirectory = Pristine ();

}  // namespace

size_t
DirectoryRows ()
{
  return kLoadDirectory.size ();
}

void
ResetModuleState ()
{
  memcpy (::RescueHotkey::mFlashAreaDirectory, kLoadDirectory.data (), kLoadDirectory.size () * sizeof (FLASH_AREA_ENTRY));
  ::RescueHotkey::mParentImageHandle       = nullptr;
  ::RescueHotkey::mRecoveryHotkeyPressed   = 0;
  ::RescueHotkey::mTextInputExRegistration = nullptr;
  ::RescueHotkey::mTextInputEx             = nullptr;
  ::RescueHotkey::mKeyNotifyHandle         = nullptr;
  ::RescueHotkey::mNewTextInputExHandle    = nullptr;
}

DriverImage
Image ()
{
  return DriverImage { "RescueHotkeyDxe", ResetModuleState, RescueHotkeyEntryPoint };
}

}  // namespace RescueHotkey
}  // namespace zqdxe
