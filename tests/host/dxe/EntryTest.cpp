// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Driver entry: the configuration read through the flash directory, the
// feature switch, and arming of the two notifications.

#include "BootStory.h"
#include "ConfigReadSpy.h"

#include <cstring>

namespace zqdxe {
namespace {

constexpr UINT32  kCnf1 = 0x434E4631;

// Fixture for the driver's entry point; each helper call starts the driver once through Arm and
// checks the configuration read it made.
class EntryTest : public BootStory {
protected:
  // Starts the driver and returns the one configuration read of its entry.
  ConfigReadSpy::Call
  ArmAndWatch (
    std::function<void ()>  Tweak = nullptr,
    EFI_STATUS              *Status = nullptr
    )
  {
    // Clears the spy first so that only reads made by this Arm are counted, and the single-read
    // check below holds per call.
    ConfigReadSpy::Reset ();
    EFI_STATUS  Result = Arm (Tweak);
    if (Status != nullptr) {
      *Status = Result;
    }

    EXPECT_EQ (ConfigReadSpy::Calls ().size (), 1u);
    // With no recorded read, the returned buffers are filled with 0xEE so that later checks on
    // After (such as the enable byte at 0x49) fail visibly instead of indexing an empty vector.
    if (ConfigReadSpy::Calls ().empty ()) {
      return ConfigReadSpy::Call { 0, 0, Bytes (256, 0xEE), Bytes (256, 0xEE) };
    }

    const ConfigReadSpy::Call  &C = ConfigReadSpy::Calls ().front ();
    EXPECT_EQ (C.Signature, kCnf1);
    // The entry reads exactly 256 bytes of configuration, so every offset checked in these tests,
    // such as 0x49, lies inside the buffer.
    EXPECT_EQ (C.BufferSize, 256u);
    // A CNF1 area that is missing or short leaves the rest of the
    // configuration zero, never whatever was in the buffer before.
    EXPECT_EQ (C.Before, Bytes (256, 0));
    return C;
  }
};

// Returns the first directory row whose signature matches. The loop has no bound, so it is only
// called with signatures the directory holds at that moment.
FLASH_AREA_ENTRY &
Row (
  UINT32  Signature
  )
{
  for (size_t Index = 0; ; Index++) {
    if (::RescueHotkey::mFlashAreaDirectory[Index].Signature == Signature) {
      return ::RescueHotkey::mFlashAreaDirectory[Index];
    }
  }
}

TEST_F (EntryTest, OnlyEnableByteOneArmsTheDriver) {
  struct Case {
    uint8_t  Enable;
    bool     Armed;
  };
  // The enable byte counts only when it is exactly 1; 0, 2 and 0xFF must all leave the driver off.
  for (Case C : { Case { 1, true }, Case { 0, false }, Case { 2, false }, Case { 0xFF, false } }) {
    SCOPED_TRACE (int(C.Enable));
    Flash::WriteByte (kEnableByte, C.Enable);
    size_t  EventsBefore = Fw->LiveEventCount ();
    EFI_STATUS  Status;
    // The configuration byte at offset 0x49 is the enable byte, so it must equal the value just
    // written to flash.
    EXPECT_EQ (ArmAndWatch (nullptr, &Status).After[0x49], C.Enable);

    EXPECT_EQ (::RescueHotkey::mParentImageHandle, Driver);
    EXPECT_EQ (::RescueHotkey::mRecoveryHotkeyPressed, 0);
    if (C.Armed) {
      EXPECT_EQ (Status, EFI_SUCCESS);
      // Arming adds two events: the ready-to-boot group event and the one behind the
      // keyboard-arrival notification.
      EXPECT_EQ (Fw->LiveEventCount (), EventsBefore + 2);
      EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 1u);
      EXPECT_EQ (Fw->LiveProtocolNotifyCount (), 1u);
      EXPECT_FALSE (Fw->IsUnloaded (Driver));
    } else {
      // Nothing armed, and the error status has the firmware unload the
      // idle image.
      EXPECT_EQ (Status, EFI_UNSUPPORTED);
      EXPECT_EQ (Fw->LiveEventCount (), EventsBefore);
      EXPECT_EQ (Fw->LiveProtocolNotifyCount (), 0u);
      EXPECT_TRUE (Fw->IsUnloaded (Driver));
      // Even with a keyboard plugged, the hotkey pressed and ready-to-boot signalled, an unarmed
      // driver registers nothing and reads no key.
      Keyboard  *K = Fw->PlugKeyboard ();
      K->Press (CtrlBackslash (true));
      Fw->SignalReadyToBoot ();
      EXPECT_EQ (K->LiveRegistrations (), 0u);
      EXPECT_EQ (K->ReadKeyStrokeCalls, 0u);
    }

    EXPECT_TRUE (Runs.empty ());
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
    // Reboot resets the firmware for the next value, so each case starts from fresh events and a
    // loaded image.
    Reboot ();
  }
}

TEST_F (EntryTest, DirectoryVariantsDecideWhatIsRead) {
  // Flash: the CNF1 area says off, the CNFG area at offset 0 says on.
  Flash::WriteByte (kEnableByte, 0);
  // Writing 0 at the CNF1 enable byte and 1 at offset 0x049 makes the result reveal which area was
  // read: 0 for CNF1, 1 for the area at offset 0.
  Flash::WriteByte (0x049, 1);
  const UINT32  Cnf1 = 0x434E4631;
  const UINT32  Cnfg = 0x434E4647;

  struct Case {
    const char              *Name;
    std::function<void ()>  Tweak;
    uint8_t                 ExpectEnable;
  };
  const Case  Cases[] = {
    { "built-in directory", [] {}, 0 },
    { "no CNF1 row", [&] { Row (Cnf1).Signature = 0x434E4632; }, 0 },
    { "terminator first", [] { ::RescueHotkey::mFlashAreaDirectory[0].Signature = 0xFFFFFFFF; }, 0 },
    { "two CNF1 rows, first wins", [&] { Row (Cnfg).Signature = Cnf1; }, 1 },
    { "signature bytes reading CNF1 in memory", [&] {
        Row (Cnf1).Signature = 0x31464E43;
        Row (Cnfg).Signature = 0x31464E43;
      }, 0 },
    { "area of 0x49 bytes", [&] { Row (Cnfg).Signature = Cnf1; Row (Cnf1).Size = 0x49; }, 0 },
    { "area of 0x4A bytes", [&] { Row (Cnfg).Signature = Cnf1; Row (Cnf1).Size = 0x4A; }, 1 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reboot ();
    // Reboot restores the flash, so both enable bytes are rewritten for every case.
    Flash::WriteByte (kEnableByte, 0);
    Flash::WriteByte (0x049, 1);
    EFI_STATUS  Status;
    EXPECT_EQ (ArmAndWatch (C.Tweak, &Status).After[0x49], C.ExpectEnable);
    EXPECT_EQ (Status, C.ExpectEnable == 1 ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
  }
}

TEST_F (EntryTest, NoMatchingRowLeavesConfigurationZero) {
  Flash::Write (0xE00, Bytes (0x100, 0x5A));
  EFI_STATUS  Status;
  // With the terminator as the first row, no area is found, so the 0x5A bytes at 0xE00 never reach
  // the buffer.
  EXPECT_EQ (ArmAndWatch ([] { ::RescueHotkey::mFlashAreaDirectory[0].Signature = 0xFFFFFFFF; }, &Status).After, Bytes (256, 0));
  EXPECT_EQ (Status, EFI_UNSUPPORTED);
}

TEST_F (EntryTest, ConfigurationIsTheWholeCnf1Area) {
  Bytes  Area (0x100);
  for (size_t Index = 0; Index < Area.size (); Index++) {
    // The pattern Index * 7 + 3 gives neighbouring bytes different values, so a shifted or
    // truncated copy cannot match.
    Area[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }

  Area[0x49] = 1;
  Flash::Write (0xE00, Area);
  EFI_STATUS  Status;
  EXPECT_EQ (ArmAndWatch (nullptr, &Status).After, Area);
  EXPECT_EQ (Status, EFI_SUCCESS);
}

TEST_F (EntryTest, CachedAreaIsFilledOnceThenReadFromCache) {
  Bytes     Cache (0x100, 0xEE);
  uint64_t  CacheAddress = reinterpret_cast<uintptr_t>(Cache.data ());
  EFI_STATUS  Status;
  // Row 5 is the CNF1 row, checked below. Giving it a cache buffer makes this first read fill the
  // cache from flash.
  Bytes       Read = ArmAndWatch ([&] { ::RescueHotkey::mFlashAreaDirectory[5].CacheBuffer = CacheAddress; }, &Status).After;
  EXPECT_EQ (Status, EFI_SUCCESS);

  FLASH_AREA_ENTRY  &Cnf1 = ::RescueHotkey::mFlashAreaDirectory[5];
  UINT32            Signature = Cnf1.Signature;   // packed field: read by value
  ASSERT_EQ (Signature, 0x434E4631u);
  EXPECT_EQ (Cnf1.Cached, 1);
  EXPECT_EQ (Cache[0x49], 1);
  EXPECT_EQ (Cache[0x00], 0);
  EXPECT_EQ (Read, Bytes (Cache.begin (), Cache.end ()));

  // The flash changes; a second read in the same image sees the cache.
  Flash::WriteByte (kEnableByte, 0);
  // After the flash changes, the second read must still return 1 and 0 from the cache rather than
  // the new 0 and 0x77.
  Flash::WriteByte (0xE00, 0x77);
  UINT8  Second[256];
  memset (Second, 0xCC, sizeof (Second));
  ::RescueHotkey::ReadFlashArea (0x434E4631, Second, sizeof (Second));
  EXPECT_EQ (Second[0x49], 1);
  EXPECT_EQ (Second[0x00], 0);
}

// A cached row of size zero is marked cached, yet nothing is copied: the cache keeps its 9s and
// the configuration stays zero.
TEST_F (EntryTest, ZeroSizeCachedAreaCopiesNothingButIsMarkedCached) {
  UINT8  Cache[4] = { 9, 9, 9, 9 };
  Bytes  Read = ArmAndWatch ([&] {
    ::RescueHotkey::mFlashAreaDirectory[5].CacheBuffer = reinterpret_cast<uintptr_t>(Cache);
    ::RescueHotkey::mFlashAreaDirectory[5].Size        = 0;
  }).After;
  EXPECT_EQ (::RescueHotkey::mFlashAreaDirectory[5].Cached, 1);
  EXPECT_EQ (Cache[0], 9);
  EXPECT_EQ (Read, Bytes (256, 0));
}

TEST_F (EntryTest, AreaLongerThanBufferCopiesOnlyBufferSize) {
  UINT8  Buffer[0x20];
  memset (Buffer, 0xCC, sizeof (Buffer));
  Flash::Write (0xE00, Bytes (0x100, 0x11));
  ::RescueHotkey::ReadFlashArea (0x434E4631, Buffer, 0x10);
  EXPECT_EQ (Bytes (Buffer, Buffer + 0x10), Bytes (0x10, 0x11));
  EXPECT_EQ (Bytes (Buffer + 0x10, Buffer + 0x20), Bytes (0x10, 0xCC));
}

TEST_F (EntryTest, FirmwareRevisionGate) {
  // A 2.00 system table arms the driver. With 1.10, the entry returns EFI_UNSUPPORTED and
  // registers no ready-to-boot event.
  Fw->SystemTable ()->Hdr.Revision = EFI_2_00_SYSTEM_TABLE_REVISION;
  EXPECT_EQ (Arm (), EFI_SUCCESS);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 1u);

  Reboot ();
  size_t  Before = Fw->LiveEventCount ();
  Fw->SystemTable ()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  EXPECT_EQ (Arm (), EFI_UNSUPPORTED);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  // The keyboard-arrival event names code of the unloaded image: it is gone.
  EXPECT_EQ (Fw->LiveEventCount (), Before);
  EXPECT_EQ (Fw->LiveProtocolNotifyCount (), 0u);
  EXPECT_TRUE (Fw->IsUnloaded (Driver));
  Keyboard  *K = Fw->PlugKeyboard ();
  EXPECT_EQ (K->LiveRegistrations (), 0u);
  EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
}

TEST_F (EntryTest, FailedArmingStepReturnsItsStatusAndLeavesNoEvent) {
  struct Case {
    const char  *Service;
    EFI_STATUS  Status;
  };
  for (Case C : { Case { "CreateEvent", EFI_OUT_OF_RESOURCES }, Case { "RegisterProtocolNotify", EFI_OUT_OF_RESOURCES },
                  Case { "CreateEventEx", EFI_INVALID_PARAMETER } })
  {
    SCOPED_TRACE (C.Service);
    Reboot ();
    size_t  Before = Fw->LiveEventCount ();
    // Only the first call to the named service fails. The entry must return that status and close
    // whatever event it had already created.
    Fw->FailService (C.Service, 1, C.Status);
    EXPECT_EQ (Arm (), C.Status);
    EXPECT_EQ (Fw->LiveEventCount (), Before);
    EXPECT_EQ (Fw->LiveProtocolNotifyCount (), 0u);
    EXPECT_TRUE (Fw->IsUnloaded (Driver));
    // A keyboard arriving later finds nothing of the driver.
    Keyboard  *K = Fw->PlugKeyboard ();
    EXPECT_EQ (K->LiveRegistrations (), 0u);
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
  }
}

TEST_F (EntryTest, OnlyKeyboardsInstalledAfterArmingAreHooked) {
  // A keyboard present before arming is not hooked. The one plugged afterwards gets two
  // registrations and becomes the recorded keyboard.
  Keyboard  *Early = Fw->PlugKeyboard ();
  EXPECT_EQ (Arm (), EFI_SUCCESS);
  Keyboard  *Late = Fw->PlugKeyboard ();
  EXPECT_EQ (Early->LiveRegistrations (), 0u);
  EXPECT_EQ (Late->LiveRegistrations (), 2u);
  EXPECT_EQ (::RescueHotkey::mTextInputEx, &Late->TextInputEx);
}

}  // namespace
}  // namespace zqdxe
