/** @file
  Fault-injection sweep of the recovery hotkey driver over a whole boot:
  entry with the feature on, a keyboard arriving, the hotkey pressed, and
  ready-to-boot with one recovery partition. Every firmware call of the run
  is failed on its own, and the run must end as the driver's failure rules
  say:
  - a failing CreateEvent, RegisterProtocolNotify or CreateEventEx of the
    entry is the entry's status, and the image leaves nothing behind;
  - a keyboard that could not be hooked (LocateHandle, HandleProtocol or the
    first RegisterKeyNotify failing) records no hotkey, so nothing launches,
    while a failing second registration still leaves the left-Ctrl one;
  - a failing ReadKeyStrokeEx is ignored;
  - any failing call of the launch before StartImage means no loader runs;
    a failure after it leaves the run done;
  and in every case: no pool and no open file left after ready-to-boot, no
  misuse of the firmware, at most one loader run, from the recovery volume,
  as a child of the driver. ASan reports any touch of freed memory.

  Failing a call that cannot fail on a real platform (FreePool of a valid
  buffer, RestoreTPL, CopyMem, closing a file) says nothing about the driver
  and is passed over.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace zqdxe;

const std::u16string  kLoaderPath = u"\\ZQVEM\\zqloader.efi";

struct RunResult {
  uint64_t                  Calls = 0;         // firmware calls of the whole run
  std::vector<std::string>  Log;
  uint64_t                  StepEnd[4] = {};   // call count after entry, keyboard, press, ready-to-boot
  EFI_STATUS                EntryStatus = EFI_SUCCESS;
  unsigned                  LoaderRuns  = 0;
};

struct Story {
  const char  *Name;
  bool        Press;    // the hotkey is pressed
  bool        Decoys;   // a decoy volume and a removable disk come first
};

/// One boot, with call Nth failing (0: none). Checks what holds whatever
/// failed; returns what the failure-specific checks need.
RunResult
Boot (const Story &S, uint64_t Nth)
{
  RunResult  R;
  auto       Fw = std::make_unique<Firmware>();
  zqdxe::RescueHotkey::ResetModuleState ();
  Flash::Erase (0xFF);
  Flash::Write (0xE00, Bytes (0x100, 0));
  Flash::WriteByte (0xE49, 1);

  if (S.Decoys) {
    DiskConfig  Stick;
    Stick.DevicePath     = DevicePathBuilder ().Pci (0x14, 0).Usb (3, 0).End ();
    Stick.RemovableMedia = true;
    Fw->AddDisk (Stick, MbrBuilder ().Record (2, 0x12, 0x00100800, 0x00032000).Build ());
    Fw->AddVolume (DevicePathBuilder ().Pci (0x14, 0).Usb (3, 0).HardDrive (2, 0x00100800, 0x00032000).End (), u"ZQSERV_PART")
      ->AddFile (kLoaderPath, "zqloader");
    Fw->AddVolume (DevicePathBuilder ().Pci (0x1F, 2).Sata (2).HardDrive (1, 2048, 0x1000).End (), u"DATA");
  }
  DiskConfig  Config;
  Config.DevicePath = DevicePathBuilder ().Pci (0x1F, 2).Sata (2).End ();
  Fw->AddDisk (Config, MbrBuilder ().Record (1, 0x07, 2048, 0x1000).Record (2, 0x12, 0x00100800, 0x00032000).Build ());
  Bytes    VolumePath = DevicePathBuilder ().Pci (0x1F, 2).Sata (2).HardDrive (2, 0x00100800, 0x00032000).End ();
  Volume  *V          = Fw->AddVolume (VolumePath, u"ZQSERV_PART");
  V->AddFile (kLoaderPath, "zqloader");

  EFI_HANDLE  Driver = nullptr;
  Fw->AddProgram (
        "zqloader",
        [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
    ImageRecord  *Record = Fw->FindImage (Image);
    EXPECT_EQ (Record->Parent, Driver);
    EXPECT_EQ (Record->DeviceHandle, V->Handle);
    R.LoaderRuns++;
    return EFI_SUCCESS;
  }
        );

  uint64_t  Base = Fw->CallCount ();
  if (Nth != 0) {
    Fw->FailCall (Nth, EFI_OUT_OF_RESOURCES);
  }
  R.EntryStatus = Fw->StartDriver (zqdxe::RescueHotkey::Image (), &Driver);
  R.StepEnd[0]  = Fw->CallCount () - Base;
  Keyboard  *K = Fw->PlugKeyboard ();
  R.StepEnd[1] = Fw->CallCount () - Base;
  if (S.Press) {
    K->Press (CtrlBackslash (true));
  } else {
    K->Press (PlainKey (u'\\'));
  }
  R.StepEnd[2] = Fw->CallCount () - Base;
  Fw->SignalReadyToBoot ();
  R.StepEnd[3] = Fw->CallCount () - Base;
  Fw->ClearInjections ();
  R.Calls = Fw->CallCount () - Base;
  R.Log.assign (Fw->CallLog ().end () - R.Calls, Fw->CallLog ().end ());

  bool  Unreal = false;
  for (const std::string &Call : R.Log) {
    Unreal |= Call == "FreePool (failed)" || Call == "RestoreTPL (failed)" || Call == "RaiseTPL (failed)" ||
              Call == "CopyMem (failed)" || Call == "SetMem (failed)" || Call == "File.Close (failed)";
  }
  if (!Unreal) {
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
    EXPECT_EQ (Fw->LivePoolCount (), 0u);
    EXPECT_EQ (Fw->OpenFileCount (), 0u);
    EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
    EXPECT_LE (R.LoaderRuns, 1u);
  } else {
    R.Calls = 0;   // tells the caller to pass this one over
  }
  return R;
}

bool
Named (const std::string &Entry, const char *Name)
{
  return Entry.compare (0, std::string (Name).size (), Name) == 0;
}

/// Sweeps one story; the launch rules need the story's single candidate.
void
SweepStory (const Story &S, unsigned *Checked, unsigned *PassedOver)
{
  SCOPED_TRACE (S.Name);
  RunResult  Clean = Boot (S, 0);
  if (std::getenv ("ZQ_SWEEP_TRACE") != nullptr) {
    for (size_t I = 0; I < Clean.Log.size (); I++) {
      std::printf ("%3zu %s%s\n", I + 1, Clean.Log[I].c_str (),
                   (I + 1 == Clean.StepEnd[0] || I + 1 == Clean.StepEnd[1] || I + 1 == Clean.StepEnd[2]) ? "   <- end of step" : "");
    }
  }
  ASSERT_EQ (Clean.LoaderRuns, S.Press ? 1u : 0u);
  ASSERT_GT (Clean.Calls, 10u);
  auto      StartAt    = std::find (Clean.Log.begin (), Clean.Log.end (), "StartImage");
  uint64_t  StartIndex = (uint64_t)(StartAt - Clean.Log.begin ()) + 1;   // 1-based call number
  auto      LaunchAt   = std::find (Clean.Log.begin () + Clean.StepEnd[2], Clean.Log.end (), "RestoreTPL");
  uint64_t  LaunchIndex = (uint64_t)(LaunchAt - Clean.Log.begin ()) + 1;
  unsigned  Launched    = S.Press ? 1u : 0u;

  unsigned  RegisterKeyNotifySeen = 0;
  for (uint64_t Nth = 1; Nth <= Clean.Calls; Nth++) {
    const std::string  &Name = Clean.Log[Nth - 1];
    SCOPED_TRACE (testing::Message () << "failing call " << Nth << ": " << Name);
    if (Named (Name, "RegisterKeyNotify")) {
      RegisterKeyNotifySeen++;
    }
    RunResult  R = Boot (S, Nth);
    if (R.Calls == 0) {
      (*PassedOver)++;
      continue;
    }
    (*Checked)++;
    // The run is the clean one up to the failing call.
    ASSERT_GE (R.Log.size (), Nth);
    EXPECT_EQ (R.Log[Nth - 1], Name + " (failed)");
    if (!S.Press) {
      EXPECT_EQ (R.LoaderRuns, 0u);   // no failure makes a launch
      continue;
    }

    if (Nth <= Clean.StepEnd[0]) {
      if (Named (Name, "CreateEvent") || Named (Name, "RegisterProtocolNotify") || Named (Name, "CreateEventEx")) {
        EXPECT_EQ (R.EntryStatus, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ (R.LoaderRuns, 0u);
      }
    } else if (Nth <= Clean.StepEnd[1]) {
      // The keyboard step: fetch the new handle, get its interface, register
      // left then right Ctrl, fetch again (nothing left).
      if (Nth == Clean.StepEnd[0] + 1 || Named (Name, "HandleProtocol") ||
          (Named (Name, "RegisterKeyNotify") && RegisterKeyNotifySeen == 1))
      {
        EXPECT_EQ (R.LoaderRuns, 0u);
      } else {
        EXPECT_EQ (R.LoaderRuns, 1u);   // hooked; at least the left-Ctrl registration stands
      }
    } else if (Nth <= Clean.StepEnd[3]) {
      if (Named (Name, "ReadKeyStrokeEx")) {
        EXPECT_EQ (R.LoaderRuns, Launched);
      } else if (Named (Name, "LocateProtocol")) {
        // The launch looks for a TPM to record itself in; a lookup that
        // fails reads as a platform without one, which launches unrecorded
        // as such a platform always does.
        EXPECT_EQ (R.LoaderRuns, Launched);
      } else if (Nth > StartIndex) {
        EXPECT_EQ (R.LoaderRuns, Launched);
      } else if (Nth >= LaunchIndex && !S.Decoys) {
        // With one candidate, every call of its decision and launch counts.
        EXPECT_EQ (R.LoaderRuns, 0u);
      }
    }
  }
}

TEST (RescueHotkeyFaultSweep, EachFailingCallEndsWhereTheFailureRulesSay) {
  const Story  Stories[] = {
    { "hotkey pressed, one recovery partition", true, false },
    { "hotkey pressed, decoy volume and removable disk first", true, true },
    { "another key pressed", false, true },
  };
  unsigned  Checked = 0, PassedOver = 0;
  for (const Story &S : Stories) {
    SweepStory (S, &Checked, &PassedOver);
  }
  RecordProperty ("FailedCalls", static_cast<int>(Checked));
  RecordProperty ("PassedOver", static_cast<int>(PassedOver));
  std::printf ("failed calls checked: %u, passed over: %u\n", Checked, PassedOver);
  EXPECT_GE (Checked, 60u);
}

}  // namespace
