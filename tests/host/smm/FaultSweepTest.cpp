/** @file
  Fails each firmware call of a whole boot in turn (load, a replacing
  delivery, a publishing delivery, a closing delivery) and checks that the
  driver never leaks, never touches released pool, keeps each copy
  consistent with its count, and that an installed protocol answers from
  copies that hold a whole delivery.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
namespace {
/// Each copy is empty or holds, byte for byte, the matching map of one of
/// the two deliveries, with that delivery's count.
::testing::AssertionResult
CopyIsFromOneDelivery (
  const SenderMaps  &First,
  const SenderMaps  &Second
  )
{
  bool  MemoryOk = RegionKind::mMemoryMapCopy == nullptr;
  bool  GcdOk    = RegionKind::mGcdMemoryMapCopy == nullptr;

  for (const SenderMaps *Maps : { &First, &Second }) {
    UINTN  Length = RegionKind::mMemoryMapEntryCount * RegionKind::mMemoryMapDescriptorSize;
    if ((RegionKind::mMemoryMapCopy != nullptr) && (Length == Maps->MemoryLength ()) &&
        (std::memcmp (RegionKind::mMemoryMapCopy, Maps->MemoryBytes (), Length) == 0))
    {
      MemoryOk = true;
    }

    Length = RegionKind::mGcdMemoryMapEntryCount * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
    if ((RegionKind::mGcdMemoryMapCopy != nullptr) && (Length == Maps->GcdLength ()) &&
        (std::memcmp (RegionKind::mGcdMemoryMapCopy, Maps->Gcd (), Length) == 0))
    {
      GcdOk = true;
    }
  }

  if (!MemoryOk) {
    return ::testing::AssertionFailure () << "memory-map copy matches no delivery";
  }

  if (!GcdOk) {
    return ::testing::AssertionFailure () << "GCD copy matches no delivery";
  }

  return ::testing::AssertionSuccess ();
}

TEST (RegionKindFaultSweep, EveryFailingCallLeavesASoundDriver) {
  SenderMaps  First ({ { EfiConventionalMemory, 0x1000, 4 }, { EfiBootServicesCode, 0x5000, 1 } },
                     { { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 } });
  SenderMaps  Second ({ { EfiRuntimeServicesData, 0x9000, 2 } },
                      { { EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x1000 } }, 44);

  uint64_t  Sweeps = 0;
  for (uint64_t Nth = 1; ; Nth++) {
    SCOPED_TRACE (testing::Message () << "failing call " << Nth);
    zqsmm::SmmModel  Model;
    size_t           Smram = Model.AddBackedSmram (0x4000);
    Model.FailCall (Nth);

    EFI_STATUS  LoadStatus = zqsmm::LoadRegionKindImage (Model);
    EXPECT_FALSE (EFI_ERROR (LoadStatus));

    MEMORY_MAP_HANDOFF  Records[] = {
      First.Record (0x01), Second.Record (HANDOFF_COMMAND_PUBLISH), First.Record (HANDOFF_COMMAND_FINAL_A)
    };
    for (const auto &Record : Records) {
      auto  Result = Model.Communicate (gMemoryMapHandoffGuid, &Record, sizeof (Record));
      EXPECT_TRUE (PoolHeldOnlyByDriver (Model));
      EXPECT_TRUE (CopyIsFromOneDelivery (First, Second)) << "status " << Result.SmiManageStatus;
    }

    // What a consumer sees must come from one whole delivery.
    VOID  *Interface = nullptr;
    if (Model.Smst ()->SmmLocateProtocol (&gSmmRegionKindProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
      auto     *Protocol = static_cast<SMM_REGION_KIND_PROTOCOL *>(Interface);
      UINT32   Type      = 0;
      BOOLEAN  InSmram   = FALSE;
      EFI_STATUS  Status = Protocol->LookupMemoryType (0x1000, 0x4000, &Type);
      EXPECT_TRUE (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND);
      EXPECT_TRUE (Type == EfiConventionalMemory || Type == MEMORY_TYPE_NONE);
      EXPECT_EQ (Protocol->IsSmramRange (Model.SmramDescriptors ()[Smram].CpuStart, 0x10, &InSmram), EFI_SUCCESS);
    }

    for (const auto &Error : Model.Errors ()) {
      ADD_FAILURE () << "model: " << Error;
    }

    if (!Model.FailCallHit ()) {
      // The run went through without the Nth call: every call was failed once.
      EXPECT_GT (Nth, 8u);
      break;
    }

    Sweeps++;
  }

  EXPECT_GE (Sweeps, 8u);
  RecordProperty ("FailedCalls", static_cast<int>(Sweeps));
}
}  // namespace
}  // namespace zqtest
