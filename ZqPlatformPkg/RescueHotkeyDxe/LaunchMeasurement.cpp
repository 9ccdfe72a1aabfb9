/** @file
  Measurement of a hotkey recovery launch into the platform's TPM 2.0.

  The firmware measures the loader's image into PCR 4 when it is loaded,
  exactly as it would measure a loader started from a boot option or a
  shell. The action event recorded here, just before that, is what tells a
  verifier that the hotkey started it.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"
#include "Tcg2View.h"

namespace {
constexpr UINT32  kActionSize = sizeof (RECOVERY_LAUNCH_ACTION) - 1;

#pragma pack(1)

///
/// EFI_TCG2_EVENT whose event data is the action text.
///
typedef struct {
  RescueHotkey::TCG2_EVENT_PREFIX    Prefix;
  CHAR8                              Action[kActionSize];
} RECOVERY_LAUNCH_EVENT;

#pragma pack()

static_assert (sizeof (RECOVERY_LAUNCH_EVENT) == sizeof (RescueHotkey::TCG2_EVENT_PREFIX) + kActionSize, "event size");
}  // namespace

/**
  Record in the TPM, when the platform has one, that the hotkey is about to
  start the recovery loader: an EV_EFI_ACTION event in PCR 4 whose digest is
  the hash of RECOVERY_LAUNCH_ACTION.

  Without a TPM (no EFI_TCG2_PROTOCOL, or one that reports no TPM present)
  nothing is measured and the launch goes on, as the firmware's own image
  measurement does. With a TPM, a failed measurement stops the launch: the
  firmware refuses to start an image whose measurement failed, and a loader
  started while its launch went unrecorded would look to a verifier like a
  loader that reached PCR 4 some other way. A full event log is no failure:
  the PCR was extended, and the log says it was truncated.

  @retval EFI_SUCCESS  The action was measured, or there is no TPM.
  @retval Others       The TPM failed to measure it.
**/
EFI_STATUS
RescueHotkey::MeasureRecoveryLaunch (
  VOID
  )
{
  EFI_STATUS                                  Status;
  RescueHotkey::TCG2_PROTOCOL                 *Tcg2;
  RescueHotkey::TCG2_BOOT_SERVICE_CAPABILITY  Capability;
  RECOVERY_LAUNCH_EVENT                       Event;

  Status = gBS->LocateProtocol (&gEfiTcg2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Tcg2));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: no TPM 2.0 protocol (%r): launch not measured\n", Status));
    return EFI_SUCCESS;
  }

  Capability.Size = static_cast<UINT8>(sizeof (Capability));
  Status          = Tcg2->GetCapability (Tcg2, &Capability);
  if (EFI_ERROR (Status) || !Capability.TPMPresentFlag) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: no TPM present (%r): launch not measured\n", Status));
    return EFI_SUCCESS;
  }

  Event.Prefix.Size                 = sizeof (Event);
  Event.Prefix.Header.HeaderSize    = sizeof (RescueHotkey::TCG2_EVENT_HEADER);
  Event.Prefix.Header.HeaderVersion = RescueHotkey::kTcg2EventHeaderVersion;
  Event.Prefix.Header.PCRIndex      = RECOVERY_LAUNCH_PCR;
  Event.Prefix.Header.EventType     = RescueHotkey::kEvEfiAction;
  gBS->CopyMem (Event.Action, const_cast<CHAR8 *>(RECOVERY_LAUNCH_ACTION), kActionSize);

  Status = Tcg2->HashLogExtendEvent (
                   Tcg2,
                   0,
                   static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(Event.Action)),
                   kActionSize,
                   &Event
                   );
  if (Status == EFI_VOLUME_FULL) {
    DEBUG ((DEBUG_WARN, "RescueHotkeyDxe: launch measured into PCR %d; the event log is full\n", RECOVERY_LAUNCH_PCR));
    return EFI_SUCCESS;
  }

  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RescueHotkeyDxe: measuring the launch into PCR %d failed: %r\n", RECOVERY_LAUNCH_PCR, Status));
    return Status;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: launch measured into PCR %d (EV_EFI_ACTION)\n", RECOVERY_LAUNCH_PCR));
  return EFI_SUCCESS;
}
