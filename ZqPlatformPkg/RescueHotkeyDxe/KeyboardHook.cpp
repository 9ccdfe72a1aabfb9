/** @file
  Keyboard hook and ready-to-boot handling: every keyboard installed after
  the driver armed itself is hooked for backslash with left or right Ctrl,
  and at ready-to-boot a recorded press launches the recovery loader.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *mTextInputEx;
VOID                               *mKeyNotifyHandle;
EFI_HANDLE                         mNewTextInputExHandle;

#define RECOVERY_HOTKEY_CHAR  L'\\'

///
/// Shift states of the two hotkey definitions, registered in this order.
///
STATIC CONST UINT32  mRecoveryHotkeyShiftStates[] = {
  EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED,
  EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED
};

static_assert ((EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED) == 0x80000008, "left-Ctrl shift state");
static_assert ((EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED) == 0x80000004, "right-Ctrl shift state");

/**
  Register both hotkey definitions on one keyboard. The right-Ctrl one is
  registered only after the left-Ctrl one succeeded with a handle.

  @param[in] TextInputEx  Keyboard interface.
**/
STATIC
VOID
RegisterRecoveryHotkeys (
  IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *TextInputEx
  )
{
  EFI_STATUS    Status;
  EFI_KEY_DATA  KeyData;

  mKeyNotifyHandle = nullptr;
  for (UINTN Index = 0; Index < ARRAY_SIZE (mRecoveryHotkeyShiftStates); Index++) {
    KeyData.Key.ScanCode               = SCAN_NULL;
    KeyData.Key.UnicodeChar            = RECOVERY_HOTKEY_CHAR;
    KeyData.KeyState.KeyShiftState     = mRecoveryHotkeyShiftStates[Index];
    KeyData.KeyState.KeyToggleState    = 0;

    Status = TextInputEx->RegisterKeyNotify (TextInputEx, &KeyData, OnRecoveryHotkey, &mKeyNotifyHandle);
    if (EFI_ERROR (Status) || (mKeyNotifyHandle == nullptr)) {
      return;
    }
  }
}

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

  mTextInputEx = nullptr;
  for ( ; ;) {
    BufferSize = sizeof (mNewTextInputExHandle);
    Status     = gBS->LocateHandle (
                        ByRegisterNotify,
                        nullptr,
                        mTextInputExRegistration,
                        &BufferSize,
                        &mNewTextInputExHandle
                        );
    if (EFI_ERROR (Status)) {
      return;
    }

    Status = gBS->HandleProtocol (
                    mNewTextInputExHandle,
                    &gEfiSimpleTextInputExProtocolGuid,
                    (VOID **)&mTextInputEx
                    );
    if (EFI_ERROR (Status)) {
      return;
    }

    RegisterRecoveryHotkeys (mTextInputEx);
  }
}

/**
  Key notification of both hotkey definitions. It runs inside the keyboard
  driver's key handling, so it only records the press.

  @param[in] KeyData  Unused.

  @retval EFI_SUCCESS  Always.
**/
extern "C"
EFI_STATUS
EFIAPI
OnRecoveryHotkey (
  IN EFI_KEY_DATA  *KeyData
  )
{
  mRecoveryHotkeyPressed = 1;
  return EFI_SUCCESS;
}

/**
  Ready-to-boot notification: launch the recovery loader when the hotkey was
  pressed, remove the recorded key notification and close this event so
  that it acts once per boot.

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

  if (mTextInputEx != nullptr) {
    EFI_KEY_DATA  KeyData;
    mTextInputEx->ReadKeyStrokeEx (mTextInputEx, &KeyData);
  }

  if (mRecoveryHotkeyPressed != 0) {
    LaunchRecoveryLoader ();
  }

  {
    PoolBuffer<EFI_HANDLE>  Handles;

    HandleCount = 0;
    Status      = gBS->LocateHandleBuffer (
                         ByProtocol,
                         &gEfiSimpleTextInputExProtocolGuid,
                         nullptr,
                         &HandleCount,
                         Handles.OutPointer ()
                         );
    if (!EFI_ERROR (Status)) {
      for (UINTN Index = 0; Index < HandleCount; Index++) {
        Status = gBS->OpenProtocol (
                        Handles[Index],
                        &gEfiSimpleTextInputExProtocolGuid,
                        nullptr,
                        nullptr,
                        nullptr,
                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL
                        );
        if (!EFI_ERROR (Status) && (mTextInputEx != nullptr)) {
          mTextInputEx->UnregisterKeyNotify (mTextInputEx, mKeyNotifyHandle);
        }
      }
    }
  }

  gBS->CloseEvent (Event);
}
