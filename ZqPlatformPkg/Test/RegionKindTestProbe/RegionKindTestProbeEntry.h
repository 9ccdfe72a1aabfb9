/** @file
  Test tool only: what the probe's model-specific entries share.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_PROBE_ENTRY_H_
#define REGION_KIND_TEST_PROBE_ENTRY_H_

/**
  Register the probe's MMI handler through gMmst.

  @return The status of MmiHandlerRegister.
**/
EFI_STATUS
RegionKindTestProbeRegister (
  );

#endif
