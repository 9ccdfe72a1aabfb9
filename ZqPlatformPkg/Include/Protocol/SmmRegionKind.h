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
/// Value of MemoryType when no single type was found.
///
#define MEMORY_TYPE_NONE  0xFF

/**
  Tell the memory type of a physical range.

  @param[in]  Address     First byte of the range.
  @param[in]  Length      Bytes in the range.
  @param[out] MemoryType  The EFI_MEMORY_TYPE of the one entry that contains
                          the range (EfiMemoryMappedIO for a GCD MMIO entry),
                          or MEMORY_TYPE_NONE.

  @retval EFI_SUCCESS            Exactly one entry contains the range.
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
  Tell whether a physical range lies in SMRAM.

  @param[in]  Address  First byte of the range.
  @param[in]  Length   Bytes in the range.
  @param[out] InSmram  TRUE when one SMRAM range contains the whole range.

  @retval EFI_SUCCESS            An SMRAM range contains the range.
  @retval EFI_NOT_FOUND          No SMRAM range contains the range.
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
