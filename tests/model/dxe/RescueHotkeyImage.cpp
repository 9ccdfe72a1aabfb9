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
    Rows.push_back (mFlashAreaDirectory[Index]);
  } while (mFlashAreaDirectory[Index++].Signature != FLASH_AREA_SIGNATURE_END);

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
  memcpy (mFlashAreaDirectory, kLoadDirectory.data (), kLoadDirectory.size () * sizeof (FLASH_AREA_ENTRY));
  mParentImageHandle       = nullptr;
  mRecoveryHotkeyPressed   = 0;
  mTextInputExRegistration = nullptr;
  mTextInputEx             = nullptr;
  mKeyNotifyHandle         = nullptr;
  mNewTextInputExHandle    = nullptr;
}

DriverImage
Image ()
{
  return DriverImage { "RescueHotkeyDxe", ResetModuleState, RescueHotkeyEntryPoint };
}

}  // namespace RescueHotkey
}  // namespace zqdxe
