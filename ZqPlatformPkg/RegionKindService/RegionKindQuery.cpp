/** @file
  SMM_REGION_KIND_PROTOCOL: memory-type and SMRAM questions about a physical
  range, answered from the map copies of the latest hand-off and from the
  SMRAM table captured at load. Reads module state only.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "RangeContainment.h"

namespace RegionKind {
SMM_REGION_KIND_PROTOCOL  mRegionKindProtocol = { nullptr, nullptr };
}  // namespace RegionKind

namespace {
//
// What the DXE core gives memory it found but did not test: reserved in the
// GCD map, with the capability bits present and initialized but not tested.
// MM's own buffer check keeps handlers out of it, since reading it may fault
// or return garbage. MdePkg's public headers do not define these bits (the
// DXE core and SmmMemLib define them privately), so they are named here with
// the values both use.
//
constexpr UINT64  kGcdPresent           = 0x0100000000000000ULL;
constexpr UINT64  kGcdInitialized       = 0x0200000000000000ULL;
constexpr UINT64  kGcdTested            = 0x0400000000000000ULL;
constexpr UINT64  kUntestedCapabilities = kGcdPresent | kGcdInitialized;
constexpr UINT64  kUntestedMask         = kGcdPresent | kGcdInitialized | kGcdTested;
}  // namespace

/**
  Make the bounds tables of the map copies as they now stand, so that a
  lookup never works out an entry's end again: every memory-map entry in
  map order; the memory-mapped I/O entries of the GCD map, in map order,
  since no other GCD entry can answer a lookup; and, from the far end of
  the GCD copy's table, its entries of untested memory as {first byte, last
  byte} pairs, exact even for an entry that reaches 2^64. An empty copy
  gets empty tables.
**/
VOID
RegionKind::DescribeCopies (
  VOID
  )
{
  CONST UINT8                *Entry;
  CONST UINT8                *Limit;
  RegionKind::REGION_BOUNDS  *Next;
  RegionKind::REGION_BOUNDS  *Last;
  UINT32                     Type;
  UINT64                     Start;
  UINT64                     Size;

  //
  // One walk per map kind, each stepping pointers: the hand-off runs this
  // for every entry it copies, inside the SMI.
  //
  Next  = RegionKind::mMemoryMapBounds;
  Limit = RegionKind::mMemoryMapCopy + RegionKind::mMemoryMapEntryCount * RegionKind::mMemoryMapDescriptorSize;
  for (Entry = RegionKind::mMemoryMapCopy; Entry != Limit; Entry += RegionKind::mMemoryMapDescriptorSize) {
    RegionKind::DescribeEntry<EFI_MEMORY_DESCRIPTOR>(Entry, Next++);
  }

  Next  = RegionKind::mGcdMmioBounds;
  Last  = Next + RegionKind::mGcdMemoryMapEntryCount;
  Entry = reinterpret_cast<CONST UINT8 *>(RegionKind::mGcdMemoryMapCopy);
  Limit = Entry + RegionKind::mGcdMemoryMapEntryCount * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  for ( ; Entry != Limit; Entry += sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR)) {
    //
    // The type is read as the plain number the sender wrote: it need not
    // be one of the EFI_GCD_MEMORY_TYPE enumerators.
    //
    Type  = ReadUnaligned32 (RegionKind::FieldAt<UINT32>(Entry, OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType)));
    Start = EntryExtent<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>::Start (Entry);
    Size  = EntryExtent<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>::Size (Entry);
    if (Type == EfiGcdMemoryTypeMemoryMappedIo) {
      RegionKind::DescribeEntry<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>(Entry, Next++);
    } else if ((Type == EfiGcdMemoryTypeReserved) && (Size != 0) &&
               ((reinterpret_cast<CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Entry)->Capabilities & kUntestedMask) == kUntestedCapabilities))
    {
      --Last;
      Last->Start = Start;
      Last->End   = (Size - 1 > MAX_UINT64 - Start) ? MAX_UINT64 : Start + (Size - 1);
    }
  }

  //
  // The two lists never meet: an entry is one kind or the other, and the
  // table has room for every entry.
  //
  RegionKind::mGcdMmioCount     = static_cast<UINTN>(Next - RegionKind::mGcdMmioBounds);
  RegionKind::mGcdUntestedLast  = Last;
  RegionKind::mGcdUntestedCount = static_cast<UINTN>(RegionKind::mGcdMmioBounds + RegionKind::mGcdMemoryMapEntryCount - Last);
}

