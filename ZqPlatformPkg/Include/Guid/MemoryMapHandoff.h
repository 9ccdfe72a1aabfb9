/** @file
  Memory-map hand-off: the record that a DXE component sends, through SMM
  communication, to the SMM region-kind service so that it keeps SMRAM copies
  of the UEFI memory map and of the GCD memory-space map.

  The record is the message data behind EFI_SMM_COMMUNICATE_HEADER, whose
  HeaderGuid is gMemoryMapHandoffGuid.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef MEMORY_MAP_HANDOFF_H_
#define MEMORY_MAP_HANDOFF_H_

#define MEMORY_MAP_HANDOFF_GUID \
  { 0xD32BDE98, 0x0D90, 0x4FC4, { 0x99, 0x79, 0x9B, 0xBD, 0xE2, 0xE7, 0x5B, 0x7B } }

#define MEMORY_MAP_HANDOFF_INLINE_GUID \
  { 0x432592AB, 0x6E17, 0x4840, { 0xA1, 0xB4, 0x34, 0xA8, 0x18, 0x48, 0xF3, 0xEA } }

///
/// Command codes; only the first byte of the record is examined.
///
/// Replace both copies, then install the query protocol once.
#define HANDOFF_COMMAND_PUBLISH  0x10
/// Replace both copies; no later delivery is acted on.
#define HANDOFF_COMMAND_FINAL_A  0x20
/// Same effect as HANDOFF_COMMAND_FINAL_A.
#define HANDOFF_COMMAND_FINAL_B  0x30

///
/// Bytes in one GCD map entry (EFI_GCD_MEMORY_SPACE_DESCRIPTOR on x64).
///
#define HANDOFF_GCD_ENTRY_SIZE  56

///
/// Smallest stride accepted between memory-map entries: one whole
/// EFI_MEMORY_DESCRIPTOR.
///
#define HANDOFF_MIN_DESCRIPTOR_SIZE  40

///
/// The 56-byte hand-off record, little-endian, natural alignment.
///
typedef struct {
  UINT8                   Command;                 ///< 0x00: command code
  UINT8                   Unused[7];               ///< 0x01: not examined
  EFI_PHYSICAL_ADDRESS    MemoryMapAddress;        ///< 0x08: first byte of the UEFI memory map
  UINT64                  MemoryMapEntryCount;     ///< 0x10: memory-map entries
  UINT64                  MemoryMapDescriptorSize; ///< 0x18: stride between entries
  EFI_PHYSICAL_ADDRESS    GcdMemoryMapAddress;     ///< 0x20: first byte of the GCD map
  UINT64                  GcdMemoryMapEntryCount;  ///< 0x28: GCD entries, 56 bytes each
  UINT64                  Reserved;                ///< 0x30: not interpreted
} MEMORY_MAP_HANDOFF;

extern EFI_GUID  gMemoryMapHandoffGuid;
extern EFI_GUID  gMemoryMapHandoffInlineGuid;

#endif
