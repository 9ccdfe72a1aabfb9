/** @file
  Pieces shared by the region-kind fuzzers: the host memory that stands for
  physical memory, SMRAM ranges decoded from the input and kept poisoned
  while driver code runs, and address decoding anchored on interesting
  boundaries.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_SMM_FUZZ_COMMON_H_
#define ZQ_FUZZ_SMM_FUZZ_COMMON_H_

#include "FuzzInput.h"
#include "SmmReference.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zqfuzz {

/// Physical memory as the handler sees it: one mapping whose address is the
/// physical address. Maps and records are placed in it.
constexpr size_t  kArenaSize = 16 * 1024;

inline uint8_t *
Arena ()
{
  static uint8_t  *Base = [] {
    void  *P = mmap (nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (P == MAP_FAILED) {
      std::abort ();
    }
    return static_cast<uint8_t *>(P);
  }();
  return Base;
}

/// Fill the arena with a pattern that depends on Seed and on the position.
inline void
FillArena (uint8_t Seed)
{
  static uint8_t  Pattern[kArenaSize + 256];
  static bool     Made;
  if (!Made) {
    for (size_t I = 0; I < sizeof (Pattern); I++) {
      Pattern[I] = (uint8_t)(I * 131 + (I >> 9) * 7 + 1);
    }
    Made = true;
  }
  std::memcpy (Arena (), Pattern + Seed, kArenaSize);
}

inline uint64_t ArenaBase () { return (uint64_t)(uintptr_t)Arena (); }
inline uint64_t ArenaEnd () { return ArenaBase () + kArenaSize; }

/// Does [A, A + L) lie inside the arena? (L may be 0.)
inline bool
InArena (uint64_t A, unsigned __int128 L)
{
  return A >= ArenaBase () && (unsigned __int128)A + L <= ArenaEnd ();
}

/// Up to four SMRAM ranges: inside the arena, anywhere, or at the top of the
/// address space.
inline std::vector<zqref::SmramRange>
DecodeSmram (FuzzInput &In, unsigned MaxCount = 5)
{
  std::vector<zqref::SmramRange>  Ranges;
  unsigned                        Count = In.Below (MaxCount);
  for (unsigned I = 0; I < Count; I++) {
    zqref::SmramRange  R;
    switch (In.Below (6)) {
      case 0:
      case 1:
      case 2:
        R.Start = ArenaBase () + ((In.U32 () % kArenaSize) & ~7ULL);
        R.Size  = (uint64_t)In.U16 () * ((In.U8 () & 1) ? 8 : 1);
        break;
      case 3:
        R.Start = In.U64 ();
        R.Size  = In.U64 ();
        break;
      case 4:
        R.Start = ~0ULL - In.U16 ();
        R.Size  = (In.U8 () & 1) ? In.U64 () : In.U16 ();
        break;
      default:
        R.Start = In.U16 ();
        R.Size  = (In.U8 () & 1) ? ArenaEnd () : In.U32 ();
        break;
    }
    Ranges.push_back (R);
  }
  return Ranges;
}

/// An address near something interesting: the arena, an SMRAM boundary, or
/// anywhere.
inline uint64_t
DecodeAddress (FuzzInput &In, const std::vector<zqref::SmramRange> &Smram)
{
  uint8_t   Sel   = In.U8 ();
  int64_t   Delta = (int16_t)In.U16 ();
  switch (Sel % 8) {
    case 3:
    case 4:
      if (!Smram.empty ()) {
        const zqref::SmramRange  &R = Smram[In.U8 () % Smram.size ()];
        return (Sel % 8 == 3 ? R.Start : R.Start + R.Size) + (uint64_t)Delta;
      }
      break;
    case 5:
      return In.U64 ();
    case 6:
      return ((Sel & 0x80) ? ArenaEnd () : ArenaBase ()) + (uint64_t)Delta;
    default:
      break;
  }
  return ArenaBase () + In.U32 () % kArenaSize;
}

/// Keeps the arena's part of every SMRAM range poisoned while alive, so
/// that any read or write there by the code under test is reported.
class SmramPoison {
public:
  explicit SmramPoison (const std::vector<zqref::SmramRange> &Smram) : mSmram (Smram) { Apply (true); }
  ~SmramPoison () { Apply (false); }

private:
  void Apply (bool Poison)
  {
    for (const zqref::SmramRange &R : mSmram) {
      unsigned __int128  Lo  = R.Start;
      unsigned __int128  Hi  = (unsigned __int128)R.Start + R.Size;
      if (Lo < ArenaBase ()) {
        Lo = ArenaBase ();
      }
      if (Hi > ArenaEnd ()) {
        Hi = ArenaEnd ();
      }
      Lo = (Lo + 7) & ~(unsigned __int128)7;  // ASan poisons whole 8-byte granules only
      if (Lo >= Hi) {
        continue;
      }
      void    *P = (void *)(uintptr_t)(uint64_t)Lo;
      size_t  N  = (size_t)(Hi - Lo);
      if (Poison) {
        ASAN_POISON_MEMORY_REGION (P, N);
      } else {
        ASAN_UNPOISON_MEMORY_REGION (P, N);
      }
    }
  }

  const std::vector<zqref::SmramRange>  &mSmram;
};

}  // namespace zqfuzz

#endif
