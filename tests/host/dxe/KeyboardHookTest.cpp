// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Keyboard hook and ready-to-boot: which keys count, which keyboards are
// hooked, and what is left registered afterwards.

#include "BootStory.h"

namespace zqdxe {
namespace {

class KeyboardHookTest : public BootStory {
protected:
  void
  SetUp () override
  {
    BootStory::SetUp ();
    AddRecovery (RecoverySetup ());
  }
};

TEST_F (KeyboardHookTest, EitherCtrlWithBackslashLaunchesOnceAtReadyToBoot) {
  for (bool Left : { true, false }) {
    SCOPED_TRACE (Left ? "left Ctrl" : "right Ctrl");
    Reboot ();
    Placed  P = AddRecovery (RecoverySetup ());
    EXPECT_EQ (Arm (), EFI_SUCCESS);
    Keyboard  *K = Fw->PlugKeyboard ();
    K->Press (CtrlBackslash (Left));
    EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 1);
    EXPECT_TRUE (Runs.empty ());   // nothing happens before ready-to-boot

    Fw->SignalReadyToBoot ();
    ASSERT_EQ (Runs.size (), 1u);
    EXPECT_EQ (Runs[0].Device, P.TheVolume->Handle);
    EXPECT_EQ (Runs[0].Parent, Driver);
    EXPECT_EQ (Runs[0].Tpl, (EFI_TPL)TPL_APPLICATION);
    // The hotkey stroke was taken off the keyboard; the right-Ctrl
    // registration is removed, the left-Ctrl one stays.
    EXPECT_TRUE (K->Queue.empty ());
    ASSERT_EQ (K->LiveRegistrations (), 1u);
    EXPECT_EQ (K->LiveRegistrationList ()[0]->Key.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
    EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
    EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
    ExpectClean ();

    // A second ready-to-boot runs nothing of the driver.
    K->Press (CtrlBackslash (Left));
    unsigned  Reads = K->ReadKeyStrokeCalls;
    Fw->SignalReadyToBoot ();
    EXPECT_EQ (Runs.size (), 1u);
    EXPECT_EQ (K->ReadKeyStrokeCalls, Reads);
  }
}

TEST_F (KeyboardHookTest, OtherKeysDoNotCount) {
  const EFI_KEY_DATA  Keys[] = {
    PlainKey (L'\\'),
    PlainKey (L'\\', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED),
    PlainKey (L'\\', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED),
    PlainKey (L'/', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED),
    PlainKey (0, SCAN_F12, EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED),
  };
  for (const EFI_KEY_DATA &Key : Keys) {
    SCOPED_TRACE (testing::Message () << std::hex << Key.Key.UnicodeChar << " " << Key.KeyState.KeyShiftState);
    Reboot ();
    AddRecovery (RecoverySetup ());
    Arm ();
    Keyboard  *K = Fw->PlugKeyboard ();
    K->Press (Key);
    Fw->SignalReadyToBoot ();
    EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 0);
    EXPECT_TRUE (Runs.empty ());
    ExpectClean ();
  }
}

TEST_F (KeyboardHookTest, WithoutHotkeyTheCleanUpStillHappens) {
  Keyboard  *K = Boot (false);
  EXPECT_TRUE (Runs.empty ());
  EXPECT_EQ (K->ReadKeyStrokeCalls, 1u);
  EXPECT_EQ (K->LiveRegistrations (), 1u);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  EXPECT_EQ (Fw->Calls ("ReadBlocks"), 0u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, KeyboardsHookedOneAfterTheOther) {
  Arm ();
  Keyboard  *First  = Fw->PlugKeyboard ();
  Keyboard  *Second = Fw->PlugKeyboard ();
  EXPECT_EQ (First->LiveRegistrations (), 2u);
  EXPECT_EQ (Second->LiveRegistrations (), 2u);
  EXPECT_EQ (::RescueHotkey::mTextInputEx, &Second->TextInputEx);
  EXPECT_EQ (::RescueHotkey::mKeyNotifyHandle, Second->LiveRegistrationList ()[1]);

  First->Press (CtrlBackslash (false));   // the first keyboard still counts
  Fw->SignalReadyToBoot ();
  EXPECT_EQ (Runs.size (), 1u);
  EXPECT_EQ (First->LiveRegistrations (), 2u);
  EXPECT_EQ (Second->LiveRegistrations (), 1u);
  EXPECT_EQ (First->ReadKeyStrokeCalls, 0u);
  EXPECT_EQ (Second->ReadKeyStrokeCalls, 1u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, KeyboardsArrivingTogetherAreHookedInOneRun) {
  Arm ();
  // Both arrive while the TPL holds the keyboard-arrival notification back.
  EFI_TPL  Old = Fw->RaiseTpl (TPL_NOTIFY);
  Keyboard  *First  = Fw->PlugKeyboard ();
  Keyboard  *Second = Fw->PlugKeyboard ();
  unsigned  Before = Fw->Calls ("LocateHandle");
  Fw->RestoreTpl (Old);
  // Each installation signalled the event, but it ran once and fetched
  // both handles, then NOT_FOUND.
  EXPECT_EQ (Fw->Calls ("LocateHandle") - Before, 3u);
  EXPECT_EQ (First->LiveRegistrations (), 2u);
  EXPECT_EQ (Second->LiveRegistrations (), 2u);
  EXPECT_EQ (::RescueHotkey::mTextInputEx, &Second->TextInputEx);
}

TEST_F (KeyboardHookTest, FailedLeftCtrlRegistrationSkipsOnlyThatKeyboard) {
  Arm ();
  Fw->FailService ("RegisterKeyNotify", 1, EFI_OUT_OF_RESOURCES);
  Keyboard  *First  = Fw->PlugKeyboard ();
  Keyboard  *Second = Fw->PlugKeyboard ();
  EXPECT_EQ (First->LiveRegistrations (), 0u);
  EXPECT_EQ (Second->LiveRegistrations (), 2u);
  First->Press (CtrlBackslash (false));
  EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 0);
  Second->Press (CtrlBackslash (false));
  EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 1);
}

TEST_F (KeyboardHookTest, RunFetchingNothingLeavesNoKeyboardYetHotkeyStillLaunches) {
  Arm ();
  Keyboard  *K = Fw->PlugKeyboard ();
  K->Press (CtrlBackslash (true));
  // A keyboard comes and goes before the arrival notification runs: that
  // run fetches no handle and forgets the hooked keyboard.
  EFI_TPL   Old     = Fw->RaiseTpl (TPL_NOTIFY);
  Keyboard  *Passing = Fw->PlugKeyboard ();
  Fw->Uninstall (Passing->Handle, gEfiSimpleTextInputExProtocolGuid, &Passing->TextInputEx);
  Fw->RestoreTpl (Old);
  EXPECT_EQ (::RescueHotkey::mTextInputEx, nullptr);

  Fw->SignalReadyToBoot ();
  EXPECT_EQ (Runs.size (), 1u);
  EXPECT_EQ (K->ReadKeyStrokeCalls, 0u);
  EXPECT_EQ (K->LiveRegistrations (), 2u);   // nothing removed
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, NoKeyboardEverHooked) {
  Arm ();
  Fw->SignalReadyToBoot ();
  EXPECT_TRUE (Runs.empty ());
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, KeyboardListFailureStillClosesTheEvent) {
  Arm ();
  Keyboard  *K = Fw->PlugKeyboard ();
  Fw->FailService ("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  Fw->SignalReadyToBoot ();
  EXPECT_EQ (K->LiveRegistrations (), 2u);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, KeyboardArrivingWhileLoaderRunsIsHookedAndTakesTheRemoval) {
  // The launch runs at TPL_APPLICATION, so the arrival notification runs
  // inside the loader and replaces the recorded keyboard.
  Keyboard  *During = nullptr;
  LoaderAction = [&] { During = Fw->PlugKeyboard (); };
  Keyboard  *K = Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  ASSERT_NE (During, nullptr);
  EXPECT_EQ (K->LiveRegistrations (), 2u);
  EXPECT_EQ (During->LiveRegistrations (), 1u);
  ExpectClean ();
}

TEST_F (KeyboardHookTest, KeyboardAfterReadyToBootIsStillHooked) {
  Boot (false);
  Keyboard  *Late = Fw->PlugKeyboard ();
  EXPECT_EQ (Late->LiveRegistrations (), 2u);
  Late->Press (CtrlBackslash (true));
  EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 1);
  EXPECT_TRUE (Runs.empty ());
}

// A loader that boots on signals ready-to-boot before it boots, while the
// driver's notification is still running at TPL_APPLICATION underneath it.
TEST_F (KeyboardHookTest, LoaderSignallingReadyToBootStartsEachLoaderOnce) {
  for (bool EveryRun : { false, true }) {
    for (unsigned Volumes : { 1u, 2u }) {
      SCOPED_TRACE (testing::Message () << (EveryRun ? "signals on every run, " : "signals once, ") << Volumes << " volume(s)");
      Reboot ();
      AddRecovery (RecoverySetup ());
      if (Volumes == 2) {
        RecoverySetup  Second;
        Second.DiskPort   = 3;
        Second.VolumePort = 3;
        AddRecovery (Second);
      }

      unsigned  Signals = 0;
      LoaderAction = [&] {
                       if (EveryRun || (Signals == 0)) {
                         Signals++;
                         SignalReadyToBootFromImage (gST);
                       }
                     };
      ASSERT_EQ (Arm (), EFI_SUCCESS);
      Keyboard  *K = Fw->PlugKeyboard ();
      K->Press (CtrlBackslash (true));
      unsigned  ClosesBefore = Fw->Calls ("CloseEvent");
      Fw->SignalReadyToBoot ();
      EXPECT_EQ (Runs.size (), Volumes);
      EXPECT_EQ (NestedRuns, 0u);
      EXPECT_EQ (Signals, EveryRun ? Volumes : 1u);
      // The core's own signal and each of the loader's close their event;
      // the driver closes its own once.
      EXPECT_EQ (Fw->Calls ("CloseEvent") - ClosesBefore, Signals + 1);
      EXPECT_EQ (K->ReadKeyStrokeCalls, 1u);
      EXPECT_EQ (K->LiveRegistrations (), 1u);
      EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
      ExpectClean ();
    }
  }
}

// Keyboards come and go before ready-to-boot, or while the loader runs: the
// driver never calls into one that is gone, and a hotkey pressed on a
// keyboard that was unplugged afterwards still counts.
TEST_F (KeyboardHookTest, KeyboardsThatComeAndGo) {
  enum When { BeforeReadyToBoot, WhileLoaderRuns };
  struct Case {
    const char  *Name;
    unsigned    Keyboards;      // plugged one after the other
    int         PressOn;        // index, or -1 for no press
    unsigned    UnplugIndex;
    When        Unplug;
    bool        PlugAnother;    // after the unplug, before ready-to-boot
  };
  const Case  Cases[] = {
    { "press, then unplug",                      1, 0,  0, BeforeReadyToBoot, false },
    { "press, unplug, plug another",             1, 0,  0, BeforeReadyToBoot, true  },
    { "unplug without a press",                  1, -1, 0, BeforeReadyToBoot, false },
    { "two plugged, press on the first, unplug it", 2, 0, 0, BeforeReadyToBoot, false },
    { "two plugged, press on the first, unplug the second", 2, 0, 1, BeforeReadyToBoot, false },
    { "press, the loader unplugs the keyboard",  1, 0,  0, WhileLoaderRuns,   false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reboot ();
    AddRecovery (RecoverySetup ());
    ASSERT_EQ (Arm (), EFI_SUCCESS);
    std::vector<Keyboard *>  Plugged;
    for (unsigned Index = 0; Index < C.Keyboards; Index++) {
      Plugged.push_back (Fw->PlugKeyboard ());
    }

    if (C.PressOn >= 0) {
      Plugged[C.PressOn]->Press (CtrlBackslash (true));
    }

    Keyboard  *Gone = Plugged[C.UnplugIndex];
    if (C.Unplug == BeforeReadyToBoot) {
      Fw->UnplugKeyboard (Gone);
    } else {
      LoaderAction = [&] { Fw->UnplugKeyboard (Gone); };
    }

    if (C.PlugAnother) {
      Plugged.push_back (Fw->PlugKeyboard ());
    }

    Fw->SignalReadyToBoot ();
    EXPECT_EQ (Runs.size (), C.PressOn >= 0 ? 1u : 0u);
    EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
    ExpectClean ();
    // The keyboard hooked last, when still there, gave up one key stroke
    // and its right-Ctrl registration; earlier ones keep both.
    Keyboard  *Last = Plugged.back ();
    for (Keyboard *K : Plugged) {
      if (K->Unplugged) {
        continue;
      }

      EXPECT_EQ (K->ReadKeyStrokeCalls, (K == Last) ? 1u : 0u);
      EXPECT_EQ (K->LiveRegistrations (), (K == Last) ? 1u : 2u);
    }
  }
}

}  // namespace
}  // namespace zqdxe
