// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The DXE model's own rules where the driver's tests lean on them: TPL and
// notification dispatch, protocol-notify hand-out, pool checks, Block I/O
// and GetInfo rules, key matching, and images.

#include "BootStory.h"

#include <cstring>

#if defined (__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zqdxe {
namespace {

// Exercises the simulated DXE boot services that the driver's tests run against, calling them
// through gBS and the Firmware object's hooks and checking status codes, counters and the fault
// log. Each test builds its own Firmware before touching gBS. Notification callbacks append to the
// shared gOrder list, which a test clears before signalling so that the list shows dispatch order.
// Faults() collects caller errors the model detects, so tests check its size after a deliberate
// misuse.
std::vector<std::string>  gOrder;

// A notification that drops the TPL to TPL_APPLICATION from inside its own callback; the markers
// on each side show which pending notifications run during that RestoreTPL.
VOID EFIAPI
LowersTpl (EFI_EVENT Event, VOID *Context)
{
  gOrder.push_back ("lowering:start");
  gBS->RestoreTPL (TPL_APPLICATION);
  gOrder.push_back ("lowering:end");
}

// Context must point to a NUL-terminated string, which is appended as a new std::string, so
// passing a string literal as Context is enough.
VOID EFIAPI
Records (EFI_EVENT Event, VOID *Context)
{
  gOrder.push_back (static_cast<const char *>(Context));
}

// Group GUID for the event group in the first test; only its identity matters.
const EFI_GUID  kGroup = { 0x11111111, 0x2222, 0x3333, { 4, 4, 4, 4, 4, 4, 4, 4 } };
// Protocol GUID for the notify and locate test, under which three interfaces are installed.
EFI_GUID        kProto = { 0x55555555, 0x6666, 0x7777, { 8, 8, 8, 8, 8, 8, 8, 8 } };

TEST (DxeModel, NotificationThatLowersTplRunsTheRestOfItsLevelInside) {
  Firmware   Fw;
  EFI_EVENT  A, B, C;
  gOrder.clear ();
  // Two TPL_CALLBACK events and one TPL_NOTIFY event in one group, created in this order; A is the
  // one that lowers the TPL when it runs.
  ASSERT_EQ (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LowersTpl, nullptr, &kGroup, &A), EFI_SUCCESS);
  ASSERT_EQ (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Records, (VOID *)"second", &kGroup, &B), EFI_SUCCESS);
  ASSERT_EQ (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Records, (VOID *)"notify", &kGroup, &C), EFI_SUCCESS);
  Fw.SignalEventGroup (kGroup);
  // TPL_NOTIFY first; the callback that lowers the TPL dispatches the rest
  // of the TPL_CALLBACK queue before it returns, as the DXE core does.
  EXPECT_EQ (gOrder, (std::vector<std::string>{ "notify", "lowering:start", "second", "lowering:end" }));
  // The group signal leaves the TPL back at TPL_APPLICATION, even though LowersTpl dropped it from
  // inside a callback.
  EXPECT_EQ (Fw.CurrentTpl (), (EFI_TPL)TPL_APPLICATION);

  // Signalled while the TPL is raised, notifications wait for it to drop.
  // (Signalling a group member would signal the whole group.)
  EFI_EVENT  Single;
  ASSERT_EQ (gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Records, (VOID *)"single", &Single), EFI_SUCCESS);
  gOrder.clear ();
  // Old holds the prior level, TPL_APPLICATION, so RestoreTPL(Old) is the step that lets the
  // queued notification run.
  EFI_TPL  Old = gBS->RaiseTPL (TPL_NOTIFY);
  gBS->SignalEvent (Single);
  EXPECT_TRUE (gOrder.empty ());
  gBS->RestoreTPL (Old);
  EXPECT_EQ (gOrder, std::vector<std::string>{ "single" });
  gOrder.clear ();
  // B is a group member, so signalling it alone replays the full group order seen above.
  gBS->SignalEvent (B);
  EXPECT_EQ (gOrder, (std::vector<std::string>{ "notify", "lowering:start", "second", "lowering:end" }));

  EXPECT_EQ (Fw.Faults (), std::vector<std::string>());
  // Raising to TPL_APPLICATION from TPL_APPLICATION leaves the level unchanged, so restoring to
  // TPL_CALLBACK then goes upwards, which the model logs as exactly one fault.
  gBS->RaiseTPL (TPL_APPLICATION - 0);
  gBS->RestoreTPL (TPL_CALLBACK);
  EXPECT_EQ (Fw.Faults ().size (), 1u);   // restoring upwards is a caller error
}

