// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The hotkey on consoles that report no shift state. Built into two test
// programs: with the driver as the package ships it, and with its
// serial-console feature flag on; the expectations follow the flag the
// driver was built with.

#include "BootStory.h"

namespace zqdxe {
namespace {

const bool  kSerialControlChar = FeaturePcdGet (PcdRecoveryHotkeySerialControlChar);

class SerialConsoleTest : public BootStory {};

// Each key typed once on one of the two consoles of a machine that has a
// USB keyboard and a serial console at the same time.
TEST_F (SerialConsoleTest, OnlyCtrlBackslashCountsOnEveryConsole) {
  struct Case {
    const char    *Name;
    KeyboardKind  Console;
    EFI_KEY_DATA  Key;
    bool          Launches;
  };
  const Case  Cases[] = {
    { "backslash on the terminal",                 KeyboardKind::Terminal, TerminalKey (L'\\'),                    false              },
    { "Ctrl+backslash on the terminal (0x1C)",     KeyboardKind::Terminal, TerminalKey (kTerminalCtrlBackslash),   kSerialControlChar },
    { "another control character on the terminal", KeyboardKind::Terminal, TerminalKey (0x1D),                     false              },
    { "left Ctrl+backslash on the USB keyboard",   KeyboardKind::Usb,      CtrlBackslash (true),                   true               },
    { "right Ctrl+backslash on the USB keyboard",  KeyboardKind::Usb,      CtrlBackslash (false),                  true               },
    { "backslash on the USB keyboard",             KeyboardKind::Usb,      PlainKey (L'\\'),                       false              },
  };
  for (bool TerminalFirst : { true, false }) {
    for (const Case &C : Cases) {
      SCOPED_TRACE (testing::Message () << C.Name << (TerminalFirst ? ", terminal plugged first" : ", terminal plugged last"));
      Reboot ();
      AddRecovery (RecoverySetup ());
      ASSERT_EQ (Arm (), EFI_SUCCESS);
      Keyboard  *First    = Fw->PlugKeyboard (TerminalFirst ? KeyboardKind::Terminal : KeyboardKind::Usb);
      Keyboard  *Second   = Fw->PlugKeyboard (TerminalFirst ? KeyboardKind::Usb : KeyboardKind::Terminal);
      Keyboard  *Terminal = TerminalFirst ? First : Second;
      Keyboard  *Usb      = TerminalFirst ? Second : First;
      ((C.Console == KeyboardKind::Terminal) ? Terminal : Usb)->Press (C.Key);
      EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, C.Launches ? 1 : 0);
      Fw->SignalReadyToBoot ();
      EXPECT_EQ (Runs.size (), C.Launches ? 1u : 0u);
      ExpectClean ();
    }
  }
}

// With the flag off a keyboard gets exactly the two Ctrl+backslash
// registrations; with it on, the terminal form is registered third.
TEST_F (SerialConsoleTest, RegistrationsFollowTheFlag) {
  ASSERT_EQ (Arm (), EFI_SUCCESS);
  Keyboard  *K = Fw->PlugKeyboard ();
  auto      Live = K->LiveRegistrationList ();
  ASSERT_EQ (Live.size (), kSerialControlChar ? 3u : 2u);
  const struct {
    CHAR16    Char;
    UINT32    Shift;
  } Expected[] = {
    { L'\\',                  EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED  },
    { L'\\',                  EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED },
    { kTerminalCtrlBackslash, 0                                                 },
  };
  for (size_t Index = 0; Index < Live.size (); Index++) {
    SCOPED_TRACE (Index);
    EXPECT_EQ (Live[Index]->Key.Key.ScanCode, SCAN_NULL);
    EXPECT_EQ (Live[Index]->Key.Key.UnicodeChar, Expected[Index].Char);
    EXPECT_EQ (Live[Index]->Key.KeyState.KeyShiftState, Expected[Index].Shift);
    EXPECT_EQ (Live[Index]->Key.KeyState.KeyToggleState, 0u);
  }

  EXPECT_EQ (::RescueHotkey::mKeyNotifyHandle, Live.back ());
}

}  // namespace
}  // namespace zqdxe
