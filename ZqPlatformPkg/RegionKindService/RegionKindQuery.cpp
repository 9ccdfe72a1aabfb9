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
/**
  Fold one containing entry into the lookup result. A second containing
  entry makes the answer ambiguous; an entry of type MEMORY_TYPE_NONE leaves
  the answer open, so a later one is not counted as a second.

  @param[in]     EntryType   Memory type the containing entry stands for.
  @param[in,out] MemoryType  Type found so far, or MEMORY_TYPE_NONE.
  @param[in,out] Result      Status found so far.

  @retval TRUE   Go on with the next entry.
  @retval FALSE  The range is ambiguous; MemoryType and Result say so.
**/
BOOLEAN
NoteContainingEntry (
  IN     UINT32      EntryType,
  IN OUT UINT32      *MemoryType,
  IN OUT EFI_STATUS  *Result
  )
{
  if (*MemoryType != MEMORY_TYPE_NONE) {
    *MemoryType = MEMORY_TYPE_NONE;
    *Result     = EFI_INVALID_PARAMETER;
    return FALSE;
  }

  *MemoryType = EntryType;
  *Result     = EFI_SUCCESS;
  return TRUE;
}

/**
  Fold every entry of a bounds table that contains the range into the
  lookup result, in table order.

  @param[in]     Bounds      The table.
  @param[in]     Count       Entries in the table.
  @param[in]     TypeSource  First byte of the memory-map copy the table
                             describes, whose entries begin with their type,
                             Stride bytes apart; NULL when every entry stands
                             for EfiMemoryMappedIO.
  @param[in]     Stride      Bytes from one memory-map entry to the next.
  @param[in]     Address     First byte of the range.
  @param[in]     RangeEnd    Address + Length, known not to wrap.
  @param[in,out] MemoryType  Type found so far, or MEMORY_TYPE_NONE.
  @param[in,out] Result      Status found so far.

  @retval TRUE   Go on with the next table.
  @retval FALSE  The range is ambiguous; MemoryType and Result say so.
**/
BOOLEAN
FoldContainingEntries (
  IN     CONST RegionKind::REGION_BOUNDS  *Bounds,
  IN     UINTN                            Count,
  IN     CONST UINT8                      *TypeSource OPTIONAL,
  IN     UINTN                            Stride,
  IN     UINT64                           Address,
  IN     UINT64                           RangeEnd,
  IN OUT UINT32                           *MemoryType,
  IN OUT EFI_STATUS                       *Result
  )
{
  UINT32                           EntryType;
  CONST RegionKind::REGION_BOUNDS  *Entry;
  CONST RegionKind::REGION_BOUNDS  *Limit;

  if (Count == 0) {
    return TRUE;
  }

  //
  // The walk keeps to a pointer tested at the bottom: a non-containing
  // entry, nearly every one, then costs two comparisons and the step.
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

    if (!NoteContainingEntry (EntryType, MemoryType, Result)) {
      return FALSE;
    }
  } while (++Entry != Limit);

  return TRUE;
}

/**
  Read the GCD memory type of an entry as the plain number the sender
  wrote; it need not be one of the EFI_GCD_MEMORY_TYPE enumerators.

  @param[in] Entry  GCD memory-space entry.

  @return The GcdMemoryType field.
**/
UINT32
GcdEntryType (
  IN CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Entry
  )
{
  return ReadUnaligned32 (RegionKind::FieldAt<UINT32>(Entry, OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType)));
}
}  // namespace