TEST (DxeModel, RegisterNotifyHandsOutOneNewHandlePerCall) {
  Firmware   Fw;
  EFI_EVENT  Event;
  VOID       *Key;
  int        Dummy[3];
  gOrder.clear ();
  Fw.Install (nullptr, kProto, &Dummy[0]);   // before registration: never handed out
  gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Records, (VOID *)"notified", &Event);
  // Key identifies this registration in the ByRegisterNotify lookups below.
  ASSERT_EQ (gBS->RegisterProtocolNotify (&kProto, Event, &Key), EFI_SUCCESS);
  EFI_HANDLE  H1 = Fw.Install (nullptr, kProto, &Dummy[1]);
  EFI_HANDLE  H2 = Fw.Install (nullptr, kProto, &Dummy[2]);
  // The event fired once per install made after registration: two records, not three.
  EXPECT_EQ (gOrder.size (), 2u);

  EFI_HANDLE  Got[2];
  // Size 4 is fewer bytes than one EFI_HANDLE on a 64-bit build; the model answers
  // EFI_BUFFER_TOO_SMALL and sets Size to the one handle it would return.
  UINTN       Size = 4;
  EXPECT_EQ (gBS->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  Size = sizeof (Got);
  // Even with room for two, each ByRegisterNotify call hands out one handle, oldest first, and the
  // too-small call above did not use up H1.
  EXPECT_EQ (gBS->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_SUCCESS);
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  EXPECT_EQ (Got[0], H1);
  EXPECT_EQ (gBS->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_SUCCESS);
  EXPECT_EQ (Got[0], H2);
  // Both handles have been handed out, so the third call finds nothing.
  EXPECT_EQ (gBS->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_NOT_FOUND);

  Size = 0;
  // ByProtocol sees all three installs, including the one made before registration: 3 times
  // sizeof(EFI_HANDLE) bytes.
  EXPECT_EQ (gBS->LocateHandle (ByProtocol, &kProto, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 3 * sizeof (EFI_HANDLE));

  // TEST_PROTOCOL with a null interface pointer only checks for presence: kProto is on H1, Block
  // I/O is not.
  EXPECT_EQ (gBS->OpenProtocol (H1, &kProto, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ (gBS->OpenProtocol (H1, &gEfiBlockIoProtocolGuid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
  VOID  *Interface = &Size;
  // A null handle is refused with EFI_INVALID_PARAMETER.
  EXPECT_EQ (gBS->HandleProtocol (nullptr, &kProto, &Interface), EFI_INVALID_PARAMETER);

  // Closing the event ends the registration.
  gBS->CloseEvent (Event);
  EXPECT_EQ (Fw.LiveProtocolNotifyCount (), 0u);
}

TEST (DxeModel, PoolChecks) {
  Firmware  Fw;
  VOID      *Buffer;
  ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, 24, &Buffer), EFI_SUCCESS);
  // Pool blocks come back 8-byte aligned.
  EXPECT_EQ (reinterpret_cast<uintptr_t>(Buffer) % 8, 0u);
  EXPECT_EQ (Fw.LivePoolCount (), 1u);
  static_cast<uint8_t *>(Buffer)[24] = 0;   // one byte too far
  // FreePool still succeeds on the overrun block, and a second free of the same pointer is
  // refused; the overrun and the double free make the two faults.
  EXPECT_EQ (gBS->FreePool (Buffer), EFI_SUCCESS);
  EXPECT_EQ (gBS->FreePool (Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Fw.Faults ().size (), 2u);

  // With FailAllocation(2) the first allocation goes through and the second fails, as the next two
  // calls show.
  Fw.FailAllocation (2);
  VOID  *First, *Second;
  EXPECT_EQ (gBS->AllocatePool (EfiBootServicesData, 8, &First), EFI_SUCCESS);
  EXPECT_EQ (gBS->AllocatePool (EfiBootServicesData, 8, &Second), EFI_OUT_OF_RESOURCES);
  gBS->FreePool (First);

  // The first CreateEvent after this returns EFI_DEVICE_ERROR even with all-zero arguments; the
  // next one is checked normally and refused, because TPL_APPLICATION is not a valid notify TPL.
  Fw.FailService ("CreateEvent", 1, EFI_DEVICE_ERROR);
  EFI_EVENT  Event;
  EXPECT_EQ (gBS->CreateEvent (0, 0, nullptr, nullptr, &Event), EFI_DEVICE_ERROR);
  EXPECT_EQ (gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Records, nullptr, &Event), EFI_INVALID_PARAMETER);
}

TEST (DxeModel, BlockIoReadRules) {
  Firmware    Fw;
  DiskConfig  Config;
  Config.DevicePath = DevicePathBuilder ().Pci (0x1F, 2).Sata (0).End ();
  Config.IoAlign    = 64;
  Config.LastBlock  = 99;
  // Disk with LastBlock 99 whose block 0 holds an MBR; the byte checked at 0x1BE + 4 is the type
  // field of the first MBR partition entry. Buffer is 64-aligned to meet IoAlign and has 64 spare
  // bytes.
  Disk    *D = Fw.AddDisk (Config, MbrBuilder ().Record (1, 0x12, 1, 2).Build ());
  alignas (64) uint8_t  Buffer[1024 + 64];
  auto  *Blk = &D->BlockIo;
  EXPECT_EQ (Blk->ReadBlocks (Blk, 1, 0, 512, Buffer), EFI_SUCCESS);
  EXPECT_EQ (Buffer[0x1BE + 4], 0x12);
  // 500 bytes breaks the length rule that the 512-byte read meets.
  EXPECT_EQ (Blk->ReadBlocks (Blk, 1, 0, 500, Buffer), EFI_BAD_BUFFER_SIZE);
  // Buffer + 8 breaks the 64-byte IoAlign.
  EXPECT_EQ (Blk->ReadBlocks (Blk, 1, 0, 512, Buffer + 8), EFI_INVALID_PARAMETER);
  // MediaId 2 does not match the media, which reads with id 1 accept.
  EXPECT_EQ (Blk->ReadBlocks (Blk, 2, 0, 512, Buffer), EFI_MEDIA_CHANGED);
  // Starting at LBA 99, the last block, a 1024-byte read runs past the end of the disk.
  EXPECT_EQ (Blk->ReadBlocks (Blk, 1, 99, 1024, Buffer), EFI_INVALID_PARAMETER);
  D->Media.MediaPresent = FALSE;
  EXPECT_EQ (Blk->ReadBlocks (Blk, 1, 0, 512, Buffer), EFI_NO_MEDIA);
}

TEST (DxeModel, FileSystemInfoAndClose) {
  Firmware           Fw;
  Volume             *V = Fw.AddVolume (DevicePathBuilder ().Pci (1, 0).End (), u"LABEL");
  EFI_FILE_PROTOCOL  *Root;
  // The root handle from OpenVolume counts as one open file.
  ASSERT_EQ (V->FileSystem.OpenVolume (&V->FileSystem, &Root), EFI_SUCCESS);
  EXPECT_EQ (Fw.OpenFileCount (), 1u);
  // Size 10 is too small; the model reports the fixed size plus 12 bytes, which is u"LABEL" with
  // its terminator: 6 CHAR16 at 2 bytes each.
  UINTN  Size = 10;
  UINT8  Info[128];
  EXPECT_EQ (Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &Size, Info), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, SIZE_OF_EFI_FILE_SYSTEM_INFO + 12u);
  EXPECT_EQ (Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &Size, Info), EFI_SUCCESS);
  EXPECT_EQ (memcmp (reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Info)->VolumeLabel, u"LABEL", 12), 0);
  Root->Close (Root);
  EXPECT_EQ (Fw.OpenFileCount (), 0u);
  // A second Close on the already closed handle is the one fault counted below.
  Root->Close (Root);
  EXPECT_EQ (Fw.Faults ().size (), 1u);
}

