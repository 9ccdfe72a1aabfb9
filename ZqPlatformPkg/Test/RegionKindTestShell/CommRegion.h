/** @file
  Test tool only: the memory RegionKindTestShell builds its MM messages in
  and keeps the maps it hands over by address: buffers that the SMM core and
  SmmMemLib accept after SMM ready-to-lock on any build of the platform.

  Two regions qualify, both reserved before end of DXE and published as a
  configuration table in EDKII_PI_SMM_COMMUNICATION_REGION_TABLE layout:
  - EDK II's communication region (gEdkiiPiSmmCommunicationRegionTableGuid,
    SmmCommunicationBufferDxe): a message goes there when it fits. OVMF's
    Traditional build gives it four pages; on Standalone MM it is the MM
    core's own fixed buffer (PcdMmCommBufferPages), which MmCommunicationDxe
    then uses in place instead of copying into it. Releases before 2026.05
    do not build it into OVMF.
  - The test platform's region (RegionKindTestBuffer): messages too large
    for EDK II's, and the maps handed over by address, carved from it last
    in, first out. Without that table
    (a firmware without the test driver) such buffers come from
    runtime-services data pool, which the SMM core accepts only while the
    pool happens to lie in pages that existed at end of DXE.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_COMM_REGION_H_
#define REGION_KIND_TEST_COMM_REGION_H_

#include "RegionKindTestShell.h"

/**
  One region named by a configuration table.
**/
struct COMM_REGION {
  UINT8    *Base;   ///< first byte, or nullptr when the table is absent
  UINTN    Size;    ///< bytes
};

/**
  EDK II's communication region.

  @return The region; Base is nullptr when the firmware publishes none.
**/
COMM_REGION
Edk2CommRegion (
  VOID
  );

/**
  The test platform's region.

  @return The region; Base is nullptr when the firmware publishes none.
**/
COMM_REGION
TestCommRegion (
  VOID
  );

/**
  Take Size bytes from the top of the test platform's region.

  @param[in] Size  Bytes wanted, more than 0.

  @return The buffer, 16-byte aligned, or nullptr when the region is absent
          or has no room left.
**/
VOID *
CarveTestRegion (
  IN UINTN  Size
  );

/**
  Give back a buffer of CarveTestRegion. Only the most recent one returns
  its bytes to the region; an older one stays taken until the application
  ends, which the shell's nested scopes never need.

  @param[in] Buffer  What CarveTestRegion returned.
  @param[in] Size    The Size it was asked for.
**/
VOID
ReturnTestRegion (
  IN VOID   *Buffer,
  IN UINTN  Size
  );

#endif
