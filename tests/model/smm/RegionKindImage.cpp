/** @file
  Image load of the region-kind service on the SMM model.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindImage.h"
#include "RegionKindService.h"
#include "HandoffLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>

//
// The entry of each build; AutoGen declares it in the firmware build.
//
EFI_STATUS
EFIAPI
RegionKindEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
RegionKindStandaloneMmEntryPoint (
  IN EFI_HANDLE           ImageHandle,
  IN EFI_MM_SYSTEM_TABLE  *MmSystemTable
  );
}

namespace zqsmm {
// Puts each driver global listed here back to its load value: pointers null, counts zero and the
// handoff flags as a fresh image sees them. mHandoffEnabled is the only one that starts TRUE. Both
// load and unload call this, so one test process can load the driver again and again without a new
// load seeing the last one's tables or protocol functions.
void
ResetRegionKindModuleState (
  )
{
  gMmst                                          = nullptr;
  RegionKind::mSmramRanges                       = nullptr;
  RegionKind::mSmramRangeCount                   = 0;
  RegionKind::mMemoryMapCopy                     = nullptr;
  RegionKind::mMemoryMapEntryCount               = 0;
  RegionKind::mMemoryMapDescriptorSize           = 0;
  RegionKind::mGcdMemoryMapCopy                  = nullptr;
  RegionKind::mGcdMemoryMapEntryCount            = 0;
  RegionKind::mMemoryMapBounds                   = nullptr;
  RegionKind::mGcdMmioBounds                     = nullptr;
  RegionKind::mGcdMmioCount                      = 0;
  RegionKind::mGcdUntestedLast                   = nullptr;
  RegionKind::mGcdUntestedCount                  = 0;
  RegionKind::mHandoffEnabled                    = TRUE;
  RegionKind::mHandoffLocked                     = FALSE;
  RegionKind::mProtocolInstalled                 = FALSE;
  RegionKind::mRegionKindProtocol.LookupMemoryType = nullptr;
  RegionKind::mRegionKindProtocol.IsSmramRange     = nullptr;
  RegionKind::mRegionKindBufferProtocol.CheckBuffer = nullptr;
}

void
UnloadRegionKindImage (
  SmmModel  &Model
  )
{
  // These three are the driver's pool buffers that last the whole boot. Each bounds table lives
  // inside the block of its map copy (RegionKindTablesFault checks this), so it has no block of
  // its own to free.
  VOID  *Kept[] = {
    RegionKind::mSmramRanges,
    RegionKind::mMemoryMapCopy,
    RegionKind::mGcdMemoryMapCopy
  };

  // A null entry means that buffer was never allocated, for example when the entry point failed
  // early. It is skipped so that SmmFreePool does not record a free of a pointer the pool never
  // returned.
  for (VOID *Buffer : Kept) {
    if (Buffer != nullptr) {
      Model.Smst ()->SmmFreePool (Buffer);
    }
  }

  // The reset comes after the frees because the loop reads the pointers that the reset clears.
  ResetRegionKindModuleState ();
}

EFI_STATUS
LoadRegionKindImage (
  SmmModel  &Model
  )
{
  EFI_STATUS  Status;

  // The reset runs before anything else, so state left by an earlier load on another model cannot
  // leak into this one.
  ResetRegionKindModuleState ();
  // The linked build and the model must agree: a Traditional build on a Standalone model, or the
  // other way round, would find no gST and gBS, or the wrong entry signature. The test stops
  // rather than going on.
  if (Model.Kind () != kImageKind) {
    std::fprintf (stderr, "RegionKindImage: this build of the driver runs on the other MM model\n");
    std::abort ();
  }

  // What MmServicesTableLib's constructor (Traditional: from the SMM base
  // protocol; Standalone: from the entry's argument) leaves behind.
  // PI defines the SMST and the MMST as one layout; older MdePkg headers
  // declare them as two structures.
  gMmst = reinterpret_cast<EFI_MM_SYSTEM_TABLE *>(Model.Smst ());

#ifdef ZQ_STANDALONE_MM_IMAGE
  // StandaloneMmDriverEntryPoint hands the MM system table to the entry.
  Status = RegionKindStandaloneMmEntryPoint (Model.ImageHandle (), gMmst);
#else
  // What UefiBootServicesTableLib's constructor does before any entry runs.
  gImageHandle = Model.ImageHandle ();
  // gBS is taken from the model's system table, just as the library constructor takes it, so the
  // driver's boot-service calls reach the model's LocateProtocol.
  gST          = Model.SystemTable ();
  gBS          = gST->BootServices;

  // The image entry returns whatever the driver entry returns.
  Status = RegionKindEntryPoint (gImageHandle, gST);
#endif
  // No cleanup happens on failure. A failed entry leaves whatever the driver allocated for
  // UnloadRegionKindImage to release.
  return Status;
}
}  // namespace zqsmm

namespace zqsmm {
namespace {
// One expected bounds entry: the map entry's start and its end one past its last byte, or 2^64 - 1
// when that end does not fit in 64 bits.
struct Bounds {
  uint64_t    Start;
  uint64_t    End;
};

// memcpy reads the eight bytes at any alignment, in host byte order. Descriptors inside a copy
// need not be 8-byte aligned when the descriptor size is odd.
uint64_t
Le64 (const uint8_t *P)
{
  uint64_t  V;

  std::memcpy (&V, P, 8);
  return V;
}

// The sum is taken in 128 bits, so it cannot wrap. For example, Start 0xFFFFFFFFFFFFF000 with Size
// 0x2000 gives 0x1_0000_0000_0000_1000, which is clamped to 0xFFFFFFFFFFFFFFFF.
uint64_t
SaturatedEnd (uint64_t Start, unsigned __int128 Size)
{
  unsigned __int128  End = (unsigned __int128)Start + Size;

  return End > ~0ULL ? ~0ULL : (uint64_t)End;
}

/// One copy and its table against the bounds expected for it.
std::string
TableFault (
  const SmmModel              &Model,
  const char                  *Name,
  const uint8_t               *Copy,
  uint64_t                    CopyLength,
  uint64_t                    CopyCount,
  const RegionKind::REGION_BOUNDS  *Table,
  uint64_t                    TableCount,
  const std::vector<Bounds>   &Expected
  )
{
  if (Copy == nullptr) {
    // An absent copy is correct only when no table pointer or count is left behind.
    return (Table == nullptr) && (TableCount == 0) ? "" : std::string (Name) + ": table without a copy";
  }

  // The table begins at the first 8-byte boundary after the copy. For example, a copy length of
  // 100 gives offset 104, while 144 stays 144.
  uint64_t  Offset = (CopyLength + 7) & ~7ULL;
  // The block must be exactly the copy plus 16 bytes for each copied entry, counted by copy
  // entries rather than table entries. The GCD copy therefore holds room for every descriptor even
  // though only its memory-mapped I/O entries fill the table.
  if (!Model.IsLiveBlock (Copy, Offset + CopyCount * 16)) {
    return std::string (Name) + ": copy is not a live block of the copy and room for its table";
  }

  if (reinterpret_cast<const uint8_t *>(Table) != Copy + Offset) {
    return std::string (Name) + ": table is not behind its copy";
  }

  if (TableCount != Expected.size ()) {
    return std::string (Name) + ": table has " + std::to_string (TableCount) + " entries, expected " + std::to_string (Expected.size ());
  }

  for (size_t Index = 0; Index < Expected.size (); Index++) {
    if ((Table[Index].Start != Expected[Index].Start) || (Table[Index].End != Expected[Index].End)) {
      return std::string (Name) + ": table entry " + std::to_string (Index) + " does not describe its map entry";
    }
  }

  return "";
}
}  // namespace

std::string
RegionKindTablesFault (
  const SmmModel  &Model
  )
{
  std::vector<Bounds>  Expected;
  const uint8_t        *Mm = RegionKind::mMemoryMapCopy;

  for (UINTN Index = 0; Mm != nullptr && Index < RegionKind::mMemoryMapEntryCount; Index++) {
    const uint8_t  *E = Mm + Index * RegionKind::mMemoryMapDescriptorSize;
    // Byte 8 of a memory descriptor is PhysicalStart and byte 24 is NumberOfPages, stepping by the
    // driver's recorded descriptor size. For example, start 0x1000 with 2 pages gives End 0x3000.
    // The page product is formed in 128 bits so a huge page count saturates instead of wrapping.
    Expected.push_back ({ Le64 (E + 8), SaturatedEnd (Le64 (E + 8), (unsigned __int128)Le64 (E + 24) * 4096) });
  }

  std::string  Fault = TableFault (
                         Model,
                         "memory map",
                         Mm,
                         RegionKind::mMemoryMapEntryCount * RegionKind::mMemoryMapDescriptorSize,
                         RegionKind::mMemoryMapEntryCount,
                         RegionKind::mMemoryMapBounds,
                         Mm == nullptr ? 0 : RegionKind::mMemoryMapEntryCount,
                         Expected
                         );
  if (!Fault.empty ()) {
    return Fault;
  }

  Expected.clear ();
  const uint8_t  *Gcd = reinterpret_cast<const uint8_t *>(RegionKind::mGcdMemoryMapCopy);
  for (UINTN Index = 0; Gcd != nullptr && Index < RegionKind::mGcdMemoryMapEntryCount; Index++) {
    // GCD descriptors are read with a fixed 56-byte stride. Byte 0 is the base, byte 8 the length
    // and byte 32 the UINT32 GcdMemoryType, whose value 3 is memory-mapped I/O. Only those entries
    // are expected in the table, in map order.
    const uint8_t  *E = Gcd + Index * 56;
    uint32_t       Type;
    std::memcpy (&Type, E + 32, 4);
    if (Type == 3) {
      Expected.push_back ({ Le64 (E), SaturatedEnd (Le64 (E), Le64 (E + 8)) });
    }
  }

  // Unlike the memory map, this table's count is the driver's own MMIO count. It must equal the
  // number of type-3 entries found above.
  return TableFault (
           Model,
           "GCD map",
           Gcd,
           RegionKind::mGcdMemoryMapEntryCount * 56,
           RegionKind::mGcdMemoryMapEntryCount,
           RegionKind::mGcdMmioBounds,
           RegionKind::mGcdMmioCount,
           Expected
           );
}
}  // namespace zqsmm