namespace {
/**
  Fold every entry of one bounds table that contains the range into what
  the walk has found so far, in table order.

  @param[in]     Bounds        The table.
  @param[in]     Count         Entries in the table.
  @param[in]     TypeSource    First byte of the memory-map copy the table
                               describes, whose entries begin with their
                               type, Stride bytes apart; NULL when every
                               entry stands for EfiMemoryMappedIO.
  @param[in]     Stride        Bytes from one memory-map entry to the next.
  @param[in]     Address       First byte of the range.
  @param[in]     RangeEnd      Address + Length, known not to wrap.
  @param[in]     AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each allowed type.
  @param[in,out] Found         What the containing entries say so far.
**/
VOID
FoldContainingEntries (
  IN     CONST RegionKind::REGION_BOUNDS  *Bounds,
  IN     UINTN                            Count,
  IN     CONST UINT8                      *TypeSource OPTIONAL,
  IN     UINTN                            Stride,
  IN     UINT64                           Address,
  IN     UINT64                           RangeEnd,
  IN     UINT64                           AllowedTypes,
  IN OUT RegionKind::CONTAINING_ENTRIES   *Found
  )
{
  CONST RegionKind::REGION_BOUNDS  *Entry;
  CONST RegionKind::REGION_BOUNDS  *Limit;
  UINT32                           EntryType;

  if (Count == 0) {
    return;
  }

  //
  // The walk keeps to a pointer tested at the bottom: a non-containing
  // entry, nearly every one, costs two comparisons and the step.
  //
  Entry = Bounds;
  Limit = Bounds + Count;
  do {
    if (!RegionKind::RangeInBounds (Address, RangeEnd, *Entry)) {
      continue;
    }

    //
    // The stride comes from the sender and need not keep entries aligned.
    //
    EntryType = EfiMemoryMappedIO;
    if (TypeSource != nullptr) {
      EntryType = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(TypeSource + (Entry - Bounds) * Stride));
    }

    //
    // A second containing entry makes the type ambiguous, unless the one
    // before stood for MEMORY_TYPE_NONE and so left the answer open.
    //
    if ((Found->Count != 0) && (Found->LastType != MEMORY_TYPE_NONE)) {
      Found->Ambiguous = TRUE;
    }

    //
    // Every type is a possible value, so the refusal has a flag of its own.
    //
    if ((EntryType >= 64) || ((AllowedTypes & SMM_REGION_KIND_TYPE_BIT (EntryType)) == 0)) {
      Found->Refused     = TRUE;
      Found->RefusedType = EntryType;
    }

    Found->LastType = EntryType;
    Found->Count++;
  } while (++Entry != Limit);
}
}  // namespace

/**
  Walk the entries of both map copies that contain a range, in map order
  (memory map first, then the memory-mapped I/O entries of the GCD map), and
  say what they tell about it. Both passes read the bounds tables made with
  the copies; the walk never stops early, so the two questions asked of it
  read one and the same pass.

  @param[in]  Address       First byte of the range.
  @param[in]  RangeEnd      Address + Length, known not to wrap.
  @param[in]  AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each type a buffer
                            may lie in; 0 when only the type is asked.
  @param[out] Found         What the containing entries say.
**/
VOID
RegionKind::FindContainingEntries (
  IN  UINT64                          Address,
  IN  UINT64                          RangeEnd,
  IN  UINT64                          AllowedTypes,
  OUT RegionKind::CONTAINING_ENTRIES  *Found
  )
{
  Found->Count       = 0;
  Found->LastType    = MEMORY_TYPE_NONE;
  Found->Ambiguous   = FALSE;
  Found->Refused     = FALSE;
  Found->RefusedType = 0;
  FoldContainingEntries (
    RegionKind::mMemoryMapBounds,
    RegionKind::mMemoryMapEntryCount,
    RegionKind::mMemoryMapCopy,
    RegionKind::mMemoryMapDescriptorSize,
    Address,
    RangeEnd,
    AllowedTypes,
    Found
    );
  FoldContainingEntries (RegionKind::mGcdMmioBounds, RegionKind::mGcdMmioCount, nullptr, 0, Address, RangeEnd, AllowedTypes, Found);
}

