/** @file
  Fuzzes the memory-map hand-off handlers: the SMRAM table, a run of up to
  eight deliveries (form, by address or inline; record contents and
  placement, message length, the two maps or their offsets in the message,
  allocation and installation failures) all come from the input.

  After every delivery the handler's status and state must match the
  reference, and:
  - it read or wrote nothing inside SMRAM (the arena's SMRAM is poisoned
    while it runs) and wrote nothing outside its own copies;
  - each copy is empty or a live pool buffer of exactly count x entry-size
    bytes, equal to its source as it was at that delivery;
  - a refused delivery changed nothing, a closed hand-off stays closed;
  - the pool holds the SMRAM table and the copies, nothing else;
  - the installed protocol answers like the reference on the latest copies.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmEnv.h"
#include "SmmFuzzCommon.h"

#include "RegionKindService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace zqfuzz;

namespace {

struct DriverSnapshot {
  BOOLEAN  Enabled, Installed;
  UINT8    *Mm;
  UINTN    MmCount, MmSize;
  VOID     *Gcd;
  UINTN    GcdCount;

  static DriverSnapshot Take ()
  {
    return { RegionKind::mHandoffEnabled, RegionKind::mProtocolInstalled, RegionKind::mMemoryMapCopy, RegionKind::mMemoryMapEntryCount,
             RegionKind::mMemoryMapDescriptorSize, RegionKind::mGcdMemoryMapCopy, RegionKind::mGcdMemoryMapEntryCount };
  }

  bool operator== (const DriverSnapshot &O) const
  {
    return Enabled == O.Enabled && Installed == O.Installed && Mm == O.Mm && MmCount == O.MmCount &&
           Gcd == O.Gcd && GcdCount == O.GcdCount && (MmCount == 0 || MmSize == O.MmSize);
  }
};

uint8_t
DecodeCommand (FuzzInput &In)
{
  static const uint8_t  kCommands[] = { 0x10, 0x10, 0x10, 0x20, 0x30, 0x11, 0x00 };
  uint8_t               C           = In.U8 ();
  return C < 0xE0 ? kCommands[C % sizeof (kCommands)] : In.U8 ();
}

uint64_t
DecodeCount (FuzzInput &In)
{
  uint8_t  C = In.U8 ();
  return (C & 3) == 3 ? In.U64 () : (uint64_t)((C >> 2) % 24);
}

uint64_t
DecodeDescriptorSize (FuzzInput &In)
{
  switch (In.Below (5)) {
    case 0:
    case 1:
      return 48;
    case 2:
      return 40;
    case 3:
      return 32 + In.Below (40);
    default:
      return In.U64 ();
  }
}

/// An offset into an inline message: mostly near its end (fits, exact
/// fits, one past), now and then anything.
uint64_t
DecodeOffset (FuzzInput &In, uint64_t MessageSize)
{
  uint8_t  C = In.U8 ();
  switch (C % 4) {
    case 0:
      return 56 + C / 4;
    case 1:
      return MessageSize - (C / 4) % (MessageSize + 1);
    case 2:
      return MessageSize + C / 4;
    default:
      return In.U64 ();
  }
}

void
PutLe64 (uint8_t *P, uint64_t V)
{
  std::memcpy (P, &V, 8);
}

/// The driver's copies must be what the reference holds.
void
CheckCopies (const zqref::HandlerState &Ref)
{
  Check ((RegionKind::mMemoryMapCopy != nullptr) == Ref.MmAllocated);
  Check (RegionKind::mMemoryMapEntryCount == Ref.MmCount);
  if (Ref.MmAllocated) {
    Check (RegionKind::mMemoryMapDescriptorSize == Ref.MmDescriptorSize);
    Check (Ref.MmBytes.empty () || std::memcmp (RegionKind::mMemoryMapCopy, Ref.MmBytes.data (), Ref.MmBytes.size ()) == 0);
  }
  Check ((RegionKind::mGcdMemoryMapCopy != nullptr) == Ref.GcdAllocated);
  Check (RegionKind::mGcdMemoryMapEntryCount == Ref.GcdCount);
  if (Ref.GcdAllocated) {
    Check (Ref.GcdBytes.empty () || std::memcmp (RegionKind::mGcdMemoryMapCopy, Ref.GcdBytes.data (), Ref.GcdBytes.size ()) == 0);
  }
  // Each copy is a live buffer with its lookup table, which describes it.
  Check (SmmEnvTablesDescribeCopies ());
  Check (RegionKind::mHandoffEnabled == (Ref.Enabled ? TRUE : FALSE));
  Check (RegionKind::mProtocolInstalled == (Ref.Installed ? TRUE : FALSE));
  Check (SmmEnvInstallCalls () == (unsigned)Ref.InstallCalls);
  // Besides the SMRAM table, the pool holds the copies and nothing more.
  Check (SmmEnvLiveAllocations () == (Ref.MmAllocated ? 1u : 0u) + (Ref.GcdAllocated ? 1u : 0u));
  Check (SmmEnvClean ());
}

/// Up to four queries against the reference copies: through the installed
/// interface when there is one, else through the functions themselves.
void
CheckQueries (FuzzInput &In, const zqref::HandlerState &Ref, const std::vector<zqref::SmramRange> &Smram)
{
  const SMM_REGION_KIND_PROTOCOL  *Protocol = static_cast<const SMM_REGION_KIND_PROTOCOL *>(SmmEnvInstalledInterface ());
  SMM_REGION_KIND_LOOKUP_MEMORY_TYPE  Lookup = LookupMemoryType;
  SMM_REGION_KIND_IS_SMRAM_RANGE      InSmramRange = IsSmramRange;
  if (Protocol != nullptr) {
    Check (Protocol->LookupMemoryType == LookupMemoryType && Protocol->IsSmramRange == IsSmramRange);
    Lookup       = Protocol->LookupMemoryType;
    InSmramRange = Protocol->IsSmramRange;
  }
  unsigned  Count = In.Below (5);
  for (unsigned I = 0; I < Count; I++) {
    uint64_t  A = DecodeAddress (In, Smram);
    uint64_t  L = (In.U8 () & 1) ? In.U16 () : DecodeAddress (In, Smram) - A;
    uint32_t  RefType;
    uint64_t  RefStatus = zqref::LookupMemoryType (A, L, Ref.MmBytes.data (), Ref.MmCount, Ref.MmDescriptorSize,
                                                   Ref.GcdBytes.data (), Ref.GcdCount, &RefType);
    UINT32    Type = 0x12345678;
    Check (Lookup (A, L, &Type) == RefStatus);
    Check (Type == RefType);
    bool     RefIn;
    BOOLEAN  InSmram = 7;
    Check (InSmramRange (A, L, &InSmram) == zqref::IsSmramRange (A, L, Smram, &RefIn));
    Check (InSmram == (RefIn ? TRUE : FALSE));
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  FuzzInput                       In (Data, Size);
  // Now and then the firmware reports fewer descriptors than there are
  // ranges: the driver's table (Smram) is then a part of all SMRAM, which
  // stays poisoned as a whole and which SmmMemLib knows as a whole.
  std::vector<zqref::SmramRange>  AllSmram = DecodeSmram (In);
  std::vector<zqref::SmramRange>  Smram    = AllSmram;
  uint8_t                         Capture  = In.U8 ();
  if (std::getenv ("ZQ_FUZZ_TRACE") != nullptr) {
    for (const zqref::SmramRange &R : AllSmram) {
      std::fprintf (stderr, "smram %+lld size %llx\n", (long long)(R.Start - ArenaBase ()), (unsigned long long)R.Size);
    }
  }
  if ((Capture & 0xC0) == 0xC0 && !AllSmram.empty ()) {
    Smram.resize ((Capture & 0x0F) % AllSmram.size ());
    SmmEnvResetCapturing (AllSmram, Smram.size (), (Capture >> 4) & 3);
  } else {
    SmmEnvReset (AllSmram);
  }

  uint8_t  *Mem = Arena ();
  FillArena (In.U8 ());
  static uint8_t  Shadow[kArenaSize];

  zqref::HandlerState  Ref;
  for (int Round = 0; Round < 8 && !In.Empty (); Round++) {
    // Let the sender change its memory between deliveries.
    uint64_t  Scribble = DecodeAddress (In, Smram);
    if (InArena (Scribble, 64)) {
      std::memset ((void *)(uintptr_t)Scribble, In.U8 (), 64);
    }

    uint8_t  Flags = In.U8 ();
    zqref::Delivery  D = {};
    D.CommBufferNull  = (Flags & 0x0F) == 1;
    D.SizePointerNull = (Flags & 0x0F) == 2;
    switch ((Flags >> 4) % 4) {
      case 2:
        D.SizeValue = 55;
        break;
      case 3:
        D.SizeValue = In.U64 ();
        break;
      default:
        D.SizeValue = 56;
        break;
    }

    uint64_t  Place = DecodeAddress (In, Smram);
    if (!InArena (Place, 56)) {
      Place = ArenaBase () + Place % (kArenaSize - 56);
    }
    D.CommBufferAddress = Place;

    // Inline: the message is the record and what follows it in the arena,
    // up to a length that never leaves the arena (the MM core hands over
    // only a buffer it has checked); the maps are named by offset.
    bool  Inline = (In.U8 () & 3) == 0;
    if (Inline) {
      uint64_t  Room = ArenaEnd () - Place;
      D.SizeValue    = (Flags >> 4) % 4 == 2 ? 55 : In.U16 () % (Room + 1);
      D.Inline       = true;
      D.MessageBytes = (const uint8_t *)(uintptr_t)Place;
    }

    uint8_t  Record[56];
    Record[0] = DecodeCommand (In);
    if (In.U8 () & 1) {
      In.Fill (Record + 1, 7);
    } else {
      std::memset (Record + 1, 0, 7);
    }
    PutLe64 (Record + 0x08, Inline ? DecodeOffset (In, D.SizeValue) : DecodeAddress (In, Smram));
    PutLe64 (Record + 0x10, DecodeCount (In));
    PutLe64 (Record + 0x18, DecodeDescriptorSize (In));
    PutLe64 (Record + 0x20, Inline ? DecodeOffset (In, D.SizeValue) : DecodeAddress (In, Smram));
    PutLe64 (Record + 0x28, DecodeCount (In));
    PutLe64 (Record + 0x30, In.U64 ());
    std::memcpy ((void *)(uintptr_t)Place, Record, sizeof (Record));
    D.Rec = zqref::DecodeRecord (Record);

    unsigned  FailAlloc     = In.Below (6);
    uint64_t  InstallStatus = In.Below (8) == 0 ? 0x8000000000000009ULL : 0;  // EFI_OUT_OF_RESOURCES
    if (FailAlloc > 2) {
      FailAlloc = 0;
    }

    // An accepted delivery makes the handler read its maps: only hand it
    // maps that exist (inside the arena; inline ones lie in the message).
    uint64_t  Ignored;
    if (!Inline && zqref::Judge (Ref, D, Smram, &Ignored, SmmEnvMaxAddress (), &AllSmram) == zqref::Verdict::Accepted) {
      unsigned __int128  MmLen  = (unsigned __int128)D.Rec.MemoryMapEntryCount * D.Rec.MemoryMapDescriptorSize;
      unsigned __int128  GcdLen = (unsigned __int128)D.Rec.GcdMemoryMapEntryCount * zqref::kGcdEntrySize;
      if ((MmLen != 0 && !InArena (D.Rec.MemoryMapAddress, MmLen)) ||
          (GcdLen != 0 && !InArena (D.Rec.GcdMemoryMapAddress, GcdLen)))
      {
        continue;
      }
    }

    zqref::Verdict       Verdict  = zqref::Judge (Ref, D, Smram, &Ignored, SmmEnvMaxAddress (), &AllSmram);
    int                  InstallCallsBefore = Ref.InstallCalls;
    uint64_t             Expected = zqref::Apply (
                                      Ref, D, Smram,
                                      [Mem](uint64_t A, uint64_t L) {
                                        if (L == 0) {
                                          return std::vector<uint8_t> ();
                                        }
                                        const uint8_t *P = Mem + (A - ArenaBase ());
                                        return std::vector<uint8_t> (P, P + L);
                                      },
                                      (int)FailAlloc, SmmEnvAllocationFailStatus (), InstallStatus,
                                      SmmEnvMaxAddress (), &AllSmram);

    DriverSnapshot  Prior = DriverSnapshot::Take ();
    std::memcpy (Shadow, Mem, kArenaSize);
    UINTN           Length = D.SizeValue;
    // Failures are armed only for the calls this delivery must make: an
    // armed failure that is not consumed would hit a later delivery.
    if (Verdict == zqref::Verdict::Accepted) {
      SmmEnvFailAllocation (FailAlloc);
    }
    if (Ref.InstallCalls != InstallCallsBefore) {
      SmmEnvSetInstallStatus (InstallStatus);
    }
    // Mostly the detailed status; now and then through the SMI handler,
    // which tells the SMM core only success or failure.
    bool        ThroughHandler = (Flags & 0x40) != 0;
    EFI_STATUS  Status;
    {
      SmramPoison  Guard (AllSmram);
      if (ThroughHandler) {
        Status = (Inline ? MemoryMapHandoffInlineHandler : MemoryMapHandoffHandler)(
                   nullptr, nullptr,
                   D.CommBufferNull ? nullptr : (VOID *)(uintptr_t)Place,
                   D.SizePointerNull ? nullptr : &Length);
      } else {
        Status = RegionKind::ProcessMemoryMapHandoff (
                   Inline ? RegionKind::HandoffForm::Inline : RegionKind::HandoffForm::ByAddress,
                   D.CommBufferNull ? nullptr : (VOID *)(uintptr_t)Place,
                   D.SizePointerNull ? nullptr : &Length);
      }
    }
    if (ThroughHandler) {
      Expected = EFI_ERROR (Expected) ? EFI_INTERRUPT_PENDING : EFI_SUCCESS;
    }

    if (std::getenv ("ZQ_FUZZ_TRACE") != nullptr) {
      std::fprintf (stderr, "delivery %d: cmd %02x place %+lld mm %+lld x%llu*%llu gcd %+lld x%llu fail %u -> %llx (ref %llx)\n",
                    Round, Record[0], (long long)(Place - ArenaBase ()),
                    (long long)(D.Rec.MemoryMapAddress - ArenaBase ()), (unsigned long long)D.Rec.MemoryMapEntryCount,
                    (unsigned long long)D.Rec.MemoryMapDescriptorSize, (long long)(D.Rec.GcdMemoryMapAddress - ArenaBase ()),
                    (unsigned long long)D.Rec.GcdMemoryMapEntryCount, FailAlloc, (unsigned long long)Status,
                    (unsigned long long)Expected);
    }
    Check (Status == Expected);
    Check (Length == D.SizeValue);
    Check (std::memcmp (Shadow, Mem, kArenaSize) == 0);
    if (Verdict != zqref::Verdict::Accepted) {
      DriverSnapshot  After = DriverSnapshot::Take ();
      if (std::getenv ("ZQ_FUZZ_TRACE") != nullptr) {
        std::fprintf (stderr, "  before %d %d %p %llu %p %llu / after %d %d %p %llu %p %llu\n",
                      Prior.Enabled, Prior.Installed, (void *)Prior.Mm, (unsigned long long)Prior.MmCount, Prior.Gcd,
                      (unsigned long long)Prior.GcdCount, After.Enabled, After.Installed, (void *)After.Mm,
                      (unsigned long long)After.MmCount, After.Gcd, (unsigned long long)After.GcdCount);
      }
      Check (After == Prior);
    }
    CheckCopies (Ref);
    CheckQueries (In, Ref, Smram);
  }
  return 0;
}
