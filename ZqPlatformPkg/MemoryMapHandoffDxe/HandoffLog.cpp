/** @file
  What a publish handed over, in the debug log: the entries that MM code
  asks about (runtime, reserved, ACPI, memory-mapped I/O and the like),
  each on a line of its own, and their counts. A platform engineer reads
  there what MM was told; a test compares it with what MM answers.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "MemoryMapHandoffDxe.h"

namespace {
/**
  Tell whether a memory-map entry is one MM code asks about: anything but
  memory the OS takes over (loader, boot-services and conventional memory).

  @param[in] Type  Memory type of the entry.

  @retval TRUE   The entry is logged.
  @retval FALSE  It is only counted.
**/
BOOLEAN
Noteworthy (
  IN UINT32  Type
  )
{
  switch (Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return FALSE;
    default:
      return TRUE;
  }
}
}  // namespace

VOID
MemoryMapHandoff::LogPublishedMaps (
  IN CONST HANDOFF_MESSAGE  &Message,
  IN CONST CHAR8            *Occasion
  )
{
  CONST MEMORY_MAP_HANDOFF               &Record = Message.Record;
  CONST UINT8                            *Data;
  CONST EFI_MEMORY_DESCRIPTOR            *Entry;
  CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Gcd;
  UINT64                                 Index;
  UINTN                                  Runtime;
  UINTN                                  Reserved;
  UINTN                                  Acpi;
  UINTN                                  Mmio;
  UINTN                                  GcdMmio;
  UINTN                                  GcdReserved;

  if (!Message.Ready) {
    return;
  }

  Data     = Message.Buffer->Data;
  Runtime  = 0;
  Reserved = 0;
  Acpi     = 0;
  Mmio     = 0;
  for (Index = 0; Index < Record.MemoryMapEntryCount; Index++) {
    Entry     = reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(Data + Record.MemoryMapAddress + Index * Record.MemoryMapDescriptorSize);
    Runtime  += ((Entry->Type == EfiRuntimeServicesCode) || (Entry->Type == EfiRuntimeServicesData)) ? 1 : 0;
    Reserved += (Entry->Type == EfiReservedMemoryType) ? 1 : 0;
    Acpi     += ((Entry->Type == EfiACPIReclaimMemory) || (Entry->Type == EfiACPIMemoryNVS)) ? 1 : 0;
    Mmio     += ((Entry->Type == EfiMemoryMappedIO) || (Entry->Type == EfiMemoryMappedIOPortSpace)) ? 1 : 0;
    if (Noteworthy (Entry->Type)) {
      DEBUG ((
        DEBUG_INFO,
        "MemoryMapHandoffDxe: map %u 0x%Lx 0x%Lx\n",
        Entry->Type,
        Entry->PhysicalStart,
        Entry->NumberOfPages
        ));
    }
  }

  GcdMmio     = 0;
  GcdReserved = 0;
  for (Index = 0; Index < Record.GcdMemoryMapEntryCount; Index++) {
    Gcd = reinterpret_cast<CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Data + Record.GcdMemoryMapAddress + Index * HANDOFF_GCD_ENTRY_SIZE);
    if ((Gcd->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo) || (Gcd->GcdMemoryType == EfiGcdMemoryTypeReserved)) {
      GcdMmio     += (Gcd->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo) ? 1 : 0;
      GcdReserved += (Gcd->GcdMemoryType == EfiGcdMemoryTypeReserved) ? 1 : 0;
      DEBUG ((
        DEBUG_INFO,
        "MemoryMapHandoffDxe: gcd %u 0x%Lx 0x%Lx\n",
        Gcd->GcdMemoryType,
        Gcd->BaseAddress,
        Gcd->Length
        ));
    }
  }

  DEBUG ((
    DEBUG_INFO,
    "MemoryMapHandoffDxe: maps of %Lu memory-map entries (%Lu runtime, %Lu reserved, %Lu ACPI, %Lu MMIO) and %Lu GCD entries (%Lu MMIO, %Lu reserved) (%a)\n",
    Record.MemoryMapEntryCount,
    static_cast<UINT64>(Runtime),
    static_cast<UINT64>(Reserved),
    static_cast<UINT64>(Acpi),
    static_cast<UINT64>(Mmio),
    Record.GcdMemoryMapEntryCount,
    static_cast<UINT64>(GcdMmio),
    static_cast<UINT64>(GcdReserved),
    Occasion
    ));
}