TEST (DxeModel, KeyNotificationMatching) {
  Firmware  Fw;
  Keyboard  *K = Fw.PlugKeyboard ();
  // Static because the lambdas below must be captureless to convert to EFI_KEY_NOTIFY_FUNCTION, so
  // they can only reach storage with static duration.
  static int  Hits[2];
  Hits[0] = Hits[1] = 0;
  EFI_KEY_NOTIFY_FUNCTION  Count0 = [](EFI_KEY_DATA *) -> EFI_STATUS EFIAPI { Hits[0]++; return EFI_SUCCESS; };
  EFI_KEY_NOTIFY_FUNCTION  Count1 = [](EFI_KEY_DATA *) -> EFI_STATUS EFIAPI { Hits[1]++; return EFI_SUCCESS; };
  // AnyShift has EFI_SHIFT_STATE_VALID clear, so its shift state does not restrict matching;
  // CtrlOnly requires left Ctrl.
  EFI_KEY_DATA  AnyShift = PlainKey (L'x', SCAN_NULL, 0);
  EFI_KEY_DATA  CtrlOnly = PlainKey (L'x', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  AnyShift.KeyState.KeyToggleState = 0;
  CtrlOnly.KeyState.KeyToggleState = 0;
  VOID  *H0, *H1, *Again;
  auto  *T = &K->TextInputEx;
  ASSERT_EQ (T->RegisterKeyNotify (T, &AnyShift, Count0, &H0), EFI_SUCCESS);
  ASSERT_EQ (T->RegisterKeyNotify (T, &CtrlOnly, Count1, &H1), EFI_SUCCESS);
  // Registering the same key data and function again returns the existing handle, not a new one.
  ASSERT_EQ (T->RegisterKeyNotify (T, &CtrlOnly, Count1, &Again), EFI_SUCCESS);
  EXPECT_EQ (Again, H1);

  // Ctrl+x matches both registrations, plain x only AnyShift, and Ctrl+y neither: Hits[0] ends at
  // 2 and Hits[1] at 1.
  K->Press (PlainKey (L'x', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED));
  K->Press (PlainKey (L'x'));
  K->Press (PlainKey (L'y', SCAN_NULL, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED));
  EXPECT_EQ (Hits[0], 2);
  EXPECT_EQ (Hits[1], 1);

  EFI_KEY_DATA  Read;
  // The keystrokes stay queued for reading after their notifications run, and the first one read
  // is the Ctrl+x.
  EXPECT_EQ (T->ReadKeyStrokeEx (T, &Read), EFI_SUCCESS);
  EXPECT_EQ (Read.Key.UnicodeChar, L'x');
  EXPECT_EQ (T->UnregisterKeyNotify (T, H1), EFI_SUCCESS);
  // H1 is gone after one unregister, so a second unregister is refused, as is a null handle.
  EXPECT_EQ (T->UnregisterKeyNotify (T, H1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (T->UnregisterKeyNotify (T, nullptr), EFI_INVALID_PARAMETER);
}

TEST (DxeModel, ImagesLoadFromVolumesAsChildren) {
  Firmware  Fw;
  int       Ran = 0;
  Fw.AddProgram ("app", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) { Ran++; return EFI_SUCCESS; });
  Bytes   VolumePath = DevicePathBuilder ().Pci (1, 0).End ();
  Volume  *V         = Fw.AddVolume (VolumePath, u"V");
  V->AddFile (u"\\EFI\\APP.EFI", "app");
  // Path spells the file in lower case and the load below still succeeds, so the model matches
  // file names regardless of case.
  Bytes  Path = DevicePathBuilder ().Pci (1, 0).File (u"\\efi\\app.efi").End ();
  Bytes  Missing = DevicePathBuilder ().Pci (1, 0).File (u"\\nothing.efi").End ();

  EFI_HANDLE  Image = nullptr;
  auto        Dp    = [](Bytes &B) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data ()); };
  EXPECT_EQ (gBS->LoadImage (FALSE, Fw.FirmwareImage (), Dp (Missing), nullptr, 0, &Image), EFI_NOT_FOUND);
  // A null device path with no source buffer leaves nothing to load.
  EXPECT_EQ (gBS->LoadImage (FALSE, Fw.FirmwareImage (), nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
  // A null parent image handle is refused.
  EXPECT_EQ (gBS->LoadImage (FALSE, nullptr, Dp (Path), nullptr, 0, &Image), EFI_INVALID_PARAMETER);
  ASSERT_EQ (gBS->LoadImage (FALSE, Fw.FirmwareImage (), Dp (Path), nullptr, 0, &Image), EFI_SUCCESS);
  // The loaded image's device is the handle of the volume whose device path begins Path.
  EXPECT_EQ (Fw.FindImage (Image)->DeviceHandle, V->Handle);
  EXPECT_EQ (gBS->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Ran, 1);
  // Once the entry point returns, the model has unloaded the image.
  EXPECT_TRUE (Fw.IsUnloaded (Image));

  // From here on LoadImage returns EFI_SECURITY_VIOLATION yet still hands back an image, which can
  // be unloaded but not started.
  Fw.SetImageVerdict (EFI_SECURITY_VIOLATION);
  ASSERT_EQ (gBS->LoadImage (FALSE, Fw.FirmwareImage (), Dp (Path), nullptr, 0, &Image), EFI_SECURITY_VIOLATION);
  EXPECT_EQ (gBS->StartImage (Image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ (Ran, 1);
  EXPECT_EQ (Fw.Faults ().size (), 1u);   // starting it was the caller's error
  EXPECT_EQ (gBS->UnloadImage (Image), EFI_SUCCESS);
}

// TerminalDxe matches registrations on scan code and character alone, so a
// second registration that differs only in shift state is the first one.
TEST (DxeModel, TerminalMatchesOnTheCharacterAlone) {
  Firmware  Fw;
  Keyboard  *K = Fw.PlugKeyboard (KeyboardKind::Terminal);
  static int  Hits;
  Hits = 0;
  // The callback also checks that the key it receives carries no shift state.
  EFI_KEY_NOTIFY_FUNCTION  Count = [](EFI_KEY_DATA *Key) -> EFI_STATUS EFIAPI {
                                     EXPECT_EQ (Key->KeyState.KeyShiftState, 0u);
                                     Hits++;
                                     return EFI_SUCCESS;
                                   };
  EFI_KEY_DATA  LeftCtrl  = CtrlBackslash (true);
  EFI_KEY_DATA  RightCtrl = CtrlBackslash (false);
  VOID          *H1, *H2;
  auto          *T = &K->TextInputEx;
  ASSERT_EQ (T->RegisterKeyNotify (T, &LeftCtrl, Count, &H1), EFI_SUCCESS);
  ASSERT_EQ (T->RegisterKeyNotify (T, &RightCtrl, Count, &H2), EFI_SUCCESS);
  EXPECT_EQ (H1, H2);
  EXPECT_EQ (K->LiveRegistrations (), 1u);

  // A plain backslash does not match the registration but the terminal's Ctrl-backslash does, so
  // Hits ends at 1.
  K->Press (TerminalKey (L'\\'));
  K->Press (TerminalKey (kTerminalCtrlBackslash));
  EXPECT_EQ (Hits, 1);
  EFI_KEY_DATA  Read;
  ASSERT_EQ (T->ReadKeyStrokeEx (T, &Read), EFI_SUCCESS);
  EXPECT_EQ (Read.KeyState.KeyShiftState, 0u);
}

// An unplugged keyboard is gone from the handle database, takes its key
// notifications with it, and its interface is freed memory.
TEST (DxeModel, UnpluggedKeyboardIsGone) {
  Firmware    Fw;
  // Stays remains plugged, so the ByProtocol lookup after the unplug has exactly one handle to
  // find.
  Keyboard    *Stays = Fw.PlugKeyboard ();
  Keyboard    *K     = Fw.PlugKeyboard ();
  EFI_HANDLE  Handle = K->Handle;
  auto        *T     = &K->TextInputEx;
  VOID        *Notify;
  EFI_KEY_DATA  Key = CtrlBackslash (true);
  EFI_KEY_NOTIFY_FUNCTION  Nothing = [](EFI_KEY_DATA *) -> EFI_STATUS EFIAPI { return EFI_SUCCESS; };
  ASSERT_EQ (T->RegisterKeyNotify (T, &Key, Nothing, &Notify), EFI_SUCCESS);

  Fw.UnplugKeyboard (K);
  VOID  *Interface;
  // The stale handle is refused with EFI_INVALID_PARAMETER.
  EXPECT_EQ (gBS->HandleProtocol (Handle, &gEfiSimpleTextInputExProtocolGuid, &Interface), EFI_INVALID_PARAMETER);
  UINTN       Count = 0;
  EFI_HANDLE  *Handles = nullptr;
  ASSERT_EQ (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleTextInputExProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ (Count, 1u);
  EXPECT_EQ (Handles[0], Stays->Handle);
  // LocateHandleBuffer allocates the array from pool, so the caller frees it.
  gBS->FreePool (Handles);
  EXPECT_EQ (K->LiveRegistrations (), 0u);
  EXPECT_TRUE (Fw.Faults ().empty ());

 #if defined (__SANITIZE_ADDRESS__)
  // Under AddressSanitizer a call through the freed interface would end the run, so the test only
  // checks that the memory is poisoned; without the sanitizer the call is made and logged as a
  // fault.
  EXPECT_TRUE (__asan_address_is_poisoned (&T->UnregisterKeyNotify));
 #else
  EXPECT_EQ (T->UnregisterKeyNotify (T, Notify), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Fw.Faults (), std::vector<std::string> { "call through the interface of a keyboard that was unplugged" });
 #endif
}

// A program that boots on signals ready-to-boot through its own boot
// services: every member of the group runs, and its own event is gone.
TEST (DxeModel, ImageSignallingReadyToBoot) {
  Firmware   Fw;
  EFI_EVENT  Member;
  gOrder.clear ();
  // Member joins the ready-to-boot group at TPL_CALLBACK.
  ASSERT_EQ (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Records, (VOID *)"member", &gEfiEventReadyToBootGuid, &Member), EFI_SUCCESS);
  // The loader signals through the system table it is handed, not through gBS.
  Fw.AddProgram ("loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *St) { SignalReadyToBootFromImage (St); return EFI_SUCCESS; });
  Bytes   VolumePath = DevicePathBuilder ().Pci (1, 0).End ();
  Fw.AddVolume (VolumePath, u"V")->AddFile (u"\\L.EFI", "loader");
  Bytes       Path  = DevicePathBuilder ().Pci (1, 0).File (u"\\L.EFI").End ();
  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (gBS->LoadImage (FALSE, Fw.FirmwareImage (), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data ()), nullptr, 0, &Image), EFI_SUCCESS);
  EXPECT_EQ (gBS->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (gOrder, std::vector<std::string> { "member" });
  // After the run the group holds only Member again, and exactly one CloseEvent was made.
  EXPECT_EQ (Fw.EventsInGroup (gEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ (Fw.Calls ("CloseEvent"), 1u);
  EXPECT_TRUE (Fw.Faults ().empty ());
}

}  // namespace
}  // namespace zqdxe
