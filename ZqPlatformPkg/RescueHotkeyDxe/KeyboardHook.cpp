/** @file
  Keyboard hook and ready-to-boot handling: every keyboard installed after
  the driver armed itself is hooked for backslash with left or right Ctrl,
  and at ready-to-boot a recorded press launches the recovery loader.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

namespace RescueHotkey {
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *mTextInputEx;
VOID                               *mKeyNotifyHandle;
EFI_HANDLE                         mNewTextInputExHandle;
}  // namespace RescueHotkey

#define RECOVERY_HOTKEY_CHAR          L'\\'
#define RECOVERY_HOTKEY_CONTROL_CHAR  static_cast<CHAR16>(0x1C)

namespace {
///
/// One way the hotkey reaches a key notification.
///
typedef struct {
  CHAR16    UnicodeChar;
  UINT32    KeyShiftState;
} RECOVERY_HOTKEY_DEFINITION;

///
/// Hotkey definitions, registered in this order. The last one is Ctrl+\ as
/// a terminal sends it, the control character 0x1C with no shift state; it
/// is registered only on platforms that enable
/// PcdRecoveryHotkeySerialControlChar, since any keyboard driver that
/// ignores shift states in its matching then reports it for that byte alone.
///
CONST RECOVERY_HOTKEY_DEFINITION  mRecoveryHotkeys[] = {
  { RECOVERY_HOTKEY_CHAR,         EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED  },
  { RECOVERY_HOTKEY_CHAR,         EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED },
  { RECOVERY_HOTKEY_CONTROL_CHAR, 0                                                 }
};

#define RECOVERY_HOTKEY_DEFINITIONS \
  (FeaturePcdGet (PcdRecoveryHotkeySerialControlChar) ? ARRAY_SIZE (mRecoveryHotkeys) : ARRAY_SIZE (mRecoveryHotkeys) - 1)

static_assert ((EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED) == 0x80000008, "left-Ctrl shift state");
static_assert ((EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED) == 0x80000004, "right-Ctrl shift state");

/**
  Register the hotkey definitions on one keyboard, each only after the one
  before it succeeded with a handle.

  @param[in] TextInputEx  Keyboard interface.
**/
VOID
RegisterRecoveryHotkeys (
  IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *TextInputEx
  )
{
  EFI_STATUS    Status;
  EFI_KEY_DATA  KeyData;

  RescueHotkey::mKeyNotifyHandle = nullptr;
  for (UINTN Index = 0; Index < RECOVERY_HOTKEY_DEFINITIONS; Index++) {
    KeyData.Key.ScanCode            = SCAN_NULL;
    KeyData.Key.UnicodeChar         = mRecoveryHotkeys[Index].UnicodeChar;
    KeyData.KeyState.KeyShiftState  = mRecoveryHotkeys[Index].KeyShiftState;
    KeyData.KeyState.KeyToggleState = 0;

    Status = TextInputEx->RegisterKeyNotify (TextInputEx, &KeyData, OnRecoveryHotkey, &RescueHotkey::mKeyNotifyHandle);
    if (EFI_ERROR (Status) || (RescueHotkey::mKeyNotifyHandle == nullptr)) {
      DEBUG ((
        DEBUG_WARN,
        "RescueHotkeyDxe: keyboard %p not fully hooked: RegisterKeyNotify of form %u (char 0x%x, shift 0x%x): %r%a\n",
        RescueHotkey::mNewTextInputExHandle,
        static_cast<UINT32>(Index),
        KeyData.Key.UnicodeChar,
        KeyData.KeyState.KeyShiftState,
        Status,
        EFI_ERROR (Status) ? "" : ", no handle returned"
        ));
      return;
    }
  }

  DEBUG ((
    DEBUG_INFO,
    "RescueHotkeyDxe: keyboard %p hooked (%u forms of the hotkey)\n",
    RescueHotkey::mNewTextInputExHandle,
    static_cast<UINT32>(RECOVERY_HOTKEY_DEFINITIONS)
    ));
}
}  // namespace