/**
  Tell the memory type of a physical range from the map copies.

  Memory-map entries give their own type; memory-mapped I/O entries of the
  GCD map give EfiMemoryMappedIO; other GCD entries take no part. A range
  contained in two entries, of either map, has no single type.

  @param[in]  Address     First byte of the range.
  @param[in]  Length      Bytes in the range.
  @param[out] MemoryType  The type found, or MEMORY_TYPE_NONE.

  @retval EFI_SUCCESS            Exactly one entry contains the range.
  @retval EFI_NOT_FOUND          No entry contains the range.
  @retval EFI_INVALID_PARAMETER  MemoryType is NULL, or a second entry
                                 contains the range.
**/
extern "C"
EFI_STATUS
EFIAPI
LookupMemoryType (
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT UINT32                *MemoryType
  )
{
  RegionKind::CONTAINING_ENTRIES  Found;

  if (MemoryType == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *MemoryType = MEMORY_TYPE_NONE;

  //
  // A range whose end does not fit in 64 bits is contained in nothing.
  //
  if (Length > MAX_UINT64 - Address) {
    return EFI_NOT_FOUND;
  }

  RegionKind::FindContainingEntries (Address, Address + Length, 0, &Found);
  if (Found.Count == 0) {
    return EFI_NOT_FOUND;
  }

  if (Found.Ambiguous) {
    return EFI_INVALID_PARAMETER;
  }

  *MemoryType = Found.LastType;
  return EFI_SUCCESS;
}

/**
  Tell whether every byte of a range is MMRAM, all MMRAM ranges taken as
  one whole, as the processor addresses them (CpuStart).

  Firmware splits one TSEG into several descriptors (one per allocation
  state), so a range inside TSEG can lie in no single descriptor: judged
  one descriptor at a time it would be "not SMRAM" although every byte is.
  The walk advances from Address to the farthest end of the descriptors
  that hold the current byte, until it passes the range's end or finds a
  byte no descriptor holds; each step passes the end of a descriptor for
  good, so it takes at most one step per descriptor. An empty range has no
  byte to hold: as by the containment rule, it lies in a descriptor that it
  starts in or at the end of.

  @param[in] Address  First byte of the range.
  @param[in] Length   Bytes in the range.

  @retval TRUE   The range lies in MMRAM.
  @retval FALSE  At least one byte is not MMRAM, or the range does not end
                 within 64 bits.
**/
BOOLEAN
RegionKind::RangeInsideMmram (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  UINT64  Cursor;
  UINT64  RangeEnd;
  UINT64  Reach;
  UINT64  Offset;
  UINT64  Size;

  if (Length > MAX_UINT64 - Address) {
    return FALSE;
  }

  Cursor   = Address;
  RangeEnd = Address + Length;
  do {
    Reach = Cursor;
    for (UINTN Index = 0; Index < RegionKind::mSmramRangeCount; Index++) {
      Offset = Cursor - RegionKind::mSmramRanges[Index].CpuStart;
      Size   = RegionKind::mSmramRanges[Index].PhysicalSize;
      if ((Cursor < RegionKind::mSmramRanges[Index].CpuStart) || (Offset > Size) || ((Offset == Size) && (Length != 0))) {
        continue;
      }

      //
      // A descriptor reaching 2^64 holds every byte from Cursor on, and an
      // empty range needs one descriptor only.
      //
      if ((Size - Offset > MAX_UINT64 - Cursor) || (Length == 0)) {
        return TRUE;
      }

      if (Cursor + (Size - Offset) > Reach) {
        Reach = Cursor + (Size - Offset);
      }
    }

    if (Reach == Cursor) {
      return FALSE;
    }

    Cursor = Reach;
  } while (Cursor < RangeEnd);

  return TRUE;
}

/**
  Tell whether a physical range lies wholly in SMRAM, all SMRAM ranges
  taken as one whole: adjacent and overlapping descriptors merge, so a
  range across the split of one TSEG is answered as lying in it.

  @param[in]  Address  First byte of the range.
  @param[in]  Length   Bytes in the range.
  @param[out] InSmram  TRUE when every byte of the range is SMRAM.

  @retval EFI_SUCCESS            The range lies in SMRAM.
  @retval EFI_NOT_FOUND          It does not.
  @retval EFI_INVALID_PARAMETER  InSmram is NULL.
**/
extern "C"
EFI_STATUS
EFIAPI
IsSmramRange (
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT BOOLEAN               *InSmram
  )
{
  EFI_STATUS  Result;

  if (InSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *InSmram = FALSE;
  Result   = EFI_NOT_FOUND;
  if (RegionKind::RangeInsideMmram (Address, Length)) {
    *InSmram = TRUE;
    Result   = EFI_SUCCESS;
  }

  return Result;
}
