/** @file
  SMM_REGION_KIND_BUFFER_PROTOCOL: whether an MM handler may touch a buffer
  that an untrusted caller named, answered from the MMRAM table captured at
  load and from the map copies of the latest hand-off. Reads module state
  only.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "RangeContainment.h"

namespace RegionKind {
SMM_REGION_KIND_BUFFER_PROTOCOL  mRegionKindBufferProtocol = { nullptr };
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

/**
  Check every entry of a bounds table that contains the range against the
  allowed types.

  @param[in]     Bounds        The table.
  @param[in]     Count         Entries in the table.
  @param[in]     TypeSource    First byte of the memory-map copy the table
                               describes, Stride bytes per entry; NULL when
                               every entry stands for EfiMemoryMappedIO.
  @param[in]     Stride        Bytes from one memory-map entry to the next.
  @param[in]     Address       First byte of the range.
  @param[in]     RangeEnd      Address + Length, known not to wrap.
  @param[in]     AllowedTypes  Bit (1 << type) of each allowed type.
  @param[in,out] Found         Set to TRUE when an allowed entry contains
                               the range.

  @retval TRUE   No containing entry has a type outside AllowedTypes.
  @retval FALSE  One has; the buffer is refused.
**/
BOOLEAN
ContainingEntriesAllowed (
  IN     CONST RegionKind::REGION_BOUNDS  *Bounds,
  IN     UINTN                            Count,
  IN     CONST UINT8                      *TypeSource OPTIONAL,
  IN     UINTN                            Stride,
  IN     UINT64                           Address,
  IN     UINT64                           RangeEnd,
  IN     UINT64                           AllowedTypes,
  IN OUT BOOLEAN                          *Found
  )
{
  UINT32  EntryType;

  for (UINTN Index = 0; Index < Count; Index++) {
    if (!RegionKind::RangeInBounds (Address, RangeEnd, Bounds[Index])) {
      continue;
    }

    //
    // The stride comes from the sender and need not keep entries aligned.
    //
    EntryType = EfiMemoryMappedIO;
    if (TypeSource != nullptr) {
      EntryType = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(TypeSource + Index * Stride));
    }

    if ((EntryType >= 64) || ((AllowedTypes & SMM_REGION_KIND_TYPE_BIT (EntryType)) == 0)) {
      DEBUG ((
        DEBUG_INFO,
        "RegionKindService: buffer 0x%lx-0x%lx refused: it lies in an entry of type 0x%x, not allowed (0x%lx)\n",
        Address,
        RangeEnd,
        EntryType,
        AllowedTypes
        ));
      return FALSE;
    }

    *Found = TRUE;
  }

  return TRUE;
}
}  // namespace

/**
  List the GCD entries of untested memory of a fresh GCD copy, as {first
  byte, last byte} pairs written backwards from TableEnd. The last byte is
  exact even for an entry that reaches 2^64, where an end would wrap.

  @param[in]  Copy      First byte of the GCD copy.
  @param[in]  Count     Entries in the copy.
  @param[in]  TableEnd  One past the last bounds entry of the copy's table.

  @return Entries written, the first of them at TableEnd minus the count.
**/
UINTN
RegionKind::DescribeUntested (
  IN CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Copy,
  IN UINTN                                  Count,
  IN RegionKind::REGION_BOUNDS              *TableEnd
  )
{
  RegionKind::REGION_BOUNDS  *Next;
  UINT64                     Start;
  UINT64                     Size;
  UINT32                     Type;

  Next = TableEnd;
  for (UINTN Index = 0; Index < Count; Index++) {
    //
    // The type is read as the plain number the sender wrote: it need not
    // be one of the EFI_GCD_MEMORY_TYPE enumerators.
    //
    Type = ReadUnaligned32 (RegionKind::FieldAt<UINT32>(&Copy[Index], OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType)));
    if ((Type != EfiGcdMemoryTypeReserved) ||
        ((Copy[Index].Capabilities & kUntestedMask) != kUntestedCapabilities) ||
        (Copy[Index].Length == 0))
    {
      continue;
    }

    Start = Copy[Index].BaseAddress;
    Size  = Copy[Index].Length;
    --Next;
    Next->Start = Start;
    Next->End   = (Size - 1 > MAX_UINT64 - Start) ? MAX_UINT64 : Start + (Size - 1);
  }

  return static_cast<UINTN>(TableEnd - Next);
}

/**
  Tell whether an MM handler may touch a buffer an untrusted caller named.

  The tests run from the cheapest refusal on: no publish yet, an end past
  64 bits, a byte of MMRAM (all ranges as one whole), a byte of untested
  memory, then the map entries that contain the buffer. An empty buffer is
  judged by its first address for the two overlap tests, as MM's own buffer
  check judges it, and by the containment rule, end included, for the
  entries.

  @param[in] Address       First byte of the buffer.
  @param[in] Length        Bytes in the buffer.
  @param[in] AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each accepted type.

  @retval EFI_SUCCESS        The buffer may be touched.
  @retval EFI_ACCESS_DENIED  It may not.
  @retval EFI_NOT_READY      No publishing delivery has been accepted yet.
**/
extern "C"
EFI_STATUS
EFIAPI
CheckBuffer (
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length,
  IN UINT64                AllowedTypes
  )
{
  UINT64   Touched;
  UINT64   Last;
  BOOLEAN  Found;

  //
  // The protocol is installed only by an accepted publish, but a caller may
  // have kept its address from a copy of this image; answer from nothing.
  //
  if (!RegionKind::mProtocolInstalled) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: no memory map published yet\n", Address, Length));
    return EFI_NOT_READY;
  }

  if (Length > MAX_UINT64 - Address) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it wraps past 64 bits\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  Touched = (Length == 0) ? 1 : Length;
  if (!RegionKind::RegionOutsideSmram (Address, Touched)) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it overlaps MMRAM\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  //
  // Address + Touched - 1 cannot wrap: Touched is 1 only where Length is 0.
  //
  Last = Address + (Touched - 1);
  for (UINTN Index = 0; Index < RegionKind::mGcdUntestedCount; Index++) {
    if ((Address <= RegionKind::mGcdUntestedLast[Index].End) && (RegionKind::mGcdUntestedLast[Index].Start <= Last)) {
      DEBUG ((
        DEBUG_INFO,
        "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it touches untested memory 0x%lx-0x%lx\n",
        Address,
        Length,
        RegionKind::mGcdUntestedLast[Index].Start,
        RegionKind::mGcdUntestedLast[Index].End
        ));
      return EFI_ACCESS_DENIED;
    }
  }

  Found = FALSE;
  if (!ContainingEntriesAllowed (
         RegionKind::mMemoryMapBounds,
         RegionKind::mMemoryMapEntryCount,
         RegionKind::mMemoryMapCopy,
         RegionKind::mMemoryMapDescriptorSize,
         Address,
         Address + Length,
         AllowedTypes,
         &Found
         ) ||
      !ContainingEntriesAllowed (
         RegionKind::mGcdMmioBounds,
         RegionKind::mGcdMmioCount,
         nullptr,
         0,
         Address,
         Address + Length,
         AllowedTypes,
         &Found
         ))
  {
    return EFI_ACCESS_DENIED;
  }

  if (!Found) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: no map entry contains it\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}
