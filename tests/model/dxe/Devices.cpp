// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Devices of the DXE model: keyboards (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL),
// disks (EFI_BLOCK_IO_PROTOCOL), volumes (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
// and EFI_FILE_PROTOCOL), and the device-path and MBR builders.

#include "DxeModel.h"

#include <algorithm>
#include <cstring>

#if defined (__SANITIZE_ADDRESS__)
// GCC reports AddressSanitizer through __SANITIZE_ADDRESS__ and Clang through __has_feature.
// Either one turns on poisoning of an unplugged keyboard's interface.
#define ZQ_MODEL_ASAN  1
#elif defined (__has_feature)
#if __has_feature (address_sanitizer)
#define ZQ_MODEL_ASAN  1
#endif
#endif

#ifdef ZQ_MODEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zqdxe {

namespace {

// Protocol members get only This from their caller, so each one reaches the running firmware model
// through this accessor.
Firmware &
F ()
{
  return Firmware::Current ();
}

// Records the call under Name and lets a test inject a status. When Enter returns false, the
// member returns the injected status before checking any argument. The macro declares Injected_,
// so it can appear only once per function.
#define ENTER(Name)                          \
  EFI_STATUS  Injected_;                     \
  if (!F ().Enter ((Name), &Injected_)) {    \
    return Injected_;                        \
  }

// Low byte first: Put16 (B, 0x1234) appends 0x34, then 0x12, which is the order device-path
// lengths are stored in.
void
Put16 (Bytes &B, uint16_t V)
{
  B.push_back (V & 0xFF);
  B.push_back (V >> 8);
}

// The same low-byte-first order as Put16, over four bytes.
void
Put32 (Bytes &B, uint32_t V)
{
  for (int I = 0; I < 4; I++) {
    B.push_back ((V >> (8 * I)) & 0xFF);
  }
}

// Eight bytes, low byte first.
void
Put64 (Bytes &B, uint64_t V)
{
  for (int I = 0; I < 8; I++) {
    B.push_back ((V >> (8 * I)) & 0xFF);
  }
}

// ---- Keyboard, after MdeModulePkg's UsbKbDxe/Ps2KeyboardDxe, and
// TerminalDxe for a terminal.

bool
IsKeyRegistered (
  KeyboardKind        Kind,
  const EFI_KEY_DATA  &Registered,
  const EFI_KEY_DATA  &Input
  )
{
  // The scan code and the character must both match, or no other state is looked at.
  if ((Registered.Key.ScanCode != Input.Key.ScanCode) || (Registered.Key.UnicodeChar != Input.Key.UnicodeChar)) {
    return false;
  }

  // A terminal reports no shift or toggle state, so for it a match on scan code and character is
  // enough.
  if (Kind == KeyboardKind::Terminal) {
    return true;
  }

  // A registered shift state of 0 matches any input. Any other value must be equal exactly, so a
  // left-Ctrl registration does not fire on right-Ctrl.
  if ((Registered.KeyState.KeyShiftState != 0) && (Registered.KeyState.KeyShiftState != Input.KeyState.KeyShiftState)) {
    return false;
  }

  if ((Registered.KeyState.KeyToggleState != 0) && (Registered.KeyState.KeyToggleState != Input.KeyState.KeyToggleState)) {
    return false;
  }

  return true;
}

// Reset empties only the read queue. Keys still waiting in Pending are delivered to notifications
// all the same.
EFI_STATUS EFIAPI
KbReset (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN Extended)
{
  ENTER ("TextInputEx.Reset");
  Keyboard  *K = F ().KeyboardOf (This);
  if (K == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  K->Queue.clear ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
KbReadKeyStrokeEx (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData)
{
  ENTER ("ReadKeyStrokeEx");
  Keyboard  *K = F ().KeyboardOf (This);
  if ((K == nullptr) || (KeyData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Counted even when the queue is empty, so tests can see how often a driver polls.
  K->ReadKeyStrokeCalls++;
  if (K->Queue.empty ()) {
    return EFI_NOT_READY;
  }

  *KeyData = K->Queue.front ();
  K->Queue.pop_front ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
KbSetState (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *State)
{
  ENTER ("SetState");
  // Any non-null toggle state is accepted and nothing is stored.
  return (State == nullptr) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI
KbRegisterKeyNotify (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData, EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle)
{
  ENTER ("RegisterKeyNotify");
  Keyboard  *K = F ().KeyboardOf (This);
  if ((K == nullptr) || (KeyData == nullptr) || (Function == nullptr) || (NotifyHandle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The same key and function registered again hands back the existing
  // registration.
  for (auto &R : K->Registrations) {
    // The existing entry is used as the pattern. A registration with shift state 0 therefore also
    // matches a new request for the same key with a shift state, and its handle is returned.
    if (R->Alive && IsKeyRegistered (K->Kind, R->Key, *KeyData) && (R->Function == Function)) {
      *NotifyHandle = R.get ();
      return EFI_SUCCESS;
    }
  }

  auto  R = std::make_unique<Keyboard::Registration>();
  R->Key        = *KeyData;
  R->Function   = Function;
  // The owner image is kept so the callback later runs as that image, and a call into it after it
  // is unloaded can be reported.
  R->OwnerImage = F ().RunningImage ();
  R->Alive      = true;
  *NotifyHandle = R.get ();
  // The vector owns each registration. Entries are only marked not Alive and never erased, so a
  // handle stays a valid address for the keyboard's lifetime.
  K->Registrations.push_back (std::move (R));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
KbUnregisterKeyNotify (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle)
{
  ENTER ("UnregisterKeyNotify");
  Keyboard  *K = F ().KeyboardOf (This);
  if ((K == nullptr) || (NotificationHandle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  for (auto &R : K->Registrations) {
    // Only a live registration can be unregistered. Unregistering the same handle a second time
    // returns EFI_INVALID_PARAMETER.
    if ((R.get () == NotificationHandle) && R->Alive) {
      R->Alive = false;
      return EFI_SUCCESS;
    }
  }

  return EFI_INVALID_PARAMETER;
}

VOID EFIAPI
KbNotifyProcess (EFI_EVENT Event, VOID *Context)
{
  // Context is the Keyboard that PlugKeyboard passed when it created NotifyEvent.
  Keyboard  *K = static_cast<Keyboard *>(Context);

  // Press puts each key on both Queue and Pending. This loop drains only Pending, so the same keys
  // stay queued for ReadKeyStrokeEx.
  while (!K->Pending.empty ()) {
    EFI_KEY_DATA  Key = K->Pending.front ();
    K->Pending.pop_front ();
    // The loop walks a snapshot because a callback may register a new notification, which can
    // reallocate Registrations. A registration added that way does not see the current key. Alive
    // is checked at call time, so one unregistered by an earlier callback is skipped.
    std::vector<Keyboard::Registration *>  Snapshot;
    for (auto &R : K->Registrations) {
      Snapshot.push_back (R.get ());
    }

    for (auto *R : Snapshot) {
      if (!R->Alive || !IsKeyRegistered (K->Kind, R->Key, Key)) {
        continue;
      }

      // A live registration whose owner image was unloaded is reported as a fault and skipped
      // instead of called.
      if (F ().IsUnloaded (R->OwnerImage)) {
        F ().Fault ("key notification into an unloaded image");
        continue;
      }

      // The owner image is pushed so that work the callback does is counted against the image that
      // registered it.
      F ().PushImage (R->OwnerImage);
      R->Function (&Key);
      F ().PopImage ();
    }
  }
}

// Members of an unplugged keyboard's interface: its driver freed it, so
// every call through it is a call into freed memory.
EFI_STATUS
CallIntoUnpluggedKeyboard ()
{
  // Each Gone member reports a fault and returns EFI_INVALID_PARAMETER, whatever it was passed.
  F ().Fault ("call through the interface of a keyboard that was unplugged");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI
GoneReset (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN Extended)
{
  return CallIntoUnpluggedKeyboard ();
}

EFI_STATUS EFIAPI
GoneReadKeyStrokeEx (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData)
{
  return CallIntoUnpluggedKeyboard ();
}

EFI_STATUS EFIAPI
GoneSetState (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *State)
{
  return CallIntoUnpluggedKeyboard ();
}

EFI_STATUS EFIAPI
GoneRegisterKeyNotify (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData, EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle)
{
  return CallIntoUnpluggedKeyboard ();
}

EFI_STATUS EFIAPI
GoneUnregisterKeyNotify (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle)
{
  return CallIntoUnpluggedKeyboard ();
}

VOID EFIAPI
KbWaitForKey (EFI_EVENT Event, VOID *Context)
{
  // A wait-event check: the event is signalled only while a keystroke is queued, so waiting on
  // WaitForKeyEx succeeds only when ReadKeyStrokeEx would return a key.
  Keyboard  *K = static_cast<Keyboard *>(Context);

  if (!K->Queue.empty ()) {
    F ().SignalEvent (Event);
  }
}

// ---- Block I/O.

EFI_STATUS EFIAPI
BlkReset (EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Extended)
{
  ENTER ("BlockIo.Reset");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
BlkReadBlocks (EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer)
{
  ENTER ("ReadBlocks");
  // DiskOf matches This by address, so a Block I/O pointer the model did not hand out is refused.
  Disk  *D = F ().DiskOf (This);
  if (D == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Counted before the media checks, so refused reads count too.
  D->Reads++;
  // The checks run in a fixed order: no media, then a changed media ID, then a null buffer. Each
  // returns its own status.
  if (!D->Media.MediaPresent) {
    return EFI_NO_MEDIA;
  }

  if (MediaId != D->Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }

  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A zero-length read succeeds before the block-size and LBA checks are applied.
  if (BufferSize == 0) {
    return EFI_SUCCESS;
  }

  UINT32  BlockSize = D->Media.BlockSize;
  if ((BufferSize % BlockSize) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }

  UINT64  Count = BufferSize / BlockSize;
  // The check compares Count - 1 with LastBlock - Lba so the sum Lba + Count is never formed and
  // cannot overflow. Lba is tested first, so the subtraction cannot wrap. For example, with
  // LastBlock 0xFFFF and Lba 0xFFFF, one block passes (0 > 0 is false) and two blocks fail (1 >
  // 0).
  if ((Lba > D->Media.LastBlock) || (Count - 1 > D->Media.LastBlock - Lba)) {
    return EFI_INVALID_PARAMETER;
  }

  // An IoAlign of 0 or 1 means no alignment rule applies.
  if ((D->Media.IoAlign > 1) && ((reinterpret_cast<uintptr_t>(Buffer) % D->Media.IoAlign) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  uint8_t  *Out = static_cast<uint8_t *>(Buffer);
  for (UINT64 Index = 0; Index < Count; Index++) {
    // Blocks live in a sparse map, and a block never written reads back as zeros.
    auto  It = D->Blocks.find (Lba + Index);
    if (It == D->Blocks.end ()) {
      memset (Out + Index * BlockSize, 0, BlockSize);
    } else {
      memcpy (Out + Index * BlockSize, It->second.data (), BlockSize);
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
BlkWriteBlocks (EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer)
{
  // Every write is recorded as a fault and refused with EFI_WRITE_PROTECTED, although
  // Media.ReadOnly says FALSE.
  ENTER ("WriteBlocks");
  F ().Fault ("a disk was written");
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI
BlkFlushBlocks (EFI_BLOCK_IO_PROTOCOL *This)
{
  ENTER ("FlushBlocks");
  return EFI_SUCCESS;
}

// ---- File system.

EFI_STATUS EFIAPI
FsOpenVolume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root)
{
  ENTER ("OpenVolume");
  Volume  *V = F ().VolumeOf (This);
  if ((V == nullptr) || (Root == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Each call creates a new open File, so tests can match OpenVolume calls against OpenFileCount
  // to find roots left unclosed.
  V->OpenVolumeCalls++;
  *Root = &F ().NewFile (V)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FileClose (EFI_FILE_PROTOCOL *This)
{
  // Close cannot fail, so it counts as a call but takes no injected error.
  EFI_STATUS  Ignored;
  // The call is counted, and any injected status is dropped.
  F ().Enter ("File.Close", &Ignored);
  File  *Fi = F ().FileOf (This);
  // Closing an unknown or already-closed handle is recorded as a fault, yet Close still returns
  // EFI_SUCCESS as the protocol requires.
  if ((Fi == nullptr) || !Fi->Open) {
    F ().Fault ("Close of a file handle that is not open");
    return EFI_SUCCESS;
  }

  Fi->Open = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FileGetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *InfoType, UINTN *BufferSize, VOID *Buffer)
{
  ENTER ("File.GetInfo");
  File  *Fi = F ().FileOf (This);
  if ((Fi == nullptr) || !Fi->Open) {
    F ().Fault ("GetInfo on a file handle that is not open");
    return EFI_INVALID_PARAMETER;
  }

  if ((InfoType == nullptr) || (BufferSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Counted after the handle and argument checks but before the info-type check, so an unsupported
  // info type still counts.
  Fi->Owner->GetInfoCalls++;
  if (!SameGuid (*InfoType, gEfiFileSystemInfoGuid)) {
    return EFI_UNSUPPORTED;
  }

  const std::u16string  &Label  = Fi->Owner->Label;
  // The fixed part plus the label and its terminator in CHAR16. For the label u"EFI", that is
  // SIZE_OF_EFI_FILE_SYSTEM_INFO + 8.
  UINTN                 Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size () + 1) * sizeof (CHAR16);
  // The size check comes before the null-buffer check. A first call with size 0 and no buffer
  // therefore gets EFI_BUFFER_TOO_SMALL and the size it needs.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  auto  *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  Info->Size       = Needed;
  Info->ReadOnly   = FALSE;
  // The figures are fixed: a 64 MiB volume, 32 MiB free, and 512-byte blocks.
  Info->VolumeSize = 64ull << 20;
  Info->FreeSpace  = 32ull << 20;
  Info->BlockSize  = 512;
  memcpy (Info->VolumeLabel, Label.c_str (), (Label.size () + 1) * sizeof (CHAR16));
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FileUnmodelled ()
{
  // NewFile fills every EFI_FILE_PROTOCOL slot with this function and then overwrites Close and
  // GetInfo.
  F ().Fault ("an EFI_FILE_PROTOCOL member that the model does not provide was called");
  return EFI_UNSUPPORTED;
}

}  // namespace

// ---- Keyboard.

Keyboard::~Keyboard ()
{
 #ifdef ZQ_MODEL_ASAN
  // The interface is unpoisoned so destroying the Keyboard does not trip ASan on the memory
  // UnplugKeyboard poisoned.
  ASAN_UNPOISON_MEMORY_REGION (&TextInputEx, sizeof (TextInputEx));
 #endif
}

void
Keyboard::Press (
  const EFI_KEY_DATA  &Key
  )
{
  // A press on an unplugged keyboard is a test set-up fault, and nothing is queued.
  if (Unplugged) {
    F ().Fault ("test set-up: key press on an unplugged keyboard");
    return;
  }

  // Queue feeds ReadKeyStrokeEx and Pending feeds KbNotifyProcess. Signalling NotifyEvent runs the
  // notifications.
  Queue.push_back (Key);
  Pending.push_back (Key);
  F ().SignalEvent (NotifyEvent);
}

size_t
Keyboard::LiveRegistrations () const
{
  // Dead entries stay in the vector, so only those still Alive are counted.
  return std::count_if (Registrations.begin (), Registrations.end (), [](auto &R) { return R->Alive; });
}

std::vector<const Keyboard::Registration *>
Keyboard::LiveRegistrationList () const
{
  std::vector<const Registration *>  Live;

  for (auto &R : Registrations) {
    if (R->Alive) {
      Live.push_back (R.get ());
    }
  }

  return Live;
}

EFI_KEY_DATA
CtrlBackslash (
  bool  LeftCtrl
  )
{
  EFI_KEY_DATA  Key;

  // Every byte, padding included, is zeroed before the fields are set.
  memset (&Key, 0, sizeof (Key));
  Key.Key.ScanCode            = SCAN_NULL;
  Key.Key.UnicodeChar         = L'\\';
  // EFI_SHIFT_STATE_VALID marks the shift state as reported, alongside the chosen Ctrl bit.
  Key.KeyState.KeyShiftState  = EFI_SHIFT_STATE_VALID | (LeftCtrl ? EFI_LEFT_CONTROL_PRESSED : EFI_RIGHT_CONTROL_PRESSED);
  Key.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID;
  return Key;
}

EFI_KEY_DATA
PlainKey (
  CHAR16  Char,
  UINT16  Scan,
  UINT32  Shift
  )
{
  EFI_KEY_DATA  Key;

  memset (&Key, 0, sizeof (Key));
  Key.Key.ScanCode            = Scan;
  Key.Key.UnicodeChar         = Char;
  Key.KeyState.KeyShiftState  = Shift;
  Key.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID;
  return Key;
}

EFI_KEY_DATA
TerminalKey (
  CHAR16  Char
  )
{
  EFI_KEY_DATA  Key = PlainKey (Char, SCAN_NULL, 0);

  // Toggle state 0, as a terminal reports no toggle state.
  Key.KeyState.KeyToggleState = 0;
  return Key;
}

Keyboard *
Firmware::PlugKeyboard (
  KeyboardKind  Kind
  )
{
  // Keyboards are owned by mKeyboards and never removed in this file, so the TextInputEx address
  // stays valid for KeyboardOf even after an unplug.
  mKeyboards.push_back (std::make_unique<Keyboard>());
  Keyboard  *K = mKeyboards.back ().get ();

  K->Kind = Kind;

  memset (&K->TextInputEx, 0, sizeof (K->TextInputEx));
  K->TextInputEx.Reset               = KbReset;
  K->TextInputEx.ReadKeyStrokeEx     = KbReadKeyStrokeEx;
  K->TextInputEx.SetState            = KbSetState;
  K->TextInputEx.RegisterKeyNotify   = KbRegisterKeyNotify;
  K->TextInputEx.UnregisterKeyNotify = KbUnregisterKeyNotify;

  // The events are created as the core image, so they are not counted against the driver under
  // test.
  PushImage (mCoreImage);
  // Press signals NotifyEvent, which runs KbNotifyProcess at TPL_CALLBACK. WaitForKeyEx is a wait
  // event that is checked through KbWaitForKey.
  CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KbNotifyProcess, K, nullptr, &K->NotifyEvent);
  CreateEventEx (EVT_NOTIFY_WAIT, TPL_NOTIFY, KbWaitForKey, K, nullptr, &K->TextInputEx.WaitForKeyEx);
  PopImage ();

  // The keyboard count becomes the USB port, so the nth keyboard gets port n and each gets a
  // distinct path. Terminals do not use it.
  uint8_t  Port = static_cast<uint8_t>(mKeyboards.size ());
  if (Kind == KeyboardKind::Terminal) {
    // A terminal path is PCI device 0x1F, function 0, followed by a UART node with a 15-byte
    // all-zero body.
    K->DevicePath = DevicePathBuilder ().Pci (0x1F, 0).Raw (MESSAGING_DEVICE_PATH, MSG_UART_DP, Bytes (15, 0)).End ();
  } else {
    K->DevicePath = DevicePathBuilder ().Pci (0x14, 0).Usb (Port, 0).End ();
  }

  // A null handle makes a new one. The device path goes on first and the input protocol on the
  // same handle.
  K->Handle = Install (nullptr, gEfiDevicePathProtocolGuid, K->DevicePath.data ());
  Install (K->Handle, gEfiSimpleTextInputExProtocolGuid, &K->TextInputEx);
  return K;
}

void
Firmware::UnplugKeyboard (
  Keyboard  *K
  )
{
  // Unplugging twice is a set-up fault and changes nothing.
  if (K->Unplugged) {
    Fault ("test set-up: keyboard unplugged twice");
    return;
  }

  // The protocols are uninstalled and both events closed before the interface is replaced, so
  // drivers see the removal first.
  Uninstall (K->Handle, gEfiSimpleTextInputExProtocolGuid, &K->TextInputEx);
  Uninstall (K->Handle, gEfiDevicePathProtocolGuid, K->DevicePath.data ());
  K->Queue.clear ();
  K->Pending.clear ();
  PushImage (mCoreImage);
  CloseEvent (K->NotifyEvent);
  CloseEvent (K->TextInputEx.WaitForKeyEx);
  PopImage ();

  // The key notifications go with the keyboard's private data.
  for (auto &R : K->Registrations) {
    // Registrations die with the keyboard, so no later notification runs and none counts as live.
    R->Alive = false;
  }

  // A driver that kept the old interface pointer now reaches the Gone members, which report each
  // call as a fault.
  K->TextInputEx.Reset               = GoneReset;
  K->TextInputEx.ReadKeyStrokeEx     = GoneReadKeyStrokeEx;
  // The closed event is replaced by a fixed pattern value.
  K->TextInputEx.WaitForKeyEx        = reinterpret_cast<EFI_EVENT>(static_cast<uintptr_t>(0xAFAFAFAFAFAFAFAFull));
  K->TextInputEx.SetState            = GoneSetState;
  K->TextInputEx.RegisterKeyNotify   = GoneRegisterKeyNotify;
  K->TextInputEx.UnregisterKeyNotify = GoneUnregisterKeyNotify;
  K->Unplugged                       = true;
 #ifdef ZQ_MODEL_ASAN
  // Under ASan, any read of the interface's members through a kept pointer is reported by the
  // sanitizer.
  ASAN_POISON_MEMORY_REGION (&K->TextInputEx, sizeof (K->TextInputEx));
 #endif
}

// A linear search by interface address that returns nullptr for any pointer the model did not
// create.
Keyboard *
Firmware::KeyboardOf (
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *This
  ) const
{
  for (auto &K : mKeyboards) {
    if (&K->TextInputEx == This) {
      return K.get ();
    }
  }

  return nullptr;
}

// ---- Disks.

void
Disk::WriteBytes (
  uint64_t     Offset,
  const Bytes  &Data
  )
{
  // Each byte goes to block At / BlockSize at index At % BlockSize, so data may span blocks. With
  // BlockSize 512, two bytes at offset 510 fill bytes 510 and 511 of block 0.
  for (size_t Index = 0; Index < Data.size (); Index++) {
    uint64_t  At    = Offset + Index;
    Bytes     &Block = Blocks[At / Media.BlockSize];
    // A new block is zero-filled to full size, and an existing block keeps its other bytes. Reads
    // copy whole blocks.
    Block.resize (Media.BlockSize, 0);
    Block[At % Media.BlockSize] = Data[Index];
  }
}

Disk *
Firmware::AddDisk (
  const DiskConfig  &Config,
  const Bytes       &Sector0
  )
{
  mDisks.push_back (std::make_unique<Disk>());
  Disk  *D = mDisks.back ().get ();

  memset (&D->Media, 0, sizeof (D->Media));
  D->Media.MediaId          = Config.MediaId;
  D->Media.RemovableMedia   = Config.RemovableMedia;
  D->Media.MediaPresent     = Config.MediaPresent;
  D->Media.LogicalPartition = Config.LogicalPartition;
  D->Media.ReadOnly         = FALSE;
  D->Media.BlockSize        = Config.BlockSize;
  D->Media.IoAlign          = Config.IoAlign;
  D->Media.LastBlock        = Config.LastBlock;

  memset (&D->BlockIo, 0, sizeof (D->BlockIo));
  D->BlockIo.Revision    = EFI_BLOCK_IO_PROTOCOL_REVISION;
  D->BlockIo.Media       = &D->Media;
  D->BlockIo.Reset       = BlkReset;
  D->BlockIo.ReadBlocks  = BlkReadBlocks;
  D->BlockIo.WriteBlocks = BlkWriteBlocks;
  D->BlockIo.FlushBlocks = BlkFlushBlocks;
  D->DevicePath          = Config.DevicePath;
  // Written after BlockSize is set, because WriteBytes divides by it.
  D->WriteBytes (0, Sector0);

  // A new handle carrying the device path, with Block I/O added to it.
  D->Handle = Install (nullptr, gEfiDevicePathProtocolGuid, D->DevicePath.data ());
  Install (D->Handle, gEfiBlockIoProtocolGuid, &D->BlockIo);
  return D;
}

Disk *
Firmware::DiskOf (
  EFI_BLOCK_IO_PROTOCOL  *This
  ) const
{
  for (auto &D : mDisks) {
    if (&D->BlockIo == This) {
      return D.get ();
    }
  }

  return nullptr;
}

// ---- Volumes and files.

void
Volume::AddFile (
  const std::u16string  &Path,
  const std::string     &Program
  )
{
  // Adding an existing path replaces its content.
  Files[Path] = Program;
}

Volume *
Firmware::AddVolume (
  const Bytes           &DevicePath,
  const std::u16string  &Label,
  bool                  WithPartitionBlockIo
  )
{
  mVolumes.push_back (std::make_unique<Volume>());
  Volume  *V = mVolumes.back ().get ();

  memset (&V->FileSystem, 0, sizeof (V->FileSystem));
  V->FileSystem.Revision   = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  V->FileSystem.OpenVolume = FsOpenVolume;
  V->DevicePath            = DevicePath;
  V->Label                 = Label;

  V->Handle = Install (nullptr, gEfiDevicePathProtocolGuid, V->DevicePath.data ());
  if (WithPartitionBlockIo) {
    // The partition driver's child: a logical-partition Block I/O on the
    // volume's own handle.
    mDisks.push_back (std::make_unique<Disk>());
    Disk  *P = mDisks.back ().get ();
    memset (&P->Media, 0, sizeof (P->Media));
    // MediaId 1, 512-byte blocks, and LastBlock 0xFFFF, which is 65536 blocks. No data is written,
    // so every block reads as zeros.
    P->Media.MediaId          = 1;
    P->Media.MediaPresent     = TRUE;
    P->Media.LogicalPartition = TRUE;
    P->Media.BlockSize        = 512;
    P->Media.LastBlock        = 0xFFFF;
    memset (&P->BlockIo, 0, sizeof (P->BlockIo));
    P->BlockIo.Revision    = EFI_BLOCK_IO_PROTOCOL_REVISION;
    P->BlockIo.Media       = &P->Media;
    P->BlockIo.Reset       = BlkReset;
    P->BlockIo.ReadBlocks  = BlkReadBlocks;
    P->BlockIo.WriteBlocks = BlkWriteBlocks;
    P->BlockIo.FlushBlocks = BlkFlushBlocks;
    P->DevicePath          = DevicePath;
    // The partition shares the volume's handle and device path, as the partition driver's child
    // would.
    P->Handle              = V->Handle;
    V->Partition           = P;
    Install (V->Handle, gEfiBlockIoProtocolGuid, &P->BlockIo);
  }

  // The file system goes on last, after the optional Block I/O.
  Install (V->Handle, gEfiSimpleFileSystemProtocolGuid, &V->FileSystem);
  return V;
}

Volume *
Firmware::VolumeOf (
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *This
  ) const
{
  for (auto &V : mVolumes) {
    if (&V->FileSystem == This) {
      return V.get ();
    }
  }

  return nullptr;
}

File *
Firmware::NewFile (
  Volume  *Owner
  )
{
  mFiles.push_back (std::make_unique<File>());
  File  *Fi = mFiles.back ().get ();

  Fi->Owner = Owner;
  Fi->Open  = true;
  // Slots start after the 64-bit Revision field. Every pointer-sized slot after it is set to
  // FileUnmodelled, so an unmodelled member reports a fault. Close and GetInfo are then
  // overwritten.
  auto  **Slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(&Fi->Protocol) + sizeof (UINT64));
  for (size_t Index = 0; Index < (sizeof (Fi->Protocol) - sizeof (UINT64)) / sizeof (void *); Index++) {
    Slots[Index] = reinterpret_cast<void *>(&FileUnmodelled);
  }

  Fi->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  Fi->Protocol.Close    = FileClose;
  Fi->Protocol.GetInfo  = FileGetInfo;
  return Fi;
}

File *
Firmware::FileOf (
  EFI_FILE_PROTOCOL  *This
  ) const
{
  for (auto &Fi : mFiles) {
    if (&Fi->Protocol == This) {
      return Fi.get ();
    }
  }

  return nullptr;
}

size_t
Firmware::OpenFileCount () const
{
  return std::count_if (mFiles.begin (), mFiles.end (), [](auto &Fi) { return Fi->Open; });
}

// ---- Builders.

DevicePathBuilder &
DevicePathBuilder::Raw (
  uint8_t      Type,
  uint8_t      SubType,
  const Bytes  &Body
  )
{
  mBytes.push_back (Type);
  mBytes.push_back (SubType);
  // The node length is the body plus the 4 header bytes for type, subtype and the 2-byte length. A
  // USB node with a 2-byte body gets length 6.
  Put16 (mBytes, static_cast<uint16_t>(Body.size () + 4));
  mBytes.insert (mBytes.end (), Body.begin (), Body.end ());
  return *this;
}

DevicePathBuilder &
DevicePathBuilder::RawNode (
  const Bytes  &WholeNode
  )
{
  // Appended as given, with no header, so the caller's bytes must carry their own type and length.
  mBytes.insert (mBytes.end (), WholeNode.begin (), WholeNode.end ());
  return *this;
}

DevicePathBuilder &
DevicePathBuilder::Pci (
  uint8_t  Device,
  uint8_t  Function
  )
{
  Raw (ACPI_DEVICE_PATH, ACPI_DP, Bytes { 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0 });   // PNP0A03, UID 0
  // The PCI node body is Function first, then Device.
  return Raw (HARDWARE_DEVICE_PATH, HW_PCI_DP, Bytes { Function, Device });
}

DevicePathBuilder &
DevicePathBuilder::Sata (
  uint16_t  HbaPort,
  uint16_t  PortMultiplier,
  uint16_t  Lun
  )
{
  Bytes  Body;

  Put16 (Body, HbaPort);
  Put16 (Body, PortMultiplier);
  Put16 (Body, Lun);
  return Raw (MESSAGING_DEVICE_PATH, MSG_SATA_DP, Body);
}

DevicePathBuilder &
DevicePathBuilder::Usb (
  uint8_t  ParentPort,
  uint8_t  Interface
  )
{
  return Raw (MESSAGING_DEVICE_PATH, MSG_USB_DP, Bytes { ParentPort, Interface });
}

DevicePathBuilder &
DevicePathBuilder::Nvme (
  uint32_t  NamespaceId
  )
{
  Bytes  Body;

  Put32 (Body, NamespaceId);
  // A fixed 8-byte value follows the namespace ID.
  Put64 (Body, 0x0102030405060708ull);
  return Raw (MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Body);
}

DevicePathBuilder &
DevicePathBuilder::HardDrive (
  uint32_t  PartitionNumber,
  uint64_t  Start,
  uint64_t  Size,
  uint8_t   MbrType,
  uint8_t   SignatureType
  )
{
  Bytes  Body;

  Put32 (Body, PartitionNumber);
  Put64 (Body, Start);
  Put64 (Body, Size);
  // A 16-byte signature field with its first 4 bytes set to 0x5A and the rest zero.
  for (int Index = 0; Index < 16; Index++) {
    Body.push_back ((Index < 4) ? 0x5A : 0);
  }

  Body.push_back (MbrType);
  Body.push_back (SignatureType);
  return Raw (MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Body);
}

DevicePathBuilder &
DevicePathBuilder::File (
  const std::u16string  &Name
  )
{
  Bytes  Body;

  for (char16_t C : Name) {
    Put16 (Body, C);
  }

  Put16 (Body, 0);
  return Raw (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Body);
}

DevicePathBuilder &
DevicePathBuilder::EndInstance ()
{
  // An end-instance node separates device-path instances on the same builder.
  mBytes.insert (mBytes.end (), { END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0 });
  return *this;
}

Bytes
DevicePathBuilder::End () const
{
  // End works on a copy, so the builder's bytes stay without an end node and End can be called
  // more than once.
  Bytes  Path = mBytes;

  Path.insert (Path.end (), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
  return Path;
}

Bytes
DevicePathBuilder::Nodes () const
{
  // The nodes without any end node, ready to splice into another path through RawNode.
  return mBytes;
}

MbrBuilder::MbrBuilder () : mSector (512, 0)
{
  // A 512-byte sector with the 0x55, 0xAA signature at bytes 510 and 511.
  mSector[510] = 0x55;
  mSector[511] = 0xAA;
}

MbrBuilder &
MbrBuilder::Record (
  int       Number,
  uint8_t   Type,
  uint32_t  StartLba,
  uint32_t  SizeInLba,
  uint8_t   Boot
  )
{
  // Entries 1 to 4 start at 0x1BE + 16 * (Number - 1), so entry 4 sits at 0x1EE. StartLba and
  // SizeInLba are stored low byte first at +8 and +12.
  size_t  At = 0x1BE + 16 * (Number - 1);

  mSector[At]     = Boot;
  mSector[At + 1] = 0xFE;   // CHS fields as for an LBA-only disk
  mSector[At + 2] = 0xFF;
  mSector[At + 3] = 0xFF;
  mSector[At + 4] = Type;
  mSector[At + 5] = 0xFE;
  mSector[At + 6] = 0xFF;
  mSector[At + 7] = 0xFF;
  for (int Index = 0; Index < 4; Index++) {
    mSector[At + 8 + Index]  = (StartLba >> (8 * Index)) & 0xFF;
    mSector[At + 12 + Index] = (SizeInLba >> (8 * Index)) & 0xFF;
  }

  return *this;
}

MbrBuilder &
MbrBuilder::Signature (
  uint8_t  Low,
  uint8_t  High
  )
{
  // Overwrites the two signature bytes, so a test can build a sector with a wrong signature.
  mSector[510] = Low;
  mSector[511] = High;
  return *this;
}

Bytes
MbrBuilder::GptProtective (
  uint32_t  DiskBlocks
  )
{
  // A single type-0xEE entry from LBA 1 covering DiskBlocks - 1 blocks. For 0x10000 blocks, the
  // size field is 0xFFFF.
  return MbrBuilder ().Record (1, 0xEE, 1, DiskBlocks - 1).Build ();
}

}  // namespace zqdxe
