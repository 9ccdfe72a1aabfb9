// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Memory maps of the DXE model: GetMemoryMap (after the DXE core's
// CoreGetMemoryMap), the DXE services' GetMemorySpaceMap, pool allocations
// that split the map, and ExitBootServices.

#include "DxeModel.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <Library/DxeServicesTableLib.h>
}

namespace zqdxe {

namespace {

// EFIAPI thunks carry no object pointer, so each one reaches the model through the current
// Firmware.
Firmware &
F ()
{
  return Firmware::Current ();
}

// When Enter returns false, the service is not run and the status that Enter wrote to Injected is
// returned instead. The other two thunks follow the same pattern.
EFI_STATUS EFIAPI
ThunkGetMemoryMap (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion)
{
  EFI_STATUS  Injected;

  if (!F ().Enter ("GetMemoryMap", &Injected)) {
    return Injected;
  }

  return F ().GetMemoryMap (MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI
ThunkExitBootServices (EFI_HANDLE Image, UINTN MapKey)
{
  EFI_STATUS  Injected;

  if (!F ().Enter ("ExitBootServices", &Injected)) {
    return Injected;
  }

  return F ().ExitBootServices (Image, MapKey);
}

EFI_STATUS EFIAPI
ThunkGetMemorySpaceMap (UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap)
{
  EFI_STATUS  Injected;

  if (!F ().Enter ("GetMemorySpaceMap", &Injected)) {
    return Injected;
  }

  return F ().GetMemorySpaceMap (NumberOfDescriptors, MemorySpaceMap);
}

// Every DXE service slot that is not replaced points here, so calling one records a Fault and
// returns EFI_UNSUPPORTED.
EFI_STATUS EFIAPI
ThunkDxeUnmodelled ()
{
  F ().Fault ("a DXE service that the model does not provide was called");
  return EFI_UNSUPPORTED;
}

EFI_MEMORY_DESCRIPTOR
Entry (EFI_MEMORY_TYPE Type, uint64_t Start, uint64_t Pages, uint64_t Attribute)
{
  EFI_MEMORY_DESCRIPTOR  D;

  // Zeroing first leaves padding and any unset fields defined.
  memset (&D, 0, sizeof (D));
  D.Type          = Type;
  D.PhysicalStart = Start;
  D.VirtualStart  = 0;
  D.NumberOfPages = Pages;
  D.Attribute     = Attribute;
  return D;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR
Space (EFI_GCD_MEMORY_TYPE Type, uint64_t Base, uint64_t Length, uint64_t Attributes)
{
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR  D;

  memset (&D, 0, sizeof (D));
  D.BaseAddress   = Base;
  D.Length        = Length;
  // Capabilities is made equal to Attributes. ImageHandle and DeviceHandle stay zeroed from the
  // memset.
  D.Capabilities  = Attributes;
  D.Attributes    = Attributes;
  D.GcdMemoryType = Type;
  return D;
}

}  // namespace

// Called from the Firmware constructor.
void
InitDxeServices (EFI_DXE_SERVICES *Ds)
{
  memset (Ds, 0, sizeof (*Ds));
  // The table after its header is treated as an array of function pointers. Its count is (sizeof
  // table minus header) divided by the pointer size, and every entry gets the unmodelled thunk
  // before the real ones are set.
  auto  **Slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(Ds) + sizeof (EFI_TABLE_HEADER));
  for (size_t Index = 0; Index < (sizeof (*Ds) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *); Index++) {
    Slots[Index] = reinterpret_cast<void *>(&ThunkDxeUnmodelled);
  }

  Ds->Hdr.Signature     = DXE_SERVICES_SIGNATURE;
  Ds->Hdr.Revision      = DXE_SERVICES_REVISION;
  Ds->Hdr.HeaderSize    = sizeof (*Ds);
  // GetMemorySpaceMap is the only slot replaced, and the header is written after the fill loop so
  // the loop cannot overwrite it.
  Ds->GetMemorySpaceMap = ThunkGetMemorySpaceMap;
}

void
InitMemoryServices (EFI_BOOT_SERVICES *Bs)
{
  // Only these two boot-service slots are set here; the rest of Bs is left as it was.
  Bs->GetMemoryMap     = ThunkGetMemoryMap;
  Bs->ExitBootServices = ThunkExitBootServices;
}

void
Firmware::SetMemoryMap (
  const std::vector<EFI_MEMORY_DESCRIPTOR>  &Map
  )
{
  mMemoryMap = Map;
  // Bumping the key makes any key handed out before this change fail in ExitBootServices.
  mMapKey++;
}

void
Firmware::UseTypicalMaps ()
{
  // Wb holds all four cacheability bits.
  const uint64_t  Wb = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

  // The entries are contiguous except for the hole from 0xA0000 to 0x100000. For example, 0x1000
  // plus 0x9F pages ends at 0xA0000, and the reserved entry at 0x3F000000 with 0x1000 pages ends
  // at 0x40000000.
  SetMemoryMap ({
    Entry (EfiBootServicesCode,    0x00000000, 0x1,     Wb),
    Entry (EfiConventionalMemory,  0x00001000, 0x9F,    Wb),
    Entry (EfiConventionalMemory,  0x00100000, 0x700,   Wb),
    Entry (EfiACPIMemoryNVS,       0x00800000, 0x8,     Wb),
    Entry (EfiBootServicesData,    0x00808000, 0x10,    Wb),
    Entry (EfiConventionalMemory,  0x00818000, 0x3E000, Wb),
    Entry (EfiLoaderCode,          0x3E818000, 0x200,   Wb),
    Entry (EfiBootServicesCode,    0x3EA18000, 0x300,   Wb),
    Entry (EfiRuntimeServicesData, 0x3ED18000, 0x40,    Wb | EFI_MEMORY_RUNTIME),
    Entry (EfiRuntimeServicesCode, 0x3ED58000, 0x20,    Wb | EFI_MEMORY_RUNTIME),
    Entry (EfiACPIReclaimMemory,   0x3ED78000, 0x8,     Wb),
    Entry (EfiBootServicesData,    0x3ED80000, 0x280,   Wb),
    Entry (EfiReservedMemoryType,  0x3F000000, 0x1000,  Wb),
    Entry (EfiMemoryMappedIO,      0xFFC00000, 0x400,   EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
  });
  // Together these spaces cover 0 to 4 GiB without gaps: 0xE0000000 plus 0x10000000 reaches
  // 0xF0000000, and 0xFFC00000 plus 0x400000 reaches 0x100000000.
  mGcdMap = {
    Space (EfiGcdMemoryTypeSystemMemory, 0x00000000,  0xA0000,     Wb),
    Space (EfiGcdMemoryTypeNonExistent,  0x000A0000,  0x60000,     0),
    Space (EfiGcdMemoryTypeSystemMemory, 0x00100000,  0x3EF00000,  Wb),
    Space (EfiGcdMemoryTypeReserved,     0x3F000000,  0x1000000,   Wb),
    Space (EfiGcdMemoryTypeNonExistent,  0x40000000,  0xA0000000,  0),
    Space (EfiGcdMemoryTypeMemoryMappedIo, 0xE0000000, 0x10000000, EFI_MEMORY_UC),
    Space (EfiGcdMemoryTypeNonExistent,  0xF0000000,  0xFC00000,   0),
    Space (EfiGcdMemoryTypeMemoryMappedIo, 0xFFC00000, 0x400000,   EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
  };
}

// One page off the top of the highest conventional entry becomes an entry
// of Type, as a pool allocation that needs fresh pages does.
void
Firmware::SplitMapFor (
  EFI_MEMORY_TYPE  Type
  )
{
  // The scan runs from the end of the vector and skips one-page entries, so no entry is ever
  // emptied. For example, 0x00818000 with 0x3E000 pages becomes 0x3DFFF pages, and the new page
  // starts at 0x3E817000. It.base() is the position after *It, so the new page sits right after
  // the shrunk entry. It is invalidated by the insert, which is why the loop returns at once. If
  // nothing qualifies, the map and key stay unchanged.
  for (auto It = mMemoryMap.rbegin (); It != mMemoryMap.rend (); ++It) {
    if ((It->Type == EfiConventionalMemory) && (It->NumberOfPages > 1)) {
      It->NumberOfPages--;
      EFI_MEMORY_DESCRIPTOR  Taken = *It;
      Taken.Type          = Type;
      Taken.PhysicalStart = It->PhysicalStart + It->NumberOfPages * EFI_PAGE_SIZE;
      Taken.NumberOfPages = 1;
      mMemoryMap.insert (It.base (), Taken);
      mMapKey++;
      return;
    }
  }
}

EFI_STATUS
Firmware::GetMemoryMap (
  UINTN                  *MemoryMapSize,
  EFI_MEMORY_DESCRIPTOR  *MemoryMap,
  UINTN                  *MapKey,
  UINTN                  *DescriptorSize,
  UINT32                 *DescriptorVersion
  )
{
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  const UINTN  Needed = mMemoryMap.size () * kDescriptorSize;
  // DescriptorSize and DescriptorVersion are written even when the buffer proves too small, so the
  // caller can size its retry.
  if (DescriptorSize != nullptr) {
    *DescriptorSize = kDescriptorSize;
  }

  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }

  // This is checked before MemoryMap, so a zero size with a null map only reports the bytes
  // needed.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  if ((MemoryMap == nullptr) || (MapKey == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // A caller that names more room than its pool buffer has would have the
  // map written past the buffer's end.
  auto  *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  // Only a buffer that starts inside a tracked pool block is checked; any other buffer is written
  // without this check.
  for (auto &Block : mPool) {
    auto  *Start = static_cast<uint8_t *>(Block.first);
    if ((Out >= Start) && (Out < Start + Block.second.Size) && (Out + Needed > Start + Block.second.Size)) {
      Fault ("GetMemoryMap would write past the end of the caller's pool buffer");
      return EFI_INVALID_PARAMETER;
    }
  }

  // Zeroing the whole span first leaves any bytes between descriptors at zero when kDescriptorSize
  // is larger than the struct.
  memset (Out, 0, Needed);
  for (size_t Index = 0; Index < mMemoryMap.size (); Index++) {
    memcpy (Out + Index * kDescriptorSize, &mMemoryMap[Index], sizeof (EFI_MEMORY_DESCRIPTOR));
  }

  *MemoryMapSize = Needed;
  *MapKey        = mMapKey;
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::GetMemorySpaceMap (
  UINTN                            *NumberOfDescriptors,
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR  **MemorySpaceMap
  )
{
  VOID  *Buffer;

  if ((NumberOfDescriptors == nullptr) || (MemorySpaceMap == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The DXE core allocates the copy from boot-services pool itself.
  EFI_STATUS  Status = AllocatePool (EfiBootServicesData, mGcdMap.size () * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The caller owns this pool copy, and PoolType reports it as EfiBootServicesData.
  memcpy (Buffer, mGcdMap.data (), mGcdMap.size () * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  *NumberOfDescriptors = mGcdMap.size ();
  *MemorySpaceMap      = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::ExitBootServices (
  EFI_HANDLE  Image,
  UINTN       MapKey
  )
{
  // A stale key is refused before any notification runs, so the caller must call GetMemoryMap
  // again for a fresh key.
  if (MapKey != mMapKey) {
    return EFI_INVALID_PARAMETER;
  }

  // mInExitBootServices is true only while the group's notifications run, and mBootServicesEnded
  // is set only after they finish. Image is not used.
  mInExitBootServices = true;
  SignalEventGroup (gEfiEventExitBootServicesGuid);
  mInExitBootServices = false;
  mBootServicesEnded  = true;
  return EFI_SUCCESS;
}

EFI_MEMORY_TYPE
Firmware::PoolType (
  const void  *Buffer
  ) const
{
  for (auto &Block : mPool) {
    auto  *Start = static_cast<const uint8_t *>(Block.first);
    auto  *At    = static_cast<const uint8_t *>(Buffer);
    if ((At >= Start) && (At < Start + Block.second.Size)) {
      return Block.second.Type;
    }
  }

  // EfiMaxMemoryType is not a real memory type, so it marks a Buffer outside every pool block.
  return EfiMaxMemoryType;
}

}  // namespace zqdxe
