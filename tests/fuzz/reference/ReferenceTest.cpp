/** @file
  The reference models are only worth as much as their own agreement with the
  defined behaviour: these cases pin them down before any fuzzer trusts them.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DevicePathReference.h"
#include "RecoveryReference.h"
#include "SmmReference.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zqref;

namespace {

void
PutLe (uint8_t *P, uint64_t V, int Width)
{
  for (int I = 0; I < Width; I++) {
    P[I] = (uint8_t)(V >> (8 * I));
  }
}

struct Maps {
  std::vector<uint8_t>  Mm;
  std::vector<uint8_t>  Gcd;
  uint64_t              MmCount = 0, GcdCount = 0;

  void AddMm (uint32_t Type, uint64_t Start, uint64_t Pages, uint64_t Stride = 48)
  {
    size_t  At = Mm.size ();
    Mm.resize (At + Stride, 0xEE);
    PutLe (&Mm[At], Type, 4);
    PutLe (&Mm[At + 8], Start, 8);
    PutLe (&Mm[At + 24], Pages, 8);
    MmCount++;
  }

  void AddGcd (uint32_t Type, uint64_t Base, uint64_t Length)
  {
    size_t  At = Gcd.size ();
    Gcd.resize (At + 56, 0);
    PutLe (&Gcd[At], Base, 8);
    PutLe (&Gcd[At + 8], Length, 8);
    PutLe (&Gcd[At + 32], Type, 4);
    GcdCount++;
  }

  uint64_t Lookup (uint64_t A, uint64_t L, uint32_t *T) const
  {
    return LookupMemoryType (A, L, Mm.data (), MmCount, 48, Gcd.data (), GcdCount, T);
  }
};

TEST (SmmReference, LookupFollowsContainmentAndAmbiguity) {
  Maps  M;
  M.AddMm (7, 0x100000, 16);        // [0x100000, 0x110000)
  M.AddMm (4, 0x110000, 1);         // [0x110000, 0x111000)
  M.AddMm (11, 0x200000, 1);        // MMIO in the memory map
  M.AddMm (0xFF, 0x300000, 1);      // type 0xFF does not count as a first hit
  M.AddMm (5, 0x300000, 1);
  M.AddMm (6, 0xFFFFFFFFFFFFF000ULL, 2);  // end beyond 64 bits, exact
  M.AddGcd (3, 0x200000, 0x1000);
  M.AddGcd (3, 0xFE000000, 0x1000);
  M.AddGcd (2, 0x80000000, 0x1000);

  struct Case { uint64_t A, L, Status; uint32_t Type; } Cases[] = {
    { 0x100000, 0x10000, kSuccess, 7 },              // exactly one entry
    { 0x10F000, 0x2000, kNotFound, 0xFF },           // spans two entries
    { 0x110000, 0, kInvalidParameter, 0xFF },        // length 0 at a shared edge
    { 0x200000, 0x10, kInvalidParameter, 0xFF },     // memory map and GCD MMIO
    { 0xFE000800, 0x800, kSuccess, 11 },             // GCD MMIO only
    { 0x80000000, 0x10, kNotFound, 0xFF },           // GCD system memory
    { 0x300000, 0x1000, kSuccess, 5 },
    { 0xFFFFFFFFFFFFF000ULL, 0xFFF, kSuccess, 6 },
    { 0xFFFFFFFFFFFFF000ULL, 0x1000, kNotFound, 0xFF },  // end beyond 64 bits
    { 0x111000, 0, kSuccess, 4 },                    // length 0 at an entry's end
  };
  for (const Case &C : Cases) {
    uint32_t  T = 0;
    EXPECT_EQ (M.Lookup (C.A, C.L, &T), C.Status) << std::hex << C.A << " " << C.L;
    EXPECT_EQ (T, C.Type) << std::hex << C.A << " " << C.L;
  }
  Maps      Empty;
  uint32_t  T = 0;
  EXPECT_EQ (Empty.Lookup (0, 0, &T), kNotFound);
  EXPECT_EQ (T, 0xFFu);
}

TEST (SmmReference, SmramContainment) {
  std::vector<SmramRange>  Adjacent = { { 0x1000, 0x1000 }, { 0x2000, 0x1000 } };
  std::vector<SmramRange>  Nested   = { { 0x1000, 0x2000 }, { 0x1800, 0x100 } };
  bool                     In       = true;
  std::vector<SmramRange>  Gapped   = { { 0x2000, 0x1000 }, { 0x1000, 0x800 } };
  // Adjacent ranges answer as one whole, whatever their order.
  EXPECT_EQ (IsSmramRange (0x1800, 0x1000, Adjacent, &In), kSuccess);
  EXPECT_TRUE (In);
  EXPECT_EQ (IsSmramRange (0x1000, 0x2001, Adjacent, &In), kNotFound);
  EXPECT_FALSE (In);
  EXPECT_EQ (IsSmramRange (0x1000, 0x2000, Gapped, &In), kNotFound);
  EXPECT_EQ (IsSmramRange (0x2000, 0x1000, Gapped, &In), kSuccess);
  EXPECT_EQ (IsSmramRange (0x1800, 0x10, Nested, &In), kSuccess);
  EXPECT_TRUE (In);
  EXPECT_EQ (IsSmramRange (0x2000, 0, Adjacent, &In), kSuccess);
  EXPECT_EQ (IsSmramRange (~0ULL, 2, { { 0, ~0ULL } }, &In), kNotFound);
  EXPECT_EQ (IsSmramRange (0, 1, {}, &In), kNotFound);
  EXPECT_FALSE (In);
}

TEST (SmmReference, InlineMapsStayBehindTheRecordAndInsideTheMessage) {
  std::vector<SmramRange>  Smram = { { 0x10000, 0x1000 } };
  HandlerState             Open;
  struct {
    uint64_t    Size, MmOffset, MmCount, GcdOffset, GcdCount;
    bool        Accepted;
  } const  Cases[] = {
    { 208, 56, 2, 152, 1, true },                   // exact fit
    { 207, 56, 2, 152, 1, false },                  // message one byte short
    { 208, 55, 2, 152, 0, false },                  // map starts inside the record
    { 208, 112, 2, 152, 1, true },                  // maps may overlap each other
    { 208, 113, 2, 0, 0, false },                   // one byte past the end
    { 208, ~0ULL - 95, 2, 0, 0, false },            // offset + length wraps
    { 208, 56, 0, ~0ULL, 0, true },                 // empty maps: offsets not looked at
    { 208, 56, 0, 152, (1ULL << 61), false },       // GCD length beyond 64 bits
  };
  for (const auto &Case : Cases) {
    Delivery  D = {};
    D.Inline            = true;
    D.CommBufferAddress = 0x5000;
    D.SizeValue         = Case.Size;
    D.Rec.MemoryMapAddress        = Case.MmOffset;
    D.Rec.MemoryMapEntryCount     = Case.MmCount;
    D.Rec.MemoryMapDescriptorSize = 48;
    D.Rec.GcdMemoryMapAddress     = Case.GcdOffset;
    D.Rec.GcdMemoryMapEntryCount  = Case.GcdCount;
    uint64_t  Status = 0;
    EXPECT_EQ (Judge (Open, D, Smram, &Status) == Verdict::Accepted, Case.Accepted) << Case.MmOffset << " " << Case.Size;
  }

  // Standalone MM: the message may be the core's copy inside MMRAM; maps by
  // address must lie in a mapped range.
  MmWorld   World;
  World.Standalone = true;
  World.Mapped     = { { 0x20000, 0x1000 }, { 0x21000, 0x1000 } };
  Delivery  D = {};
  D.CommBufferAddress = 0x10100;
  D.SizeValue         = 56;
  D.Rec.MemoryMapAddress        = 0x20FF0;   // spans two touching mapped ranges
  D.Rec.MemoryMapEntryCount     = 1;
  D.Rec.MemoryMapDescriptorSize = 48;
  uint64_t  Status = 0;
  EXPECT_EQ (Judge (Open, D, Smram, &Status, ~0ULL, nullptr, &World), Verdict::Accepted);
  D.Rec.MemoryMapAddress = 0x30000;           // ordinary memory, not mapped
  EXPECT_EQ (Judge (Open, D, Smram, &Status, ~0ULL, nullptr, &World), Verdict::Refused);
  D.Rec.MemoryMapAddress = 0x20000;
  D.CommBufferAddress    = 0x10FD0;           // straddles the MMRAM end
  EXPECT_EQ (Judge (Open, D, Smram, &Status, ~0ULL, nullptr, &World), Verdict::Refused);
}

TEST (SmmReference, HandlerJudgesBuffersExactly) {
  std::vector<SmramRange>  Smram = { { 0x10000, 0x1000 } };
  HandlerState             Open;
  Delivery                 D = {};
  D.CommBufferAddress = 0x5000;
  D.SizeValue         = 56;
  D.Rec.Command       = 0x20;
  D.Rec.MemoryMapAddress        = 0x10000;  // inside SMRAM, count 0: accepted
  D.Rec.MemoryMapDescriptorSize = 48;
  uint64_t  Status = 0;
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Accepted);
  D.Rec.MemoryMapEntryCount = 1;
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  EXPECT_EQ (Status, kInvalidParameter);
  D.Rec.MemoryMapAddress = 0x10000 - 48;      // ends where SMRAM begins
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Accepted);
  D.Rec.MemoryMapAddress = 0x10000 - 47;
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  D.Rec.MemoryMapAddress        = 0;
  D.Rec.MemoryMapEntryCount     = 1ULL << 32;
  D.Rec.MemoryMapDescriptorSize = 1ULL << 32;  // product beyond 64 bits
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  D.Rec.MemoryMapEntryCount     = 1;
  D.Rec.MemoryMapDescriptorSize = 39;          // shorter than one descriptor
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  D.Rec.MemoryMapEntryCount = 0;
  D.SizeValue               = 55;
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  D.SizeValue         = 56;
  D.CommBufferAddress = 0x10000 - 55;          // record's last byte in SMRAM
  EXPECT_EQ (Judge (Open, D, Smram, &Status), Verdict::Refused);
  D.CommBufferAddress = 0x5000;
  EXPECT_EQ (Judge (Open, D, {}, &Status), Verdict::Refused);
  EXPECT_EQ (Status, kAccessDenied);
  // Beyond the processor's address width SMM cannot read at all.
  D.Rec.MemoryMapAddress        = (1ULL << 48) - 48;
  D.Rec.MemoryMapEntryCount     = 1;
  D.Rec.MemoryMapDescriptorSize = 48;
  EXPECT_EQ (Judge (Open, D, Smram, &Status, (1ULL << 48) - 1), Verdict::Accepted);
  D.Rec.MemoryMapAddress = (1ULL << 48) - 47;
  EXPECT_EQ (Judge (Open, D, Smram, &Status, (1ULL << 48) - 1), Verdict::Refused);
  D.Rec.MemoryMapEntryCount = 0;                // never read: any address
  EXPECT_EQ (Judge (Open, D, Smram, &Status, (1ULL << 48) - 1), Verdict::Accepted);
  HandlerState  Closed;
  Closed.Enabled   = false;
  D.CommBufferNull = true;
  EXPECT_EQ (Judge (Closed, D, Smram, &Status), Verdict::Ignored);
}

TEST (SmmReference, HandlerStateMachine) {
  std::vector<SmramRange>  Smram = { { 0x10000, 0x1000 } };
  auto  Read = [](uint64_t A, uint64_t L) { return std::vector<uint8_t> (L, (uint8_t)A); };
  HandlerState  S;
  Delivery      D = {};
  D.CommBufferAddress = 0x5000;
  D.SizeValue         = 56;
  D.Rec.Command       = 0x10;
  D.Rec.GcdMemoryMapAddress    = 0x7;
  D.Rec.GcdMemoryMapEntryCount = 2;
  // GCD allocation fails: memory map replaced, GCD empty, nothing installed.
  EXPECT_EQ (Apply (S, D, Smram, Read, 2, 9, kSuccess), 9u);
  EXPECT_TRUE (S.MmAllocated);
  EXPECT_FALSE (S.GcdAllocated);
  EXPECT_FALSE (S.Installed);
  EXPECT_EQ (Apply (S, D, Smram, Read, 0, 9, kSuccess), kSuccess);
  EXPECT_TRUE (S.Installed);
  EXPECT_EQ (S.GcdBytes, std::vector<uint8_t> (112, 7));
  EXPECT_EQ (Apply (S, D, Smram, Read, 0, 9, kSuccess), kSuccess);
  EXPECT_EQ (S.InstallCalls, 2);   // the buffer protocol, then the region-kind protocol
  D.Rec.Command = 0x30;
  EXPECT_EQ (Apply (S, D, Smram, Read, 1, 9, kSuccess), 9u);  // closes, then fails
  EXPECT_FALSE (S.Enabled);
  EXPECT_FALSE (S.MmAllocated);
  EXPECT_TRUE (S.GcdAllocated);
}

TEST (DevicePathReference, MeasuresDuplicatesAppends) {
  Bytes  A = { 0x01, 0x01, 6, 0, 0xAA, 0xBB, 0x7F, 0xFF, 4, 0 };
  Bytes  B = { 0x01, 0x02, 8, 0, 1, 2, 3, 4, 0x7F, 0xFF, 4, 0 };
  Bytes  Odd = { 0x01, 0x01, 6, 0, 0, 0, 0x7F, 0x01, 4, 0, 0x01, 0x01, 8, 0, 0, 0, 0, 0, 0x7F, 0xFF, 8, 0 };
  EXPECT_EQ (WalkForSize (Odd).Size, 22u);
  EXPECT_EQ (WalkForSize (Bytes { 0xFF, 0xFF, 4, 0 }).Size, 4u);
  Bytes  Cut = { 0x01, 0x01, 6, 0, 0, 0, 0x00, 0x01, 4, 0, 0x7F, 0xFF, 4, 0 };
  EXPECT_EQ (WalkForSize (Cut).Size, 6u);
  EXPECT_FALSE (WalkForSize (Cut).HasEnd);
  EXPECT_EQ (Duplicate (Cut), Bytes (Cut.begin (), Cut.begin () + 6));
  Bytes  Ab = Append (&A, &B);
  ASSERT_EQ (Ab.size (), 18u);
  EXPECT_EQ (Bytes (Ab.begin (), Ab.begin () + 6), Bytes (A.begin (), A.begin () + 6));
  EXPECT_EQ (Bytes (Ab.begin () + 6, Ab.end ()), B);
  EXPECT_EQ (Append (nullptr, nullptr), (Bytes { 0x7F, 0xFF, 4, 0 }));
  EXPECT_EQ (Append (nullptr, &A), A);
  EXPECT_EQ (Append (&A, nullptr), A);
  EXPECT_FALSE (WalkForSize (Bytes { 0x01, 0x01, 8, 0, 0x7F, 0xFF }).Bounded);
  Bytes  Loader = FilePath (nullptr, u"\\ZQVEM\\zqloader.efi");
  ASSERT_EQ (Loader.size (), 48u);
  EXPECT_EQ (Loader[2], 0x2C);
  EXPECT_EQ (Bytes (Loader.end () - 4, Loader.end ()), (Bytes { 0x7F, 0xFF, 4, 0 }));
  EXPECT_EQ (FilePath (&A, u"\\ZQVEM\\zqloader.efi").size (), 10u + 44u);
}

TEST (RecoveryReference, DecidesLaunches) {
  Disk  D = {};
  D.ReadOk  = true;
  D.HasPath = true;
  AddSata (D.Path, 2, 0xFFFF, 0);
  AddEnd (D.Path);
  uint8_t  *Rec = D.Sector.data () + 0x1BE + 32;  // record 3
  Rec[4] = 0x12;
  PutLe (Rec + 8, 0x80000000u, 4);
  PutLe (Rec + 12, 0x1000, 4);

  Volume  V = {};
  V.HasPath     = true;
  V.LabelReadOk = true;
  V.Label       = u"ZQSERV_PART";
  AddSata (V.Path, 2, 0, 0);
  AddHardDrive (V.Path, 0x103, 0x80000000u, 0x1000);
  AddEnd (V.Path);

  LaunchOutcome  O = Launch ({ V, V }, { D });
  EXPECT_EQ (O.Started, (std::vector<size_t> { 0, 1 }));
  Volume  Lower = V;
  Lower.Label = u"zqserv_part";
  O = Launch ({ Lower }, { D });
  EXPECT_TRUE (O.Loaded.empty ());
  EXPECT_EQ (O.DiskScans, 1u);
  Disk  Removable = D;
  Removable.Removable = true;
  EXPECT_TRUE (Launch ({ V }, { Removable }).Loaded.empty ());
  Volume  Failing = V;
  Failing.StartStatus = 0x8000000000000015ULL;
  O = Launch ({ Failing, V }, { D });
  EXPECT_EQ (O.Status, Failing.StartStatus);
  EXPECT_EQ (O.Started, (std::vector<size_t> { 0 }));
  Volume  Two = V;
  Two.Path.clear ();
  AddSata (Two.Path, 2, 0, 0);
  AddHardDrive (Two.Path, 2, 0x80000000u, 0x1000);  // record 3 is not position 2
  AddEnd (Two.Path);
  EXPECT_TRUE (Launch ({ Two }, { D }).Loaded.empty ());
}

}  // namespace
