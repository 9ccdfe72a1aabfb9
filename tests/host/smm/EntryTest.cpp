/** @file
  Image load of the region-kind service: SMST, SMRAM table capture and SMI
  handler registration, on a healthy platform and on each failing one.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
namespace {
// A healthy load registers one handler for each hand-off GUID, by address and inline. It copies
// the SMRAM descriptors into mSmramRanges byte for byte, but takes no delivery and installs
// nothing.
TEST_F (RegionKindTest, LoadCapturesSmramAndRegistersHandlerOnly) {
  ASSERT_EQ (Load (), EFI_SUCCESS);

  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffGuid), 1u);
  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffInlineGuid), 1u);
  // ASSERT rather than EXPECT, because the loop below indexes both table entries and must not run
  // on a shorter table.
  ASSERT_EQ (RegionKind::mSmramRangeCount, 2u);
  for (size_t Index = 0; Index < 2; Index++) {
    EXPECT_EQ (
      std::memcmp (&RegionKind::mSmramRanges[Index], &mModel.SmramDescriptors ()[Index], sizeof (EFI_SMRAM_DESCRIPTOR)),
      0
      ) << "descriptor " << Index;
  }

  // Nothing is read or installed at load: the only pool is the table.
  EXPECT_EQ (mModel.LivePool ().size (), 1u);
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), 0u);
  EXPECT_EQ (LocateProtocol (), nullptr);
  // The hand-off starts open and uninstalled, so the first accepted publish is what installs the
  // protocol.
  EXPECT_TRUE (RegionKind::mHandoffEnabled);
  EXPECT_FALSE (RegionKind::mProtocolInstalled);
}

// One row per way the entry can go wrong. Arrange sets the model so that one step fails,
// ExpectedStatus is what the load returns, and HandlerRegistered says whether both hand-off
// handlers exist afterwards.
struct EntryFailure {
  const char    *Name;
  void          (*Arrange)(zqsmm::SmmModel &Model);
  EFI_STATUS    ExpectedStatus;
  bool          HandlerRegistered;
  bool          SmstKnown;      ///< the entry went on past the SMM services check
};

void
PrintTo (
  const EntryFailure  &Case,
  std::ostream  *Out
  )
{
  *Out << Case.Name;
}

void
Base2Absent (
  zqsmm::SmmModel  &Model
  )
{
  Model.SetBase2Installed (false);
}

void
GetSmstLocationFails (
  zqsmm::SmmModel  &Model
  )
{
  Model.FailService (zqsmm::Service::GetSmstLocation, 0, EFI_UNSUPPORTED);
}

void
Access2Absent (
  zqsmm::SmmModel  &Model
  )
{
  Model.SetAccess2Installed (false);
}

void
CapabilitiesReportNothing (
  zqsmm::SmmModel  &Model
  )
{
  Model.SetCapabilitiesReportedSize (0);
}

void
FirstCapabilitiesCallFails (
  zqsmm::SmmModel  &Model
  )
{
  // The entry calls GetCapabilities twice: the first call learns the table size, and the second,
  // after the table is allocated, fills it. This row breaks the first call.
  Model.FailService (zqsmm::Service::GetCapabilities, 1, EFI_DEVICE_ERROR);
}

void
TableAllocationFails (
  zqsmm::SmmModel  &Model
  )
{
  Model.FailService (zqsmm::Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES);
}

void
SecondCapabilitiesCallFails (
  zqsmm::SmmModel  &Model
  )
{
  // Failing the second call leaves an allocated but unfilled table, which the test further down
  // shows is freed.
  Model.FailService (zqsmm::Service::GetCapabilities, 2, EFI_DEVICE_ERROR);
}

void
RegistrationFails (
  zqsmm::SmmModel  &Model
  )
{
  Model.FailService (zqsmm::Service::SmiHandlerRegister, 0, EFI_OUT_OF_RESOURCES);
}

void
RegistrationWarns (
  zqsmm::SmmModel  &Model
  )
{
  // EFI_WARN_STALE_DATA is a warning, not an EFI_ERROR, so the handlers count as registered and
  // the load passes the warning on as its own status.
  Model.FailService (zqsmm::Service::SmiHandlerRegister, 0, EFI_WARN_STALE_DATA);
}

class EntryFailureTest : public RegionKindTest, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P (EntryFailureTest, LoadStillSucceedsAndDriverIsInertOrHasEmptyTable) {
  const EntryFailure  &Case = GetParam ();

  Case.Arrange (mModel);
  // Every other row still loads with EFI_SUCCESS: a failing step leaves the driver loaded but
  // inert or with an empty table.
  EXPECT_EQ (Load (), Case.ExpectedStatus);
  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffGuid), Case.HandlerRegistered ? 1u : 0u);
  EXPECT_EQ (mModel.HandlerCount (gMemoryMapHandoffInlineGuid), Case.HandlerRegistered ? 1u : 0u);
  // Past the SMM services check the entry looks for EFI_SMM_ACCESS2_PROTOCOL.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::LocateProtocol) == 2u, Case.SmstKnown);

  SenderMaps          Maps ({ { EfiConventionalMemory, 0x100000, 16 } }, {});
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_PUBLISH);
  UINTN               Size   = sizeof (Record);
  auto                Result = mModel.Communicate (gMemoryMapHandoffGuid, &Record, sizeof (Record));
  // With no handler the SMM core finds no one for the GUID, so no protocol can have been
  // installed.
  if (!Case.HandlerRegistered) {
    // Inert: the communication reaches no handler at all.
    EXPECT_EQ (Result.SmiManageStatus, EFI_NOT_FOUND);
    EXPECT_EQ (Result.ReturnStatus, EFI_NOT_FOUND);
    EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), 0u);
    return;
  }

  // An empty SMRAM table: nothing can be checked, so nothing is accepted.
  if (RegionKind::mSmramRangeCount == 0) {
    EXPECT_EQ (RegionKind::mSmramRanges, nullptr) << "a table that was not filled is not kept";
    // Called directly, the handler refuses with EFI_ACCESS_DENIED before reading the record.
    // Through the core that refusal reaches SmiManage as EFI_INTERRUPT_PENDING and the sender as
    // EFI_NOT_FOUND.
    EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::ByAddress, &Record, &Size), EFI_ACCESS_DENIED);
    EXPECT_EQ (Result.SmiManageStatus, EFI_INTERRUPT_PENDING);
    EXPECT_EQ (Result.ReturnStatus, EFI_NOT_FOUND);
    EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
    EXPECT_TRUE (RegionKind::mHandoffEnabled);
    EXPECT_EQ (LocateProtocol (), nullptr);

    // InSmram starts TRUE so the check proves IsSmramRange writes FALSE; even an address inside
    // the model's SMRAM is not found with an empty table.
    BOOLEAN  InSmram = TRUE;
    EXPECT_EQ (IsSmramRange (SmramAddress (mSmramLow), 1, &InSmram), EFI_NOT_FOUND);
    EXPECT_FALSE (InSmram);
  } else {
    // Only a row that filled the table, such as RegistrationWarns, gets here: the publish is
    // accepted and installs the protocol.
    EXPECT_EQ (Result.SmiManageStatus, EFI_SUCCESS);
    EXPECT_EQ (Result.ReturnStatus, EFI_SUCCESS);
    EXPECT_NE (LocateProtocol (), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  EntryFailureTest,
  ::testing::Values (
                EntryFailure{ "Base2Absent", Base2Absent, EFI_SUCCESS, false, false },
                EntryFailure{ "GetSmstLocationFails", GetSmstLocationFails, EFI_SUCCESS, false, false },
                EntryFailure{ "Access2Absent", Access2Absent, EFI_SUCCESS, true, true },
                EntryFailure{ "CapabilitiesReportNothing", CapabilitiesReportNothing, EFI_SUCCESS, true, true },
                EntryFailure{ "FirstCapabilitiesCallFails", FirstCapabilitiesCallFails, EFI_SUCCESS, true, true },
                EntryFailure{ "TableAllocationFails", TableAllocationFails, EFI_SUCCESS, true, true },
                EntryFailure{ "SecondCapabilitiesCallFails", SecondCapabilitiesCallFails, EFI_SUCCESS, true, true },
                EntryFailure{ "RegistrationFails", RegistrationFails, EFI_SUCCESS, false, true },
                EntryFailure{ "RegistrationWarns", RegistrationWarns, EFI_WARN_STALE_DATA, true, true }
                ),
  [](const ::testing::TestParamInfo<EntryFailure> &Info) {
    return std::string (Info.param.Name);
  }
  );

// The second GetCapabilities call fails after the table's allocation, so the entry must free that
// pool: one allocation, one free, nothing live and a count of zero.
TEST_F (RegionKindTest, SecondCapabilitiesFailureReleasesTheUnfilledTable) {
  mModel.FailService (zqsmm::Service::GetCapabilities, 2, EFI_DEVICE_ERROR);
  ASSERT_EQ (Load (), EFI_SUCCESS);

  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool), 1u);
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmFreePool), 1u);
  EXPECT_TRUE (mModel.LivePool ().empty ());
  EXPECT_EQ (RegionKind::mSmramRangeCount, 0u);
}

// The count is the reported size divided by the 32-byte EFI_SMRAM_DESCRIPTOR, rounded down: 0x60 =
// 96 gives 3, 0x50 = 80 gives 2, 0x20 = 32 gives 1 and 0x1F = 31 gives 0.
TEST_F (RegionKindTest, TableSizeIsWhatCapabilitiesReportInWholeDescriptors) {
  struct {
    UINTN    Reported;
    UINTN    ExpectedCount;
  } const  Cases[] = {
    { 0x60, 3 }, { 0x50, 2 }, { 0x20, 1 }, { 0x1F, 0 }
  };

  // A third descriptor, so that 0x60 covers three real descriptors.
  mModel.AddBackedSmram (0x1000);
  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Reported);
    mModel.SetCapabilitiesReportedSize (Case.Reported);
    // Each case unloads and reloads so the table and count come from this case's reported size
    // alone.
    zqsmm::UnloadRegionKindImage (mModel);
    ASSERT_EQ (Load (), EFI_SUCCESS);
    EXPECT_EQ (RegionKind::mSmramRangeCount, Case.ExpectedCount);
    for (size_t Index = 0; Index < Case.ExpectedCount; Index++) {
      EXPECT_EQ (RegionKind::mSmramRanges[Index].CpuStart, mModel.SmramDescriptors ()[Index].CpuStart);
    }
  }

}

// An aliased descriptor whose CPU address 0xA0000 differs from its physical address 0x7F000000
// shows which of the two the table checks.
TEST_F (RegionKindTest, SmramTableUsesProcessorAddresses) {
  EFI_SMRAM_DESCRIPTOR  Aliased;

  Aliased.PhysicalStart = 0x7F000000;
  Aliased.CpuStart      = 0xA0000;
  Aliased.PhysicalSize  = 0x20000;
  Aliased.RegionState   = EFI_ALLOCATED;
  mModel.AddSmramDescriptor (Aliased);
  ASSERT_EQ (Load (), EFI_SUCCESS);

  BOOLEAN  InSmram = FALSE;
  EXPECT_EQ (IsSmramRange (0xA0000, 0x20000, &InSmram), EFI_SUCCESS);
  EXPECT_TRUE (InSmram);
  // The physical address is not matched: the call returns EFI_NOT_FOUND and sets InSmram back to
  // FALSE.
  EXPECT_EQ (IsSmramRange (0x7F000000, 0x1000, &InSmram), EFI_NOT_FOUND);
  EXPECT_FALSE (InSmram);
}
}  // namespace
}  // namespace zqtest
