/** @file
  Independent reference of the recovery-partition decision: which volumes
  the launcher loads the loader from, in which order, and what it returns.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_RECOVERY_REFERENCE_H_
#define ZQ_FUZZ_RECOVERY_REFERENCE_H_

#include "DevicePathReference.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zqref {

/// One Block I/O handle, in the order LocateHandleBuffer lists it.
struct Disk {
  bool                      ReadOk;      ///< 512-byte ReadBlocks at LBA 0 succeeds
  bool                      Logical;     ///< Media->LogicalPartition
  bool                      Removable;   ///< Media->RemovableMedia
  bool                      HasPath;     ///< carries a device path
  Bytes                     Path;
  std::array<uint8_t, 512>  Sector;      ///< sector 0 as read
};

/// One file-system handle, in the order LocateHandleBuffer lists it.
struct Volume {
  bool            HasPath;
  Bytes           Path;
  bool            LabelReadOk;  ///< OpenVolume and GetInfo succeed
  std::u16string  Label;
  uint64_t        LoadStatus;   ///< what LoadImage gives for this volume
  uint64_t        StartStatus;  ///< what StartImage gives (loader's exit status)
};

/// Does some disk satisfy the disk side for these facts?
bool FindMbrRecoveryEntry (const std::vector<Disk> &Disks, uint16_t Port, uint32_t Number,
                           uint64_t Start, uint64_t Size);

struct LaunchOutcome {
  uint64_t            Status = 0;
  std::vector<size_t> Loaded;    ///< volumes LoadImage was called for, in order
  std::vector<size_t> Started;   ///< volumes StartImage was called for, in order
  size_t              DiskScans = 0;  ///< calls of FindMbrRecoveryEntry
};

/// What LaunchRecoveryLoader must do; with no volume the list of file
/// systems cannot be obtained.
LaunchOutcome Launch (const std::vector<Volume> &Volumes, const std::vector<Disk> &Disks);

}  // namespace zqref

#endif
