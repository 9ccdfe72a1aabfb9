/** @file
  Entry of the recovery hotkey driver: reads the configuration and, when the
  feature is on, arms the keyboard-arrival and ready-to-boot notifications.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

namespace RescueHotkey {
EFI_HANDLE  mParentImageHandle;
UINT8       mRecoveryHotkeyPressed;
VOID        *mTextInputExRegistration;
}  // namespace RescueHotkey

namespace {
/**
  Notification function for a ready-to-boot event created without one.

  @param[in] Event    The event.
  @param[in] Context  Unused.
**/
VOID
EFIAPI
EmptyNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
}
}  // namespace

/**
  Create an event in the ready-to-boot group at TPL_CALLBACK.

  @param[in]  NotifyFunction  Notification function, or NULL for one that
                              does nothing.
  @param[out] Event           Receives the new event.

  @return The status of CreateEventEx, unchanged.
**/
EFI_STATUS
RescueHotkey::CreateReadyToBootEvent (
  IN  EFI_EVENT_NOTIFY  NotifyFunction OPTIONAL,
  OUT EFI_EVENT         *Event
  )
{
  return gBS->CreateEventEx (
                EVT_NOTIFY_SIGNAL,
                TPL_CALLBACK,
                (NotifyFunction != nullptr) ? NotifyFunction : EmptyNotify,
                nullptr,
                &gEfiEventReadyToBootGuid,
                Event
                );
}

/**
  Entry of the driver.

  With the feature off nothing is armed and EFI_UNSUPPORTED is returned, so
  that the firmware unloads the idle image and frees its memory. Every error
  after the keyboard-arrival event exists closes that event first: it names
  code in this image, which the firmware is about to unload.

  @param[in] ImageHandle  Handle of this image.
  @param[in] SystemTable  EFI system table.

  @retval EFI_SUCCESS      Both notifications are armed.
  @retval EFI_UNSUPPORTED  The feature is off, or the firmware predates
                           UEFI 2.0.
  @retval Others           CreateEvent, RegisterProtocolNotify or
                           CreateEventEx failed.
**/
extern "C"
EFI_STATUS
EFIAPI
RescueHotkeyEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_EVENT   KeyboardArrivalEvent;
  EFI_EVENT   ReadyToBootEvent;

  //
  // Only the entry reads the configuration, so it lives on the stack: a
  // module buffer would be zero bytes in the image file, since the linker
  // places .bss inside .data. Zeroed first, so that a missing or short CNF1
  // area leaves the feature off; by a loop of 64-bit stores, since an
  // initializer of this size becomes a call to memset under clang, which
  // firmware does not link.
  //
  UINT64  PlatformConfig[PLATFORM_CONFIG_SIZE / sizeof (UINT64)];

  for (UINTN Index = 0; Index < ARRAY_SIZE (PlatformConfig); Index++) {
    PlatformConfig[Index] = 0;
  }

  RescueHotkey::mParentImageHandle     = ImageHandle;
  RescueHotkey::mRecoveryHotkeyPressed = 0;

  RescueHotkey::ReadFlashArea (FLASH_AREA_SIGNATURE_CNF1, PlatformConfig, sizeof (PlatformConfig));
  if (reinterpret_cast<CONST UINT8 *>(PlatformConfig)[RECOVERY_HOTKEY_ENABLE_OFFSET] != RECOVERY_HOTKEY_ENABLE_ON) {
    DEBUG ((
      DEBUG_INFO,
      "RescueHotkeyDxe: feature off: RecoveryHotkeyEnable is 0x%02x, not 1 (CNF1 byte 0x%x, flash data area at 0x%lx); unloading\n",
      reinterpret_cast<CONST UINT8 *>(PlatformConfig)[RECOVERY_HOTKEY_ENABLE_OFFSET],
      RECOVERY_HOTKEY_ENABLE_OFFSET,
      FLASH_DATA_AREA_BASE
      ));
    return EFI_UNSUPPORTED;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: feature on: RecoveryHotkeyEnable is 1 (flash data area at 0x%lx)\n", FLASH_DATA_AREA_BASE));

  KeyboardArrivalEvent = nullptr;
  Status               = gBS->CreateEvent (
                                EVT_NOTIFY_SIGNAL,
                                TPL_CALLBACK,
                                OnTextInputExInstalled,
                                nullptr,
                                &KeyboardArrivalEvent
                                );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RescueHotkeyDxe: not armed: keyboard-arrival event: %r\n", Status));
    return Status;
  }

  Status = gBS->RegisterProtocolNotify (
                  &gEfiSimpleTextInputExProtocolGuid,
                  KeyboardArrivalEvent,
                  &RescueHotkey::mTextInputExRegistration
                  );
  if (!EFI_ERROR (Status)) {
    if (SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
      Status = EFI_UNSUPPORTED;
    } else {
      ReadyToBootEvent = nullptr;
      Status           = RescueHotkey::CreateReadyToBootEvent (OnReadyToBoot, &ReadyToBootEvent);
    }
  }

  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "RescueHotkeyDxe: not armed: keyboard notification or ready-to-boot event: %r (system table revision 0x%x)\n",
      Status,
      SystemTable->Hdr.Revision
      ));
    gBS->CloseEvent (KeyboardArrivalEvent);
    return Status;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: armed: keyboards installed from now on are hooked for Ctrl+\\\n"));
  return Status;
}
