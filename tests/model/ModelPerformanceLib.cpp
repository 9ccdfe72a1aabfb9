// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// PerformanceLib for both models (ModelPerformanceLib.h).

#include "ModelPerformanceLib.h"

extern "C" {
  #include <Uefi.h>
  #include <Library/PerformanceLib.h>

// AutoGen gives each module its FILE_GUID under this name; the host build
// has one for every driver it links.
EFI_GUID  gEfiCallerIdGuid = {
  0x5A510000, 0x0000, 0x0000, { 0, 0, 0, 0, 0, 0, 0, 0 }
};
}

namespace {
bool                               mOn;
std::vector<zqmodel::PerfRecord>   mRecords;
}  // namespace

namespace zqmodel {

void
SetPerformanceRecording (
  bool  On
  )
{
  mOn = On;
  mRecords.clear ();
}

const std::vector<PerfRecord> &
PerformanceRecords (
  )
{
  return mRecords;
}

}  // namespace zqmodel

BOOLEAN
EFIAPI
LogPerformanceMeasurementEnabled (
  IN CONST UINTN  Type
  )
{
  return mOn ? TRUE : FALSE;
}

RETURN_STATUS
EFIAPI
LogPerformanceMeasurement (
  IN CONST VOID   *CallerIdentifier  OPTIONAL,
  IN CONST VOID   *Guid              OPTIONAL,
  IN CONST CHAR8  *String            OPTIONAL,
  IN UINT64       Address            OPTIONAL,
  IN UINT32       Identifier
  )
{
  if (mOn) {
    mRecords.push_back ({ Identifier, String != nullptr ? String : "" });
  }

  return RETURN_SUCCESS;
}
