/** @file
  The memory-map hand-off handler: deliveries by SMM communication, the
  publishing and closing commands, every refusal (SMRAM, address width,
  memory unmapped in SMM after ready-to-lock), allocation and installation
  failures, what the sender and the SMM core see, and the record being read
  only once.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"
#include "../../model/ModelPerformanceLib.h"

namespace zqtest {
namespace {
// Three memory-map entries of 48-byte descriptors and two GCD entries; later lookups rely on the
// BootServicesData entry at 0x200000 and the memory-mapped I/O entry at 0xFEC00000.
SenderMaps
TypicalMaps (
  )
{
  return SenderMaps (
           {
             { EfiConventionalMemory, 0x100000, 0x100 },
             { EfiBootServicesData, 0x200000, 0x10 },
             { EfiReservedMemoryType, 0x300000, 1 },
           },
           {
             { EfiGcdMemoryTypeSystemMemory, 0x0, 0x80000000 },
             { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 },
           }
           );
}

// Shares no memory-map range with TypicalMaps; its only memory entry, 4 pages of EfiLoaderData at
// 0x400000, and its GCD entries tell which delivery the copies came from.
SenderMaps
OtherMaps (
  )
{
  return SenderMaps (
           { { EfiLoaderData, 0x400000, 4 } },
           {
             { EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x1000 },
             { EfiGcdMemoryTypeReserved, 0xFF000000, 0x1000000 },
             { EfiGcdMemoryTypeNonExistent, 0x100000000, 0x1000 },
           },
           41
           );
}

// A publish copies both maps into pool, keeps the counts and descriptor size, and installs the
// protocol with the driver's own LookupMemoryType and IsSmramRange.
TEST_F (RegionKindTest, PublishCopiesBothMapsAndInstallsTheProtocol) {
  SenderMaps  Maps = TypicalMaps ();

  LoadActive ();
  ASSERT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);

  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 3u);
  EXPECT_EQ (RegionKind::mMemoryMapDescriptorSize, 48u);
  EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, 2u);

  SMM_REGION_KIND_PROTOCOL  *Protocol = LocateProtocol ();
  ASSERT_NE (Protocol, nullptr);
  EXPECT_EQ (Protocol->LookupMemoryType, &LookupMemoryType);
  EXPECT_EQ (Protocol->IsSmramRange, &IsSmramRange);

  // The copies answer, not the sender's memory: change the sender's map.
  std::memset (Maps.MemoryBytes (), 0, Maps.MemoryLength ());
  // 0x200000 with length 0x1000 lies within the 0x10-page BootServicesData entry, so the answer
  // must still be that type after the sender's bytes were zeroed.
  UINT32  Type = 0;
  EXPECT_EQ (Protocol->LookupMemoryType (0x200000, 0x1000, &Type), EFI_SUCCESS);
  EXPECT_EQ (Type, static_cast<UINT32>(EfiBootServicesData));
}

// Filler is written over the record's Unused bytes. Installs says whether the protocol goes in,
// and Closes whether mHandoffEnabled turns false.
struct CommandCase {
  const char    *Name;
  UINT8         Command;
  UINT8         Filler;         // bytes 0x01 to 0x07
  bool          Installs;
  bool          Closes;
};

void
PrintTo (
  const CommandCase  &Case,
  std::ostream  *Out
  )
{
  *Out << Case.Name;
}

class CommandTest : public RegionKindTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P (CommandTest, OnlyTheFirstByteSelectsTheCommand) {
  const CommandCase  &Case = GetParam ();
  SenderMaps         Maps  = TypicalMaps ();
  SenderMaps         Next  = OtherMaps ();

  LoadActive ();
  MEMORY_MAP_HANDOFF  Record = Maps.Record (Case.Command);
  // Padding that holds noise or command-like values must not change what Command selects.
  std::memset (Record.Unused, Case.Filler, sizeof (Record.Unused));
  ASSERT_EQ (Deliver (Record), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  // kInstallsPerPublish counts each protocol a publish installs, so a non-publishing command makes
  // no install call at all.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), Case.Installs ? kInstallsPerPublish : 0u);
  EXPECT_EQ (LocateProtocol () != nullptr, Case.Installs);
  EXPECT_EQ (bool(RegionKind::mHandoffEnabled), !Case.Closes);

  // The next delivery is acted on unless this one closed the hand-off.
  ASSERT_EQ (Deliver (Next.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  // After a close the next publish is ignored, so the copies still hold the first maps and nothing
  // was installed.
  EXPECT_TRUE (CopiesHold (mModel, Case.Closes ? Maps : Next));
  EXPECT_EQ (LocateProtocol () != nullptr, !Case.Closes);
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), Case.Closes ? 0u : kInstallsPerPublish);
}

// Only the publish command installs, and only the two final commands close. Any other first byte,
// here 0x11, 0x00 and 0x21, still replaces the copies but neither installs nor closes.
INSTANTIATE_TEST_SUITE_P (
  Commands,
  CommandTest,
  ::testing::Values (
                CommandCase{ "Publish", HANDOFF_COMMAND_PUBLISH, 0x00, true, false },
                CommandCase{ "PublishWithNoisyPadding", HANDOFF_COMMAND_PUBLISH, 0xFF, true, false },
                CommandCase{ "Publish0x11", 0x11, 0x00, false, false },
                CommandCase{ "ZeroWith0x10Padding", 0x00, 0x10, false, false },
                CommandCase{ "FinalA", HANDOFF_COMMAND_FINAL_A, 0x00, false, true },
                CommandCase{ "FinalBWithPadding", HANDOFF_COMMAND_FINAL_B, 0x10, false, true },
                CommandCase{ "Final0x21", 0x21, 0x00, false, false }
                ),
  [](const ::testing::TestParamInfo<CommandCase> &Info) {
    return std::string (Info.param.Name);
  }
  );

// Closing before any publish leaves the copies but no protocol, and from then on every delivery is
// ignored with EFI_SUCCESS whatever its arguments.
TEST_F (RegionKindTest, ClosedHandoffIgnoresEveryArgument) {
  SenderMaps  Maps = TypicalMaps ();

  LoadActive ();
  ASSERT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_FINAL_A)), EFI_SUCCESS);
  ASSERT_TRUE (CopiesHold (mModel, Maps));
  const DriverState  Closed = CurrentDriverState ();
  EXPECT_FALSE (Closed.HandoffEnabled);
  EXPECT_FALSE (Closed.ProtocolInstalled);

  // Allocations and frees are summed, so either one made while closed would show.
  unsigned  PoolCalls = mModel.Calls (zqsmm::Service::SmmAllocatePool) + mModel.Calls (zqsmm::Service::SmmFreePool);
  UINTN     Short     = 1;
  UINTN     Whole     = sizeof (MEMORY_MAP_HANDOFF);
  auto      *InSmram  = mModel.SmramBytes (mSmramLow);
  MEMORY_MAP_HANDOFF  Publish = OtherMaps ().Record (HANDOFF_COMMAND_PUBLISH);
  // A sound publish record placed inside SMRAM, which an open hand-off would refuse.
  std::memcpy (InSmram, &Publish, sizeof (Publish));

  // A null buffer and size, a 1-byte size, a null size and a record in SMRAM all return
  // EFI_SUCCESS: once closed, nothing is checked or read.
  EXPECT_EQ (DispatchRaw (nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (DispatchRaw (&Publish, &Short), EFI_SUCCESS);
  EXPECT_EQ (DispatchRaw (&Publish, nullptr), EFI_SUCCESS);
  EXPECT_EQ (DispatchRaw (InSmram, &Whole), EFI_SUCCESS);
  EXPECT_EQ (Deliver (Publish), EFI_SUCCESS);

  EXPECT_EQ (CurrentDriverState (), Closed);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool) + mModel.Calls (zqsmm::Service::SmmFreePool), PoolCalls);
  EXPECT_EQ (LocateProtocol (), nullptr) << "closed before any publish: never installed";
}

// A second publish frees the first copies and takes the new ones, but the protocol, already
// installed, is not installed again.
TEST_F (RegionKindTest, SecondPublishReplacesCopiesButInstallsNoSecondTime) {
  SenderMaps  First  = TypicalMaps ();
  SenderMaps  Second = OtherMaps ();

  LoadActive ();
  ASSERT_EQ (Deliver (First.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  // Kept so the test can check below that the old block was released.
  const void  *OldMemoryCopy = RegionKind::mMemoryMapCopy;
  ASSERT_EQ (Deliver (Second.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);

  EXPECT_TRUE (CopiesHold (mModel, Second));
  EXPECT_TRUE (mModel.TouchesFreedPool (OldMemoryCopy, 1)) << "the first copy was released";
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), kInstallsPerPublish);
  // One region-kind interface in SMM, not two.
  EXPECT_EQ (mModel.SmmInterfaces (gSmmRegionKindProtocolGuid).size (), 1u);

  // The installed protocol answers from the latest copies.
  UINT32  Type = 0;
  EXPECT_EQ (LocateProtocol ()->LookupMemoryType (0x400000, 0x4000, &Type), EFI_SUCCESS);
  EXPECT_EQ (Type, static_cast<UINT32>(EfiLoaderData));
  // 0x100000 was conventional memory only in the first delivery.
  EXPECT_EQ (LocateProtocol ()->LookupMemoryType (0x100000, 0x1000, &Type), EFI_NOT_FOUND);
  // The first delivery's memory-mapped I/O entry went with its lookup table.
  EXPECT_EQ (LocateProtocol ()->LookupMemoryType (0xFEC00000, 0x1000, &Type), EFI_NOT_FOUND);
}

// Zero entries still make one zero-byte allocation per map and copy nothing, so addresses inside
// SMRAM are not refused.
TEST_F (RegionKindTest, EmptyMapsStillRequestZeroBytesAndCopyNothing) {
  SenderMaps  Empty ({}, {});

  LoadActive ();
  unsigned  Allocations = mModel.Calls (zqsmm::Service::SmmAllocatePool);
  MEMORY_MAP_HANDOFF  Record = Empty.Record (HANDOFF_COMMAND_PUBLISH);
  Record.MemoryMapAddress    = SmramAddress (mSmramLow);   // not read: nothing to copy
  Record.GcdMemoryMapAddress = SmramAddress (mSmramHigh);
  ASSERT_EQ (Deliver (Record), EFI_SUCCESS);

  // Two calls, one zero-byte block for each copy, and both blocks stay live.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool) - Allocations, 2u);
  EXPECT_TRUE (mModel.IsLiveBlock (RegionKind::mMemoryMapCopy, 0));
  EXPECT_TRUE (mModel.IsLiveBlock (RegionKind::mGcdMemoryMapCopy, 0));
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 0u);
  EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, 0u);

  SMM_REGION_KIND_PROTOCOL  *Protocol = LocateProtocol ();
  ASSERT_NE (Protocol, nullptr);
  UINT32  Type = 0;
  // Nothing in an empty map matches, so the lookup fails and writes MEMORY_TYPE_NONE.
  EXPECT_EQ (Protocol->LookupMemoryType (0, 0, &Type), EFI_NOT_FOUND);
  EXPECT_EQ (Type, static_cast<UINT32>(MEMORY_TYPE_NONE));
}

//
// Refused records: each leaves the driver exactly as it was, and a refused
// closing command does not close.
//
struct Refusal {
  const char    *Name;
  // Spoil gets the fixture and the record plus pointers to the buffer and size pointers. A row can
  // move or null the buffer, null the size pointer, change the size, or change record fields.
  void          (*Spoil)(RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **CommBuffer, UINTN **CommBufferSize);
};

void
PrintTo (
  const Refusal  &Case,
  std::ostream  *Out
  )
{
  *Out << Case.Name;
}

// Re-exposes the fixture's protected members as public so the row lambdas, which are not members,
// can reach them after casting the fixture.
class RefusalTest : public RegionKindTest, public ::testing::WithParamInterface<Refusal> {
public:
  using RegionKindTest::mModel;
  using RegionKindTest::SmramAddress;
  using RegionKindTest::mSmramLow;
  using RegionKindTest::mSmramHigh;
  UINTN  mSize = sizeof (MEMORY_MAP_HANDOFF);
};

TEST_P (RefusalTest, RefusedRecordChangesNothing) {
  SenderMaps  Before = TypicalMaps ();
  SenderMaps  After  = OtherMaps ();

  LoadActive ();
  // 0x01 replaces the copies without installing or closing, so the driver holds state that a
  // refusal could damage.
  ASSERT_EQ (Deliver (Before.Record (0x01)), EFI_SUCCESS);   // replace only
  const DriverState  Held = CurrentDriverState ();
  unsigned           PoolCalls = mModel.Calls (zqsmm::Service::SmmAllocatePool) + mModel.Calls (zqsmm::Service::SmmFreePool);

  // Each closing command and the publish are refused alike: a refused close must not close.
  for (UINT8 Command : { HANDOFF_COMMAND_FINAL_A, HANDOFF_COMMAND_FINAL_B, HANDOFF_COMMAND_PUBLISH }) {
    SCOPED_TRACE (unsigned(Command));
    MEMORY_MAP_HANDOFF  Record         = After.Record (Command);
    UINTN               Size           = sizeof (Record);
    VOID                *CommBuffer    = &Record;
    UINTN               *CommSizePtr   = &Size;
    GetParam ().Spoil (*this, Record, &CommBuffer, &CommSizePtr);
    // When a row moved the buffer into or next to SMRAM, the record is copied there so the driver
    // would find real bytes; a null buffer is left null.
    if ((CommBuffer != nullptr) && (CommBuffer != &Record)) {
      std::memcpy (CommBuffer, &Record, sizeof (Record));
    }

    // Called directly, the handler reports EFI_INVALID_PARAMETER and changes nothing.
    EXPECT_EQ (ProcessRaw (CommBuffer, CommSizePtr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (CurrentDriverState (), Held);
    // Through the SMM core: a status it accepts, and still nothing changes.
    EXPECT_EQ (DispatchRaw (CommBuffer, CommSizePtr), EFI_INTERRUPT_PENDING);
    EXPECT_EQ (CurrentDriverState (), Held);
    // No refusal allocated or freed any pool.
    EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool) + mModel.Calls (zqsmm::Service::SmmFreePool), PoolCalls);
  }

  EXPECT_TRUE (CopiesHold (mModel, Before));
  // The 0x01 delivery never installed, and no refused publish did either.
  EXPECT_EQ (LocateProtocol (), nullptr);

  // Still open: a sound record is acted on.
  ASSERT_EQ (Deliver (After.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, After));
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  RefusalTest,
  ::testing::Values (
                Refusal{ "NullCommBuffer", [](RegionKindTest &, MEMORY_MAP_HANDOFF &, VOID **Buffer, UINTN **) {
                             *Buffer = nullptr;
                           } },
                Refusal{ "NullCommBufferSize", [](RegionKindTest &, MEMORY_MAP_HANDOFF &, VOID **, UINTN **Size) {
                             *Size = nullptr;
                           } },
                Refusal{ "Length55", [](RegionKindTest &, MEMORY_MAP_HANDOFF &, VOID **, UINTN **Size) {
                             **Size = 55;
                           } },
                Refusal{ "Length0", [](RegionKindTest &, MEMORY_MAP_HANDOFF &, VOID **, UINTN **Size) {
                             **Size = 0;
                           } },
                Refusal{ "RecordInsideSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &, VOID **Buffer, UINTN **) {
                             // Every test of this suite runs on a RefusalTest, so the cast reaches
                             // its public members.
                             auto &T = static_cast<RefusalTest &>(Test);
                             *Buffer = T.mModel.SmramBytes (T.mSmramLow) + 0x100;
                           } },
                Refusal{ "RecordLastByteInSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &, VOID **Buffer, UINTN **) {
                             // With a 56-byte record, starting 55 bytes below the low range puts
                             // only its last byte on the range's first byte.
                             auto &T = static_cast<RefusalTest &>(Test);
                             *Buffer = T.mModel.SmramBytes (T.mSmramLow) - (sizeof (MEMORY_MAP_HANDOFF) - 1);
                           } },
                Refusal{ "RecordFirstByteInSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &, VOID **Buffer, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             *Buffer = T.mModel.SmramBytes (T.mSmramHigh) + 0x2000 - 1;
                           } },
                Refusal{ "MemoryMapInsideSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             Record.MemoryMapAddress = T.SmramAddress (T.mSmramHigh, 0x100);
                           } },
                Refusal{ "MemoryMapEndsInSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             // The map is entry count times descriptor size long; starting that
                             // length minus one below the high range ends it on the range's first
                             // byte.
                             Record.MemoryMapAddress = T.SmramAddress (T.mSmramHigh) - Record.MemoryMapEntryCount * Record.MemoryMapDescriptorSize + 1;
                           } },
                Refusal{ "MemoryMapCoversSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             // Starting 0x1000 below the high range with 0x4000-byte descriptors,
                             // the map runs from below the range's start into it.
                             Record.MemoryMapAddress        = T.SmramAddress (T.mSmramHigh) - 0x1000;
                             Record.MemoryMapDescriptorSize = 0x4000;
                           } },
                Refusal{ "GcdMapInsideSmram", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             Record.GcdMemoryMapAddress = T.SmramAddress (T.mSmramLow, 0xFFF0);
                           } },
                Refusal{ "MemoryMapSizeOverflows", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             // 0x0400000000000001 x 0x40 is 2^64 + 0x40, which wraps to just 0x40
                             // in 64 bits.
                             Record.MemoryMapEntryCount     = 0x0400000000000001ULL;
                             Record.MemoryMapDescriptorSize = 0x40;
                           } },
                Refusal{ "MemoryMapEndOverflows", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             // Only 16 bytes remain below 2^64, fewer than the map needs, so its
                             // end wraps.
                             Record.MemoryMapAddress = 0xFFFFFFFFFFFFFFF0ULL;
                           } },
                Refusal{ "GcdSizeOverflows", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             Record.GcdMemoryMapEntryCount = 0x0492492492492493ULL;   // x 56 > 2^64
                           } },
                Refusal{ "GcdEndOverflows", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             Record.GcdMemoryMapAddress = 0xFFFFFFFFFFFFFFC0ULL;   // 64 bytes left, 112 needed
                           } },
                Refusal{ "DescriptorSizeBelow40", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             // 39 is one below the smallest descriptor size the handler takes; the
                             // next row shows that zero is refused too.
                             Record.MemoryMapDescriptorSize = 39;
                           } },
                Refusal{ "DescriptorSizeZero", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             Record.MemoryMapDescriptorSize = 0;
                           } },
                // Outside SMRAM and within 64 bits, but beyond the address
                // width SmmMemLib allows.
                Refusal{ "MemoryMapBeyondAddressWidth", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             // One byte past the highest address the model lets SMM reach.
                             Record.MemoryMapAddress = zqsmm::SmmModel::kMaxSupportAddress + 1;
                           } },
                Refusal{ "GcdMapEndsBeyondAddressWidth", [](RegionKindTest &, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             // The map starts 56 bytes below the end of that limit, so only its
                             // first entry fits and the rest lie beyond it.
                             Record.GcdMemoryMapAddress = zqsmm::SmmModel::kMaxSupportAddress + 1 - 56;
                           } },
                // After ready-to-lock, in memory SMM page tables leave
                // unmapped; the pages are PROT_NONE, so a read would crash.
                Refusal{ "MemoryMapUnmappedInSmm", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             // The map lies wholly in a boot-services page, which ready-to-lock
                             // then takes out of SMM's reach before the handler runs.
                             Record.MemoryMapAddress = reinterpret_cast<UINTN>(T.mModel.AddBootServicesPages (1));
                             T.mModel.SignalReadyToLock ();
                           } },
                Refusal{ "MemoryMapLastByteUnmappedInSmm", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             // Starting the map's length minus one below the page puts only its
                             // last byte in that page.
                             Record.MemoryMapAddress = reinterpret_cast<UINTN>(T.mModel.AddBootServicesPages (1))
                                                       - Record.MemoryMapEntryCount * Record.MemoryMapDescriptorSize + 1;
                             T.mModel.SignalReadyToLock ();
                           } },
                Refusal{ "GcdMapUnmappedInSmm", [](RegionKindTest &Test, MEMORY_MAP_HANDOFF &Record, VOID **, UINTN **) {
                             auto &T = static_cast<RefusalTest &>(Test);
                             // Starting 56 bytes before the page's end, the first GCD entry sits
                             // in the unmapped page and the rest run past it.
                             Record.GcdMemoryMapAddress = reinterpret_cast<UINTN>(T.mModel.AddBootServicesPages (1)) + 0x1000 - 56;
                             T.mModel.SignalReadyToLock ();
                           } }
                ),
  [](const ::testing::TestParamInfo<Refusal> &Info) {
    return std::string (Info.param.Name);
  }
  );

TEST_F (RegionKindTest, RegionsThatTouchNoSmramAreAccepted) {
  LoadActive ();

  // Without entries a map is an empty region, outside SMRAM wherever it
  // starts, and its stride is not checked.
  SenderMaps          Maps   = TypicalMaps ();
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_PUBLISH);
  Record.MemoryMapAddress        = SmramAddress (mSmramLow, 0x80);
  Record.MemoryMapEntryCount     = 0;
  // With entries, a descriptor size of 39 would be refused, as a refusal row shows.
  Record.MemoryMapDescriptorSize = 39;
  ASSERT_EQ (Deliver (Record), EFI_SUCCESS);
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 0u);
  // Still a live zero-byte block, as for any empty map.
  EXPECT_TRUE (mModel.IsLiveBlock (RegionKind::mMemoryMapCopy, 0));

  // Maps and a record that end exactly where SMRAM begins, or begin exactly
  // where it ends, lie outside it.
  SenderMaps  Source ({ { EfiConventionalMemory, 0x1000, 1 } }, { { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 } });
  // 48 bytes ending exactly where the high range begins, holding the one memory-map entry.
  UINT8       *Below = mModel.SmramBytes (mSmramHigh) - 48;
  UINT8       *Above = mModel.SmramBytes (mSmramLow) + 0x10000;
  std::memcpy (Below, Source.MemoryBytes (), 48);
  std::memcpy (Above, Source.Gcd (), 56);
  Record                     = Source.Record (0x01);
  Record.MemoryMapAddress    = reinterpret_cast<UINTN>(Below);
  Record.GcdMemoryMapAddress = reinterpret_cast<UINTN>(Above);
  // The 56-byte record itself ends on the byte before the low range.
  auto  *Placed = reinterpret_cast<MEMORY_MAP_HANDOFF *>(mModel.SmramBytes (mSmramLow) - sizeof (MEMORY_MAP_HANDOFF));
  std::memcpy (Placed, &Record, sizeof (Record));
  UINTN  Size = sizeof (Record);
  // Sent through the SMM core, the whole delivery is accepted and both copies match Source.
  ASSERT_EQ (DispatchRaw (Placed, &Size), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Source));
}

// With the SMRAM table empty, every delivery is refused with EFI_ACCESS_DENIED before its
// arguments are looked at, null ones included.
TEST_F (RegionKindTest, EmptySmramTableRefusesEveryDelivery) {
  // Without EFI_SMM_ACCESS2_PROTOCOL the entry captures no SMRAM ranges.
  mModel.SetAccess2Installed (false);
  LoadActive ();
  ASSERT_EQ (RegionKind::mSmramRangeCount, 0u);

  SenderMaps  Maps = TypicalMaps ();
  UINTN       Size = sizeof (MEMORY_MAP_HANDOFF);
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_FINAL_A);
  EXPECT_EQ (Process (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_ACCESS_DENIED);
  EXPECT_EQ (Process (Record), EFI_ACCESS_DENIED);
  EXPECT_EQ (ProcessRaw (nullptr, nullptr), EFI_ACCESS_DENIED);
  // Through the core, the sender sees EFI_NOT_FOUND and SmiManage sees EFI_INTERRUPT_PENDING, as
  // for any refusal.
  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_NOT_FOUND);
  EXPECT_EQ (Deliver (Record), EFI_NOT_FOUND);
  EXPECT_EQ (DispatchRaw (&Record, &Size), EFI_INTERRUPT_PENDING);

  EXPECT_TRUE (RegionKind::mHandoffEnabled);
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
  EXPECT_EQ (RegionKind::mGcdMemoryMapCopy, nullptr);
  // Neither the SMRAM table nor any copy was allocated.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool), 0u);
  EXPECT_EQ (LocateProtocol (), nullptr);
}

// Each delivery, handled, refused or ignored, is also timed as one
// begin-end pair for a platform's performance records.
TEST_F (RegionKindTest, SenderSeesSuccessOnlyForHandledDeliveries) {
  SenderMaps  Maps = TypicalMaps ();

  zqmodel::SetPerformanceRecording (true);
  LoadActive ();
  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);

  // Refused: the map lies in SMRAM; the closing command does not close.
  MEMORY_MAP_HANDOFF  Refused = Maps.Record (HANDOFF_COMMAND_FINAL_A);
  Refused.MemoryMapAddress = SmramAddress (mSmramLow, 0x40);
  EXPECT_EQ (Deliver (Refused), EFI_NOT_FOUND);
  EXPECT_TRUE (RegionKind::mHandoffEnabled);

  // Failed: no pool for the GCD copy.
  mModel.FailService (zqsmm::Service::SmmAllocatePool, mModel.Calls (zqsmm::Service::SmmAllocatePool) + 2, EFI_OUT_OF_RESOURCES);
  // A failed copy reaches the sender as EFI_NOT_FOUND, like a refusal.
  EXPECT_EQ (Deliver (Maps.Record (0x01)), EFI_NOT_FOUND);

  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_FINAL_B)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_EQ (Deliver (Refused), EFI_SUCCESS) << "ignored once closed";
  // TearDown fails the test if the SMM core saw a status PI does not allow.

  const auto  &Perf = zqmodel::PerformanceRecords ();
  // Five deliveries (publish, refused close, failed replacement, close, ignored delivery) give
  // five start-end pairs, so 10 records.
  ASSERT_EQ (Perf.size (), 10u);
  for (size_t I = 0; I < Perf.size (); I++) {
    // Starts sit on even indices and ends on odd ones, so each delivery opens and closes its own
    // pair.
    EXPECT_EQ (Perf[I].Identifier, (I % 2 == 0) ? PERF_FUNCTION_START_ID : PERF_FUNCTION_END_ID) << I;
    EXPECT_EQ (Perf[I].String, "MemoryMapHandoffHandler") << I;
  }

  // Recording is switched off so that later tests collect no records.
  zqmodel::SetPerformanceRecording (false);
}

//
// Memory SMM page tables leave unmapped after ready-to-lock.
//
class UnmappedInSmmTest : public RegionKindTest {
protected:
  /// Copies Maps into boot-services pages; returns the record naming them.
  MEMORY_MAP_HANDOFF
  PlaceInBootServicesPages (
    const SenderMaps  &Maps,
    UINT8             Command
    )
  {
    // Two pages: the memory map at the first, the GCD map 0x1000 bytes on at the second.
    UINT8               *Pages  = mModel.AddBootServicesPages (2);
    MEMORY_MAP_HANDOFF  Record  = Maps.Record (Command);

    std::memcpy (Pages, Maps.MemoryBytes (), Maps.MemoryLength ());
    std::memcpy (Pages + 0x1000, Maps.Gcd (), Maps.GcdLength ());
    Record.MemoryMapAddress    = reinterpret_cast<UINTN>(Pages);
    Record.GcdMemoryMapAddress = reinterpret_cast<UINTN>(Pages + 0x1000);
    return Record;
  }
};

TEST_F (UnmappedInSmmTest, MapsAreReadBeforeReadyToLockAndRefusedAfter) {
  SenderMaps  Maps  = TypicalMaps ();
  SenderMaps  Later = OtherMaps ();

  LoadActive ();
  // Read before ready-to-lock, while the pages are still mapped in SMM.
  MEMORY_MAP_HANDOFF  Early = PlaceInBootServicesPages (Maps, 0x01);
  ASSERT_EQ (Deliver (Early), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));

  // From now on a read of those pages crashes the test.
  mModel.SignalReadyToLock ();
  const DriverState  Held = CurrentDriverState ();
  for (UINT8 Command : { HANDOFF_COMMAND_FINAL_A, HANDOFF_COMMAND_PUBLISH }) {
    SCOPED_TRACE (unsigned(Command));
    MEMORY_MAP_HANDOFF  Record = Early;
    Record.Command = Command;
    // A closing command is handled the same as a publish: the direct caller gets
    // EFI_INVALID_PARAMETER and the sender gets EFI_NOT_FOUND.
    EXPECT_EQ (Process (Record), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Deliver (Record), EFI_NOT_FOUND);

    // One map readable, the other not: refused all the same.
    MEMORY_MAP_HANDOFF  Mixed = Later.Record (Command);
    // Later's memory map is readable; only the GCD address points into the unmapped pages.
    Mixed.GcdMemoryMapAddress = Early.GcdMemoryMapAddress;
    EXPECT_EQ (Process (Mixed), EFI_INVALID_PARAMETER);
    EXPECT_EQ (CurrentDriverState (), Held);
  }

  // An empty map is never read, so its address does not matter.
  MEMORY_MAP_HANDOFF  Empty = Later.Record (0x01);
  Empty.MemoryMapAddress    = Early.MemoryMapAddress;
  Empty.MemoryMapEntryCount = 0;
  // A replace-only delivery with an empty memory map is accepted, and that copy becomes empty.
  EXPECT_EQ (Deliver (Empty), EFI_SUCCESS);
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 0u);

  // Still open: readable maps are taken.
  ASSERT_EQ (Deliver (Later.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Later));
  EXPECT_NE (LocateProtocol (), nullptr);
}

TEST_F (UnmappedInSmmTest, RecordThatSmmCannotReadIsRefusedUnread) {
  SenderMaps  Maps = TypicalMaps ();

  LoadActive ();
  // The record itself lies in a boot-services page, so after ready-to-lock the handler must refuse
  // it without reading its command or addresses.
  auto  *Placed = reinterpret_cast<MEMORY_MAP_HANDOFF *>(mModel.AddBootServicesPages (1));
  *Placed = Maps.Record (HANDOFF_COMMAND_FINAL_A);
  mModel.SignalReadyToLock ();

  UINTN  Size = sizeof (MEMORY_MAP_HANDOFF);
  EXPECT_EQ (ProcessRaw (Placed, &Size), EFI_INVALID_PARAMETER);
  // Through the core the refusal shows as EFI_INTERRUPT_PENDING, and the closing command inside
  // the record did not close.
  EXPECT_EQ (DispatchRaw (Placed, &Size), EFI_INTERRUPT_PENDING);
  EXPECT_TRUE (RegionKind::mHandoffEnabled);
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool), 1u) << "only the SMRAM table";

  ASSERT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
}

//
// Allocation failures.
//
struct AllocationFailure {
  const char    *Name;
  unsigned      FailingAllocation;   // 1: memory map, 2: GCD map
  UINT8         Command;
};

void
PrintTo (
  const AllocationFailure  &Case,
  std::ostream  *Out
  )
{
  *Out << Case.Name;
}

class AllocationFailureTest : public RegionKindTest, public ::testing::WithParamInterface<AllocationFailure> {};

// Copies are made memory map first, then GCD map. A failed allocation empties that copy and
// returns EFI_OUT_OF_RESOURCES, and the command still decides whether the hand-off closes.
TEST_P (AllocationFailureTest, FailedAllocationEmptiesThatCopyAndReturnsItsStatus) {
  const AllocationFailure  &Case = GetParam ();
  SenderMaps               Old   = TypicalMaps ();
  SenderMaps               New   = OtherMaps ();

  LoadActive ();
  // 0x01 replaces without installing, so the failure is checked with nothing installed.
  ASSERT_EQ (Deliver (Old.Record (0x01)), EFI_SUCCESS);
  const void  *OldGcd = RegionKind::mGcdMemoryMapCopy;

  unsigned  Base = mModel.Calls (zqsmm::Service::SmmAllocatePool);
  mModel.FailService (zqsmm::Service::SmmAllocatePool, Base + Case.FailingAllocation, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Process (New.Record (Case.Command)), EFI_OUT_OF_RESOURCES);

  // The memory-map allocation failed, and the GCD copy is left as it was: same block, 2 entries,
  // same bytes.
  if (Case.FailingAllocation == 1) {
    EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
    EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 0u);
    EXPECT_EQ (RegionKind::mGcdMemoryMapCopy, OldGcd) << "GCD copy as before";
    EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, 2u);
    EXPECT_EQ (std::memcmp (RegionKind::mGcdMemoryMapCopy, Old.Gcd (), Old.GcdLength ()), 0);
  } else {
    EXPECT_EQ (RegionKind::mMemoryMapEntryCount * RegionKind::mMemoryMapDescriptorSize, New.MemoryLength ());
    EXPECT_EQ (std::memcmp (RegionKind::mMemoryMapCopy, New.MemoryBytes (), New.MemoryLength ()), 0);
    EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 1u);
    EXPECT_EQ (RegionKind::mGcdMemoryMapCopy, nullptr);
    EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, 0u);
  }

  // Each lookup table went, or stayed, with the copy it describes.
  EXPECT_EQ (zqsmm::RegionKindTablesFault (mModel), "");
  EXPECT_FALSE (RegionKind::mProtocolInstalled);
  EXPECT_EQ (LocateProtocol (), nullptr);
  // Closing commands close even when a copy fails; a failed publish leaves the hand-off open but
  // installs nothing.
  EXPECT_EQ (bool(RegionKind::mHandoffEnabled), Case.Command == HANDOFF_COMMAND_PUBLISH);

  // The query answers from whichever copy is left.
  UINT32  Type = 0;
  // 0x400000 is New's EfiLoaderData entry and 0xFEC00000 is Old's memory-mapped I/O entry. With
  // the memory-map copy gone only the old GCD answers; with the GCD copy gone only New's memory
  // map does.
  EXPECT_EQ (LookupMemoryType (0x400000, 0x1000, &Type), Case.FailingAllocation == 1 ? EFI_NOT_FOUND : EFI_SUCCESS);
  EXPECT_EQ (LookupMemoryType (0xFEC00000, 0x1000, &Type), Case.FailingAllocation == 1 ? EFI_SUCCESS : EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  AllocationFailureTest,
  ::testing::Values (
                AllocationFailure{ "MemoryMapOnPublish", 1, HANDOFF_COMMAND_PUBLISH },
                AllocationFailure{ "GcdMapOnPublish", 2, HANDOFF_COMMAND_PUBLISH },
                AllocationFailure{ "MemoryMapOnFinalA", 1, HANDOFF_COMMAND_FINAL_A },
                AllocationFailure{ "GcdMapOnFinalB", 2, HANDOFF_COMMAND_FINAL_B }
                ),
  [](const ::testing::TestParamInfo<AllocationFailure> &Info) {
    return std::string (Info.param.Name);
  }
  );

// A publish whose GCD copy failed installs nothing and leaves the hand-off open, so the next sound
// publish installs.
TEST_F (RegionKindTest, PublishAfterFailedPublishInstalls) {
  SenderMaps  Maps = TypicalMaps ();

  LoadActive ();
  // The second allocation from now, which is the GCD copy.
  mModel.FailService (zqsmm::Service::SmmAllocatePool, mModel.Calls (zqsmm::Service::SmmAllocatePool) + 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Process (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (LocateProtocol (), nullptr);

  ASSERT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_NE (LocateProtocol (), nullptr);
}

// The parameter is which SmmInstallProtocolInterface call fails: 1 for the buffer protocol, 2 for
// the region-kind protocol.
class FailedInstallTest : public RegionKindTest, public ::testing::WithParamInterface<unsigned> {};

// The buffer protocol goes in first: its failure stops there; a failure of
// the region-kind protocol leaves the buffer protocol in place.
TEST_P (FailedInstallTest, FailedInstallIsReportedAndNeverRetried) {
  const unsigned  Failing = GetParam ();
  SenderMaps      Maps    = TypicalMaps ();

  LoadActive ();
  mModel.FailService (zqsmm::Service::SmmInstallProtocolInterface, Failing, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Process (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_OUT_OF_RESOURCES);
  // mProtocolInstalled is set even though an install failed, which is why a later publish does not
  // try again.
  EXPECT_TRUE (RegionKind::mProtocolInstalled);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_EQ (LocateProtocol (), nullptr);
  EXPECT_EQ (mModel.SmmInterfaces (gSmmRegionKindBufferProtocolGuid).size (), Failing == 1 ? 0u : 1u);

  EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
  // The install calls total Failing: the failed publish made them all and the later publish made
  // none.
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), Failing);
  EXPECT_EQ (LocateProtocol (), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Installations, FailedInstallTest, ::testing::Values (1u, 2u));

// The handler must act only on the command, addresses and counts it read before its checks, not on
// the record as it is later.
TEST_F (RegionKindTest, RecordIsReadOnceBeforeItCanChange) {
  SenderMaps          Maps = TypicalMaps ();
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_PUBLISH);
  UINTN               Size   = sizeof (Record);

  LoadActive ();
  // Another processor rewrites the record once the handler is past its
  // checks: the map address now names SMRAM, the counts grow, and the
  // command closes.
  mModel.SetAllocateHook ([&](UINTN) {
    Record.Command             = HANDOFF_COMMAND_FINAL_A;
    Record.MemoryMapAddress    = SmramAddress (mSmramLow);
    Record.MemoryMapEntryCount = 200;
    Record.GcdMemoryMapAddress = SmramAddress (mSmramHigh);
  });
  ASSERT_EQ (DispatchRaw (&Record, &Size), EFI_SUCCESS);
  // Removed so that later allocations in the test run without it.
  mModel.SetAllocateHook (nullptr);

  // The copies match the original maps, the hand-off stays open and the protocol is installed: the
  // rewritten command, addresses and count were never used.
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  EXPECT_TRUE (RegionKind::mHandoffEnabled);
  EXPECT_NE (LocateProtocol (), nullptr);
}
}  // namespace
}  // namespace zqtest
