/** @file
  Test tool only: the platform's UEFI memory map, GCD memory-space map and
  SMRAM ranges, captured into runtime-services data.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_PLATFORM_MAPS_H_
#define REGION_KIND_TEST_PLATFORM_MAPS_H_

#include "RegionKindTestShell.h"
#include "RuntimePool.h"

/**
  The three tables as captured once; the hand-off sends exactly these bytes
  and the lines printed from them are what the test judges the answers by.
**/
struct PLATFORM_MAPS {
  RuntimePool<UINT8>                              MemoryMap;
  UINTN                                           MemoryMapCount;
  UINTN                                           DescriptorSize;
  RuntimePool<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>    GcdMap;
  UINTN                                           GcdCount;
  RuntimePool<EFI_SMRAM_DESCRIPTOR>               Smram;
  UINTN                                           SmramCount;

  /**
    @param[in] Index  Entry index below MemoryMapCount.

    @return The memory-map entry at Index.
  **/
  CONST EFI_MEMORY_DESCRIPTOR *
  Entry (
    IN UINTN  Index
    ) const
  {
    return reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(MemoryMap.Get () + Index * DescriptorSize);
  }
};

/**
  Capture the SMRAM ranges, the GCD memory-space map and the UEFI memory map,
  in this order, so that the memory map already shows the other two buffers.

  @param[out] Maps  Receives the three tables.

  @retval EFI_SUCCESS  All three captured.
  @return              The first failing firmware status.
**/
EFI_STATUS
CapturePlatformMaps (
  OUT PLATFORM_MAPS  &Maps
  );

/**
  Print every SMRAM range, memory-map entry and GCD entry as ZQPROBE lines.

  @param[in] Maps  The captured tables.
**/
VOID
PrintPlatformMaps (
  IN CONST PLATFORM_MAPS  &Maps
  );

/**
  Fill a hand-off record that describes the captured maps.

  @param[in]  Maps     The captured tables.
  @param[in]  Command  Command byte of the record.
  @param[out] Record   The record.
**/
VOID
DescribeMaps (
  IN  CONST PLATFORM_MAPS  &Maps,
  IN  UINT8                Command,
  OUT MEMORY_MAP_HANDOFF   &Record
  );

#endif
