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

  Once MM has accepted a publish, the close that follows is that same
  message with only its command changed, from the same buffer, so it fits
  wherever the publish did and leaves MM the maps it holds; every accepted
  record replaces both copies, so no smaller close could. A later capture
  that fails or a later publish MM refuses puts the accepted message back.
  A close without maps is sent only when no publish was accepted. A close
  that cannot land, or no MM communication protocol to send one, leaves
  the hand-off open to anything that reaches MM communication: that is
  logged as an error, and the service's lock at ready-to-lock is the
  platform's remedy.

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
  Capture both maps and publish them. The channel must have been found.

  @param[in] Occasion  Names the moment in the log.

  @retval EFI_SUCCESS  MM took the publish; the message is marked accepted.
  @return              Why not: the capture's status, or the status of the
                       delivery; the message is not marked accepted.
**/
EFI_STATUS
Publish (
  IN CONST CHAR8  *Occasion
  )
{
  EFI_STATUS  Status;

  Status = MemoryMapHandoff::PrepareMessage (MemoryMapHandoff::mMessage);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "MemoryMapHandoffDxe: capturing the maps failed: %r (%a)\n", Status, Occasion));
    return Status;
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
    return Status;
  }

  MemoryMapHandoff::mMessage.Accepted = TRUE;
  DEBUG ((
    DEBUG_INFO,
    "MemoryMapHandoffDxe: published %Lu memory-map and %Lu GCD entries (%a)\n",
    MemoryMapHandoff::mMessage.Record.MemoryMapEntryCount,
    MemoryMapHandoff::mMessage.Record.GcdMemoryMapEntryCount,
    Occasion
    ));
  MemoryMapHandoff::LogPublishedMaps (MemoryMapHandoff::mMessage, Occasion);
  return EFI_SUCCESS;
}

/**
  Close the hand-off. After an accepted publish the close is that very
  message again, with only its command changed: the same bytes from the
  same buffer, so it fits wherever the publish did, and it replaces the
  maps MM holds by the same maps. A smaller close could not keep them, as
  every accepted record replaces both copies; a close without maps is
  therefore sent only when no publish was accepted, and then it takes
  nothing from any consumer. Allocates nothing: memory services may be off
  limits here.

  @param[in] Occasion  Names the moment in the log.
**/
VOID
Close (
  IN CONST CHAR8  *Occasion
  )
{
  EFI_STATUS                         Status;
  MemoryMapHandoff::EMPTY_CLOSE      Scratch;
  MemoryMapHandoff::HANDOFF_MESSAGE  Empty;
  BOOLEAN                            WithMaps;

  WithMaps = MemoryMapHandoff::mMessage.Accepted;
  if (WithMaps) {
    MemoryMapHandoff::RestoreRecord (MemoryMapHandoff::mMessage, HANDOFF_COMMAND_FINAL_A);
    Status = MemoryMapHandoff::SendSettledMessage (MemoryMapHandoff::mChannel, MemoryMapHandoff::mMessage);
  } else {
    //
    // The message buffer, when there is one, lies where the MM core took
    // it before; a buffer on the stack never does after the lock on
    // Traditional MM, and serves only where there is none.
    //
    ZeroMem (&Empty, sizeof (Empty));
    Empty.Size = MemoryMapHandoff::EMPTY_CLOSE_SIZE;
    if (MemoryMapHandoff::mMessage.Buffer != nullptr) {
      MemoryMapHandoff::mMessage.Ready = FALSE;
      Empty.Buffer                     = MemoryMapHandoff::mMessage.Buffer;
      Empty.Settled                    = MemoryMapHandoff::mMessage.Settled;
    } else {
      Empty.Buffer  = reinterpret_cast<EFI_MM_COMMUNICATE_HEADER *>(Scratch.Bytes);
      Empty.Settled = !MemoryMapHandoff::mMessage.EndOfDxe;
    }

    MemoryMapHandoff::WriteEmptyClose (Empty.Buffer);
    Status = MemoryMapHandoff::SendSettledMessage (MemoryMapHandoff::mChannel, Empty);
  }

  if (EFI_ERROR (Status)) {
    //
    // Nothing else can be sent that closes: anything that reaches MM
    // communication may still publish or close, until the service's lock
    // (where the platform turned it on) refuses it.
    //
    DEBUG ((DEBUG_ERROR, "MemoryMapHandoffDxe: close refused: %r; the hand-off stays open (%a)\n", Status, Occasion));
    return;
  }

  if (!WithMaps) {
    DEBUG ((
      DEBUG_ERROR,
      "MemoryMapHandoffDxe: hand-off closed without maps: no publish was accepted, MM answers no memory-type question (%a)\n",
      Occasion
      ));
    return;
  }

  DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed (%a)\n", Occasion));
}

