/** @file
  Image load of the region-kind service on the SMM model: module state back
  to its load values, then the driver entry called as the image entry of
  UefiDriverEntryPoint calls it.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_REGION_KIND_IMAGE_H_
#define ZQ_REGION_KIND_IMAGE_H_

#include "SmmModel.h"

namespace zqsmm {
/// Put every module-wide variable of the driver back to its load value.
void ResetRegionKindModuleState ();

/// Unload the driver image from Model: return the buffers it keeps for the
/// whole boot (SMRAM table, map copies) to the pool and reset its state, so
/// that one model can see several boots' worth of loads.
void UnloadRegionKindImage (SmmModel &Model);

/// Load the driver image on Model: reset its module state, let the library
/// constructors' part that the driver relies on happen (gBS, gST,
/// gImageHandle), and run RegionKindEntryPoint once. Returns the status the
/// SMM core would receive.
EFI_STATUS LoadRegionKindImage (SmmModel &Model);
}  // namespace zqsmm

#endif
