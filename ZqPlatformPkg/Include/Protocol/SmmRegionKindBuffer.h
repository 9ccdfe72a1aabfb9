/** @file
  MM protocol that tells an MM handler whether it may touch a buffer an
  untrusted caller named: a buffer is admitted only when none of its bytes
  is MMRAM and it lies wholly inside one entry, of a type the handler
  allows, of the memory maps the region-kind service holds. Installed by
  the same driver, at the same moment, as SMM_REGION_KIND_PROTOCOL.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SMM_REGION_KIND_BUFFER_PROTOCOL_H_
#define SMM_REGION_KIND_BUFFER_PROTOCOL_H_

#define SMM_REGION_KIND_BUFFER_PROTOCOL_GUID \
  { 0x4A0C1CE6, 0x67EE, 0x4CFB, { 0xB9, 0xBE, 0x7C, 0xEF, 0xB1, 0x1E, 0x5D, 0xA8 } }

///
/// The bit of AllowedTypes that admits memory of one EFI_MEMORY_TYPE. Only
/// the types 0 to 63 have a bit; no other type can be admitted.
///
#define SMM_REGION_KIND_TYPE_BIT(Type)  (1ULL << (Type))

///
/// The types MM's own buffer check admits once MM is locked: reserved,
/// runtime code, runtime data and ACPI NVS memory. Memory-mapped I/O is
/// not among them.
///
#define SMM_REGION_KIND_BUFFER_TYPES_DEFAULT     \
  (SMM_REGION_KIND_TYPE_BIT (0)  |  /* EfiReservedMemoryType   */ \
   SMM_REGION_KIND_TYPE_BIT (5)  |  /* EfiRuntimeServicesCode  */ \
   SMM_REGION_KIND_TYPE_BIT (6)  |  /* EfiRuntimeServicesData  */ \
   SMM_REGION_KIND_TYPE_BIT (10))   /* EfiACPIMemoryNVS        */

/**
  Tell whether an MM handler may read or write a buffer named by a caller
  it does not trust.

  The buffer is refused when any byte of it is MMRAM (all MMRAM ranges
  taken as one whole, so a buffer across two adjacent ranges is refused as
  well as one inside either), when it does not end within the 64-bit
  address space, when it shares a byte with memory the GCD map lists as
  present and initialized but untested, or when it does not lie wholly
  inside an entry of the memory maps, or lies inside one whose type
  AllowedTypes leaves out. Memory-map entries give their own type,
  memory-mapped I/O entries of the GCD map EfiMemoryMappedIO; when two
  entries contain the buffer, both must be allowed. A buffer of no bytes
  is judged by its first address: refused when that address is MMRAM or
  untested memory, and admitted at the end of an allowed entry.

  @param[in] Address       First byte of the buffer.
  @param[in] Length        Bytes in the buffer.
  @param[in] AllowedTypes  SMM_REGION_KIND_TYPE_BIT of every type the
                           handler accepts, usually
                           SMM_REGION_KIND_BUFFER_TYPES_DEFAULT; 0 admits
                           nothing.

  @retval EFI_SUCCESS        The handler may touch the buffer.
  @retval EFI_ACCESS_DENIED  It may not, for any of the reasons above.
  @retval EFI_NOT_READY      No memory map has been published to the
                             service yet; every buffer is refused.
**/
typedef
EFI_STATUS
(EFIAPI *SMM_REGION_KIND_CHECK_BUFFER)(
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length,
  IN UINT64                AllowedTypes
  );

///
/// The member takes no instance pointer.
///
typedef struct {
  SMM_REGION_KIND_CHECK_BUFFER    CheckBuffer;
} SMM_REGION_KIND_BUFFER_PROTOCOL;

extern EFI_GUID  gSmmRegionKindBufferProtocolGuid;

#endif