/**
  Keyboard-arrival notification: hook every keyboard installed since the
  last run, one handle per LocateHandle call until none is left.

  @param[in] Event    The keyboard-arrival event.
  @param[in] Context  Unused.
**/
extern "C"
VOID
EFIAPI
OnTextInputExInstalled (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_STATUS  Status;
  UINTN       BufferSize;

  RescueHotkey::mTextInputEx = nullptr;
  for ( ; ;) {
    BufferSize = sizeof (RescueHotkey::mNewTextInputExHandle);
    Status     = gBS->LocateHandle (
                        ByRegisterNotify,
                        nullptr,
                        RescueHotkey::mTextInputExRegistration,
                        &BufferSize,
                        &RescueHotkey::mNewTextInputExHandle
                        );
    if (EFI_ERROR (Status)) {
      return;
    }

    Status = gBS->HandleProtocol (
                    RescueHotkey::mNewTextInputExHandle,
                    &gEfiSimpleTextInputExProtocolGuid,
                    reinterpret_cast<VOID **>(&RescueHotkey::mTextInputEx)
                    );
    if (EFI_ERROR (Status)) {
      DEBUG ((
        DEBUG_WARN,
        "RescueHotkeyDxe: keyboard %p not hooked: its interface is gone: %r\n",
        RescueHotkey::mNewTextInputExHandle,
        Status
        ));
      return;
    }

    RegisterRecoveryHotkeys (RescueHotkey::mTextInputEx);
  }
}

