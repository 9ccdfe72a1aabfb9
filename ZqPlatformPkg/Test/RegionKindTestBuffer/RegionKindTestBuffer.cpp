/** @file
  Test tool only: reserves REGION_KIND_TEST_BUFFER_PAGES pages before end of
  DXE and publishes them under REGION_KIND_TEST_BUFFER_TABLE_GUID, laid out
  as EDK II's communication region table, for RegionKindTestShell's MM
  messages and the maps it hands over by address.

  The driver runs from the DXE firmware volume, so the pages exist before
  BDS signals end of DXE: SmmMemLib's snapshot of the memory map then holds
  them in one reserved entry, the kind of memory the SMM core accepts a
  communication buffer in after ready-to-lock. Reserved memory, as EDK II's
  own region, is neither guarded by the heap guard nor reclaimed by an OS.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <PiDxe.h>
  #include <Guid/PiSmmCommunicationRegionTable.h>
  #include <Library/DebugLib.h>
  #include <Library/MemoryAllocationLib.h>
  #include <Library/UefiBootServicesTableLib.h>
}

#include "../Include/RegionKindTestBuffer.h"

namespace {
CONST EFI_GUID  mTableGuid = REGION_KIND_TEST_BUFFER_TABLE_GUID;

//
// One descriptor, padded as EDK II pads its own (a size other than
// sizeof (EFI_MEMORY_DESCRIPTOR) keeps readers honest about the stride).
//
constexpr UINT32  mDescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR) + sizeof (UINT64)
                                    - (sizeof (EFI_MEMORY_DESCRIPTOR) % sizeof (UINT64));

struct TEST_BUFFER_TABLE {
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE    Header;
  EFI_MEMORY_DESCRIPTOR                      Entry;
  UINT8                                      Padding[mDescriptorSize - sizeof (EFI_MEMORY_DESCRIPTOR)];
};

static_assert (sizeof (EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) == 16, "region table header is 16 bytes");
static_assert (
  OFFSET_OF (TEST_BUFFER_TABLE, Entry) == sizeof (EDKII_PI_SMM_COMMUNICATION_REGION_TABLE),
  "the descriptor follows the header"
  );
static_assert (sizeof (TEST_BUFFER_TABLE) == 16 + mDescriptorSize, "one padded descriptor");
}  // namespace

/**
  Reserve the pages and install the table that names them.

  @param[in] ImageHandle  This driver's image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS           The table is installed.
  @retval EFI_OUT_OF_RESOURCES  The pages or the table could not be allocated.
  @return                       The status of InstallConfigurationTable.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindTestBufferEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VOID               *Pages;
  TEST_BUFFER_TABLE  *Table;
  EFI_STATUS         Status;

  Pages = AllocateReservedPages (REGION_KIND_TEST_BUFFER_PAGES);
  if (Pages == nullptr) {
    DEBUG ((DEBUG_ERROR, "RegionKindTestBuffer: no %u reserved pages\n", REGION_KIND_TEST_BUFFER_PAGES));
    return EFI_OUT_OF_RESOURCES;
  }

  Table = static_cast<TEST_BUFFER_TABLE *>(AllocateReservedZeroPool (sizeof (TEST_BUFFER_TABLE)));
  if (Table == nullptr) {
    DEBUG ((DEBUG_ERROR, "RegionKindTestBuffer: no pool for the table\n"));
    FreePages (Pages, REGION_KIND_TEST_BUFFER_PAGES);
    return EFI_OUT_OF_RESOURCES;
  }

  Table->Header.Version         = EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_VERSION;
  Table->Header.NumberOfEntries = 1;
  Table->Header.DescriptorSize  = mDescriptorSize;
  Table->Entry.Type             = EfiConventionalMemory;
  Table->Entry.PhysicalStart    = reinterpret_cast<UINTN>(Pages);
  Table->Entry.NumberOfPages    = REGION_KIND_TEST_BUFFER_PAGES;

  Status = gBS->InstallConfigurationTable (const_cast<EFI_GUID *>(&mTableGuid), Table);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindTestBuffer: InstallConfigurationTable: %r\n", Status));
    FreePool (Table);
    FreePages (Pages, REGION_KIND_TEST_BUFFER_PAGES);
    return Status;
  }

  DEBUG ((
    DEBUG_INFO,
    "RegionKindTestBuffer: %u pages reserved at 0x%lx for the test tools' MM messages\n",
    REGION_KIND_TEST_BUFFER_PAGES,
    Table->Entry.PhysicalStart
    ));
  return EFI_SUCCESS;
}
