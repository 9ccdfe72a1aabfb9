/** @file
  Test tool only: capture and print the platform's memory maps and SMRAM
  ranges.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "PlatformMaps.h"

namespace {
/**
  Read the SMRAM ranges that the SMM access protocol reports.

  @param[out] Maps  Receives Smram and SmramCount.

  @retval EFI_SUCCESS  Captured.
  @return              Status of LocateProtocol, AllocatePool or GetCapabilities.
**/
EFI_STATUS
CaptureSmramRanges (
  OUT PLATFORM_MAPS  &Maps
  )
{
  EFI_SMM_ACCESS2_PROTOCOL  *Access;
  EFI_STATUS                Status;
  UINTN                     Size;

  Status = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Access));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = Access->GetCapabilities (Access, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Status = Maps.Smram.Allocate (Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Access->GetCapabilities (Access, &Size, Maps.Smram.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Maps.SmramCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

/**
  Copy the GCD memory-space map into runtime-services data.

  @param[out] Maps  Receives GcdMap and GcdCount.

  @retval EFI_SUCCESS  Captured.
  @return              Status of GetMemorySpaceMap or AllocatePool.
**/
EFI_STATUS
CaptureGcdMap (
  OUT PLATFORM_MAPS  &Maps
  )
{
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Map;
  UINTN                            Count;
  EFI_STATUS                       Status;

  Map    = nullptr;
  Status = gDS->GetMemorySpaceMap (&Count, &Map);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Maps.GcdMap.Allocate (Count * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  if (!EFI_ERROR (Status)) {
    CopyMem (Maps.GcdMap.Get (), Map, Count * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
    Maps.GcdCount = Count;
  }

  gBS->FreePool (Map);
  return Status;
}

/**
  Read the UEFI memory map into runtime-services data. The allocation itself
  may grow the map, so the buffer gets room for a few more entries and the
  read is retried when it still falls short.

  @param[out] Maps  Receives MemoryMap, MemoryMapCount and DescriptorSize.

  @retval EFI_SUCCESS  Captured.
  @return              Status of GetMemoryMap or AllocatePool.
**/
EFI_STATUS
CaptureMemoryMap (
  OUT PLATFORM_MAPS  &Maps
  )
{
  EFI_STATUS  Status;
  UINTN       Size;
  UINTN       MapKey;
  UINT32      Version;
  UINTN       Attempt;

  Status = EFI_BUFFER_TOO_SMALL;
  for (Attempt = 0; Attempt < 8 && Status == EFI_BUFFER_TOO_SMALL; Attempt++) {
    Size   = 0;
    Status = gBS->GetMemoryMap (&Size, nullptr, &MapKey, &Maps.DescriptorSize, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
    }

    Size  += 8 * Maps.DescriptorSize;
    Status = Maps.MemoryMap.Allocate (Size);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = gBS->GetMemoryMap (
                    &Size,
                    reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Maps.MemoryMap.Get ()),
                    &MapKey,
                    &Maps.DescriptorSize,
                    &Version
                    );
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Maps.MemoryMapCount = Size / Maps.DescriptorSize;
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS
CapturePlatformMaps (
  OUT PLATFORM_MAPS  &Maps
  )
{
  EFI_STATUS  Status;

  Maps.MemoryMapCount = 0;
  Maps.DescriptorSize = 0;
  Maps.GcdCount       = 0;
  Maps.SmramCount     = 0;

  Status = CaptureSmramRanges (Maps);
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE ERROR smram %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Status = CaptureGcdMap (Maps);
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE ERROR gcd %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Status = CaptureMemoryMap (Maps);
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE ERROR memmap %lx\n"), static_cast<UINT64>(Status));
  }

  return Status;
}

VOID
PrintPlatformMaps (
  IN CONST PLATFORM_MAPS  &Maps
  )
{
  UINTN                                  Index;
  CONST EFI_SMRAM_DESCRIPTOR             *Smram;
  CONST EFI_MEMORY_DESCRIPTOR            *Entry;
  CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Gcd;

  Print (
    STR16 ("ZQPROBE COUNTS %lx %lx %lx %lx\n"),
    static_cast<UINT64>(Maps.SmramCount),
    static_cast<UINT64>(Maps.MemoryMapCount),
    static_cast<UINT64>(Maps.DescriptorSize),
    static_cast<UINT64>(Maps.GcdCount)
    );

  for (Index = 0; Index < Maps.SmramCount; Index++) {
    Smram = &Maps.Smram.Get ()[Index];
    Print (
      STR16 ("ZQPROBE SMRAM %lx %lx %lx %lx %lx\n"),
      static_cast<UINT64>(Index),
      Smram->CpuStart,
      Smram->PhysicalStart,
      Smram->PhysicalSize,
      Smram->RegionState
      );
  }

  for (Index = 0; Index < Maps.MemoryMapCount; Index++) {
    Entry = Maps.Entry (Index);
    Print (
      STR16 ("ZQPROBE MAP %lx %x %lx %lx\n"),
      static_cast<UINT64>(Index),
      Entry->Type,
      Entry->PhysicalStart,
      Entry->NumberOfPages
      );
  }

  for (Index = 0; Index < Maps.GcdCount; Index++) {
    Gcd = &Maps.GcdMap.Get ()[Index];
    Print (
      STR16 ("ZQPROBE GCD %lx %x %lx %lx\n"),
      static_cast<UINT64>(Index),
      static_cast<UINT32>(Gcd->GcdMemoryType),
      Gcd->BaseAddress,
      Gcd->Length
      );
  }
}

VOID
DescribeMaps (
  IN  CONST PLATFORM_MAPS  &Maps,
  IN  UINT8                Command,
  OUT MEMORY_MAP_HANDOFF   &Record
  )
{
  ZeroMem (&Record, sizeof (Record));
  Record.Command                 = Command;
  Record.MemoryMapAddress        = reinterpret_cast<UINTN>(Maps.MemoryMap.Get ());
  Record.MemoryMapEntryCount     = Maps.MemoryMapCount;
  Record.MemoryMapDescriptorSize = Maps.DescriptorSize;
  Record.GcdMemoryMapAddress     = reinterpret_cast<UINTN>(Maps.GcdMap.Get ());
  Record.GcdMemoryMapEntryCount  = Maps.GcdCount;
}
