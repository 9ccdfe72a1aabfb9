/** @file
  Test tool only: the regions RegionKindTestShell's MM buffers come from.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "CommRegion.h"

extern "C" {
  #include <Guid/PiSmmCommunicationRegionTable.h>
}

#include "../Include/RegionKindTestBuffer.h"

namespace {
CONST EFI_GUID  mTestTableGuid = REGION_KIND_TEST_BUFFER_TABLE_GUID;

//
// Bytes of the test platform's region taken so far, from its base up.
//
UINTN  mTestRegionUsed = 0;

/**
  Read a region table: its first EfiConventionalMemory descriptor, as EDK
  II's own consumers of the communication region take it.

  @param[in] TableGuid  Configuration table to read.

  @return The region; Base is nullptr when there is no such table or it
          names no usable memory.
**/
COMM_REGION
RegionOfTable (
  IN CONST EFI_GUID  &TableGuid
  )
{
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE  *Table;
  CONST EFI_MEMORY_DESCRIPTOR              *Entry;
  COMM_REGION                              Region;
  UINT32                                   Index;

  Region.Base = nullptr;
  Region.Size = 0;
  if (EFI_ERROR (EfiGetSystemConfigurationTable (const_cast<EFI_GUID *>(&TableGuid), reinterpret_cast<VOID **>(&Table))) ||
      (Table == nullptr) || (Table->DescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR)))
  {
    return Region;
  }

  Entry = reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  for (Index = 0; Index < Table->NumberOfEntries; Index++) {
    if ((Entry->Type == EfiConventionalMemory) && (Entry->PhysicalStart != 0) && (Entry->NumberOfPages != 0)) {
      Region.Base = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Entry->PhysicalStart));
      Region.Size = EFI_PAGES_TO_SIZE (static_cast<UINTN>(Entry->NumberOfPages));
      return Region;
    }

    Entry = reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<CONST UINT8 *>(Entry) + Table->DescriptorSize);
  }

  return Region;
}

/**
  @param[in] Size  Bytes asked for.

  @return Size rounded up to the 16-byte steps the region is carved in.
**/
UINTN
CarvedSize (
  IN UINTN  Size
  )
{
  return ALIGN_VALUE (Size, 16);
}
}  // namespace

COMM_REGION
Edk2CommRegion (
  VOID
  )
{
  return RegionOfTable (gEdkiiPiSmmCommunicationRegionTableGuid);
}

COMM_REGION
TestCommRegion (
  VOID
  )
{
  return RegionOfTable (mTestTableGuid);
}

VOID *
CarveTestRegion (
  IN UINTN  Size
  )
{
  COMM_REGION  Region;
  UINTN        Carved;
  VOID         *Buffer;

  Region = TestCommRegion ();
  if ((Region.Base == nullptr) || (Size == 0) || (Size > Region.Size)) {
    return nullptr;
  }

  Carved = CarvedSize (Size);
  if (Carved > Region.Size - mTestRegionUsed) {
    return nullptr;
  }

  Buffer           = Region.Base + mTestRegionUsed;
  mTestRegionUsed += Carved;
  return Buffer;
}

VOID
ReturnTestRegion (
  IN VOID   *Buffer,
  IN UINTN  Size
  )
{
  COMM_REGION  Region;
  UINTN        Carved;

  Region = TestCommRegion ();
  Carved = CarvedSize (Size);
  if ((Region.Base != nullptr) && (Carved <= mTestRegionUsed) &&
      (static_cast<UINT8 *>(Buffer) == Region.Base + mTestRegionUsed - Carved))
  {
    mTestRegionUsed -= Carved;
  }
}
