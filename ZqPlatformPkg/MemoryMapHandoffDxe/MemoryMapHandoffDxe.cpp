/** @file
  Memory-map hand-off sender: gives the MM region-kind service the UEFI
  memory map and the GCD memory-space map, inside the message, at every
  ready-to-boot, and closes the hand-off at ExitBootServices.

  Ready-to-boot is the last moment at which the platform's own DXE code has
  finished shaping memory and the boot option's loader has not yet started:
  the runtime, reserved, ACPI and MMIO ranges are then those the OS will be
  given, which is what MM code asks about. The close at ExitBootServices
  re-sends those same maps with a closing command, so nothing the loader
  sends afterwards can replace them. Whatever happens here, the boot goes
  on: failures are logged and the driver stays loaded.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "MemoryMapHandoffDxe.h"

namespace MemoryMapHandoff {
MM_CHANNEL       mChannel;
HANDOFF_MESSAGE  mMessage;
}  // namespace MemoryMapHandoff

namespace {
/**
  Ready-to-boot: capture both maps and publish them.

  @param[in] Event    The ready-to-boot event.
  @param[in] Context  Unused.
**/
VOID
EFIAPI
OnReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  using namespace MemoryMapHandoff;
  EFI_STATUS  Status;

  Status = LocateChannel (mChannel);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: no MM communication protocol, maps not handed over\n"));
    return;
  }

  Status = PrepareMessage (mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "MemoryMapHandoffDxe: capturing the maps failed: %r\n", Status));
    return;
  }

  Status = SendMessage (mChannel, mMessage.Buffer, mMessage.Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r\n", Status));
    return;
  }

  DEBUG ((
    DEBUG_INFO,
    "MemoryMapHandoffDxe: published %Lu memory-map and %Lu GCD entries\n",
    mMessage.Record.MemoryMapEntryCount,
    mMessage.Record.GcdMemoryMapEntryCount
    ));
}

/**
  ExitBootServices: close the hand-off with the maps of the last
  ready-to-boot. Memory services are off limits here, so the prepared
  buffer is sent again with only its command changed.

  @param[in] Event    The ExitBootServices event.
  @param[in] Context  Unused.
**/
VOID
EFIAPI
OnExitBootServices (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  using namespace MemoryMapHandoff;
  EFI_STATUS  Status;

  if (!mMessage.Ready) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: no maps from ready-to-boot, hand-off not closed\n"));
    return;
  }

  RestoreRecord (mMessage, HANDOFF_COMMAND_FINAL_A);
  Status = SendMessage (mChannel, mMessage.Buffer, mMessage.Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: close refused: %r\n", Status));
    return;
  }

  DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed\n"));
}
}  // namespace

/**
  Entry of the driver: arm the ready-to-boot and ExitBootServices
  notifications. The MM communication protocol is looked for only when
  there is something to send, so the driver needs no dependency on it.

  @param[in] ImageHandle  Handle of this image.
  @param[in] SystemTable  EFI system table.

  @retval EFI_SUCCESS      Both notifications are armed.
  @retval EFI_UNSUPPORTED  The firmware predates UEFI 2.0 (no event groups).
  @retval Others           CreateEventEx failed; nothing is left armed.
**/
extern "C"
EFI_STATUS
EFIAPI
MemoryMapHandoffEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_EVENT   ReadyToBootEvent;
  EFI_EVENT   ExitBootServicesEvent;

  if (SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
    return EFI_UNSUPPORTED;
  }

  ReadyToBootEvent = nullptr;
  Status           = gBS->CreateEventEx (
                            EVT_NOTIFY_SIGNAL,
                            TPL_CALLBACK,
                            OnReadyToBoot,
                            nullptr,
                            &gEfiEventReadyToBootGuid,
                            &ReadyToBootEvent
                            );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ExitBootServicesEvent = nullptr;
  Status                = gBS->CreateEventEx (
                                 EVT_NOTIFY_SIGNAL,
                                 TPL_NOTIFY,
                                 OnExitBootServices,
                                 nullptr,
                                 &gEfiEventExitBootServicesGuid,
                                 &ExitBootServicesEvent
                                 );
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (ReadyToBootEvent);
    return Status;
  }

  return EFI_SUCCESS;
}
