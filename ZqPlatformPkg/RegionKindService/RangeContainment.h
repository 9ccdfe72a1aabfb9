/** @file
  The range rules shared by the query protocol and the hand-off handler.

  One containment rule serves the three tables the service reads: UEFI
  memory-map entries, GCD memory-space entries and SMRAM descriptors. Each
  table kind only says where its entries start and how many bytes they
  cover; the rule itself is written once, in exact arithmetic, so that an
  entry reaching the top of the 64-bit address space (or a memory-map entry
  whose page count times 4 KiB exceeds 64 bits) is neither truncated nor
  wrapped.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef RANGE_CONTAINMENT_H_
#define RANGE_CONTAINMENT_H_

#include "RegionKindService.h"

namespace RegionKind {
/**
  Point at a field of a map entry, which may lie unaligned in its copy.

  @param[in] Entry   First byte of the entry.
  @param[in] Offset  Offset of the field in the entry.

  @return The field's address, to be read with ReadUnaligned*.
**/
template <typename T>
CONST T *
FieldAt (
  IN CONST VOID  *Entry,
  IN UINTN       Offset
  )
{
  return reinterpret_cast<CONST T *>(static_cast<CONST UINT8 *>(Entry) + Offset);
}

/**
  How one kind of table entry describes the addresses it covers: from
  Start() up to, but not including, Start() + Size(). Size() saturates at
  MAX_UINT64, which changes no containment answer since no range that fits
  in 64 bits is longer than that.
**/
template <typename Entry>
struct EntryExtent;

template <>
struct EntryExtent<EFI_MEMORY_DESCRIPTOR> {
  /**
    @param[in] Entry  Memory-map entry, possibly unaligned in its copy.
    @return PhysicalStart of the entry.
  **/
  static UINT64
  Start (
    IN CONST VOID  *Entry
    )
  {
    return ReadUnaligned64 (RegionKind::FieldAt<UINT64>(Entry, OFFSET_OF (EFI_MEMORY_DESCRIPTOR, PhysicalStart)));
  }

  /**
    @param[in] Entry  Memory-map entry, possibly unaligned in its copy.
    @return NumberOfPages × EFI_PAGE_SIZE, saturated at MAX_UINT64.
  **/
  static UINT64
  Size (
    IN CONST VOID  *Entry
    )
  {
    UINT64  Pages;

    Pages = ReadUnaligned64 (RegionKind::FieldAt<UINT64>(Entry, OFFSET_OF (EFI_MEMORY_DESCRIPTOR, NumberOfPages)));
    if (Pages > (MAX_UINT64 >> EFI_PAGE_SHIFT)) {
      return MAX_UINT64;
    }

    return Pages << EFI_PAGE_SHIFT;
  }
};

template <>
struct EntryExtent<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> {
  /**
    @param[in] Entry  GCD memory-space entry.
    @return BaseAddress of the entry.
  **/
  static UINT64
  Start (
    IN CONST VOID  *Entry
    )
  {
    return static_cast<CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Entry)->BaseAddress;
  }

  /**
    @param[in] Entry  GCD memory-space entry.
    @return Length of the entry.
  **/
  static UINT64
  Size (
    IN CONST VOID  *Entry
    )
  {
    return static_cast<CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Entry)->Length;
  }
};

template <>
struct EntryExtent<EFI_SMRAM_DESCRIPTOR> {
  /**
    @param[in] Entry  SMRAM descriptor.
    @return CpuStart: the address the processor sees, not PhysicalStart.
  **/
  static UINT64
  Start (
    IN CONST VOID  *Entry
    )
  {
    return static_cast<CONST EFI_SMRAM_DESCRIPTOR *>(Entry)->CpuStart;
  }

  /**
    @param[in] Entry  SMRAM descriptor.
    @return PhysicalSize of the descriptor.
  **/
  static UINT64
  Size (
    IN CONST VOID  *Entry
    )
  {
    return static_cast<CONST EFI_SMRAM_DESCRIPTOR *>(Entry)->PhysicalSize;
  }
};

/**
  Work out the bounds of an entry once, for lookups that then need two
  comparisons per entry.

  @param[in]  EntryPtr  The entry, of the kind Entry names.
  @param[out] Bounds    Its Start and saturated End.
**/
template <typename Entry>
VOID
DescribeEntry (
  IN  CONST VOID     *EntryPtr,
  OUT REGION_BOUNDS  *Bounds
  )
{
  UINT64  Start;
  UINT64  End;

  //
  // The sum wraps exactly when it passes MAX_UINT64.
  //
  Start         = RegionKind::EntryExtent<Entry>::Start (EntryPtr);
  End           = Start + RegionKind::EntryExtent<Entry>::Size (EntryPtr);
  Bounds->Start = Start;
  Bounds->End   = (End < Start) ? MAX_UINT64 : End;
}

/**
  Tell whether the range from Address up to RangeEnd lies within an entry
  whose bounds were worked out by DescribeEntry: the end bound is
  inclusive, so a range ending exactly where the entry ends is contained,
  and so is an empty range at the entry's end. The caller has refused every
  range whose end does not fit in 64 bits already.

  @param[in] Address   First byte of the range.
  @param[in] RangeEnd  Address + Length, known not to wrap.
  @param[in] Bounds    Bounds of the entry.

  @retval TRUE   The entry contains the range.
  @retval FALSE  It does not.
**/
inline
BOOLEAN
RangeInBounds (
  IN UINT64               Address,
  IN UINT64               RangeEnd,
  IN CONST REGION_BOUNDS  &Bounds
  )
{
  return static_cast<BOOLEAN>((Address >= Bounds.Start) && (RangeEnd <= Bounds.End));
}

/**
  Tell whether the range [Address, Address + Length) shares a byte with the
  SMRAM descriptor, in exact arithmetic: a descriptor that reaches the top of
  the address space covers everything up to it.

  @param[in] Address     First byte of the range.
  @param[in] Length      Bytes in the range, more than 0.
  @param[in] Descriptor  The SMRAM descriptor.

  @retval TRUE   They overlap.
  @retval FALSE  They do not.
**/
inline
BOOLEAN
RangeOverlapsSmram (
  IN UINT64                      Address,
  IN UINT64                      Length,
  IN CONST EFI_SMRAM_DESCRIPTOR  &Descriptor
  )
{
  UINT64  Start;

  Start = RegionKind::EntryExtent<EFI_SMRAM_DESCRIPTOR>::Start (&Descriptor);
  if (Address >= Start) {
    return (Address - Start) < RegionKind::EntryExtent<EFI_SMRAM_DESCRIPTOR>::Size (&Descriptor);
  }

  return (Start - Address) < Length;
}

/**
  Tell whether a region lies outside every captured MMRAM (SMRAM) range.

  @param[in] Address  First byte of the region.
  @param[in] Length   Bytes in the region; an empty region is always outside.

  @retval TRUE   No SMRAM descriptor overlaps the region.
  @retval FALSE  At least one does.
**/
inline
BOOLEAN
RegionOutsideSmram (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  if (Length == 0) {
    return TRUE;
  }

  for (UINTN Index = 0; Index < RegionKind::mSmramRangeCount; Index++) {
    if (RegionKind::RangeOverlapsSmram (Address, Length, RegionKind::mSmramRanges[Index])) {
      return FALSE;
    }
  }

  return TRUE;
}
}  // namespace RegionKind

#endif