/**
  Work out the bounds table of a fresh map copy, once, so that a lookup
  never works out an entry's end again. GCD entries of any type other than
  memory-mapped I/O take no part in a lookup and are left out.

  @param[in]  Copy     First byte of the copy.
  @param[in]  Count    Entries in the copy.
  @param[in]  Stride   Bytes from one entry to the next.
  @param[in]  Gcd      TRUE for a GCD memory-space copy, FALSE for a UEFI
                       memory-map copy.
  @param[out] Bounds   The table, room for Count entries.

  @return Entries written to Bounds, in map order.
**/
UINTN
RegionKind::DescribeCopy (
  IN  CONST UINT8                *Copy,
  IN  UINTN                      Count,
  IN  UINTN                      Stride,
  IN  BOOLEAN                    Gcd,
  OUT RegionKind::REGION_BOUNDS  *Bounds
  )
{
  CONST UINT8                *Entry;
  CONST UINT8                *Limit;
  RegionKind::REGION_BOUNDS  *Next;

  //
  // One walk per map kind, each stepping pointers: the hand-off runs this
  // for every entry it copies, inside the SMI.
  //
  Next  = Bounds;
  Limit = Copy + Count * Stride;
  if (!Gcd) {
    for (Entry = Copy; Entry != Limit; Entry += Stride) {
      RegionKind::DescribeEntry<EFI_MEMORY_DESCRIPTOR>(Entry, Next++);
    }
  } else {
    for (Entry = Copy; Entry != Limit; Entry += Stride) {
      if (GcdEntryType (reinterpret_cast<CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Entry)) == EfiGcdMemoryTypeMemoryMappedIo) {
        RegionKind::DescribeEntry<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>(Entry, Next++);
      }
    }
  }

  return static_cast<UINTN>(Next - Bounds);
}

/**
  Tell the memory type of a physical range from the map copies.

  Memory-map entries give their own type; memory-mapped I/O entries of the
  GCD map give EfiMemoryMappedIO; other GCD entries take no part. A range
  contained in two entries, of either map, has no single type. Both passes
  read the bounds tables made with the copies, so an entry costs two
  comparisons unless it contains the range.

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
  EFI_STATUS  Result;
  UINT64      RangeEnd;

  if (MemoryType == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *MemoryType = MEMORY_TYPE_NONE;
  Result      = EFI_NOT_FOUND;

  //
  // A range whose end does not fit in 64 bits is contained in nothing.
  //
  if (Length > MAX_UINT64 - Address) {
    return Result;
  }

  RangeEnd = Address + Length;
  if (!FoldContainingEntries (
         RegionKind::mMemoryMapBounds,
         RegionKind::mMemoryMapEntryCount,
         RegionKind::mMemoryMapCopy,
         RegionKind::mMemoryMapDescriptorSize,
         Address,
         RangeEnd,
         MemoryType,
         &Result
         ))
  {
    return Result;
  }

  FoldContainingEntries (RegionKind::mGcdMmioBounds, RegionKind::mGcdMmioCount, nullptr, 0, Address, RangeEnd, MemoryType, &Result);
  return Result;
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
  good, so it takes at most one step per descriptor.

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
  UINT64  Start;
  UINT64  Size;

  //
  // One containing descriptor settles it, and keeps the containment rule's
  // answer for an empty range at a descriptor's end.
  //
  for (UINTN Index = 0; Index < RegionKind::mSmramRangeCount; Index++) {
    if (RegionKind::RangeInEntry<EFI_SMRAM_DESCRIPTOR>(Address, Length, &RegionKind::mSmramRanges[Index])) {
      return TRUE;
    }
  }

  if ((Length == 0) || (Length > MAX_UINT64 - Address)) {
    return FALSE;
  }

  Cursor   = Address;
  RangeEnd = Address + Length;
  while (Cursor < RangeEnd) {
    Reach = Cursor;
    for (UINTN Index = 0; Index < RegionKind::mSmramRangeCount; Index++) {
      Start = RegionKind::mSmramRanges[Index].CpuStart;
      Size  = RegionKind::mSmramRanges[Index].PhysicalSize;
      if ((Cursor < Start) || ((Cursor - Start) >= Size)) {
        continue;
      }

      //
      // A descriptor reaching 2^64 holds every byte from Cursor on.
      //
      if (Size - (Cursor - Start) > MAX_UINT64 - Cursor) {
        return TRUE;
      }

      if (Cursor + (Size - (Cursor - Start)) > Reach) {
        Reach = Cursor + (Size - (Cursor - Start));
      }
    }

    if (Reach == Cursor) {
      return FALSE;
    }

    Cursor = Reach;
  }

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
