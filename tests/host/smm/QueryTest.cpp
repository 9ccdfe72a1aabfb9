/** @file
  SMM_REGION_KIND_PROTOCOL, called as another SMM driver calls it: the
  containment rule at its boundaries for the three table kinds, the
  ambiguity rule across both maps, and the out parameters.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"
#include "RangeContainment.h"

namespace zqtest {
namespace {
constexpr UINT64  kTop  = 0xFFFFFFFFFFFFFFFFULL;
constexpr UINT32  kNone = MEMORY_TYPE_NONE;

struct LookupCase {
  const char     *Name;
  EFI_PHYSICAL_ADDRESS    Address;
  UINT64         Length;
  EFI_STATUS     Status;
  UINT32         Type;
};

//
// Ordinary maps. Memory map: [0x1000, 0x5000) conventional, [0x5000,
// 0x7000) boot data, [0xFED00000, +4K) MMIO, and [0x100000, +4K) listed
// twice, first with type 0xFF, then as loader code. GCD: MMIO at
// 0xFEC00000 and 0xFED00000, system memory at 0x200000, reserved at
// 0x300000, and two entries of no known type at 0x400000.
//
SenderMaps
OrdinaryMaps (
  UINTN  Stride
  )
{
  return SenderMaps (
           {
             { EfiConventionalMemory, 0x1000, 4 },
             { EfiBootServicesData, 0x5000, 2 },
             { EfiMemoryMappedIO, 0xFED00000, 1 },
             { MEMORY_TYPE_NONE, 0x100000, 1 },
             { EfiLoaderCode, 0x100000, 1 },
           },
           {
             { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 },
             { EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x1000 },
             { EfiGcdMemoryTypeSystemMemory, 0x200000, 0x100000 },
             { EfiGcdMemoryTypeReserved, 0x300000, 0x1000 },
             { 0xDDDDDDDD, 0x400000, 0x1000 },     // no GCD type at all
             { 0x103, 0x400000, 0x1000 },
           },
           Stride
           );
}

const LookupCase  kOrdinaryCases[] = {
  { "WholeEntry", 0x1000, 0x4000, EFI_SUCCESS, EfiConventionalMemory },
  { "InsideEntry", 0x2000, 0x10, EFI_SUCCESS, EfiConventionalMemory },
  { "EndsAtEntryEnd", 0x4000, 0x1000, EFI_SUCCESS, EfiConventionalMemory },
  { "EmptyAtEntryStart", 0x1000, 0, EFI_SUCCESS, EfiConventionalMemory },
  { "OneByteTooLong", 0x4000, 0x1001, EFI_NOT_FOUND, kNone },
  { "SpansTwoEntries", 0x4800, 0x1000, EFI_NOT_FOUND, kNone },
  { "EmptyWhereTwoEntriesMeet", 0x5000, 0, EFI_INVALID_PARAMETER, kNone },
  { "StartsBeforeEntry", 0xFFF, 0x10, EFI_NOT_FOUND, kNone },
  { "AfterLastByte", 0x7000, 1, EFI_NOT_FOUND, kNone },
  { "MmioInBothMaps", 0xFED00000, 0x100, EFI_INVALID_PARAMETER, kNone },
  { "MmioInGcdOnly", 0xFEC00800, 0x800, EFI_SUCCESS, EfiMemoryMappedIO },
  { "GcdSystemMemoryOnly", 0x200000, 0x1000, EFI_NOT_FOUND, kNone },
  { "GcdReservedOnly", 0x300000, 0x1000, EFI_NOT_FOUND, kNone },
  { "GcdUnknownTypesOnly", 0x400000, 0x1000, EFI_NOT_FOUND, kNone },
  { "TypeNoneIsNotASecondEntry", 0x100000, 0x1000, EFI_SUCCESS, EfiLoaderCode },
  { "EndBeyond64Bits", 0x2000, kTop, EFI_NOT_FOUND, kNone },
  { "Nowhere", 0x80000000, 0x1000, EFI_NOT_FOUND, kNone },
};

class LookupTest : public RegionKindTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P (LookupTest, OrdinaryMapsAnswerEachCase) {
  SenderMaps  Maps = OrdinaryMaps (GetParam ());
  auto        *Protocol = PublishAndLocate (Maps);
  ASSERT_NE (Protocol, nullptr);

  for (const auto &Case : kOrdinaryCases) {
    SCOPED_TRACE (Case.Name);
    UINT32  Type = 0x12345678;
    EXPECT_EQ (Protocol->LookupMemoryType (Case.Address, Case.Length, &Type), Case.Status);
    EXPECT_EQ (Type, Case.Type);
  }
}

// Strides of exactly one descriptor, the firmware's usual 48, and an odd
// one that leaves entries unaligned in the copy.
INSTANTIATE_TEST_SUITE_P (Strides, LookupTest, ::testing::Values (40, 48, 43));

//
// Entries that reach or pass the top of the 64-bit address space, where
// Start + Size cannot be computed in 64 bits.
//
struct TopCase {
  const char               *Name;
  std::vector<MemEntry>    Memory;
  std::vector<GcdEntry>    Gcd;
  EFI_PHYSICAL_ADDRESS     Address;
  UINT64                   Length;
  EFI_STATUS               Status;
  UINT32                   Type;
};

TEST_F (RegionKindTest, EntriesAtTheTopOfTheAddressSpaceContainExactly) {
  const TopCase  Cases[] = {
    { "LastPageEntryHoldsItsInterior", { { EfiReservedMemoryType, 0xFFFFFFFFFFFFF000ULL, 1 } }, {},
      0xFFFFFFFFFFFFF000ULL, 0xFFF, EFI_SUCCESS, EfiReservedMemoryType },
    { "RangeEndingAt2To64FitsNowhere", { { EfiReservedMemoryType, 0xFFFFFFFFFFFFF000ULL, 1 } }, {},
      0xFFFFFFFFFFFFF000ULL, 0x1000, EFI_NOT_FOUND, kNone },
    { "PageCountBeyond64BitBytes", { { EfiConventionalMemory, 0x7000000000000000ULL, 0x0010000000000000ULL } }, {},
      0x7000000000001000ULL, 0x1000, EFI_SUCCESS, EfiConventionalMemory },
    { "PageCountWhoseByteSizeWrapsToOnePage", { { EfiConventionalMemory, 0x1000, 0x0010000000000001ULL } }, {},
      0x10000000, 0x1000, EFI_SUCCESS, EfiConventionalMemory },
    { "WrappedEntryStillCountsAsSecond", { { EfiLoaderData, 0x10000000, 1 }, { EfiConventionalMemory, 0x1000, 0x0010000000000001ULL } }, {},
      0x10000000, 0x1000, EFI_INVALID_PARAMETER, kNone },
    { "MaxPageCount", { { EfiConventionalMemory, 0, kTop } }, {},
      0xFFFFFFFFFFFFFF00ULL, 0xFF, EFI_SUCCESS, EfiConventionalMemory },
    { "GcdMmioEndingAt2To64", {}, { { EfiGcdMemoryTypeMemoryMappedIo, 0xFFFFFFFF00000000ULL, 0x100000000ULL } },
      0xFFFFFFFFFEC00000ULL, 0x1000, EFI_SUCCESS, EfiMemoryMappedIO },
    { "GcdMmioPast2To64AndMemoryEntry", { { EfiMemoryMappedIO, 0xFFFFFFFFFEC00000ULL, 1 } },
      { { EfiGcdMemoryTypeMemoryMappedIo, 0xFFFFFFFF00000000ULL, kTop } },
      0xFFFFFFFFFEC00000ULL, 0x1000, EFI_INVALID_PARAMETER, kNone },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    SenderMaps  Maps (Case.Memory, Case.Gcd);
    zqsmm::UnloadRegionKindImage (mModel);
    ASSERT_EQ (Load (), EFI_SUCCESS);
    ASSERT_EQ (Deliver (Maps.Record (0x01)), EFI_SUCCESS);
    UINT32  Type = 0x12345678;
    EXPECT_EQ (LookupMemoryType (Case.Address, Case.Length, &Type), Case.Status);
    EXPECT_EQ (Type, Case.Type);
  }
}

TEST_F (RegionKindTest, NullOutParametersAreRefusedUntouched) {
  auto  *Protocol = PublishAndLocate (OrdinaryMaps (48));
  ASSERT_NE (Protocol, nullptr);

  EXPECT_EQ (Protocol->LookupMemoryType (0x1000, 0x1000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Protocol->IsSmramRange (SmramAddress (mSmramLow), 1, nullptr), EFI_INVALID_PARAMETER);
}

//
// IsSmramRange: two host-backed ranges, plus descriptors that only exist
// as numbers: two adjacent ones, two overlapping ones, one aliased (CPU and
// physical addresses differ) and one that ends at the top of the address
// space. Adjacent and overlapping ranges answer as one whole.
//
TEST_F (RegionKindTest, IsSmramRangeTakesTheRangesAsOneWhole) {
  auto Add = [&](UINT64 Physical, UINT64 Cpu, UINT64 Size) {
               EFI_SMRAM_DESCRIPTOR  Descriptor;
               Descriptor.PhysicalStart = Physical;
               Descriptor.CpuStart      = Cpu;
               Descriptor.PhysicalSize  = Size;
               Descriptor.RegionState   = EFI_ALLOCATED;
               mModel.AddSmramDescriptor (Descriptor);
             };

  Add (0x10000000, 0x10000000, 0x1000);       // adjacent pair
  Add (0x10001000, 0x10001000, 0x1000);
  Add (0x20000000, 0x20000000, 0x4000);       // overlapping pair
  Add (0x20002000, 0x20002000, 0x4000);
  Add (0x7F000000, 0xA0000, 0x20000);         // aliased
  Add (0xFFFFFFFFFF000000ULL, 0xFFFFFFFFFF000000ULL, 0x1000000);   // ends at 2^64

  auto  *Protocol = PublishAndLocate (OrdinaryMaps (48));
  ASSERT_NE (Protocol, nullptr);

  struct {
    const char              *Name;
    EFI_PHYSICAL_ADDRESS    Address;
    UINT64                  Length;
    bool                    InSmram;
  } const  Cases[] = {
    { "WholeBackedRange", SmramAddress (mSmramLow), 0x10000, true },
    { "InsideBackedRange", SmramAddress (mSmramHigh, 0x100), 0x100, true },
    { "EmptyAtRangeEnd", SmramAddress (mSmramHigh, 0x2000), 0, true },
    { "OneByteBeyondRange", SmramAddress (mSmramHigh, 0x1000), 0x1001, false },
    { "OneByteBeforeRange", SmramAddress (mSmramHigh) - 1, 2, false },
    { "SpansAdjacentPair", 0x10000800, 0x1000, true },
    { "AdjacentPairAndOneMore", 0x10000000, 0x2001, false },
    { "InsideOverlappingPair", 0x20002000, 0x2000, true },
    { "AcrossOverlappingPair", 0x20001000, 0x4000, true },
    { "OverlappingPairAndOneMore", 0x1FFFFFFF, 0x6001, false },
    { "AliasCpuAddress", 0xA0000, 0x20000, true },
    { "AliasPhysicalAddress", 0x7F000000, 0x1000, false },
    { "TopDescriptorInterior", 0xFFFFFFFFFF800000ULL, 0x7FFFFF, true },
    { "TopDescriptorEndBeyond64Bits", 0xFFFFFFFFFF800000ULL, 0x800000, false },
    { "EndBeyond64Bits", SmramAddress (mSmramLow), kTop, false },
    { "OrdinaryMemory", 0x1000, 0x1000, false },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    BOOLEAN  InSmram = 0x5A;
    EXPECT_EQ (Protocol->IsSmramRange (Case.Address, Case.Length, &InSmram), Case.InSmram ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ (InSmram, Case.InSmram ? TRUE : FALSE);
  }
}

TEST_F (RegionKindTest, SmramReachingTheTopRefusesMapsInside) {
  // A map inside an SMRAM range that ends at 2^64 overlaps it, although
  // CpuStart + PhysicalSize wraps to 0 in 64 bits.
  EFI_SMRAM_DESCRIPTOR  Top;
  Top.PhysicalStart = 0xFFFFFFFFFF000000ULL;
  Top.CpuStart      = 0xFFFFFFFFFF000000ULL;
  Top.PhysicalSize  = 0x1000000;
  Top.RegionState   = EFI_ALLOCATED;
  mModel.AddSmramDescriptor (Top);
  LoadActive ();

  SenderMaps          Maps   = OrdinaryMaps (48);
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_PUBLISH);
  Record.MemoryMapAddress = 0xFFFFFFFFFF100000ULL;
  EXPECT_EQ (Process (Record), EFI_INVALID_PARAMETER);
  Record                     = Maps.Record (HANDOFF_COMMAND_PUBLISH);
  Record.GcdMemoryMapAddress = 0xFFFFFFFFFFFFFE00ULL;
  EXPECT_EQ (Process (Record), EFI_INVALID_PARAMETER);
  // SmmMemLib refuses such addresses as beyond the address width anyway;
  // the driver's own table must refuse them too.
  EXPECT_FALSE (RegionKind::RegionOutsideSmram (0xFFFFFFFFFF100000ULL, Maps.MemoryLength ()));
  EXPECT_FALSE (RegionKind::RegionOutsideSmram (0xFFFFFFFFFFFFFE00ULL, 0x38));
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
  EXPECT_EQ (LocateProtocol (), nullptr);
}
}  // namespace
}  // namespace zqtest
