/** @file
  Checks shared by the region-kind tests.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
::testing::AssertionResult
CopiesHold (
  const zqsmm::SmmModel  &Model,
  const SenderMaps       &Maps
  )
{
  // The memory-map copy is checked first, so a missing copy fails before any size or byte
  // comparison is tried.
  if (RegionKind::mMemoryMapCopy == nullptr) {
    return ::testing::AssertionFailure () << "no memory-map copy";
  }

  // The driver's entry count times its stored stride must equal the sender's count times stride;
  // five entries at stride 43 must give 215 bytes.
  if (RegionKind::mMemoryMapEntryCount * RegionKind::mMemoryMapDescriptorSize != Maps.MemoryLength ()) {
    return ::testing::AssertionFailure () << "memory-map copy is not " << Maps.MemoryLength () << " bytes";
  }

  // With an empty map there are no bytes to compare, so memcmp runs only when the length is
  // nonzero.
  if ((Maps.MemoryLength () != 0) && (std::memcmp (RegionKind::mMemoryMapCopy, Maps.MemoryBytes (), Maps.MemoryLength ()) != 0)) {
    return ::testing::AssertionFailure () << "memory-map copy differs from the sender's map";
  }

  if (RegionKind::mGcdMemoryMapCopy == nullptr) {
    return ::testing::AssertionFailure () << "no GCD copy";
  }

  // The GCD copy has no stored stride: its size is counted in whole
  // EFI_GCD_MEMORY_SPACE_DESCRIPTOR units, the same layout SenderMaps uses.
  if (RegionKind::mGcdMemoryMapEntryCount * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) != Maps.GcdLength ()) {
    return ::testing::AssertionFailure () << "GCD copy is not " << Maps.GcdLength () << " bytes";
  }

  if ((Maps.GcdLength () != 0) && (std::memcmp (RegionKind::mGcdMemoryMapCopy, Maps.Gcd (), Maps.GcdLength ()) != 0)) {
    return ::testing::AssertionFailure () << "GCD copy differs from the sender's map";
  }

  // Once the bytes match, the model checks the lookup tables built over the copies; an empty
  // string means no fault.
  std::string  Fault = zqsmm::RegionKindTablesFault (Model);
  if (!Fault.empty ()) {
    return ::testing::AssertionFailure () << Fault;
  }

  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
PoolHeldOnlyByDriver (
  const zqsmm::SmmModel  &Model
  )
{
  // These are the only pool blocks the driver may keep; any other live block is reported with its
  // serial and size.
  const void  *Kept[] = {
    RegionKind::mSmramRanges,
    RegionKind::mMemoryMapCopy,
    RegionKind::mGcdMemoryMapCopy
  };

  for (const auto &Block : Model.LivePool ()) {
    bool  Known = false;
    for (const void *Pointer : Kept) {
      Known = Known || (Pointer == Block.Base);
    }

    if (!Known) {
      return ::testing::AssertionFailure () << "leaked pool block #" << Block.Serial << " of " << Block.Size << " bytes";
    }

    // Every kept block, including the SMRAM table, must have been allocated as
    // EfiRuntimeServicesData.
    if (Block.Type != EfiRuntimeServicesData) {
      return ::testing::AssertionFailure () << "pool block #" << Block.Serial << " has type " << Block.Type;
    }
  }

  if (RegionKind::mSmramRanges != nullptr) {
    bool  Live = false;
    for (const auto &Block : Model.LivePool ()) {
      // If no live block starts at the table pointer, Live stays false and the check fails.
      if (Block.Base == reinterpret_cast<const UINT8 *>(RegionKind::mSmramRanges)) {
        Live = Block.Size >= RegionKind::mSmramRangeCount * sizeof (EFI_SMRAM_DESCRIPTOR);
      }
    }

    if (!Live) {
      return ::testing::AssertionFailure () << "SMRAM table is not a live block large enough for its count";
    }
  }

  //
  // Each copy is a live block holding count x stride bytes and its lookup
  // table, which describes exactly that copy.
  //
  std::string  Fault = zqsmm::RegionKindTablesFault (Model);
  if (!Fault.empty ()) {
    return ::testing::AssertionFailure () << Fault;
  }

  // A null copy must come with a zero count, so TearDown can run this check whether or not a
  // publish was accepted.
  if ((RegionKind::mMemoryMapCopy == nullptr) && (RegionKind::mMemoryMapEntryCount != 0)) {
    return ::testing::AssertionFailure () << "memory-map count without a copy";
  }

  if ((RegionKind::mGcdMemoryMapCopy == nullptr) && (RegionKind::mGcdMemoryMapEntryCount != 0)) {
    return ::testing::AssertionFailure () << "GCD count without a copy";
  }

  return ::testing::AssertionSuccess ();
}
}  // namespace zqtest
