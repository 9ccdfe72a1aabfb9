/** @file
  What the region-kind fuzzers need from the SMM environment: a fresh driver
  state per input, the SMRAM table of the input, SMRAM pool with allocation
  accounting and failure injection, and a record of protocol installations.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_SMM_ENV_H_
#define ZQ_FUZZ_SMM_ENV_H_

#include "SmmReference.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zqfuzz {

/// A fresh SMM environment whose SMRAM descriptors are Ranges
/// (CpuStart/PhysicalSize; PhysicalStart gets a different value so that a
/// driver testing the wrong field shows), with the driver loaded on it.
void SmmEnvReset (const std::vector<zqref::SmramRange> &Ranges);

/// The same, on a firmware whose GetCapabilities reports a table size of
/// Captured x 32 + Extra bytes (Extra below 32), which the driver rounds
/// down: its table holds the first Captured ranges, while SmmMemLib still
/// knows them all.
void SmmEnvResetCapturing (const std::vector<zqref::SmramRange> &Ranges, size_t Captured, unsigned Extra);

/// Fail the Nth SmmAllocatePool call from now (1 = the next); 0 = none.
/// Stays armed until that call happens.
void SmmEnvFailAllocation (unsigned Nth);

/// The status failed allocations return.
uint64_t SmmEnvAllocationFailStatus ();

/// Make the next SmmInstallProtocolInterface return Status (0: install
/// normally). Stays armed until that call happens.
void SmmEnvSetInstallStatus (uint64_t Status);

/// Installations of the region-kind protocol so far (successful or not).
unsigned SmmEnvInstallCalls ();

/// The interface the last successful installation published, or NULL.
const void *SmmEnvInstalledInterface ();

/// SMRAM pool buffers allocated since the driver was loaded and not freed
/// (the driver's SMRAM table is not counted).
size_t SmmEnvLiveAllocations ();

/// Is Buffer a live pool buffer of exactly Size bytes?
bool SmmEnvIsLiveBuffer (const void *Buffer, size_t Size);

/// The driver's lookup tables describe its map copies exactly, and each
/// copy is a live buffer of the copy and room for its table.
bool SmmEnvTablesDescribeCopies ();

/// The highest address the processor (and so SMM) can read.
uint64_t SmmEnvMaxAddress ();

/// No misuse of the firmware (bad frees, use of released pool) was seen.
bool SmmEnvClean ();

/// Allocate a pool buffer as the driver would (for fuzzers that set the
/// copies directly).
void *SmmEnvAllocate (size_t Size);

}  // namespace zqfuzz

#endif
