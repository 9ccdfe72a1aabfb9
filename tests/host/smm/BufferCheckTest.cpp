/** @file
  The questions an MM handler asks of a pointer it was handed, on both MM
  models: IsSmramRange over MMRAM split, adjacent, overlapping, nested and
  gapped, and SMM_REGION_KIND_BUFFER_PROTOCOL over the same layouts, over
  the map entry types it admits, untested memory, wraps and empty buffers;
  and the bounds every delivery is held to (entries per map, pool size).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
namespace {
constexpr UINT64  kTop       = 0xFFFFFFFFFFFFFFFFULL;
constexpr UINT64  kDefault   = SMM_REGION_KIND_BUFFER_TYPES_DEFAULT;
constexpr UINT64  kUntested  = 0x0300000000000000ULL;   // present, initialized
constexpr UINT64  kTested    = 0x0700000000000000ULL;   // present, initialized, tested
constexpr UINT32  kMaxEntries = _PCD_VALUE_PcdRegionKindHandoffMaxEntries;

class BufferCheckTest : public RegionKindTest {
protected:
  void
  AddSmram (
    UINT64  Cpu,
    UINT64  Size
    )
  {
    EFI_SMRAM_DESCRIPTOR  Descriptor;

    Descriptor.PhysicalStart = Cpu;
    Descriptor.CpuStart      = Cpu;
    Descriptor.PhysicalSize  = Size;
    Descriptor.RegionState   = EFI_ALLOCATED;
    mModel.AddSmramDescriptor (Descriptor);
  }

  /// Loads and publishes Maps inline, the form both models take.
  void
  Publish (
    const SenderMaps  &Maps
    )
  {
    LoadActive ();
    ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  }

  /// The buffer protocol as an MM handler finds it, or nullptr.
  SMM_REGION_KIND_BUFFER_PROTOCOL *
  LocateBufferProtocol (
    )
  {
    VOID  *Interface = nullptr;

    if (mModel.Smst ()->SmmLocateProtocol (&gSmmRegionKindBufferProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
      return nullptr;
    }

    return static_cast<SMM_REGION_KIND_BUFFER_PROTOCOL *>(Interface);
  }
};

//
// MMRAM layouts, all present at once, in ordinary addresses that one
// reserved memory-map entry [0, 2 GiB) covers, so that the buffer check's
// answer turns on MMRAM alone:
//   split TSEG as firmware reports it: 0x3F000000 +0x1000, +0x8000, +0xFF7000
//   overlapping: 0x20000000 +0x4000 and 0x20002000 +0x4000
//   gapped:      0x30000000 +0x1000 and 0x30002000 +0x1000
//   adjacent, listed high first: 0x48001000 +0x1000, then 0x48000000 +0x1000
//   nested:      0x50000000 +0x10000 around 0x50001000 +0x1000
//   at the top:  0xFFFFFFFFFF000000 +0x800000 and +0x800000 up to 2^64
//
struct LayoutCase {
  const char              *Name;
  EFI_PHYSICAL_ADDRESS    Address;
  UINT64                  Length;
  bool                    InSmram;
  EFI_STATUS              Buffer;     ///< CheckBuffer with the default types
};

constexpr EFI_STATUS  kOk     = EFI_SUCCESS;
constexpr EFI_STATUS  kDenied = EFI_ACCESS_DENIED;

const LayoutCase  kLayoutCases[] = {
  // Split TSEG: every byte of it is MMRAM, whatever descriptor holds it.
  { "TsegWhole", 0x3F000000, 0x1000000, true, kDenied },
  { "TsegAcrossFirstSplit", 0x3F000800, 0x1000, true, kDenied },
  { "TsegAcrossSecondSplit", 0x3F008800, 0x1000, true, kDenied },
  { "TsegAcrossBothSplits", 0x3F000FFF, 0x8002, true, kDenied },
  { "TsegFirstByte", 0x3F000000, 1, true, kDenied },
  { "TsegLastByte", 0x3FFFFFFF, 1, true, kDenied },
  { "ByteBeforeTseg", 0x3EFFFFFF, 1, false, kOk },
  { "ByteAfterTseg", 0x40000000, 1, false, kOk },
  { "OverStartEdge", 0x3EFFFFFF, 2, false, kDenied },
  { "OverEndEdge", 0x3FFFFFFF, 2, false, kDenied },
  { "TsegAndAByteEachSide", 0x3EFFFFFF, 0x1000002, false, kDenied },
  { "HalfInTseg", 0x3F800000, 0x1000000, false, kDenied },
  { "HalfBeforeTseg", 0x3E800000, 0x1000000, false, kDenied },
  { "EmptyAtTsegStart", 0x3F000000, 0, true, kDenied },
  { "EmptyAtInnerSplit", 0x3F001000, 0, true, kDenied },
  { "EmptyAtTsegEnd", 0x40000000, 0, true, kOk },
  { "EmptyBeforeTseg", 0x3EFFFFFF, 0, false, kOk },
  // Overlapping pair.
  { "OverlapInsideSecond", 0x20002000, 0x2000, true, kDenied },
  { "OverlapAcrossBoth", 0x20001000, 0x4000, true, kDenied },
  { "OverlapWhole", 0x20000000, 0x6000, true, kDenied },
  { "OverlapAndOneMore", 0x20000000, 0x6001, false, kDenied },
  { "AfterOverlap", 0x20006000, 0x1000, false, kOk },
  // Gapped pair: the page between them is ordinary memory.
  { "GapExactly", 0x30001000, 0x1000, false, kOk },
  { "GapFirstByte", 0x30001000, 1, false, kOk },
  { "GapLastByte", 0x30001FFF, 1, false, kOk },
  { "IntoGap", 0x30000800, 0x1000, false, kDenied },
  { "OutOfGap", 0x30001FFF, 2, false, kDenied },
  { "OverTheGap", 0x30000000, 0x3000, false, kDenied },
  { "EmptyAtGapStart", 0x30001000, 0, true, kOk },
  // Adjacent pair listed out of order.
  { "AdjacentAcross", 0x48000800, 0x1000, true, kDenied },
  { "AdjacentWhole", 0x48000000, 0x2000, true, kDenied },
  { "AdjacentAndOneMore", 0x48000000, 0x2001, false, kDenied },
  // Nested pair.
  { "NestedOuterWhole", 0x50000000, 0x10000, true, kDenied },
  { "NestedAcrossInnerEnd", 0x50001800, 0x1000, true, kDenied },
  // At the top of the address space: a range cannot end at 2^64.
  { "TopAcrossPair", 0xFFFFFFFFFF7FFFFFULL, 2, true, kDenied },
  { "TopToLastByte", 0xFFFFFFFFFF000000ULL, 0xFFFFFF, true, kDenied },
  { "TopEndingAt2To64", 0xFFFFFFFFFF000000ULL, 0x1000000, false, kDenied },
  { "LastByteOfAddressSpace", kTop, 1, false, kDenied },
  { "EmptyAtLastByte", kTop, 0, true, kDenied },
  // Wraps.
  { "WrapFromTseg", 0x3F000000, kTop, false, kDenied },
  { "WrapFromOrdinary", 0x10, kTop - 0xE, false, kDenied },
  { "LengthMax", 0, kTop, false, kDenied },
  // Nowhere near MMRAM.
  { "Ordinary", 0x1000, 0x1000, false, kOk },
};

TEST_F (BufferCheckTest, MmramLayoutsAnswerAsOneWhole) {
  AddSmram (0x3F000000, 0x1000);
  AddSmram (0x3F001000, 0x8000);
  AddSmram (0x3F009000, 0xFF7000);
  AddSmram (0x20000000, 0x4000);
  AddSmram (0x20002000, 0x4000);
  AddSmram (0x30000000, 0x1000);
  AddSmram (0x30002000, 0x1000);
  AddSmram (0x48001000, 0x1000);
  AddSmram (0x48000000, 0x1000);
  AddSmram (0x50000000, 0x10000);
  AddSmram (0x50001000, 0x1000);
  AddSmram (0xFFFFFFFFFF000000ULL, 0x800000);
  AddSmram (0xFFFFFFFFFF800000ULL, 0x800000);
  Publish (SenderMaps ({ { EfiReservedMemoryType, 0, 0x80000 }, { EfiReservedMemoryType, 0xFFFFFFFF00000000ULL, 0x100000 } }, {}));

  auto  *Query  = LocateProtocol ();
  auto  *Buffer = LocateBufferProtocol ();
  ASSERT_NE (Query, nullptr);
  ASSERT_NE (Buffer, nullptr);
  for (const LayoutCase &Case : kLayoutCases) {
    SCOPED_TRACE (Case.Name);
    BOOLEAN  InSmram = 0x5A;
    EXPECT_EQ (Query->IsSmramRange (Case.Address, Case.Length, &InSmram), Case.InSmram ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ (InSmram, Case.InSmram ? TRUE : FALSE);
    EXPECT_EQ (Buffer->CheckBuffer (Case.Address, Case.Length, kDefault), Case.Buffer);
    // A range in MMRAM is never admitted, whatever the caller allows.
    if (Case.InSmram && (Case.Length != 0)) {
      EXPECT_EQ (Buffer->CheckBuffer (Case.Address, Case.Length, kTop), kDenied);
    }
  }

  // The host-backed ranges are MMRAM too, at each edge.
  for (const auto &Range : mModel.SmramDescriptors ()) {
    EXPECT_EQ (Buffer->CheckBuffer (Range.CpuStart, Range.PhysicalSize, kTop), kDenied);
    EXPECT_EQ (Buffer->CheckBuffer (Range.CpuStart + Range.PhysicalSize - 1, 1, kTop), kDenied);
    EXPECT_EQ (Buffer->CheckBuffer (Range.CpuStart - 1, 2, kTop), kDenied);
  }
}

//
// Types, duplicates and untested memory. Memory map, one page each unless
// said: 0x10000 reserved, 0x11000 runtime code, 0x12000 runtime data,
// 0x13000 ACPI NVS, 0x14000 ACPI reclaim, 0x15000 boot-services data,
// 0x16000 MMIO, 0x17000 type 0xFF, 0x18000 type 64, 0x1000 conventional (4
// pages); 0x30000 listed as reserved and as runtime data, 0x31000 as
// reserved and as boot-services data; reserved 0xF0000-0x300FFF, over
// untested memory 0x100000-0x1FFFFF and tested reserved memory at 0x300000;
// reserved 0xFFFFFFFFFFFFE000 up to 2^64 over untested memory in its last
// page. GCD: MMIO 0xFEC00000 +0x1000.
//
SenderMaps
TypedMaps (
  )
{
  return SenderMaps (
           {
             { EfiReservedMemoryType, 0x10000, 1 },
             { EfiRuntimeServicesCode, 0x11000, 1 },
             { EfiRuntimeServicesData, 0x12000, 1 },
             { EfiACPIMemoryNVS, 0x13000, 1 },
             { EfiACPIReclaimMemory, 0x14000, 1 },
             { EfiBootServicesData, 0x15000, 1 },
             { EfiMemoryMappedIO, 0x16000, 1 },
             { MEMORY_TYPE_NONE, 0x17000, 1 },
             { 64, 0x18000, 1 },
             { EfiConventionalMemory, 0x1000, 4 },
             { EfiReservedMemoryType, 0x30000, 1 },
             { EfiRuntimeServicesData, 0x30000, 1 },
             { EfiReservedMemoryType, 0x31000, 1 },
             { EfiBootServicesData, 0x31000, 1 },
             { EfiReservedMemoryType, 0xF0000, 0x211 },
             { EfiReservedMemoryType, 0xFFFFFFFFFFFFE000ULL, 2 },
           },
           {
             { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 },
             { EfiGcdMemoryTypeReserved, 0x100000, 0x100000, kUntested },
             { EfiGcdMemoryTypeReserved, 0x300000, 0x1000, kTested },
             { EfiGcdMemoryTypeSystemMemory, 0x200000, 0x1000, kUntested },   // not reserved: no part
             { EfiGcdMemoryTypeReserved, 0xFFFFFFFFFFFFF000ULL, 0x1000, kUntested },
           }
           );
}

struct TypeCase {
  const char              *Name;
  EFI_PHYSICAL_ADDRESS    Address;
  UINT64                  Length;
  UINT64                  Allowed;
  EFI_STATUS              Status;
};

constexpr UINT64  Bit (UINT64 Type) { return SMM_REGION_KIND_TYPE_BIT (Type); }

const TypeCase  kTypeCases[] = {
  { "Reserved", 0x10000, 0x1000, kDefault, kOk },
  { "RuntimeCode", 0x11000, 0x1000, kDefault, kOk },
  { "RuntimeData", 0x12000, 0x800, kDefault, kOk },
  { "AcpiNvs", 0x13000, 0x1000, kDefault, kOk },
  { "AcpiReclaim", 0x14000, 0x1000, kDefault, kDenied },
  { "BootServicesData", 0x15000, 0x10, kDefault, kDenied },
  { "MmioInMemoryMap", 0x16000, 0x1000, kDefault, kDenied },
  { "MmioInGcdMap", 0xFEC00000, 0x1000, kDefault, kDenied },
  { "MmioInGcdMapAllowed", 0xFEC00000, 0x1000, Bit (EfiMemoryMappedIO), kOk },
  { "Conventional", 0x2000, 0x1000, kDefault, kDenied },
  { "ConventionalAllowed", 0x2000, 0x1000, Bit (EfiConventionalMemory), kOk },
  { "NothingAllowed", 0x10000, 0x1000, 0, kDenied },
  { "TypeNoneNeverAdmitted", 0x17000, 0x1000, kTop, kDenied },
  { "Type64NeverAdmitted", 0x18000, 0x1000, kTop, kDenied },
  { "AcrossTwoAllowedEntries", 0x11800, 0x1000, kDefault, kDenied },
  { "EmptyAtEndOfAllowedEntry", 0x11000, 0, kDefault, kOk },
  { "EmptyWhereAllowedMeetsRefused", 0x14000, 0, kDefault, kDenied },
  { "ListedTwiceBothAllowed", 0x30000, 0x1000, kDefault, kOk },
  { "ListedTwiceOneRefused", 0x31000, 0x1000, kDefault, kDenied },
  { "InNoEntry", 0x40000, 0x1000, kTop, kDenied },
  // Untested memory inside an allowed reserved entry.
  { "BeforeUntested", 0xF0000, 0x10000, kDefault, kOk },
  { "IntoUntested", 0xFF000, 0x1001, kDefault, kDenied },
  { "InsideUntested", 0x180000, 0x10, kDefault, kDenied },
  { "UntestedLastByte", 0x1FFFFF, 1, kDefault, kDenied },
  { "AfterUntested", 0x200000, 0x1000, kDefault, kOk },
  { "EmptyAtUntestedEnd", 0x200000, 0, kDefault, kOk },
  { "EmptyInsideUntested", 0x1FFFFF, 0, kDefault, kDenied },
  { "TestedReserved", 0x300000, 0x1000, kDefault, kOk },
  // Untested memory reaching 2^64, inside a reserved entry that does too.
  { "TopBeforeUntested", 0xFFFFFFFFFFFFE000ULL, 0x1000, kDefault, kOk },
  { "TopIntoUntested", 0xFFFFFFFFFFFFEFFFULL, 2, kDefault, kDenied },
  { "TopInsideUntested", 0xFFFFFFFFFFFFFFF0ULL, 0xF, kDefault, kDenied },
};

TEST_F (BufferCheckTest, AdmitsOnlyAllowedTypesOutsideUntestedMemory) {
  Publish (TypedMaps ());
  auto  *Buffer = LocateBufferProtocol ();
  ASSERT_NE (Buffer, nullptr);

  for (const TypeCase &Case : kTypeCases) {
    SCOPED_TRACE (Case.Name);
    EXPECT_EQ (Buffer->CheckBuffer (Case.Address, Case.Length, Case.Allowed), Case.Status);
  }
}

TEST_F (BufferCheckTest, RefusesEverythingUntilAPublishIsAccepted) {
  SenderMaps  Maps = TypedMaps ();

  LoadActive ();
  EXPECT_EQ (CheckBuffer (0x10000, 0x1000, kDefault), EFI_NOT_READY);

  // Copies alone, or a close before any publish, publish nothing.
  ASSERT_EQ (DeliverInline (InlineMessage (0x01, Maps)), EFI_SUCCESS);
  EXPECT_EQ (CheckBuffer (0x10000, 0x1000, kDefault), EFI_NOT_READY);
  EXPECT_EQ (LocateBufferProtocol (), nullptr);
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_FINAL_B, Maps)), EFI_SUCCESS);
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  EXPECT_EQ (CheckBuffer (0x10000, 0x1000, kDefault), EFI_NOT_READY);
  EXPECT_EQ (LocateBufferProtocol (), nullptr);
  EXPECT_EQ (LocateProtocol (), nullptr);
}

TEST_F (BufferCheckTest, AnswersFollowTheLatestCopies) {
  Publish (TypedMaps ());
  auto  *Buffer = LocateBufferProtocol ();
  ASSERT_NE (Buffer, nullptr);
  ASSERT_EQ (Buffer->CheckBuffer (0x10000, 0x1000, kDefault), kOk);

  // A later delivery replaces the maps: the reserved page is now
  // conventional memory, and the untested range is gone.
  SenderMaps  Later ({ { EfiConventionalMemory, 0x10000, 1 }, { EfiReservedMemoryType, 0xF0000, 0x211 } }, {});
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_FINAL_A, Later)), EFI_SUCCESS);
  EXPECT_EQ (Buffer->CheckBuffer (0x10000, 0x1000, kDefault), kDenied);
  EXPECT_EQ (Buffer->CheckBuffer (0x180000, 0x10, kDefault), kOk);
  EXPECT_EQ (mModel.SmmInterfaces (gSmmRegionKindBufferProtocolGuid).size (), 1u);
}

//
// Entries per map: up to the limit a delivery is taken; one more in either
// map and it is refused, with nothing changed. The maps lie by address in
// memory that both models let MM read.
//
struct LimitCase {
  const char    *Name;
  UINTN         MemoryEntries;
  UINTN         GcdEntries;
  bool          Accepted;
};

TEST_F (BufferCheckTest, DeliveryAboveTheEntryLimitChangesNothing) {
  const LimitCase  Cases[] = {
    { "BothAtTheLimit", kMaxEntries, kMaxEntries, true },
    { "MemoryMapOneAbove", kMaxEntries + 1, 1, false },
    { "GcdMapOneAbove", 1, kMaxEntries + 1, false },
  };

  LoadActive ();
  for (const LimitCase &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    std::vector<MemEntry>  Memory (Case.MemoryEntries, MemEntry{ EfiReservedMemoryType, 0x10000, 1 });
    std::vector<GcdEntry>  Gcd (Case.GcdEntries, GcdEntry{ EfiGcdMemoryTypeSystemMemory, 0x10000, 0x1000 });
    SenderMaps             Maps (Memory, Gcd, 40);
    mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.MemoryBytes ()), Maps.MemoryLength ());
    mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.Gcd ()), Maps.GcdLength ());

    DriverState  Before = CurrentDriverState ();
    size_t       Mark   = mModel.DebugLines ().size ();
    // A refused row closes, so that a refusal that took effect would show.
    EXPECT_EQ (Deliver (Maps.Record (Case.Accepted ? 0x01 : HANDOFF_COMMAND_FINAL_A)), Case.Accepted ? EFI_SUCCESS : EFI_NOT_FOUND);
    size_t  Refusals = 0;
    for (size_t Index = Mark; Index < mModel.DebugLines ().size (); Index++) {
      const auto  &Line = mModel.DebugLines ()[Index];
      Refusals += (Line.Level == DEBUG_ERROR) && (Line.Text.find ("more entries than PcdRegionKindHandoffMaxEntries allows per map") != std::string::npos);
    }

    if (Case.Accepted) {
      EXPECT_TRUE (CopiesHold (mModel, Maps));
      EXPECT_EQ (Refusals, 0u);
    } else {
      EXPECT_TRUE (CurrentDriverState () == Before);
      EXPECT_EQ (Refusals, 1u);
      EXPECT_TRUE (RegionKind::mHandoffEnabled) << "a refused close has not closed";
    }
  }
}

TEST (CopyBufferSize, NoSizeNearTheTopEverReachesThePool) {
  struct {
    UINT64     Length;
    UINT64     Count;
    BOOLEAN    Fits;
    UINT64     Size;
  } const  Cases[] = {
    { 0, 0, TRUE, 0 },
    { 43, 1, TRUE, 48 + 16 },
    { 8192 * 48, 8192, TRUE, 8192 * 64 },
    { (1ULL << 40) - 16, 1, TRUE, 1ULL << 40 },
    { (1ULL << 40) - 8, 1, FALSE, 0 },
    { (1ULL << 40) + 1, 0, FALSE, 0 },
    { 0, (1ULL << 36) + 1, FALSE, 0 },
    { MAX_UINT64, 1, FALSE, 0 },
    { MAX_UINT64 - 7, 0, FALSE, 0 },
    { 16, MAX_UINT64 / 16 + 1, FALSE, 0 },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (testing::Message () << Case.Length << " bytes, " << Case.Count << " entries");
    UINT64  Size = 0x5A5A;
    EXPECT_EQ (RegionKind::CopyBufferSize (Case.Length, Case.Count, &Size), Case.Fits);
    if (Case.Fits) {
      EXPECT_EQ (Size, Case.Size);
    }
  }
}
}  // namespace
}  // namespace zqtest
