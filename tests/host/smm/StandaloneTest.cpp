/** @file
  The Standalone MM build of the region-kind service: the MMRAM table from
  the gEfiSmmSmramMemoryGuid HOB, an entry that needs no boot services, the
  by-address form refused where MemLib finds the maps unmapped in MM (and
  MM alive afterwards), and the inline form working through the MM core's
  copy of the message in MMRAM.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
}

namespace zqtest {
namespace {
// A compile-time check that this file is built only against the Standalone MM image of the driver.
static_assert (zqsmm::kStandaloneImage, "these tests run the Standalone MM build");

// Sender maps with two memory-map entries and one GCD MMIO entry. They sit in ordinary memory,
// which the tests below show the by-address form refuses until a test adds MM resource ranges
// covering them.
SenderMaps
StandaloneMaps (
  )
{
  return SenderMaps (
           {
             { EfiBootServicesData, 0x200000, 0x10 },
             { EfiACPIMemoryNVS, 0x7F000000, 0x20 },
           },
           { { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 } }
           );
}

TEST_F (RegionKindTest, EntryTakesMmramFromTheHobAndUsesNoBootServices) {
  // gBS is null in the Standalone build, so loading succeeds only if the entry point never touches
  // boot services.
  ASSERT_EQ (gBS, nullptr);
  LoadActive ();

  // No LocateProtocol calls, so the MMRAM table came from the HOB and not from a protocol.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::LocateProtocol), 0u);
  // The model holds two descriptors, and the driver's table must match them byte for byte.
  ASSERT_EQ (RegionKind::mSmramRangeCount, 2u);
  for (size_t Index = 0; Index < 2; Index++) {
    EXPECT_EQ (
      std::memcmp (&RegionKind::mSmramRanges[Index], &mModel.SmramDescriptors ()[Index], sizeof (EFI_SMRAM_DESCRIPTOR)),
      0
      ) << "descriptor " << Index;
  }

  // The table is the driver's own pool copy, not the HOB list.
  EXPECT_EQ (mModel.LivePool ().size (), 1u);
  // Loading alone publishes nothing. The protocol appears only after a handoff is taken, as
  // HobTest shows.
  EXPECT_EQ (LocateProtocol (), nullptr);
}

// Present says whether the HOB exists, Claimed is the descriptor count the HOB states, and
// ExpectedCount is the table length the driver should end up with.
struct HobCase {
  const char    *Name;
  bool          Present;
  int           Claimed;        ///< -1: as many as held
  UINTN         ExpectedCount;
};

// Lets gtest print a failing row by its name instead of dumping the raw bytes of the struct.
void
PrintTo (
  const HobCase  &Case,
  std::ostream   *Out
  )
{
  *Out << Case.Name;
}

class HobTest : public RegionKindTest, public ::testing::WithParamInterface<HobCase> {};

// A HOB that claims 1 yields one entry. A HOB that claims 7 while holding 2 yields only the 2 it
// holds. A claim of 0, or no HOB at all, leaves the table empty.
TEST_P (HobTest, TableHoldsTheDescriptorsTheHobHoldsAndClaims) {
  const HobCase  &Case = GetParam ();

  mModel.SetSmramHobPresent (Case.Present);
  // -1 leaves the HOB's count as the model set it, which matches what it holds.
  if (Case.Claimed >= 0) {
    mModel.SetSmramHobClaimedCount (static_cast<UINT32>(Case.Claimed));
  }

  LoadActive ();
  EXPECT_EQ (RegionKind::mSmramRangeCount, Case.ExpectedCount);
  for (size_t Index = 0; Index < Case.ExpectedCount; Index++) {
    EXPECT_EQ (RegionKind::mSmramRanges[Index].CpuStart, mModel.SmramDescriptors ()[Index].CpuStart);
  }

  // Without MMRAM ranges nothing can be checked, so nothing is accepted.
  SenderMaps  Maps = StandaloneMaps ();
  EXPECT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), Case.ExpectedCount == 0 ? EFI_NOT_FOUND : EFI_SUCCESS);
  EXPECT_EQ (LocateProtocol () != nullptr, Case.ExpectedCount != 0);
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  HobTest,
  ::testing::Values (
                HobCase{ "AsHeld", true, -1, 2 },
                HobCase{ "ClaimsFewer", true, 1, 1 },
                HobCase{ "ClaimsMoreThanHeld", true, 7, 2 },
                HobCase{ "ClaimsNone", true, 0, 0 },
                HobCase{ "Absent", false, -1, 0 }
                ),
  [](const ::testing::TestParamInfo<HobCase> &Info) {
    return std::string (Info.param.Name);
  }
  );

// The first SmmAllocatePool call fails, so the table copy is never made. The count stays 0, the
// pointer stays null, and no pool block is left live.
TEST_F (RegionKindTest, FailedTableAllocationLeavesTheTableEmpty) {
  mModel.FailService (zqsmm::Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES);
  LoadActive ();
  EXPECT_EQ (RegionKind::mSmramRangeCount, 0u);
  EXPECT_EQ (RegionKind::mSmramRanges, nullptr);
  EXPECT_TRUE (mModel.LivePool ().empty ());
}

// Nth picks which SmiHandlerRegister call fails: going by the rows, 1 is the by-address form and 2
// the inline form. Status is the injected result, Expected is what Load returns, and the two
// counts are the handlers that end up registered.
struct RegistrationCase {
  const char    *Name;
  unsigned      Nth;            ///< 0: every registration
  EFI_STATUS    Status;
  EFI_STATUS    Expected;
  size_t        ByAddress;
  size_t        Inline;
};

void
PrintTo (
  const RegistrationCase  &Case,
  std::ostream            *Out
  )
{
  *Out << Case.Name;
}

class RegistrationTest : public RegionKindTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P (RegistrationTest, EachFormIsRegisteredOnItsOwnAndTheLoadNeverFails) {
  const RegistrationCase  &Case = GetParam ();

  mModel.FailService (zqsmm::Service::SmiHandlerRegister, Case.Nth, Case.Status);
  // A failed registration never fails the load. The warning row shows a warning status passed back
  // to the caller as it stands, with both handlers registered.
  EXPECT_EQ (Load (), Case.Expected);
  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffGuid), Case.ByAddress);
  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffInlineGuid), Case.Inline);

  SenderMaps     Maps = StandaloneMaps ();
  InlineMessage  Message (HANDOFF_COMMAND_PUBLISH, Maps);
  auto           Result = mModel.Communicate (gMemoryMapHandoffInlineGuid, Message.Bytes (), Message.Size ());
  // With no inline handler registered, the core finds none for the GUID and returns EFI_NOT_FOUND,
  // and no protocol gets published.
  EXPECT_EQ (Result.ReturnStatus, Case.Inline != 0 ? EFI_SUCCESS : EFI_NOT_FOUND);
  EXPECT_EQ (LocateProtocol () != nullptr, Case.Inline != 0);
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  RegistrationTest,
  ::testing::Values (
                RegistrationCase{ "BothFail", 0, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 0, 0 },
                RegistrationCase{ "ByAddressFails", 1, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 0, 1 },
                RegistrationCase{ "InlineFails", 2, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 1, 0 },
                RegistrationCase{ "InlineWarns", 2, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA, 1, 1 }
                ),
  [](const ::testing::TestParamInfo<RegistrationCase> &Info) {
    return std::string (Info.param.Name);
  }
  );

TEST_F (RegionKindTest, ByAddressRefusedWhereMapsAreNotMappedInMm) {
  SenderMaps  Maps = StandaloneMaps ();

  LoadActive ();
  // The record itself arrives (the core's copy in MMRAM); the maps in
  // ordinary memory are not in any resource range.
  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_FINAL_A)), EFI_NOT_FOUND);
  // The driver consulted MemLib's buffer check, so the refusal comes from the maps lying outside
  // every MM resource range.
  EXPECT_GT (mModel.Calls (zqsmm::Service::MmIsBufferOutsideMmValid), 0u);
  // The refused message does not turn off handoff, and no copy of the maps is kept.
  EXPECT_TRUE (RegionKind::mHandoffEnabled) << "a refused close does not close";
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);

  // MM is alive: the same maps inline are taken.
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_NE (LocateProtocol (), nullptr);
}

TEST_F (RegionKindTest, ByAddressRefusedWhenOnlyOneMapIsMapped) {
  SenderMaps  Maps = StandaloneMaps ();

  LoadActive ();
  // Only the memory map is covered at this point. The GCD map is still outside every range, so the
  // whole message is refused and nothing is copied.
  mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.MemoryBytes ()), Maps.MemoryLength ());
  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_NOT_FOUND);
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);

  mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.Gcd ()), Maps.GcdLength ());
  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
}

TEST_F (RegionKindTest, InlineMessageIsReadFromTheCoresCopyInMmram) {
  SenderMaps     Maps = StandaloneMaps ();
  InlineMessage  Message (HANDOFF_COMMAND_PUBLISH, Maps);

  LoadActive ();
  ASSERT_EQ (DeliverInline (Message), EFI_SUCCESS);
  ASSERT_NE (mModel.LastMessageCopy (), nullptr);
  BOOLEAN  InMmram = FALSE;
  // LastMessageCopy is where the core put its copy of the message. IsSmramRange confirms that copy
  // lies entirely in MMRAM, which is where the handler read it from.
  EXPECT_EQ (IsSmramRange (reinterpret_cast<UINTN>(mModel.LastMessageCopy ()), Message.Size (), &InMmram), EFI_SUCCESS);
  EXPECT_TRUE (InMmram);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
}

TEST_F (RegionKindTest, InlineMessageInOrdinaryMemoryOutsideResourceRangesIsRefused) {
  SenderMaps     Maps = StandaloneMaps ();
  InlineMessage  Message (HANDOFF_COMMAND_FINAL_A, Maps);
  UINTN          Size = Message.Size ();

  LoadActive ();
  // Calling the handler directly skips the core's copy. A message left in ordinary memory outside
  // any resource range is refused, and handoff stays on.
  EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, Message.Bytes (), &Size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (RegionKind::mHandoffEnabled);

  // A message that straddles an MMRAM edge is neither the core's copy nor
  // memory outside MMRAM.
  UINT8  *Edge = reinterpret_cast<UINT8 *>(SmramAddress (mSmramHigh)) + 0x2000 - 64;
  std::memcpy (Edge, Message.Bytes (), 64);
  Size = 128;
  EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, Edge, &Size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (RegionKind::mHandoffEnabled);
}

TEST_F (RegionKindTest, IsSmramRangeAnswersForEveryMmramRangeAndItsEdges) {
  SenderMaps  Maps = StandaloneMaps ();

  LoadActive ();
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  SMM_REGION_KIND_PROTOCOL  *Protocol = LocateProtocol ();
  ASSERT_NE (Protocol, nullptr);
  // Each descriptor is probed with the whole range and with a zero-length range at its end, both
  // inside. It is also probed with one byte before its start, two bytes across its end, and the
  // range widened by one byte on each side, all refused.
  for (const auto &Range : mModel.SmramDescriptors ()) {
    struct {
      UINT64        Address;
      UINT64        Length;
      EFI_STATUS    Status;
    } const  Cases[] = {
      { Range.CpuStart, Range.PhysicalSize, EFI_SUCCESS },
      { Range.CpuStart + Range.PhysicalSize, 0, EFI_SUCCESS },
      { Range.CpuStart - 1, 1, EFI_NOT_FOUND },
      { Range.CpuStart + Range.PhysicalSize - 1, 2, EFI_NOT_FOUND },
      { Range.CpuStart - 1, Range.PhysicalSize + 2, EFI_NOT_FOUND },
    };
    for (const auto &Case : Cases) {
      // Seeded with 7, which is neither TRUE nor FALSE, so the check proves the call writes the
      // flag on EFI_NOT_FOUND as well as on success.
      BOOLEAN  InMmram = 7;
      EXPECT_EQ (Protocol->IsSmramRange (Case.Address, Case.Length, &InMmram), Case.Status);
      EXPECT_EQ (InMmram, Case.Status == EFI_SUCCESS ? TRUE : FALSE);
    }
  }
}
}  // namespace
}  // namespace zqtest
