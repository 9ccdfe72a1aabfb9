/** @file
  Image load of the region-kind service on the SMM model: module state back
  to its load values, then the driver entry called as MdePkg's entry library
  calls it once the library constructors have run. Which entry depends on
  the build the test links: RegionKindService.inf's (Traditional MM) or,
  with ZQ_STANDALONE_MM_IMAGE, RegionKindServiceStandaloneMm.inf's.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_REGION_KIND_IMAGE_H_
#define ZQ_REGION_KIND_IMAGE_H_

#include "SmmModel.h"

#include <string>

namespace zqsmm {
/// Put every module-wide variable of the driver back to its load value.
void ResetRegionKindModuleState ();

/// Unload the driver image from Model: return the buffers it keeps for the
/// whole boot (SMRAM table, map copies) to the pool and reset its state, so
/// that one model can see several boots' worth of loads.
void UnloadRegionKindImage (SmmModel &Model);

/// True when this is the Standalone MM build of the driver.
constexpr bool  kStandaloneImage =
#ifdef ZQ_STANDALONE_MM_IMAGE
  true;
#else
  false;
#endif

/// The MM model the linked build of the driver runs on.
constexpr MmKind  kImageKind = kStandaloneImage ? MmKind::Standalone : MmKind::Traditional;

/// Load the driver image on Model: reset its module state, let the library
/// constructors' part that the driver relies on happen (gBS, gST,
/// gImageHandle on Traditional MM; gMmst on both), and run the entry once:
/// RegionKindEntryPoint, or RegionKindStandaloneMmEntryPoint with the MM
/// system table. Returns the status the MM core would receive. Model must
/// be of kImageKind.
EFI_STATUS LoadRegionKindImage (SmmModel &Model);

/// Check the driver's lookup tables against its map copies, worked out
/// here from the copies' bytes in exact arithmetic: each copy's pool block
/// is exactly the copy plus room for one bounds entry per copied entry, the
/// table starts at the first 8-byte boundary behind the copy, the
/// memory-map table has one entry per memory-map entry and the GCD table one
/// per memory-mapped I/O entry, in map order, each with the entry's start
/// and its end saturated at 2^64 - 1; an empty copy has no table. Returns
/// an empty string when all of it holds, else what is wrong.
std::string RegionKindTablesFault (const SmmModel &Model);
}  // namespace zqsmm

#endif
