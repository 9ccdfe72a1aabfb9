// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The driver built with PcdRescueHotkeyMeasureLaunch off: a recovery launch
// is recorded only by the firmware's own image measurement.

#include "BootStory.h"

namespace zqdxe {
namespace {

using LaunchMeasurementOffTest = BootStory;

TEST_F (LaunchMeasurementOffTest, OnlyTheLoaderImageIsMeasured) {
  static_assert (!FixedPcdGetBool (PcdRescueHotkeyMeasureLaunch), "built without the launch measurement");
  Tpm2  *Tpm = Fw->InstallTpm2 ();
  AddRecovery (RecoverySetup ());
  Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  ASSERT_EQ (Tpm->Log.size (), 1u);
  EXPECT_EQ (Tpm->Log[0].Type, (uint32_t)EV_EFI_BOOT_SERVICES_APPLICATION);
  EXPECT_EQ (Fw->Calls ("Tcg2.HashLogExtendEvent"), 0u);
  EXPECT_EQ (Fw->Calls ("LocateProtocol"), 0u);
  ExpectClean ();
}

}  // namespace
}  // namespace zqdxe
