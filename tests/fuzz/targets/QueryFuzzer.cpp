/** @file
  Fuzzes the query protocol: the memory-map copy (entries, stride), the GCD
  copy and the SMRAM table come from the input, and so do the queried
  ranges, which are drawn mostly at and around entry boundaries. Every
  answer of LookupMemoryType and IsSmramRange (status and out value), and
  of the buffer check with allowed types from the input, must equal the
  reference's, which works in exact 128-bit arithmetic.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmEnv.h"
#include "SmmFuzzCommon.h"

#include "RegionKindService.h"

#include <cstring>

using namespace zqfuzz;
using namespace RegionKind;

namespace {

/// A start address: next to the previous entry, near the top of the address
/// space, or anywhere.
uint64_t
DecodeStart (FuzzInput &In, uint64_t PrevStart, uint64_t PrevEnd)
{
  switch (In.Below (6)) {
    case 0:
      return PrevEnd;
    case 1:
      return PrevStart + In.U16 ();
    case 2:
      return In.U64 ();
    case 3:
      return ~0ULL - ((uint64_t)In.U16 () << 12) + 1;
    default:
      return (uint64_t)In.U16 () << 12;
  }
}

uint64_t
DecodePages (FuzzInput &In)
{
  switch (In.Below (4)) {
    case 0:
      return In.U64 ();
    case 1:
      return (1ULL << 52) - In.U8 ();  // × 4096 just below or beyond 2^64
    default:
      return In.U8 ();
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  FuzzInput                       In (Data, Size);
  std::vector<zqref::SmramRange>  Smram = DecodeSmram (In);
  SmmEnvReset (Smram);

  // Memory-map copy.
  static const uint64_t  kStrides[] = { 40, 48, 41, 56, 47, 80 };
  uint64_t               Stride     = kStrides[In.Below (6)];
  uint64_t               MmCount    = In.Below (12);
  std::vector<uint8_t>   Mm (MmCount * Stride);
  std::vector<uint64_t>  Anchors;
  uint64_t               PrevStart = 0, PrevEnd = 0;
  for (uint64_t I = 0; I < MmCount; I++) {
    uint8_t   *E    = Mm.data () + I * Stride;
    uint8_t   T     = In.U8 ();
    uint32_t  Type  = (T & 0xF0) == 0xF0 ? 0xFF : (T & 0xC0) == 0xC0 ? In.U32 () : T % 16;
    uint64_t  Start = DecodeStart (In, PrevStart, PrevEnd);
    uint64_t  Pages = DecodePages (In);
    std::memset (E, 0xEE, Stride);
    std::memcpy (E, &Type, 4);
    std::memcpy (E + 8, &Start, 8);
    std::memcpy (E + 24, &Pages, 8);
    PrevStart = Start;
    PrevEnd   = Start + (Pages << 12);
    Anchors.push_back (Start);
    Anchors.push_back (PrevEnd);
  }

  // GCD copy.
  uint64_t              GcdCount = In.Below (8);
  std::vector<uint8_t>  Gcd (GcdCount * zqref::kGcdEntrySize);
  for (uint64_t I = 0; I < GcdCount; I++) {
    uint8_t   *E     = Gcd.data () + I * zqref::kGcdEntrySize;
    uint8_t   T      = In.U8 ();
    uint32_t  Type   = (T & 0xF0) == 0xF0 ? In.U32 () : ((T & 1) ? 3 : T % 8);
    uint64_t  Base   = DecodeStart (In, PrevStart, PrevEnd);
    uint64_t  Length = (In.U8 () & 1) ? In.U64 () : (uint64_t)In.U16 () << 8;
    // Now and then reserved memory that is untested (present, initialized)
    // or tested, which the buffer check tells apart.
    uint64_t  Caps   = 0;
    if ((T & 0x0F) == 0x0C) {
      Type = EfiGcdMemoryTypeReserved;
      Caps = (T & 0x20) ? 0x0700000000000000ULL : 0x0300000000000000ULL;
    }
    std::memset (E, 0, zqref::kGcdEntrySize);
    std::memcpy (E, &Base, 8);
    std::memcpy (E + 8, &Length, 8);
    std::memcpy (E + 16, &Caps, 8);
    std::memcpy (E + 32, &Type, 4);
    PrevStart = Base;
    PrevEnd   = Base + Length;
    Anchors.push_back (Base);
    Anchors.push_back (PrevEnd);
  }
  for (const zqref::SmramRange &R : Smram) {
    Anchors.push_back (R.Start);
    Anchors.push_back (R.Start + R.Size);
  }
  Anchors.push_back (0);
  Anchors.push_back (~0ULL);

  // The copies and their lookup tables as the handler would have left them,
  // the tables made by the driver's own code.
  UINT64  PoolSize = 0;
  Check (RegionKind::CopyBufferSize (Mm.size (), MmCount, &PoolSize));
  mMemoryMapCopy = static_cast<UINT8 *>(SmmEnvAllocate (PoolSize));
  if (!Mm.empty ()) {
    std::memcpy (mMemoryMapCopy, Mm.data (), Mm.size ());
  }
  mMemoryMapEntryCount     = MmCount;
  mMemoryMapDescriptorSize = Stride;
  mMemoryMapBounds         = reinterpret_cast<RegionKind::REGION_BOUNDS *>(mMemoryMapCopy + ((Mm.size () + 7) & ~size_t (7)));
  Check (RegionKind::CopyBufferSize (Gcd.size (), GcdCount, &PoolSize));
  mGcdMemoryMapCopy = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(SmmEnvAllocate (PoolSize));
  if (!Gcd.empty ()) {
    std::memcpy (mGcdMemoryMapCopy, Gcd.data (), Gcd.size ());
  }
  mGcdMemoryMapEntryCount = GcdCount;
  mGcdMmioBounds          = reinterpret_cast<RegionKind::REGION_BOUNDS *>(reinterpret_cast<UINT8 *>(mGcdMemoryMapCopy) + Gcd.size ());
  RegionKind::DescribeCopies ();
  mProtocolInstalled      = TRUE;
  Check (SmmEnvTablesDescribeCopies ());

  for (int Q = 0; Q < 16 && !In.Empty (); Q++) {
    uint8_t   Mode = In.U8 ();
    uint64_t  A    = (Mode & 3) == 3 ? In.U64 () : Anchors[In.U8 () % Anchors.size ()] + (uint64_t)(int8_t)In.U8 ();
    uint64_t  L;
    switch ((Mode >> 2) & 3) {
      case 0:
        L = Anchors[In.U8 () % Anchors.size ()] + (uint64_t)(int8_t)In.U8 () - A;
        break;
      case 1:
        L = In.U64 ();
        break;
      default:
        L = In.U8 ();
        break;
    }

    if ((Mode & 0x30) == 0x30) {
      Check (LookupMemoryType (A, L, nullptr) == EFI_INVALID_PARAMETER);
      Check (IsSmramRange (A, L, nullptr) == EFI_INVALID_PARAMETER);
      continue;
    }
    uint32_t  RefType;
    uint64_t  RefStatus = zqref::LookupMemoryType (A, L, Mm.data (), MmCount, Stride, Gcd.data (), GcdCount, &RefType);
    UINT32    Type      = 0x5A5A5A5A;
    Check (LookupMemoryType (A, L, &Type) == RefStatus);
    Check (Type == RefType);

    bool     RefIn;
    BOOLEAN  InSmram = 0x5A;
    Check (IsSmramRange (A, L, &InSmram) == zqref::IsSmramRange (A, L, Smram, &RefIn));
    Check (InSmram == (RefIn ? TRUE : FALSE));

    // Allowed types: the default set, every type, or any from the input.
    uint64_t  Allowed = (Mode & 0xC0) == 0 ? SMM_REGION_KIND_BUFFER_TYPES_DEFAULT : (Mode & 0xC0) == 0x40 ? ~0ULL : In.U64 ();
    Check (CheckBuffer (A, L, Allowed) == zqref::CheckBuffer (A, L, Allowed, Mm.data (), MmCount, Stride, Gcd.data (), GcdCount, Smram));
  }
  // The queries read module state only.
  Check (mMemoryMapEntryCount == MmCount && mGcdMemoryMapEntryCount == GcdCount);
  Check (Mm.empty () || std::memcmp (mMemoryMapCopy, Mm.data (), Mm.size ()) == 0);
  Check (Gcd.empty () || std::memcmp (mGcdMemoryMapCopy, Gcd.data (), Gcd.size ()) == 0);
  Check (SmmEnvLiveAllocations () == 2);
  Check (SmmEnvClean ());
  return 0;
}
