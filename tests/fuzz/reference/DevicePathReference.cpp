/** @file
  Independent reference of the device-path helpers (see DevicePathReference.h).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DevicePathReference.h"

namespace zqref {

static uint16_t
NodeLength (const Bytes &P, size_t At)
{
  // Little-endian length from header bytes 2 and 3; the caller has already checked that At + 4
  // fits.
  return (uint16_t)(P[At + 2] | (P[At + 3] << 8));
}

// Walks node to node by each header's length. An end node (type 0x7F or 0xFF, subtype 0xFF) adds
// its 4-byte header whatever its own length says. A type-0 or zero-length node stops the walk
// without being counted. A header past the buffer gives Bounded false and Size 0. Example: nodes
// of 6, 4 (0x7F/0x01 is no end) and 8 bytes, then an end node claiming 8, give 22.
PathWalk
WalkForSize (const Bytes &P)
{
  PathWalk  W   = { false, 0, false };
  size_t    At  = 0;
  size_t    Sum = 0;
  for (;;) {
    if (At + 4 > P.size ()) {
      return W;                                  // header would lie outside
    }
    uint8_t  Type = P[At];
    if ((Type == 0x7F || Type == 0xFF) && P[At + 1] == 0xFF) {
      W.Bounded = true;
      W.Size    = Sum + 4;
      W.HasEnd  = true;
      return W;
    }
    uint16_t  Len = NodeLength (P, At);
    if (Type == 0 || Len == 0) {
      W.Bounded = true;
      W.Size    = Sum;
      return W;
    }
    // A length of 1 to 3 is not refused: the walk moves on by it and reads the next header inside
    // the previous one.
    Sum += Len;
    At  += Len;
  }
}

Bytes
Duplicate (const Bytes &P)
{
  PathWalk  W = WalkForSize (P);
  // When bounded, Size never exceeds P.size() because the stopping header lay inside; when not
  // bounded it is 0. Either way the copy stays inside P.
  return Bytes (P.begin (), P.begin () + W.Size);
}

Bytes
Append (const Bytes *First, const Bytes *Second)
{
  static const Bytes  EndOnly = { 0x7F, 0xFF, 0x04, 0x00 };
  if (First == nullptr) {
    return Duplicate (Second != nullptr ? *Second : EndOnly);
  }
  if (Second == nullptr) {
    return Duplicate (*First);
  }
  // Example: a First of 10 bytes and a Second of 12 give 10 - 4 + 12 = 18 bytes, with First's end
  // node replaced by all of Second.
  size_t  S1 = WalkForSize (*First).Size;
  size_t  S2 = WalkForSize (*Second).Size;
  // A First cut short before 4 bytes has no end node to drop: it gives
  // nothing (the implementer's choice for a malformed path).
  Bytes   Out (First->begin (), First->begin () + (S1 >= 4 ? S1 - 4 : 0));
  Out.insert (Out.end (), Second->begin (), Second->begin () + S2);
  return Out;
}

Bytes
FilePath (const Bytes *DevicePath, const std::u16string &Name)
{
  // NameSize counts UTF-16 units plus the terminator. Example: a 19-unit name gives 40, a node
  // length of 44 (0x2C), and 48 bytes once the end node is added.
  size_t  NameSize = 2 * Name.size () + 2;
  Bytes   Temp;
  // Type 4, subtype 4 is the UEFI media file-path node.
  Temp.push_back (0x04);
  Temp.push_back (0x04);
  Temp.push_back ((uint8_t)((NameSize + 4) & 0xFF));
  Temp.push_back ((uint8_t)((NameSize + 4) >> 8));
  for (char16_t C : Name) {
    Temp.push_back ((uint8_t)(C & 0xFF));
    Temp.push_back ((uint8_t)(C >> 8));
  }
  Temp.push_back (0);
  Temp.push_back (0);
  AddEnd (Temp);
  // With no device path this is Duplicate of Temp alone.
  return Append (DevicePath, &Temp);
}

static uint64_t
Le (const Bytes &P, size_t At, int Width)
{
  uint64_t  V = 0;
  // Assembles Width bytes little-endian, from the highest address down.
  for (int I = Width - 1; I >= 0; I--) {
    V = (V << 8) | P[At + I];
  }
  return V;
}

// Unlike WalkForSize, only 0x7F/0xFF ends the walk and type 0 does not; a later SATA or hard-drive
// node overwrites the facts of an earlier one.
PartitionFacts
WalkForFacts (const Bytes &P)
{
  PartitionFacts  F;
  size_t          At = 0;
  for (;;) {
    if (At + 4 > P.size ()) {
      F.Bounded = false;
      return F;
    }
    uint8_t   Type    = P[At];
    uint8_t   SubType = P[At + 1];
    uint16_t  Len     = NodeLength (P, At);
    if ((Type == 0x7F && SubType == 0xFF) || Len == 0) {
      return F;
    }
    // A SATA or hard-drive node too short for the fields read counts as
    // neither (the driver does not read past a node's length).
    if (Type == 0x03 && SubType == 0x12 && Len >= 6) {
      if (At + 6 > P.size ()) {
        F.Bounded = false;
        return F;
      }
      F.Port = (uint16_t)Le (P, At + 4, 2);
    } else if (Type == 0x04 && SubType == 0x01 && Len >= 24) {
      if (At + 24 > P.size ()) {
        F.Bounded = false;
        return F;
      }
      F.Number = (uint32_t)Le (P, At + 4, 4);
      F.Start  = Le (P, At + 8, 8);
      F.Size   = Le (P, At + 16, 8);
    }
    At += Len;
  }
}

void
AddNode (Bytes &P, uint8_t Type, uint8_t SubType, const Bytes &Body)
{
  // Len includes the 4-byte header and is written little-endian into bytes 2 and 3, as NodeLength
  // reads it.
  size_t  Len = Body.size () + 4;
  P.push_back (Type);
  P.push_back (SubType);
  P.push_back ((uint8_t)(Len & 0xFF));
  P.push_back ((uint8_t)(Len >> 8));
  P.insert (P.end (), Body.begin (), Body.end ());
}

void
AddEnd (Bytes &P)
{
  P.insert (P.end (), { 0x7F, 0xFF, 0x04, 0x00 });
}

static void
PutLe (Bytes &B, uint64_t V, int Width)
{
  for (int I = 0; I < Width; I++) {
    B.push_back ((uint8_t)(V >> (8 * I)));
  }
}

void
AddSata (Bytes &P, uint16_t Port, uint16_t Multiplier, uint16_t Lun)
{
  Bytes  Body;
  PutLe (Body, Port, 2);
  PutLe (Body, Multiplier, 2);
  PutLe (Body, Lun, 2);
  // The 6-byte body gives a 10-byte node, meeting WalkForFacts' minimum of 6 for a SATA node.
  AddNode (P, 0x03, 0x12, Body);
}

void
AddHardDrive (Bytes &P, uint32_t Number, uint64_t Start, uint64_t Size)
{
  Bytes  Body;
  PutLe (Body, Number, 4);
  PutLe (Body, Start, 8);
  PutLe (Body, Size, 8);
  // With the 16 signature bytes and the two type bytes, the body is 38 bytes, above the 24 that
  // WalkForFacts needs.
  Body.resize (Body.size () + 16, 0);  // signature
  Body.push_back (0x01);               // MBRType: PC-AT
  Body.push_back (0x01);               // SignatureType: MBR
  AddNode (P, 0x04, 0x01, Body);
}

}  // namespace zqref
