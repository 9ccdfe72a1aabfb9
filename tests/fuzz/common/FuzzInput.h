/** @file
  Reads typed values from a fuzzer input. Reads past the end yield zeros, so
  every input, however short, decodes into some scenario.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_INPUT_H_
#define ZQ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zqfuzz {

class FuzzInput {
public:
  FuzzInput (const uint8_t *Data, size_t Size) : mData (Data), mSize (Size), mPos (0) {}

  bool Empty () const { return mPos >= mSize; }
  size_t Remaining () const { return mPos < mSize ? mSize - mPos : 0; }

  uint8_t U8 ()
  {
    return mPos < mSize ? mData[mPos++] : 0;
  }

  uint16_t U16 ()
  {
    uint16_t V = U8 ();
    return (uint16_t)(V | ((uint16_t)U8 () << 8));
  }

  uint32_t U32 ()
  {
    uint32_t V = U16 ();
    return V | ((uint32_t)U16 () << 16);
  }

  uint64_t U64 ()
  {
    uint64_t V = U32 ();
    return V | ((uint64_t)U32 () << 32);
  }

  bool Bool () { return (U8 () & 1) != 0; }

  /// A value in [0, Bound); Bound must be above 0.
  uint32_t Below (uint32_t Bound) { return (uint32_t)(U8 () % Bound); }

  /// Up to Count bytes; fewer when the input runs out (never padded).
  std::vector<uint8_t> Bytes (size_t Count)
  {
    size_t N = Count < Remaining () ? Count : Remaining ();
    std::vector<uint8_t> Out (mData + mPos, mData + mPos + N);
    mPos += N;
    return Out;
  }

  /// Exactly Count bytes, zero-padded.
  void Fill (void *Dest, size_t Count)
  {
    size_t N = Count < Remaining () ? Count : Remaining ();
    if (N != 0) {
      std::memcpy (Dest, mData + mPos, N);
    }
    std::memset ((uint8_t *)Dest + N, 0, Count - N);
    mPos += N;
  }

private:
  const uint8_t  *mData;
  size_t         mSize;
  size_t         mPos;
};

/// A target's oracle: a condition that does not hold is a finding, which
/// stops the fuzzer at once with the input that caused it.
inline void
Check (bool Condition)
{
  if (!Condition) {
    __builtin_trap ();
  }
}

}  // namespace zqfuzz

#endif