/**
  Key notification of the hotkey definitions. It runs inside the keyboard
  driver's key handling, so it only records the press.

  A notification is no proof of the hotkey: the terminal driver matches
  registrations on the scan code and character alone, so a plain backslash
  typed on a serial console arrives here too. Only a backslash with a valid
  Ctrl shift state counts, and, where the platform enables it, the terminal
  form of Ctrl+\, which carries no shift state at all.

  @param[in] KeyData  The key that matched a registration.

  @retval EFI_SUCCESS  Always.
**/
extern "C"
EFI_STATUS
EFIAPI
OnRecoveryHotkey (
  IN EFI_KEY_DATA  *KeyData
  )
{
  CONST UINT32  ShiftState = KeyData->KeyState.KeyShiftState;

  if (FeaturePcdGet (PcdRecoveryHotkeySerialControlChar) &&
      (KeyData->Key.UnicodeChar == RECOVERY_HOTKEY_CONTROL_CHAR))
  {
    if ((ShiftState & EFI_SHIFT_STATE_VALID) == 0) {
      RescueHotkey::mRecoveryHotkeyPressed = 1;
      DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: hotkey seen (0x1C from a terminal)\n"));
    }

    return EFI_SUCCESS;
  }

  //
  // Every other registration is for the backslash, so only the shift state
  // is left to check: valid, with left or right Ctrl. Masked to those three
  // bits, that is any value above EFI_SHIFT_STATE_VALID alone.
  //
  if ((ShiftState & (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED)) > EFI_SHIFT_STATE_VALID) {
    RescueHotkey::mRecoveryHotkeyPressed = 1;
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: hotkey seen (char 0x%x, shift state 0x%x)\n", KeyData->Key.UnicodeChar, ShiftState));
    return EFI_SUCCESS;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: char 0x%x with shift state 0x%x is not the hotkey\n", KeyData->Key.UnicodeChar, ShiftState));
  return EFI_SUCCESS;
}

namespace {
/**
  Tell whether the keyboard hooked last is still installed. Keyboards come
  and go: when one is removed its driver frees the interface (the USB stack
  does when a keyboard is unplugged), and mTextInputEx then points at freed
  pool. Only an interface that its handle still carries may be called.

  mTextInputEx, when not NULL, is the interface that mNewTextInputExHandle
  carried when it was hooked. The DXE core looks a handle up in its handle
  list before it uses it, so asking a handle that has gone since is safe and
  fails.

  @retval TRUE   The handle of the keyboard hooked last still carries the
                 interface that mTextInputEx points to.
  @retval FALSE  mTextInputEx is NULL, or that handle no longer carries it.
**/
BOOLEAN
HookedKeyboardInstalled (
  VOID
  )
{
  EFI_STATUS  Status;
  VOID        *Interface;

  if (RescueHotkey::mTextInputEx == nullptr) {
    return FALSE;
  }

  Status = gBS->HandleProtocol (RescueHotkey::mNewTextInputExHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface);
  return static_cast<BOOLEAN>(!EFI_ERROR (Status) && (Interface == RescueHotkey::mTextInputEx));
}
}  // namespace

/**
  Ready-to-boot notification: launch the recovery loader when the hotkey was
  pressed and remove the recorded key notification.

  The event is closed first, so that it acts once per boot: a loader that
  boots on signals ready-to-boot itself, and since the launch runs at
  TPL_APPLICATION that signal would otherwise run this notification again,
  nested inside the loader. The DXE core takes an event off its queue
  before it calls the notification and does not touch it afterwards, so
  closing it here is safe.

  @param[in] Event    The ready-to-boot event.
  @param[in] Context  Unused.
**/
extern "C"
VOID
EFIAPI
OnReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_STATUS  Status;
  UINTN       HandleCount;

  gBS->CloseEvent (Event);

  //
  // A key notification leaves the key in the keyboard's queue: the hotkey
  // press that asked for recovery is still waiting there, and whatever reads
  // the console next (the loader started below, the boot manager, the shell)
  // would take it as a stray key. One key stroke is taken off the keyboard
  // hooked last, the only keyboard whose interface the driver holds, before
  // the loader runs; it is taken whether or not the hotkey was pressed, so a
  // key pending without a press is dropped the same way.
  //
  if (HookedKeyboardInstalled ()) {
    EFI_KEY_DATA  KeyData;
    RescueHotkey::mTextInputEx->ReadKeyStrokeEx (RescueHotkey::mTextInputEx, &KeyData);
  }

  if (RescueHotkey::mRecoveryHotkeyPressed != 0) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: ready-to-boot: hotkey pressed, looking for the recovery volume\n"));
    Status = RescueHotkey::LaunchRecoveryLoader ();
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: recovery scan ended: %r; the boot goes on\n", Status));
  } else {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: ready-to-boot: hotkey not pressed\n"));
  }

  //
  // Clean-up. The driver keeps no state per keyboard: mTextInputEx and
  // mKeyNotifyHandle name the last registration made, on the keyboard hooked
  // last, and nothing else, so that registration is the one removed. The
  // removal goes through that keyboard once for every keyboard still
  // installed: the first call removes the registration, every later one
  // finds nothing left to remove and fails harmlessly (the status is not
  // needed either way), and with no keyboard left nothing is called at all.
  // One call per installed keyboard rather than one call is how the driver
  // has always treated the keyboard drivers, and the extra calls change
  // nothing, so the walk stays as it is. The registrations it does not
  // reach (the earlier ones of the last keyboard, those of earlier
  // keyboards) stay in place; they only set mRecoveryHotkeyPressed, which
  // nothing reads after this point, in an image that stays loaded.
  //
  {
    ZqPlatform::PoolOwner<EFI_HANDLE>  Handles;

    HandleCount = 0;
    Status      = gBS->LocateHandleBuffer (
                         ByProtocol,
                         &gEfiSimpleTextInputExProtocolGuid,
                         nullptr,
                         &HandleCount,
                         Handles.OutPointer ()
                         );
    if (!EFI_ERROR (Status)) {
      //
      // Keyboards may have gone while the loader ran, and an unplugged one
      // may go at any time: the check stands before every call.
      //
      for (UINTN Index = 0; Index < HandleCount; Index++) {
        Status = gBS->OpenProtocol (
                        Handles[Index],
                        &gEfiSimpleTextInputExProtocolGuid,
                        nullptr,
                        nullptr,
                        nullptr,
                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL
                        );
        if (!EFI_ERROR (Status) && HookedKeyboardInstalled ()) {
          RescueHotkey::mTextInputEx->UnregisterKeyNotify (RescueHotkey::mTextInputEx, RescueHotkey::mKeyNotifyHandle);
        }
      }
    }
  }
}