/**
  Find the MM communication protocol for a delivery; its absence leaves
  the hand-off open to whoever installs one later.

  @param[in] Occasion  Names the moment in the log.

  @retval TRUE   mChannel holds the protocol.
  @retval FALSE  The platform has none; logged.
**/
BOOLEAN
FindChannel (
  IN CONST CHAR8  *Occasion
  )
{
  EFI_STATUS  Status;

  Status = MemoryMapHandoff::LocateChannel (MemoryMapHandoff::mChannel);
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "MemoryMapHandoffDxe: no MM communication protocol: %r; maps not handed over and no close sent, the hand-off stays open (%a)\n",
      Status,
      Occasion
      ));
    return FALSE;
  }

  return TRUE;
}

/**
  Policy 0's work at end of DXE: publish, close, and give the buffer back,
  since nothing is sent afterwards.
**/
VOID
SettleAtEndOfDxe (
  VOID
  )
{
  if (!FindChannel (mAtEndOfDxe)) {
    return;
  }

  Publish (mAtEndOfDxe);
  Close (mAtEndOfDxe);

  if (MemoryMapHandoff::mMessage.Buffer != nullptr) {
    gBS->FreePool (MemoryMapHandoff::mMessage.Buffer);
    MemoryMapHandoff::mMessage.Buffer   = nullptr;
    MemoryMapHandoff::mMessage.Capacity = 0;
    MemoryMapHandoff::mMessage.Ready    = FALSE;
    MemoryMapHandoff::mMessage.Accepted = FALSE;
  }
}

/**
  End of DXE, policy 0: settle the hand-off. Its whole cost is measured
  for boots built with performance recording; otherwise the markers
  compile to nothing.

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
  PERF_FUNCTION_BEGIN ();
  SettleAtEndOfDxe ();
  PERF_FUNCTION_END ();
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
  Policy 1's work at ready-to-boot: capture both maps and publish them. MM
  keeps what it last accepted when a later capture fails or a later
  publish is refused, so the message of that publish is set aside first
  and put back then: the close at ExitBootServices carries the maps MM
  holds.
**/
VOID
RepublishAtReadyToBoot (
  VOID
  )
{
  EFI_STATUS                         Status;
  MemoryMapHandoff::HANDOFF_MESSAGE  Saved;

  if (!FindChannel (mAtReadyToBoot)) {
    return;
  }

  ZeroMem (&Saved, sizeof (Saved));
  if (MemoryMapHandoff::mMessage.Accepted) {
    Status = MemoryMapHandoff::SaveMessage (MemoryMapHandoff::mMessage, Saved);
    if (EFI_ERROR (Status)) {
      DEBUG ((
        DEBUG_WARN,
        "MemoryMapHandoffDxe: maps not captured again, MM keeps those of the last publish: %r (%a)\n",
        Status,
        mAtReadyToBoot
        ));
      return;
    }
  }

  Status = Publish (mAtReadyToBoot);
  MemoryMapHandoff::ConcludeReplacement (MemoryMapHandoff::mMessage, !EFI_ERROR (Status));
  if (Saved.Buffer == nullptr) {
    return;
  }

  if (!EFI_ERROR (Status)) {
    gBS->FreePool (Saved.Buffer);
    return;
  }

  if (MemoryMapHandoff::RestoreMessage (MemoryMapHandoff::mMessage, Saved)) {
    DEBUG ((
      DEBUG_WARN,
      "MemoryMapHandoffDxe: MM keeps the maps of the last accepted publish, and the close will carry them (%a)\n",
      mAtReadyToBoot
      ));
    return;
  }

  DEBUG ((DEBUG_ERROR, "MemoryMapHandoffDxe: the maps of the last accepted publish could not be put back (%a)\n", mAtReadyToBoot));
}

/**
  Ready-to-boot, policy 1: publish the maps again. Its whole cost is
  measured for boots built with performance recording; otherwise the
  markers compile to nothing.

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
  PERF_FUNCTION_BEGIN ();
  RepublishAtReadyToBoot ();
  PERF_FUNCTION_END ();
}

/**
  ExitBootServices, policy 1: close the hand-off, with the maps of the last
  accepted publish, or without maps when none was accepted.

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
  //
  // Found at ready-to-boot; looked for here only when no ready-to-boot
  // came, and LocateProtocol allocates nothing.
  //
  if ((MemoryMapHandoff::mChannel.Communication2 == nullptr) && (MemoryMapHandoff::mChannel.Communication == nullptr) &&
      !FindChannel (mAtExitBootServices))
  {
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
