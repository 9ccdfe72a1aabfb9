/** @file
  Memory-map hand-off: the record that a DXE component sends, through MM
  communication, to the MM region-kind service so that it keeps MMRAM copies
  of the UEFI memory map and of the GCD memory-space map.

  The record is the message data behind the EFI_MM_COMMUNICATE_HEADER
  (EFI_SMM_COMMUNICATE_HEADER), in one of two forms, told apart by the
  header's HeaderGuid:

  - By address, gMemoryMapHandoffGuid: MemoryMapAddress and
    GcdMemoryMapAddress are physical addresses of the two maps, which lie
    outside MMRAM where MM code may read them (Traditional MM: outside SMRAM,
    and after SMM ready-to-lock only in memory that stays mapped in SMM, such
    as EfiRuntimeServicesData, EfiReservedMemoryType or EfiACPIMemoryNVS).
    Standalone MM maps only MMRAM, the communication buffer and the ranges
    of its HOB list, so there a record of this form is refused.

  - Inline, gMemoryMapHandoffInlineGuid: the maps travel in the message
    itself, after the record. MemoryMapAddress and GcdMemoryMapAddress are
    byte offsets from the first byte of the record (the first byte of the
    message data). Each map of count x stride bytes lies behind the record
    (offset at least sizeof (MEMORY_MAP_HANDOFF)) and ends within the
    message length the handler is given (MessageLength of the header); a
    sum or product that does not fit in 64 bits is refused, and a map of no
    entries is accepted whatever its offset, as it is by address whatever
    its address. The copies are made from the message as MM sees it, so
    this form works on both MM models; it is the one to use on Standalone
    MM.

  Both forms take the same commands and follow the same rules, and share one
  set of copies and one closed state: a closing command sent in either form
  closes both. Only the first byte of the record is examined as a command;
  bytes 0x01-0x07 and Reserved are never examined, so a sender may leave
  anything there.

  A refused record leaves the copies as they were. The handler then reports
  EFI_INTERRUPT_PENDING to the MM core, which turns every handler status
  other than success into EFI_NOT_FOUND: the sender sees Communicate() of
  EFI_MM_COMMUNICATION2_PROTOCOL or EFI_MM_COMMUNICATION_PROTOCOL fail with
  EFI_NOT_FOUND (or, on some firmware, another error).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef MEMORY_MAP_HANDOFF_H_
#define MEMORY_MAP_HANDOFF_H_

///
/// Handler type of the by-address form.
///
#define MEMORY_MAP_HANDOFF_GUID \
  { 0xD32BDE98, 0x0D90, 0x4FC4, { 0x99, 0x79, 0x9B, 0xBD, 0xE2, 0xE7, 0x5B, 0x7B } }

///
/// Handler type of the inline form: the same record, followed in the same
/// message by the maps it names by offset.
///
#define MEMORY_MAP_HANDOFF_INLINE_GUID \
  { 0x432592AB, 0x6E17, 0x4840, { 0xA1, 0xB4, 0x34, 0xA8, 0x18, 0x48, 0xF3, 0xEA } }

///
/// Command codes; only the first byte of the record is examined.
///
/// Replace both copies, then install the query protocol once.
#define HANDOFF_COMMAND_PUBLISH  0x10
/// Replace both copies; no later delivery, in either form, is acted on.
#define HANDOFF_COMMAND_FINAL_A  0x20
/// Same effect as HANDOFF_COMMAND_FINAL_A.
#define HANDOFF_COMMAND_FINAL_B  0x30
/// Any other code replaces both copies and does nothing else.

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
/// The 56-byte hand-off record, little-endian, natural alignment. In the
/// inline form the two address fields hold offsets from the record's first
/// byte; the maps usually follow it directly, at offset
/// sizeof (MEMORY_MAP_HANDOFF), and need no particular alignment.
///
typedef struct {
  UINT8                   Command;                 ///< 0x00: command code
  UINT8                   Unused[7];               ///< 0x01: not examined
  EFI_PHYSICAL_ADDRESS    MemoryMapAddress;        ///< 0x08: first byte of the UEFI memory map (inline: its offset)
  UINT64                  MemoryMapEntryCount;     ///< 0x10: memory-map entries
  UINT64                  MemoryMapDescriptorSize; ///< 0x18: stride between entries
  EFI_PHYSICAL_ADDRESS    GcdMemoryMapAddress;     ///< 0x20: first byte of the GCD map (inline: its offset)
  UINT64                  GcdMemoryMapEntryCount;  ///< 0x28: GCD entries, 56 bytes each
  UINT64                  Reserved;                ///< 0x30: not interpreted
} MEMORY_MAP_HANDOFF;

extern EFI_GUID  gMemoryMapHandoffGuid;
extern EFI_GUID  gMemoryMapHandoffInlineGuid;

#endif
