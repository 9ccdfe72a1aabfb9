/** @file
  Independent reference of the recovery-partition decision.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RecoveryReference.h"

namespace zqref {

static uint32_t
Le32 (const uint8_t *P)
{
  return (uint32_t)P[0] | ((uint32_t)P[1] << 8) | ((uint32_t)P[2] << 16) | ((uint32_t)P[3] << 24);
}

bool
FindMbrRecoveryEntry (const std::vector<Disk> &Disks, uint16_t Port, uint32_t Number,
                      uint64_t Start, uint64_t Size)
{
  // A disk counts only when sector 0 was read, it is neither a logical partition nor removable,
  // and it has a path; any one matching disk is enough.
  for (const Disk &D : Disks) {
    if (!D.ReadOk || D.Logical || D.Removable || !D.HasPath) {
      continue;
    }
    uint16_t  DiskPort = WalkForFacts (D.Path).Port;
    for (unsigned N = 1; N <= 4; N++) {
      // Records 1 to 4 of the MBR table start at 0x1BE, 16 bytes apart; byte 4 is the partition
      // type.
      const uint8_t  *Rec = D.Sector.data () + 0x1BE + 16 * (N - 1);
      // Only the low byte of Number is compared, so 0x103 matches record 3. Start and Size are
      // compared with 32-bit fields, so values above 32 bits never match.
      if (DiskPort == Port && Rec[4] == 0x12 && N == (Number & 0xFF) &&
          (uint64_t)Le32 (Rec + 8) == Start && (uint64_t)Le32 (Rec + 12) == Size)
      {
        return true;
      }
    }
  }
  return false;
}

LaunchOutcome
Launch (const std::vector<Volume> &Volumes, const std::vector<Disk> &Disks)
{
  static const std::u16string  kLabel = u"ZQSERV_PART";
  LaunchOutcome                Out;
  if (Volumes.empty ()) {
    Out.Status = 0x800000000000000EULL;  // no file system can be listed
    return Out;
  }
  for (size_t I = 0; I < Volumes.size (); I++) {
    const Volume &V = Volumes[I];
    if (!V.HasPath) {
      continue;
    }
    // The disk search runs, and DiskScans counts it, for every volume with a path, even one whose
    // label does not match.
    PartitionFacts  F       = WalkForFacts (V.Path);
    bool            Labeled = V.LabelReadOk && V.Label == kLabel;
    Out.DiskScans++;
    if (!FindMbrRecoveryEntry (Disks, F.Port, F.Number, F.Start, F.Size) || !Labeled) {
      continue;
    }
    Out.Loaded.push_back (I);
    // The top bit marks an error. The first failing load or start ends the launch with its status,
    // and the failing volume is already recorded. Otherwise every matching volume is loaded and
    // started in order.
    if ((V.LoadStatus >> 63) != 0) {
      Out.Status = V.LoadStatus;
      return Out;
    }
    Out.Started.push_back (I);
    if ((V.StartStatus >> 63) != 0) {
      Out.Status = V.StartStatus;
      return Out;
    }
  }
  // Zero also when no volume matched.
  Out.Status = 0;
  return Out;
}

}  // namespace zqref
