/** @file
  Test tool only: entry of RegionKindTestShell. Usage from the UEFI shell:
    RegionKindTestShell.efi publish|refuse|bootdata|close|inline|byaddress|exitboot|afterlock [inline]

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindTestShell.h"

/**
  Run the scenario named by the first argument and end with
  "ZQPROBE DONE <scenario> <status>".

  @param[in] ImageHandle  This application's image handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS            The scenario ran.
  @retval EFI_INVALID_PARAMETER  No or an unknown scenario was named.
  @return                        The scenario's failure status.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindTestShellMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_SHELL_PARAMETERS_PROTOCOL  *Parameters;
  EFI_STATUS                     Status;
  CONST CHAR16                   *Scenario;

  Status = gBS->HandleProtocol (
                  ImageHandle,
                  &gEfiShellParametersProtocolGuid,
                  reinterpret_cast<VOID **>(&Parameters)
                  );
  if (EFI_ERROR (Status) || (Parameters->Argc < 2)) {
    Print (STR16 ("usage: RegionKindTestShell publish|refuse|bootdata|close|inline|byaddress|exitboot|afterlock [inline]\n"));
    return EFI_INVALID_PARAMETER;
  }

  Scenario = Parameters->Argv[1];
  SelectHandoffForm ((Parameters->Argc > 2) && (StrCmp (Parameters->Argv[2], STR16 ("inline")) == 0));
  if (StrCmp (Scenario, STR16 ("publish")) == 0) {
    Status = RunPublishScenario ();
  } else if (StrCmp (Scenario, STR16 ("refuse")) == 0) {
    Status = RunRefusalScenario ();
  } else if (StrCmp (Scenario, STR16 ("bootdata")) == 0) {
    Status = RunBootDataScenario ();
  } else if (StrCmp (Scenario, STR16 ("close")) == 0) {
    Status = RunCloseScenario ();
  } else if (StrCmp (Scenario, STR16 ("inline")) == 0) {
    Status = RunInlineRefusalScenario ();
  } else if (StrCmp (Scenario, STR16 ("byaddress")) == 0) {
    Status = RunByAddressRefusalScenario ();
  } else if (StrCmp (Scenario, STR16 ("afterlock")) == 0) {
    Status = RunAfterLockScenario ();
  } else if (StrCmp (Scenario, STR16 ("exitboot")) == 0) {
    Status = RunExitBootServicesScenario (ImageHandle);
  } else {
    Print (STR16 ("usage: RegionKindTestShell publish|refuse|bootdata|close|inline|byaddress|exitboot|afterlock [inline]\n"));
    return EFI_INVALID_PARAMETER;
  }

  Print (STR16 ("ZQPROBE DONE %s %lx\n"), Scenario, static_cast<UINT64>(Status));
  return Status;
}
