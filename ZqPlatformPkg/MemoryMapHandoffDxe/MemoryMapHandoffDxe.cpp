/** @file
  Memory-map hand-off sender: gives the MM region-kind service the UEFI
  memory map and the GCD memory-space map, inside the message, and closes
  the hand-off, at the moments PcdMemoryMapHandoffPolicy chooses.

  Policy 0 (the default) publishes and closes at end of DXE. The platform's
  BDS signals end of DXE once the PCI root bridges are connected (resources
  assigned) and before SMM ready-to-lock and before any deferred image (an
  option ROM) or boot option runs, so only platform code has run and
  nothing third-party can ever reach an open hand-off. The maps are those
  of that moment: runtime, reserved, ACPI and MMIO ranges that appear later
  are not in them.

  Policy 1 publishes at every ready-to-boot, when the runtime, reserved,
  ACPI and MMIO ranges are those the OS will be given, and closes at
  ExitBootServices with the maps of the last ready-to-boot. Until the close,
  anything that can reach MM communication may send too: option ROM drivers,
  shell applications, the boot option's loader (which may also signal
  ready-to-boot again, so that the close carries maps captured while it
  runs). Those deliveries happen after SMM ready-to-lock, when Traditional
  SMM takes a buffer only in memory its view of end of DXE holds: the
  message buffer is reserved at load, with room for the maps to grow, and
  again at end of DXE when they outgrew it (which counts only where this
  driver's notification runs before the MM core takes its view; on OVMF it
  runs after); the platform's MM communication region serves when the
  buffer did not last or the core refuses it.

  Whatever happens here, the boot goes on: failures and refusals are logged
  and the driver stays loaded.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "MemoryMapHandoffDxe.h"

static_assert (
  (FixedPcdGet8 (PcdMemoryMapHandoffPolicy) == MemoryMapHandoff::PolicyAtEndOfDxe) ||
  (FixedPcdGet8 (PcdMemoryMapHandoffPolicy) == MemoryMapHandoff::PolicyAtReadyToBoot),
  "PcdMemoryMapHandoffPolicy is 0 or 1"
  );

namespace MemoryMapHandoff {
MM_CHANNEL       mChannel;
HANDOFF_MESSAGE  mMessage;
}  // namespace MemoryMapHandoff

namespace {
constexpr CHAR8  mAtEndOfDxe[]         = "end of DXE";
constexpr CHAR8  mAtReadyToBoot[]      = "ready-to-boot";
constexpr CHAR8  mAtExitBootServices[] = "ExitBootServices";

/**
  Capture both maps and publish them.

  @param[in] Occasion  Names the moment in the log.

  @retval TRUE   A channel was found; the message is ready when the maps
                 could be captured, whether or not MM took them.
  @retval FALSE  The platform has no MM communication protocol.
**/
BOOLEAN
Publish (
  IN CONST CHAR8  *Occasion
  )
{
  EFI_STATUS  Status;

  Status = MemoryMapHandoff::LocateChannel (MemoryMapHandoff::mChannel);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: no MM communication protocol, maps not handed over (%a)\n", Occasion));
    return FALSE;
  }

  Status = MemoryMapHandoff::PrepareMessage (MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "MemoryMapHandoffDxe: capturing the maps failed: %r (%a)\n", Status, Occasion));
    return TRUE;
  }

  Status = MemoryMapHandoff::SendSettledMessage (MemoryMapHandoff::mChannel, MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    //
    // EFI_NOT_FOUND: the service refused the record (or is not there);
    // EFI_ACCESS_DENIED: the MM core refused the buffer and no handler saw
    // it; EFI_INVALID_PARAMETER or EFI_BAD_BUFFER_SIZE: too large for a
    // fixed communication buffer.
    //
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r (%a)\n", Status, Occasion));
    return TRUE;
  }

  DEBUG ((
    DEBUG_INFO,
    "MemoryMapHandoffDxe: published %Lu memory-map and %Lu GCD entries (%a)\n",
    MemoryMapHandoff::mMessage.Record.MemoryMapEntryCount,
    MemoryMapHandoff::mMessage.Record.GcdMemoryMapEntryCount,
    Occasion
    ));
  MemoryMapHandoff::LogPublishedMaps (MemoryMapHandoff::mMessage, Occasion);
  return TRUE;
}

/**
  Close the hand-off with the maps of the last publish, sending the
  prepared buffer again with only its command changed: memory services may
  be off limits here.

  @param[in] Occasion  Names the moment in the log.
**/
VOID
Close (
  IN CONST CHAR8  *Occasion
  )
{
  EFI_STATUS  Status;

  MemoryMapHandoff::RestoreRecord (MemoryMapHandoff::mMessage, HANDOFF_COMMAND_FINAL_A);
  Status = MemoryMapHandoff::SendSettledMessage (MemoryMapHandoff::mChannel, MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: close refused: %r (%a)\n", Status, Occasion));
    return;
  }

  DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed (%a)\n", Occasion));
}

