/** @file
  SMM_REGION_KIND_PROTOCOL: memory-type and SMRAM questions about a physical
  range, answered from the map copies of the latest hand-off and from the
  SMRAM table captured at load. Reads module state only.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "RangeContainment.h"

namespace RegionKind {
SMM_REGION_KIND_PROTOCOL  mRegionKindProtocol = { nullptr, nullptr };
}  // namespace RegionKind

using namespace RegionKind;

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
  return ReadUnaligned32 (
           reinterpret_cast<CONST UINT32 *>(
             reinterpret_cast<CONST UINT8 *>(Entry) + OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType)
             )
           );
}
}  // namespace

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
  EFI_STATUS  Result;
  CONST VOID  *Entry;

  if (MemoryType == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *MemoryType = MEMORY_TYPE_NONE;
  Result      = EFI_NOT_FOUND;

  for (UINTN Index = 0; Index < mMemoryMapEntryCount; Index++) {
    //
    // The stride comes from the sender and need not keep entries aligned.
    //
    Entry = mMemoryMapCopy + Index * mMemoryMapDescriptorSize;
    if (!RegionKind::RangeInEntry<EFI_MEMORY_DESCRIPTOR>(Address, Length, Entry)) {
      continue;
    }

    if (!NoteContainingEntry (
           ReadUnaligned32 (static_cast<CONST UINT32 *>(Entry)),
           MemoryType,
           &Result
           ))
    {
      return Result;
    }
  }

  for (UINTN Index = 0; Index < mGcdMemoryMapEntryCount; Index++) {
    if (GcdEntryType (&mGcdMemoryMapCopy[Index]) != EfiGcdMemoryTypeMemoryMappedIo) {
      continue;
    }

    if (!RegionKind::RangeInEntry<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>(Address, Length, &mGcdMemoryMapCopy[Index])) {
      continue;
    }

    if (!NoteContainingEntry (EfiMemoryMappedIO, MemoryType, &Result)) {
      return Result;
    }
  }

  return Result;
}

/**
  Tell whether a physical range lies within one SMRAM range, as the
  processor addresses it (CpuStart). Overlapping descriptors are no error.

  @param[in]  Address  First byte of the range.
  @param[in]  Length   Bytes in the range.
  @param[out] InSmram  TRUE when an SMRAM descriptor contains the range.

  @retval EFI_SUCCESS            An SMRAM descriptor contains the range.
  @retval EFI_NOT_FOUND          No SMRAM descriptor contains the range.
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
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    if (RegionKind::RangeInEntry<EFI_SMRAM_DESCRIPTOR>(Address, Length, &mSmramRanges[Index])) {
      *InSmram = TRUE;
      Result   = EFI_SUCCESS;
    }
  }

  return Result;
}
