/** @file
  Test tool only: MM consumer of SMM_REGION_KIND_PROTOCOL for the emulated
  machine, shared by the Traditional and the Standalone probe (their entries
  are in files of their own). Each request locates the protocol anew, so a
  protocol that was never installed, or is installed later, shows as it is
  at that moment.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
  #include <PiMm.h>
  #include <Library/BaseMemoryLib.h>
  #include <Library/MmServicesTableLib.h>
  #include <Protocol/SmmRegionKind.h>
  #include <Protocol/SmmRegionKindBuffer.h>
}

#include "../Include/RegionKindTestProbe.h"
#include "RegionKindTestProbeEntry.h"

namespace {
//
// SmiHandlerRegister takes a pointer to a GUID; the probe owns its own.
//
EFI_GUID  mProbeHandlerGuid = REGION_KIND_TEST_PROBE_GUID;
}  // namespace

/**
  Answer one probe request from the communication buffer.

  The SMM core has already checked that the whole buffer lies outside SMRAM.
  The handler always returns EFI_SUCCESS: the SMM core turns every other
  status into EFI_NOT_FOUND (and a debug SMM core asserts on it), and the
  answer travels in the message instead. A request too short to hold the
  message is left untouched, which the sender sees as no answer.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in,out] CommBuffer      REGION_KIND_PROBE_MESSAGE.
  @param[in,out] CommBufferSize  Bytes behind CommBuffer.

  @retval EFI_SUCCESS  Always.
**/
extern "C"
EFI_STATUS
EFIAPI
RegionKindTestProbeHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  REGION_KIND_PROBE_MESSAGE        Message;
  SMM_REGION_KIND_PROTOCOL         *Protocol;
  SMM_REGION_KIND_BUFFER_PROTOCOL  *Buffer;
  EFI_STATUS                       Status;

  if ((CommBuffer == nullptr) || (CommBufferSize == nullptr) ||
      (*CommBufferSize < sizeof (REGION_KIND_PROBE_MESSAGE)))
  {
    return EFI_SUCCESS;
  }

  //
  // Work on a copy in SMRAM so that the sender cannot change the request
  // while it is being answered.
  //
  CopyMem (&Message, CommBuffer, sizeof (Message));

  //
  // A handler validating a pointer asks the buffer protocol alone, as the
  // README tells MM drivers to.
  //
  if (Message.Operation == REGION_KIND_PROBE_CHECK_BUFFER) {
    Buffer = nullptr;
    Status = gMmst->MmLocateProtocol (
                      &gSmmRegionKindBufferProtocolGuid,
                      nullptr,
                      reinterpret_cast<VOID **>(&Buffer)
                      );
    Message.Located    = (!EFI_ERROR (Status) && (Buffer != nullptr)) ? 1 : 0;
    Message.MemoryType = REGION_KIND_PROBE_UNWRITTEN_TYPE;
    Message.InSmram    = REGION_KIND_PROBE_UNWRITTEN_SMRAM;
    Message.Status     = Status;
    if (Message.Located != 0) {
      Message.Status = Buffer->CheckBuffer (Message.Address, Message.Length, SMM_REGION_KIND_BUFFER_TYPES_DEFAULT);
    }

    CopyMem (CommBuffer, &Message, sizeof (Message));
    return EFI_SUCCESS;
  }

  Protocol = nullptr;
  Status   = gMmst->MmLocateProtocol (
                      &gSmmRegionKindProtocolGuid,
                      nullptr,
                      reinterpret_cast<VOID **>(&Protocol)
                      );
  Message.Located    = (!EFI_ERROR (Status) && (Protocol != nullptr)) ? 1 : 0;
  Message.MemoryType = REGION_KIND_PROBE_UNWRITTEN_TYPE;
  Message.InSmram    = REGION_KIND_PROBE_UNWRITTEN_SMRAM;
  Message.Status     = Status;

  if (Message.Located != 0) {
    switch (Message.Operation) {
      case REGION_KIND_PROBE_LOCATE:
        break;
      case REGION_KIND_PROBE_LOOKUP_TYPE:
        Message.Status = Protocol->LookupMemoryType (Message.Address, Message.Length, &Message.MemoryType);
        break;
      case REGION_KIND_PROBE_IS_SMRAM:
        Message.Status = Protocol->IsSmramRange (Message.Address, Message.Length, &Message.InSmram);
        break;
      default:
        Message.Status = EFI_UNSUPPORTED;
        break;
    }
  }

  CopyMem (CommBuffer, &Message, sizeof (Message));
  return EFI_SUCCESS;
}

/**
  Register the probe's MMI handler.

  @return The status of MmiHandlerRegister.
**/
EFI_STATUS
RegionKindTestProbeRegister (
  )
{
  EFI_HANDLE  DispatchHandle;

  DispatchHandle = nullptr;
  return gMmst->MmiHandlerRegister (RegionKindTestProbeHandler, &mProbeHandlerGuid, &DispatchHandle);
}
