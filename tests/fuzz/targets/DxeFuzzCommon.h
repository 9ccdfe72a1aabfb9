/** @file
  Pieces shared by the recovery-driver fuzzers: device paths decoded from
  the input, either well-formed enough for the firmware to resolve (volume
  paths) or as odd as a firmware table could hold (disk paths), with the
  partition values drawn from a small pool so that volume and disk sides
  agree often enough to matter.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_DXE_FUZZ_COMMON_H_
#define ZQ_FUZZ_DXE_FUZZ_COMMON_H_

#include "DevicePathReference.h"
#include "FuzzInput.h"

#include <cstdint>

namespace zqfuzz {

/// Disk paths may hold 0xFF/0xFF nodes, which end the measuring walk of
/// GetDevicePathSize but not the walk that gathers partition facts (the
/// driver once ended both there: regressions/partition_fuzzer/). Set to
/// true to keep them out of that walk.
constexpr bool  kAvoidFfEndInFactsWalk = false;

constexpr uint32_t  kPoolStarts[] = { 0x00100800, 0x80000800, 0, 0xFFFFFFFF };
constexpr uint32_t  kPoolSizes[]  = { 0x00032000, 1, 0xFFFFFFFF, 0 };
constexpr uint32_t  kPoolNumbers[] = { 1, 2, 3, 4, 0x103, 0 };
constexpr uint16_t  kPoolPorts[]  = { 2, 0, 1, 3 };

inline uint16_t
DecodePort (FuzzInput &In)
{
  uint8_t  B = In.U8 ();
  return (B & 0x80) ? In.U16 () : kPoolPorts[B % 4];
}

/// A 64-bit partition value: mostly one of a small pool (so volume and disk
/// sides agree), sometimes any 32-bit or 64-bit value.
inline uint64_t
DecodePooledValue (FuzzInput &In, const uint32_t (&Pool)[4])
{
  uint8_t  B = In.U8 ();
  switch (B >> 6) {
    case 3:
      return In.U64 ();
    case 2:
      return In.U32 ();
    default:
      return Pool[B % 4];
  }
}

inline uint64_t
DecodePartitionStart (FuzzInput &In)
{
  return DecodePooledValue (In, kPoolStarts);
}

inline uint64_t
DecodePartitionSize (FuzzInput &In)
{
  return DecodePooledValue (In, kPoolSizes);
}

inline uint32_t
DecodePartitionNumber (FuzzInput &In)
{
  uint8_t  B = In.U8 ();
  return (B >> 6) == 3 ? In.U32 () : kPoolNumbers[B % 6];
}

/**
  A device path ending with the end node.

  Volume paths (ForVolume) start with a PCI node unique to the volume, so
  that no volume's path leads another's, and hold only nodes of length 4 or
  more that the firmware can resolve. Disk paths may also hold nodes that
  end or cut the walk early (type 0, length 0, 0xFF/0xFF), nodes whose
  length is 1 to 3, and short SATA and hard-drive nodes.
**/
inline zqref::Bytes
DecodeDevicePath (FuzzInput &In, bool ForVolume, uint8_t Unique)
{
  zqref::Bytes  P;
  if (ForVolume) {
    zqref::AddNode (P, 0x01, 0x01, { 0x00, (uint8_t)(0x10 + Unique) });
  }
  unsigned  Count = In.Below (6);
  for (unsigned I = 0; I < Count; I++) {
    uint8_t  Kind = In.U8 ();
    switch (Kind % 12) {
      case 0:
      case 1:
      case 2:
        zqref::AddSata (P, DecodePort (In), 0xFFFF, 0);
        break;
      case 3:
      case 4:
      case 5:
        {
          uint32_t  Number = DecodePartitionNumber (In);
          uint64_t  Start  = DecodePartitionStart (In);
          zqref::AddHardDrive (P, Number, Start, DecodePartitionSize (In));
        }
        break;
      case 6:
        zqref::AddNode (P, 0x01, 0x01, { In.U8 (), In.U8 () });   // PCI
        break;
      case 7:
        P.insert (P.end (), { 0x7F, 0x01, 0x04, 0x00 });         // end of instance
        break;
      case 8:
        {
          // A short SATA or hard-drive node, too short for its fields.
          bool     Sata = (Kind & 0x10) != 0;
          uint8_t  Len  = Sata ? 4 + In.Below (2) : 4 + In.Below (20);
          zqref::Bytes  Body = In.Bytes (Len - 4);
          Body.resize (Len - 4, 0x02);
          zqref::AddNode (P, Sata ? 0x03 : 0x04, Sata ? 0x12 : 0x01, Body);
        }
        break;
      default:
        {
          uint8_t  Type    = In.U8 ();
          uint8_t  SubType = In.U8 ();
          zqref::Bytes  Body = In.Bytes (In.Below (24));
          if (ForVolume) {
            if (Type == 0x00 || Type == 0x7F || Type == 0xFF) {
              Type = 0x05;
            }
          } else if (kAvoidFfEndInFactsWalk && Type == 0xFF && SubType == 0xFF) {
            Type = 0xFE;
          }
          if (!ForVolume && (Kind & 0xE0) == 0xE0) {
            // Raw header bytes: any type, any length.
            P.push_back (Type);
            P.push_back (SubType);
            P.push_back (In.Below (4));
            P.push_back (0);
            P.insert (P.end (), Body.begin (), Body.end ());
            break;
          }
          zqref::AddNode (P, Type, SubType, Body);
        }
        break;
    }
  }
  zqref::AddEnd (P);
  return P;
}

/// Does the partition-facts walk of Path step over a 0xFF/0xFF node (one
/// that the walk must not end at)?
inline bool
FactsWalkMeetsFfEnd (const zqref::Bytes &P)
{
  for (size_t At = 0; At + 4 <= P.size ();) {
    uint16_t  Len = (uint16_t)(P[At + 2] | (P[At + 3] << 8));
    if ((P[At] == 0x7F && P[At + 1] == 0xFF) || Len == 0) {
      return false;
    }
    if (P[At] == 0xFF && P[At + 1] == 0xFF) {
      return true;
    }
    At += Len;
  }
  return false;
}

}  // namespace zqfuzz

#endif