/**
  Close the hand-off without maps, when none could be captured: MM then
  answers no memory-type question, which is better than a hand-off that
  third-party code could still fill.
**/
VOID
CloseEmpty (
  VOID
  )
{
  EFI_STATUS          Status;
  MEMORY_MAP_HANDOFF  Record;
  UINT8               Message[OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data) + sizeof (MEMORY_MAP_HANDOFF)];
  auto                *Header = reinterpret_cast<EFI_MM_COMMUNICATE_HEADER *>(Message);

  ZeroMem (&Record, sizeof (Record));
  Record.Command                 = HANDOFF_COMMAND_FINAL_A;
  Record.MemoryMapAddress        = sizeof (Record);
  Record.MemoryMapDescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  Record.GcdMemoryMapAddress     = sizeof (Record);
  CopyGuid (&Header->HeaderGuid, &gMemoryMapHandoffInlineGuid);
  Header->MessageLength = sizeof (Record);
  CopyMem (Header->Data, &Record, sizeof (Record));
  Status = MemoryMapHandoff::SendMessage (MemoryMapHandoff::mChannel, Header, sizeof (Message));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: close refused: %r (%a)\n", Status, mAtEndOfDxe));
    return;
  }

  DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: hand-off closed without maps (%a)\n", mAtEndOfDxe));
}

/**
  End of DXE, policy 0: publish, close, and give the buffer back, since
  nothing is sent afterwards.

  @param[in] Event    The end-of-DXE event; closed here, it fires once.
  @param[in] Context  Unused.
**/
VOID
EFIAPI
OnEndOfDxeSettle (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  if (!Publish (mAtEndOfDxe)) {
    return;
  }

  if (MemoryMapHandoff::mMessage.Ready) {
    Close (mAtEndOfDxe);
  } else {
    CloseEmpty ();
  }

  if (MemoryMapHandoff::mMessage.Buffer != nullptr) {
    gBS->FreePool (MemoryMapHandoff::mMessage.Buffer);
    MemoryMapHandoff::mMessage.Buffer   = nullptr;
    MemoryMapHandoff::mMessage.Capacity = 0;
    MemoryMapHandoff::mMessage.Ready    = FALSE;
  }
}

/**
  End of DXE, policy 1: make sure the message buffer, from before end of
  DXE, still has room for the maps, and reserve a larger one while the MM
  core's view of memory is still being taken when it has not.

  @param[in] Event    The end-of-DXE event; closed here, it fires once.
  @param[in] Context  Unused.
**/
VOID
EFIAPI
OnEndOfDxeReserve (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_STATUS  Status;

  gBS->CloseEvent (Event);
  Status = MemoryMapHandoff::ReserveMessage (MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: reserving the message buffer failed: %r (end of DXE)\n", Status));
  }

  MemoryMapHandoff::mMessage.EndOfDxe = TRUE;
}

/**
  Ready-to-boot, policy 1: capture both maps and publish them.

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
  //
  // Ready-to-boot comes after end of DXE even where the platform never
  // signalled it: pool obtained from now on is not settled.
  //
  MemoryMapHandoff::mMessage.EndOfDxe = TRUE;
  Publish (mAtReadyToBoot);
}

/**
  ExitBootServices, policy 1: close the hand-off with the maps of the last
  ready-to-boot.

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
  if (!MemoryMapHandoff::mMessage.Ready) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: no maps from ready-to-boot, hand-off not closed (%a)\n", mAtExitBootServices));
    return;
  }

  Close (mAtExitBootServices);
}

/**
  Create a notification in an event group.

  @param[in]  Tpl       TPL of the notification.
  @param[in]  Function  The notification function.
  @param[in]  Group     The event group.
  @param[out] Event     The event created.

  @return The status of CreateEventEx.
**/
EFI_STATUS
Arm (
  IN  EFI_TPL           Tpl,
  IN  EFI_EVENT_NOTIFY  Function,
  IN  CONST EFI_GUID    &Group,
  OUT EFI_EVENT         &Event
  )
{
  Event = nullptr;
  return gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, Tpl, Function, nullptr, &Group, &Event);
}
}  // namespace

/**
  Entry of the driver: arm the notifications of the policy. The MM
  communication protocol is looked for only when there is something to
  send, so the driver needs no dependency on it. Under policy 1 the message
  buffer is reserved here already, before end of DXE.

  @param[in] ImageHandle  Handle of this image.
  @param[in] SystemTable  EFI system table.

  @retval EFI_SUCCESS      The policy's notifications are armed.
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
  EFI_EVENT   EndOfDxeEvent;
  EFI_EVENT   ReadyToBootEvent;
  EFI_EVENT   ExitBootServicesEvent;

  if (SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
    return EFI_UNSUPPORTED;
  }

  if (FixedPcdGet8 (PcdMemoryMapHandoffPolicy) == MemoryMapHandoff::PolicyAtEndOfDxe) {
    DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: policy 0, publish and close at end of DXE\n"));
    return Arm (TPL_CALLBACK, OnEndOfDxeSettle, gEfiEndOfDxeEventGroupGuid, EndOfDxeEvent);
  }

  DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: policy 1, publish at ready-to-boot and close at ExitBootServices\n"));
  Status = Arm (TPL_CALLBACK, OnEndOfDxeReserve, gEfiEndOfDxeEventGroupGuid, EndOfDxeEvent);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Arm (TPL_CALLBACK, OnReadyToBoot, gEfiEventReadyToBootGuid, ReadyToBootEvent);
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (EndOfDxeEvent);
    return Status;
  }

  Status = Arm (TPL_NOTIFY, OnExitBootServices, gEfiEventExitBootServicesGuid, ExitBootServicesEvent);
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (ReadyToBootEvent);
    gBS->CloseEvent (EndOfDxeEvent);
    return Status;
  }

  //
  // A failure here leaves the end-of-DXE notification to try again.
  //
  Status = MemoryMapHandoff::ReserveMessage (MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: reserving the message buffer failed: %r (load)\n", Status));
  }

  return EFI_SUCCESS;
}
