/** @file
  Test tool only. The memory that RegionKindTestBuffer reserves before end of
  DXE for the test tools' MM messages and the maps they hand over by
  address, and the configuration table that tells them where it is. Never
  part of a product image.

  After SMM ready-to-lock the Traditional SMM core takes a communication
  buffer, and SmmMemLib any buffer an SMI handler reads, only inside one
  reserved, runtime or ACPI NVS entry of the memory map as it was at end of
  DXE. Pool allocated later lies there only while the firmware happens to
  have room in such pages; with EDK II's heap guard it does not. EDK II's own
  communication region (gEdkiiPiSmmCommunicationRegionTableGuid) is such
  memory, but OVMF's Traditional build gives it four pages, too few for a
  message that carries both maps.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_BUFFER_H_
#define REGION_KIND_TEST_BUFFER_H_

///
/// Configuration table of RegionKindTestBuffer. Its data has the layout of
/// EDKII_PI_SMM_COMMUNICATION_REGION_TABLE (MdeModulePkg,
/// Guid/PiSmmCommunicationRegionTable.h): one EfiConventionalMemory
/// descriptor naming the reserved pages, as EDK II's own region table.
///
#define REGION_KIND_TEST_BUFFER_TABLE_GUID \
  { 0xA5A0B92A, 0x066C, 0x40BB, { 0x84, 0xF8, 0x6E, 0x29, 0xA5, 0xAB, 0x43, 0xA8 } }

///
/// Pages reserved: 384 KiB. RegionKindTestShell keeps there the maps it
/// hands over by address and an inline message that carries them again
/// (staging copies stay in boot-services pool): on OVMF 2026.05 with heap
/// guard, 207 memory-map and 2348 GCD entries, about 141 KiB each. The
/// size stays inside the reserved-memory bin of OVMF's memory type
/// information (PcdMemoryTypeEfiReservedMemoryType, 0x80 pages, of which
/// the platform itself uses a few): past the bin, BDS on an SMM build
/// (PcdResetOnMemoryTypeInformationChange) grows the bin and resets the
/// machine on each boot from a fresh variable store.
///
#define REGION_KIND_TEST_BUFFER_PAGES  0x60

#endif
