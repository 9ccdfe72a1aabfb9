/** @file
  Independent reference of the recovery driver's device-path helpers and of
  the device-path walk that gathers partition facts, on plain byte vectors.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_DEVICE_PATH_REFERENCE_H_
#define ZQ_FUZZ_DEVICE_PATH_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqref {

typedef std::vector<uint8_t> Bytes;

/// Result of walking a path as GetDevicePathSize does.
struct PathWalk {
  bool      Bounded;  ///< every node header the walk reads lies inside the buffer
  size_t    Size;     ///< GetDevicePathSize's answer (when Bounded)
  bool      HasEnd;   ///< the walk stopped at an end node
};

/// Walk Path (Path.size() bytes available) by the measuring rules.
PathWalk WalkForSize (const Bytes &Path);

/// Expected bytes of DuplicateDevicePath (the first Size bytes).
Bytes Duplicate (const Bytes &Path);

/// Expected bytes of AppendDevicePath; First/Second null when absent. A
/// First that measures under 4 bytes contributes nothing.
Bytes Append (const Bytes *First, const Bytes *Second);

/// Expected bytes of FileDevicePath for a handle whose device path is
/// DevicePath (null: none) and a name of code units (without terminator).
Bytes FilePath (const Bytes *DevicePath, const std::u16string &Name);

/// Partition facts of a path, walked as the recovery scan does.
struct PartitionFacts {
  uint16_t    Port      = 0;
  uint32_t    Number    = 0;
  uint64_t    Start     = 0;
  uint64_t    Size      = 0;
  bool        Bounded   = true;  ///< the walk stayed inside the buffer
};

PartitionFacts WalkForFacts (const Bytes &Path);

/// Builders for well-formed nodes.
void AddNode (Bytes &Path, uint8_t Type, uint8_t SubType, const Bytes &Body);
void AddEnd (Bytes &Path);
void AddSata (Bytes &Path, uint16_t Port, uint16_t Multiplier, uint16_t Lun);
void AddHardDrive (Bytes &Path, uint32_t Number, uint64_t Start, uint64_t Size);

}  // namespace zqref

#endif
