/** @file
  SMM protocol that tells other SMM drivers which memory type a physical
  range has (from the copies of the UEFI memory map and the GCD map that the
  region-kind service holds) and whether a range lies in SMRAM.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SMM_REGION_KIND_PROTOCOL_H_
#define SMM_REGION_KIND_PROTOCOL_H_

#define SMM_REGION_KIND_PROTOCOL_GUID \
  { 0x299781BC, 0xC56E, 0x47BE, { 0xB2, 0xE0, 0xC3, 0x15, 0x4C, 0xD8, 0x9D, 0x4D } }

///
/// Value of MemoryType when no single type was found. A map entry may hold
/// this value as its type too: when the one entry containing a range does,
/// LookupMemoryType returns EFI_SUCCESS with MEMORY_TYPE_NONE.
///
#define MEMORY_TYPE_NONE  0xFF

/**
  Tell the memory type of a physical range.

  @param[in]  Address     First byte of the range.
  @param[in]  Length      Bytes in the range.
  @param[out] MemoryType  The EFI_MEMORY_TYPE of the one entry that contains
                          the range (EfiMemoryMappedIO for a GCD MMIO entry),
                          or MEMORY_TYPE_NONE.

  @retval EFI_SUCCESS            Exactly one entry contains the range
                                 (MemoryType is that entry's type, which
                                 may itself be MEMORY_TYPE_NONE).
  @retval EFI_NOT_FOUND          No entry contains the range.
  @retval EFI_INVALID_PARAMETER  MemoryType is NULL, or two entries contain
                                 the range.
**/
typedef
EFI_STATUS
(EFIAPI *SMM_REGION_KIND_LOOKUP_MEMORY_TYPE)(
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT UINT32                *MemoryType
  );

/**
  Tell whether a physical range lies wholly in SMRAM. The SMRAM ranges are
  taken as one whole: a range across two adjacent or overlapping SMRAM
  ranges lies in SMRAM. FALSE does not mean that no byte is SMRAM.

  @param[in]  Address  First byte of the range.
  @param[in]  Length   Bytes in the range.
  @param[out] InSmram  TRUE when every byte of the range is SMRAM (a range
                       of length 0: when an SMRAM range contains it, its
                       end included).

  @retval EFI_SUCCESS            The range lies in SMRAM.
  @retval EFI_NOT_FOUND          It does not, or it does not end within
                                 the 64-bit address space.
  @retval EFI_INVALID_PARAMETER  InSmram is NULL.
**/
typedef
EFI_STATUS
(EFIAPI *SMM_REGION_KIND_IS_SMRAM_RANGE)(
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT BOOLEAN               *InSmram
  );

///
/// The members take no instance pointer; their order is fixed.
///
typedef struct {
  SMM_REGION_KIND_LOOKUP_MEMORY_TYPE    LookupMemoryType;
  SMM_REGION_KIND_IS_SMRAM_RANGE        IsSmramRange;
} SMM_REGION_KIND_PROTOCOL;

extern EFI_GUID  gSmmRegionKindProtocolGuid;

#endif
