/** @file
  Independent reference of the region-kind service (see SmmReference.h).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmReference.h"
#include <algorithm>
#include <utility>

#include <cstring>

namespace zqref {

static const U128  kTwo64 = (U128)1 << 64;

bool
Overlaps (uint64_t A, U128 L, uint64_t S, uint64_t N)
{
  return (U128)A < (U128)S + N && (U128)S < (U128)A + L;
}

bool
OutsideSmram (uint64_t A, U128 L, const std::vector<SmramRange> &Smram)
{
  if (L == 0) {
    return true;
  }
  for (const SmramRange &R : Smram) {
    if (Overlaps (A, L, R.Start, R.Size)) {
      return false;
    }
  }
  return true;
}

bool
Contains (uint64_t A, uint64_t L, uint64_t S, U128 N)
{
  U128  End = (U128)A + L;
  if (End >= kTwo64) {
    return false;
  }
  return A >= S && End <= (U128)S + N;
}

static uint64_t
Le64 (const uint8_t *P)
{
  uint64_t  V = 0;
  for (int I = 7; I >= 0; I--) {
    V = (V << 8) | P[I];
  }
  return V;
}

Record
DecodeRecord (const uint8_t *B)
{
  Record  R;
  R.Command                 = B[0];
  R.MemoryMapAddress        = Le64 (B + 0x08);
  R.MemoryMapEntryCount     = Le64 (B + 0x10);
  R.MemoryMapDescriptorSize = Le64 (B + 0x18);
  R.GcdMemoryMapAddress     = Le64 (B + 0x20);
  R.GcdMemoryMapEntryCount  = Le64 (B + 0x28);
  return R;
}

bool
Readable (uint64_t A, U128 L, uint64_t MaxAddress)
{
  return L == 0 || (U128)A + L - 1 <= MaxAddress;
}

/// Standalone MM's MemLib: within the address width and inside one of
/// the mapped ranges once touching or overlapping ones are joined.
static bool
InMapped (uint64_t A, U128 L, uint64_t MaxAddress, const std::vector<SmramRange> &Mapped)
{
  if (L > MaxAddress || A > MaxAddress || (L != 0 && (U128)A + L - 1 > MaxAddress)) {
    return false;
  }
  // Join by repeated passes: a range reaches as far as any range that
  // starts inside or right after it.
  for (const SmramRange &R : Mapped) {
    U128  Lo = R.Start;
    U128  Hi = (U128)R.Start + R.Size;
    bool  Grew = true;
    while (Grew) {
      Grew = false;
      for (const SmramRange &O : Mapped) {
        U128  OLo = O.Start;
        U128  OHi = (U128)O.Start + O.Size;
        if (OLo <= Hi && OHi >= Lo && (OLo < Lo || OHi > Hi)) {
          Lo   = OLo < Lo ? OLo : Lo;
          Hi   = OHi > Hi ? OHi : Hi;
          Grew = true;
        }
      }
    }
    if ((U128)A >= Lo && (U128)A + L <= Hi) {
      return true;
    }
  }
  return false;
}

Verdict
Judge (const HandlerState &State, const Delivery &D, const std::vector<SmramRange> &Smram,
       uint64_t *RefusalStatus, uint64_t MaxAddress, const std::vector<SmramRange> *AllSmram,
       const MmWorld *World)
{
  bool  Standalone = World != nullptr && World->Standalone;
  // The driver's own test follows the overlap rule to the letter (an empty
  // descriptor inside a region counts); SmmMemLib's is a plain intersection,
  // in which an empty descriptor takes no part.
  auto  Outside = [&](uint64_t A, U128 L) {
    if (!OutsideSmram (A, L, Smram)) {
      return false;
    }
    if (AllSmram != nullptr && L != 0) {
      for (const SmramRange &R : *AllSmram) {
        if (R.Size != 0 && Overlaps (A, L, R.Start, R.Size)) {
          return false;
        }
      }
    }
    return true;
  };
  if (!State.Enabled) {
    return Verdict::Ignored;
  }
  // With no SMRAM table there is nothing to test buffers against: every
  // delivery is refused, before its arguments are looked at.
  if (Smram.empty ()) {
    *RefusalStatus = kAccessDenied;
    return Verdict::Refused;
  }
  *RefusalStatus = kInvalidParameter;
  if (D.CommBufferNull || D.SizePointerNull || D.SizeValue < kRecordSize) {
    return Verdict::Refused;
  }
  // Outside MMRAM, where MM may read: on Traditional MM anything within
  // the address width, on Standalone MM only the mapped ranges.
  auto  ReadableOutside = [&](uint64_t A, U128 L) {
    if (!Outside (A, L)) {
      return false;
    }
    if (L == 0) {
      return true;
    }
    return Standalone ? InMapped (A, L, MaxAddress, World->Mapped) : Readable (A, L, MaxAddress);
  };
  // The message itself: by address only the record is read, inline all of
  // it. Standalone MM hands over its own copy inside MMRAM.
  U128  MessageLength = D.Inline ? (U128)D.SizeValue : (U128)kRecordSize;
  bool  MessageOk     = ReadableOutside (D.CommBufferAddress, MessageLength);
  if (Standalone) {
    MessageOk = MessageOk || InsideSmramUnion (D.CommBufferAddress, (uint64_t)MessageLength, Smram);
  }
  if (!MessageOk) {
    return Verdict::Refused;
  }
  const Record &R = D.Rec;
  U128  MmLen  = (U128)R.MemoryMapEntryCount * R.MemoryMapDescriptorSize;
  U128  GcdLen = (U128)R.GcdMemoryMapEntryCount * kGcdEntrySize;
  if (R.MemoryMapEntryCount > 0 && R.MemoryMapDescriptorSize < kMinDescriptorSize) {
    return Verdict::Refused;
  }
  if (MmLen >= kTwo64 || GcdLen >= kTwo64) {
    return Verdict::Refused;
  }
  if ((U128)R.MemoryMapAddress + MmLen >= kTwo64 || (U128)R.GcdMemoryMapAddress + GcdLen >= kTwo64) {
    return Verdict::Refused;
  }
  // Bounded MMRAM: counts and pool sizes, judged once the maps are placed
  // (the status is the same either way).
  auto  Bounded = [&]() {
    U128  MmPool = ((MmLen + 7) & ~(U128)7) + (U128)R.MemoryMapEntryCount * 16;
    U128  GcdPool = ((GcdLen + 7) & ~(U128)7) + (U128)R.GcdMemoryMapEntryCount * 16;
    return R.MemoryMapEntryCount <= kMaxEntries && R.GcdMemoryMapEntryCount <= kMaxEntries &&
           MmPool <= kMaxPoolRequest && GcdPool <= kMaxPoolRequest;
  };
  if (D.Inline) {
    // Offsets from the record; a map with bytes lies behind the record and
    // ends within the message, one without is never read.
    auto  InMessage = [&](uint64_t Offset, U128 L) {
      return L == 0 || (Offset >= kRecordSize && (U128)Offset + L <= D.SizeValue);
    };
    if (!InMessage (R.MemoryMapAddress, MmLen) || !InMessage (R.GcdMemoryMapAddress, GcdLen)) {
      return Verdict::Refused;
    }
    return Bounded () ? Verdict::Accepted : Verdict::Refused;
  }
  if (!ReadableOutside (R.MemoryMapAddress, MmLen) || !ReadableOutside (R.GcdMemoryMapAddress, GcdLen)) {
    return Verdict::Refused;
  }
  return Bounded () ? Verdict::Accepted : Verdict::Refused;
}

static void
Note (bool Contained, uint32_t EntryType, uint32_t *Type, uint64_t *Result, bool *Stop)
{
  if (!Contained) {
    return;
  }
  if (*Type != kNoType) {
    *Type   = kNoType;
    *Result = kInvalidParameter;
    *Stop   = true;
    return;
  }
  *Type   = EntryType;
  *Result = kSuccess;
}

uint64_t
LookupMemoryType (uint64_t Address, uint64_t Length,
                  const uint8_t *Mm, uint64_t MmCount, uint64_t MmDescriptorSize,
                  const uint8_t *Gcd, uint64_t GcdCount, uint32_t *Type)
{
  *Type = kNoType;
  uint64_t  Result = kNotFound;
  bool      Stop   = false;
  for (uint64_t I = 0; I < MmCount && !Stop; I++) {
    const uint8_t  *E = Mm + I * MmDescriptorSize;
    uint32_t       EntryType;
    std::memcpy (&EntryType, E + 0, 4);
    uint64_t  Start = Le64 (E + 8);
    uint64_t  Pages = Le64 (E + 24);
    Note (Contains (Address, Length, Start, (U128)Pages * 4096), EntryType, Type, &Result, &Stop);
  }
  for (uint64_t I = 0; I < GcdCount && !Stop; I++) {
    const uint8_t  *E = Gcd + I * kGcdEntrySize;
    uint64_t  Base = Le64 (E + 0);
    uint64_t  Len  = Le64 (E + 8);
    uint32_t  GcdType;
    std::memcpy (&GcdType, E + 32, 4);
    if (GcdType != 3) {
      continue;
    }
    Note (Contains (Address, Length, Base, Len), 11, Type, &Result, &Stop);
  }
  return Result;
}

uint64_t
IsSmramRange (uint64_t Address, uint64_t Length, const std::vector<SmramRange> &Smram, bool *InSmram)
{
  *InSmram = false;
  uint64_t  Result = kNotFound;
  if (InsideSmramUnion (Address, Length, Smram)) {
    *InSmram = true;
    Result   = kSuccess;
  }
  return Result;
}

uint64_t
CheckBuffer (uint64_t Address, uint64_t Length, uint64_t Allowed,
             const uint8_t *Mm, uint64_t MmCount, uint64_t MmDescriptorSize,
             const uint8_t *Gcd, uint64_t GcdCount, const std::vector<SmramRange> &Smram)
{
  auto  Le = [](const uint8_t *P, int Bytes) {
    uint64_t  V = 0;
    for (int I = Bytes - 1; I >= 0; I--) {
      V = (V << 8) | P[I];
    }
    return V;
  };
  if ((U128)Address + Length >= kTwo64) {
    return kAccessDenied;
  }
  U128  Touched = Length == 0 ? 1 : Length;
  for (const SmramRange &R : Smram) {
    if (Overlaps (Address, Touched, R.Start, R.Size)) {
      return kAccessDenied;
    }
  }
  for (uint64_t I = 0; I < GcdCount; I++) {
    const uint8_t  *E = Gcd + I * kGcdEntrySize;
    // An empty entry holds no untested byte.
    if (Le (E + 32, 4) == 1 && (Le (E + 16, 8) & 0x0700000000000000ULL) == 0x0300000000000000ULL &&
        Le (E + 8, 8) != 0 && Overlaps (Address, Touched, Le (E, 8), Le (E + 8, 8)))
    {
      return kAccessDenied;
    }
  }
  bool  Found = false;
  auto  Admit = [&](uint64_t Type) {
    Found = true;
    return Type < 64 && ((Allowed >> Type) & 1) != 0;
  };
  for (uint64_t I = 0; I < MmCount; I++) {
    const uint8_t  *E = Mm + I * MmDescriptorSize;
    if (Contains (Address, Length, Le (E + 8, 8), (U128)Le (E + 24, 8) * 4096) && !Admit (Le (E, 4))) {
      return kAccessDenied;
    }
  }
  for (uint64_t I = 0; I < GcdCount; I++) {
    const uint8_t  *E = Gcd + I * kGcdEntrySize;
    if (Le (E + 32, 4) == 3 && Contains (Address, Length, Le (E, 8), Le (E + 8, 8)) && !Admit (11)) {
      return kAccessDenied;
    }
  }
  return Found ? kSuccess : kAccessDenied;
}

bool
InsideSmramUnion (uint64_t Address, uint64_t Length, const std::vector<SmramRange> &Smram)
{
  for (const SmramRange &R : Smram) {
    if (Contains (Address, Length, R.Start, R.Size)) {
      return true;
    }
  }
  if (Length == 0 || (U128)Address + Length >= kTwo64) {
    return false;
  }
  // Sorted by start, the ranges that begin at or before the covered end
  // extend it; the first that begins beyond it leaves a hole.
  std::vector<std::pair<U128, U128>>  Spans;
  for (const SmramRange &R : Smram) {
    Spans.push_back ({ R.Start, (U128)R.Start + R.Size });
  }
  std::sort (Spans.begin (), Spans.end ());
  U128  Covered = Address;
  for (const auto &S : Spans) {
    if (S.first > Covered) {
      break;
    }
    if (S.second > Covered) {
      Covered = S.second;
    }
  }
  return Covered >= (U128)Address + Length;
}

}  // namespace zqref
