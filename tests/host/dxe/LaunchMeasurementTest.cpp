// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Measurement of a recovery launch into the TPM: the driver's action event
// right before the firmware's measurement of the loader image, nothing on a
// platform without a TPM, and no loader started when a TPM fails to record
// the launch.

#include "BootStory.h"
#include "Tcg2View.h"

#include <algorithm>

namespace zqdxe {
namespace {

// The driver's own declaration of the protocol is MdePkg's, field by field.
using namespace ::RescueHotkey;
static_assert (kEvEfiAction == EV_EFI_ACTION, "event type");
static_assert (kTcg2EventHeaderVersion == EFI_TCG2_EVENT_HEADER_VERSION, "header version");
static_assert (sizeof (TCG2_EVENT_HEADER) == sizeof (EFI_TCG2_EVENT_HEADER), "event header");
static_assert (OFFSET_OF (TCG2_EVENT_HEADER, HeaderVersion) == OFFSET_OF (EFI_TCG2_EVENT_HEADER, HeaderVersion), "HeaderVersion");
static_assert (OFFSET_OF (TCG2_EVENT_HEADER, PCRIndex) == OFFSET_OF (EFI_TCG2_EVENT_HEADER, PCRIndex), "PCRIndex");
static_assert (OFFSET_OF (TCG2_EVENT_HEADER, EventType) == OFFSET_OF (EFI_TCG2_EVENT_HEADER, EventType), "EventType");
static_assert (sizeof (TCG2_EVENT_PREFIX) == OFFSET_OF (EFI_TCG2_EVENT, Event), "event data offset");
static_assert (OFFSET_OF (TCG2_EVENT_PREFIX, Header) == OFFSET_OF (EFI_TCG2_EVENT, Header), "event header offset");
static_assert (sizeof (TCG2_BOOT_SERVICE_CAPABILITY) == sizeof (EFI_TCG2_BOOT_SERVICE_CAPABILITY), "capability size");
static_assert (OFFSET_OF (TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == OFFSET_OF (EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag), "TPMPresentFlag");
static_assert (OFFSET_OF (TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == OFFSET_OF (EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks), "ActivePcrBanks");
static_assert (sizeof (TCG2_PROTOCOL) == sizeof (EFI_TCG2_PROTOCOL), "protocol size");
static_assert (OFFSET_OF (TCG2_PROTOCOL, GetCapability) == OFFSET_OF (EFI_TCG2_PROTOCOL, GetCapability), "GetCapability");
static_assert (OFFSET_OF (TCG2_PROTOCOL, HashLogExtendEvent) == OFFSET_OF (EFI_TCG2_PROTOCOL, HashLogExtendEvent), "HashLogExtendEvent");

const std::string  kAction = "RescueHotkeyDxe: starting recovery loader \\ZQVEM\\zqloader.efi";

Bytes
Hash (
  const std::string  &Text
  )
{
  return Sha256 (Text.data (), Text.size ());
}

class LaunchMeasurementTest : public BootStory {
protected:
  Tpm2  *Tpm = nullptr;

  // A fresh platform with a TPM and one recovery volume.
  Placed
  TpmPlatform ()
  {
    Reboot ();
    Tpm = Fw->InstallTpm2 ();
    return AddRecovery (RecoverySetup ());
  }

  bool
  IsAction (
    const TcgEvent  &E
    ) const
  {
    return E.Type == EV_EFI_ACTION && E.Data == Bytes (kAction.begin (), kAction.end ());
  }
};

TEST_F (LaunchMeasurementTest, ModelHashIsSha256) {
  // FIPS 180-2 examples: one block, two blocks, and padding that needs a
  // block of its own.
  EXPECT_EQ (Hash ("abc"), (Bytes { 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad }));
  EXPECT_EQ (Hash ("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), (Bytes { 0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8, 0xe5, 0xc0, 0x26, 0x93, 0x0c, 0x3e, 0x60, 0x39, 0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff, 0x21, 0x67, 0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1 }));
  EXPECT_EQ (Hash (""), (Bytes { 0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55 }));
}

TEST_F (LaunchMeasurementTest, ActionImmediatelyPrecedesTheLoaderImage) {
  TpmPlatform ();
  Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  ASSERT_EQ (Tpm->Log.size (), 2u);
  const TcgEvent  &Action = Tpm->Log[0];
  const TcgEvent  &Image  = Tpm->Log[1];
  EXPECT_TRUE (IsAction (Action));
  EXPECT_EQ (Action.Pcr, 4u);
  EXPECT_EQ (Action.Digest, Hash (kAction));
  EXPECT_EQ (Image.Pcr, 4u);
  EXPECT_EQ (Image.Type, (uint32_t)EV_EFI_BOOT_SERVICES_APPLICATION);
  EXPECT_EQ (Image.Data, Runs[0].DevicePath);
  EXPECT_EQ (Tpm->Pcr[4], Tpm->Replay (4));
  ExpectClean ();
}

TEST_F (LaunchMeasurementTest, EachLoaderStartedGetsItsOwnAction) {
  TpmPlatform ();
  RecoverySetup  S;
  S.DiskPort = S.VolumePort = 4;
  AddRecovery (S);
  Boot (true);
  ASSERT_EQ (Runs.size (), 2u);
  ASSERT_EQ (Tpm->Log.size (), 4u);
  for (size_t Run = 0; Run < 2; Run++) {
    SCOPED_TRACE (Run);
    EXPECT_TRUE (IsAction (Tpm->Log[2 * Run]));
    EXPECT_EQ (Tpm->Log[2 * Run + 1].Data, Runs[Run].DevicePath);
  }

  ExpectClean ();
}

TEST_F (LaunchMeasurementTest, NothingIsMeasuredWithoutALaunch) {
  struct Case {
    const char  *Name;
    uint8_t     Enable;
    bool        Press;
  };
  for (Case C : { Case { "armed, no press", 1, false }, Case { "feature off, pressed", 0, true } }) {
    SCOPED_TRACE (C.Name);
    TpmPlatform ();
    Flash::WriteByte (kEnableByte, C.Enable);
    Arm ();   // with the feature off the driver does not stay loaded
    Keyboard  *K = Fw->PlugKeyboard ();
    if (C.Press) {
      K->Press (CtrlBackslash (true));
    }

    Fw->SignalReadyToBoot ();
    EXPECT_TRUE (Runs.empty ());
    EXPECT_TRUE (Tpm->Log.empty ());
    EXPECT_EQ (Fw->Calls ("Tcg2.HashLogExtendEvent"), 0u);
    ExpectClean ();
  }
}

// A platform without a working TPM behind the protocol launches exactly as
// one without the protocol: unmeasured.
TEST_F (LaunchMeasurementTest, WithoutATpmTheLaunchGoesOnUnmeasured) {
  struct Case {
    const char                    *Name;
    std::function<void (Tpm2 *)>  Setup;
  };
  const Case  Cases[] = {
    { "no TPM protocol", nullptr },
    { "protocol reports no TPM present", [](Tpm2 *T) { T->Present = false; } },
    { "GetCapability fails", [this](Tpm2 *) { Fw->FailService ("Tcg2.GetCapability", 1, EFI_DEVICE_ERROR); } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reboot ();
    AddRecovery (RecoverySetup ());
    Tpm2  *T = nullptr;
    if (C.Setup) {
      T = Fw->InstallTpm2 ();
      C.Setup (T);
    }

    Boot (true);
    EXPECT_EQ (Runs.size (), 1u);
    EXPECT_EQ (Fw->Calls ("Tcg2.HashLogExtendEvent"), 0u);
    if (T != nullptr) {
      EXPECT_TRUE (std::none_of (T->Log.begin (), T->Log.end (), [this](const TcgEvent &E) { return IsAction (E); }));
    }

    ExpectClean ();
  }
}

TEST_F (LaunchMeasurementTest, FailedMeasurementKeepsTheLoaderFromStarting) {
  struct Case {
    const char                  *Name;
    std::function<void ()>      Fail;
    EFI_STATUS                  Expect;
  };
  const Case  Cases[] = {
    { "TPM stops answering", [this]() { Tpm->DeviceFails = true; }, EFI_DEVICE_ERROR },
    { "HashLogExtendEvent refuses", [this]() { Fw->FailService ("Tcg2.HashLogExtendEvent", 1, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    TpmPlatform ();
    RecoverySetup  S;
    S.DiskPort = S.VolumePort = 4;
    Placed  Second = AddRecovery (S);
    Arm ();
    C.Fail ();
    Fw->PushImage (Driver);
    EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), C.Expect);
    Fw->PopImage ();
    EXPECT_TRUE (Runs.empty ());
    EXPECT_EQ (Fw->Calls ("LoadImage"), 0u);
    EXPECT_EQ (Second.TheVolume->OpenVolumeCalls, 0u);   // the scan ended there
    EXPECT_TRUE (Tpm->Log.empty ());
    ExpectClean ();

    // Through ready-to-boot the handler cleans up after the refused launch.
    Keyboard  *K = Fw->PlugKeyboard ();
    K->Press (CtrlBackslash (true));
    Fw->SignalReadyToBoot ();
    EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
    EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
  }
}

TEST_F (LaunchMeasurementTest, FullEventLogStillLaunches) {
  // The PCR is extended; the log says nothing more. The launch counts as
  // measured, as the firmware's own image measurement treats it.
  TpmPlatform ();
  Tpm->LogFull = true;
  Boot (true);
  EXPECT_EQ (Runs.size (), 1u);
  EXPECT_TRUE (Tpm->Log.empty ());
  Bytes  Pcr (32, 0);
  for (const Bytes &Digest : { Hash (kAction), Hash ("zqloader") }) {
    Bytes  Extend = Pcr;
    Extend.insert (Extend.end (), Digest.begin (), Digest.end ());
    Pcr = Sha256 (Extend.data (), Extend.size ());
  }

  EXPECT_EQ (Tpm->Pcr[4], Pcr);
  ExpectClean ();
}

}  // namespace
}  // namespace zqdxe
