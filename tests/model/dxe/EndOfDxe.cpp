// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// End of DXE and SMM ready-to-lock in the DXE model, as OVMF's BDS
// (PlatformBootManagerBeforeConsole) signals them: the end-of-DXE event
// group, the MM core's view of memory taken then (SmmMemLib's
// SmmLibInternalEndOfDxeNotify keeps the runtime-services, reserved and
// ACPI NVS entries of the memory map), the check of every communication
// buffer against that view from SMM ready-to-lock on, and the platform's
// MM communication region (MdeModulePkg's SmmCommunicationBufferDxe).

#include "DxeModel.h"

#include <cstring>

extern "C" {
#include <Guid/PiSmmCommunicationRegionTable.h>

EFI_GUID  gEfiEndOfDxeEventGroupGuid              = EFI_END_OF_DXE_EVENT_GROUP_GUID;
EFI_GUID  gEdkiiPiSmmCommunicationRegionTableGuid = EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_GUID;

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  return memcmp (Guid1, Guid2, sizeof (GUID)) == 0;
}
}

namespace zqdxe {

namespace {

// The memory types SmmMemLib keeps from the end-of-DXE memory map.
bool
KeptAtEndOfDxe (EFI_MEMORY_TYPE Type)
{
  return (Type == EfiRuntimeServicesCode) || (Type == EfiRuntimeServicesData) ||
         (Type == EfiReservedMemoryType) || (Type == EfiACPIMemoryNVS);
}

}  // namespace

void
Firmware::TakeEndOfDxeView ()
{
  for (auto &Block : mPool) {
    Block.second.InEndOfDxeView = KeptAtEndOfDxe (Block.second.Type);
  }
}

void
Firmware::SignalEndOfDxe ()
{
  if (mEndOfDxe) {
    Fault ("end of DXE signalled twice");
  }

  mEndOfDxe = true;
  if (mMmViewFirst) {
    TakeEndOfDxeView ();
  }

  SignalEventGroup (gEfiEndOfDxeEventGroupGuid);
  if (!mMmViewFirst) {
    TakeEndOfDxeView ();
  }
}

bool
Firmware::InEndOfDxeView (
  const void  *Buffer,
  UINTN       Size
  ) const
{
  auto  *At = static_cast<const uint8_t *>(Buffer);

  for (auto &Block : mPool) {
    auto  *Start = static_cast<const uint8_t *>(Block.first);
    if (Block.second.InEndOfDxeView && (At >= Start) && (Size <= Block.second.Size) &&
        (static_cast<size_t>(At - Start) <= Block.second.Size - Size))
    {
      return true;
    }
  }

  return false;
}

void *
Firmware::InstallCommunicationRegion (
  UINTN  Pages
  )
{
  VOID  *Region = nullptr;

  if ((AllocatePool (EfiReservedMemoryType, Pages * EFI_PAGE_SIZE, &Region) != EFI_SUCCESS) || (Region == nullptr)) {
    Fault ("the communication region could not be allocated");
    return nullptr;
  }

  const UINTN  DescriptorSize = kDescriptorSize;
  mRegionTable.assign (sizeof (EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + DescriptorSize, 0);
  auto  *Table = reinterpret_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(mRegionTable.data ());
  Table->Version         = EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_VERSION;
  Table->NumberOfEntries = 1;
  Table->DescriptorSize  = static_cast<UINT32>(DescriptorSize);
  auto  *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  Entry->Type          = EfiConventionalMemory;
  Entry->PhysicalStart = reinterpret_cast<UINTN>(Region);
  Entry->NumberOfPages = Pages;

  mRegion     = Region;
  mRegionSize = Pages * EFI_PAGE_SIZE;
  mConfigTables.push_back ({ gEdkiiPiSmmCommunicationRegionTableGuid, Table });
  mSystemTable.NumberOfTableEntries = mConfigTables.size ();
  mSystemTable.ConfigurationTable   = mConfigTables.data ();
  return Region;
}

}  // namespace zqdxe
