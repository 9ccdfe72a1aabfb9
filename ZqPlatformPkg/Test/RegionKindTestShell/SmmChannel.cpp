/** @file
  Test tool only: SMM communication with RegionKindService and the probe.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmChannel.h"

namespace {
//
// Room for the larger of the two messages behind the header.
//
CONST UINTN  mMessageRoom = 64;
static_assert (sizeof (MEMORY_MAP_HANDOFF) <= 64, "record fits the buffer");
static_assert (sizeof (REGION_KIND_PROBE_MESSAGE) <= 64, "probe message fits the buffer");

CONST EFI_GUID  mProbeHandlerGuid = REGION_KIND_TEST_PROBE_GUID;
}  // namespace

/**
  Locate the SMM communication protocol and allocate the buffer.

  @retval EFI_SUCCESS  Ready.
  @return              Status of LocateProtocol or AllocatePool.
**/
EFI_STATUS
SmmChannel::Open (
  )
{
  EFI_STATUS  Status;

  Status = gBS->LocateProtocol (
                  &gEfiSmmCommunicationProtocolGuid,
                  nullptr,
                  reinterpret_cast<VOID **>(&mCommunication)
                  );
  if (EFI_ERROR (Status)) {
    Print (TEXT16 ("ZQPROBE ERROR communication %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Status = mBuffer.Allocate (OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + mMessageRoom);
  if (EFI_ERROR (Status)) {
    Print (TEXT16 ("ZQPROBE ERROR commbuffer %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Print (TEXT16 ("ZQPROBE COMMBUF %lx\n"), static_cast<UINT64>(reinterpret_cast<UINTN>(mBuffer.Get ())));
  return EFI_SUCCESS;
}

/**
  Carry one message into SMM and copy what the handler left back into it.

  @param[in]     HandlerType  Header GUID.
  @param[in,out] Message      Message data.
  @param[in]     MessageSize  Bytes of Message, at most mMessageRoom.

  @return The status of Communicate.
**/
EFI_STATUS
SmmChannel::Exchange (
  IN     CONST EFI_GUID  &HandlerType,
  IN OUT VOID            *Message,
  IN     UINTN           MessageSize
  )
{
  EFI_SMM_COMMUNICATE_HEADER  *Header;
  UINTN                       CommSize;
  EFI_STATUS                  Status;

  Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(mBuffer.Get ());
  CopyGuid (&Header->HeaderGuid, &HandlerType);
  Header->MessageLength = MessageSize;
  CopyMem (Header->Data, Message, MessageSize);

  CommSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + MessageSize;
  Status   = mCommunication->Communicate (mCommunication, Header, &CommSize);
  CopyMem (Message, Header->Data, MessageSize);
  return Status;
}

EFI_STATUS
SmmChannel::SendHandoff (
  IN CONST CHAR16              *Label,
  IN CONST MEMORY_MAP_HANDOFF  &Record
  )
{
  MEMORY_MAP_HANDOFF  Copy;
  EFI_STATUS          Status;

  CopyMem (&Copy, &Record, sizeof (Copy));
  Status = Exchange (gMemoryMapHandoffGuid, &Copy, sizeof (Copy));
  Print (TEXT16 ("ZQPROBE SEND %s %x %lx\n"), Label, Record.Command, static_cast<UINT64>(Status));
  return Status;
}

/**
  Send one request to the probe; Status holds REGION_KIND_PROBE_NO_ANSWER
  afterwards when the probe did not answer.

  @param[in,out] Message  Request in, answer out.

  @return The status of Communicate.
**/
EFI_STATUS
SmmChannel::Probe (
  IN OUT REGION_KIND_PROBE_MESSAGE  &Message
  )
{
  Message.Located    = 0;
  Message.Status     = REGION_KIND_PROBE_NO_ANSWER;
  Message.MemoryType = REGION_KIND_PROBE_UNWRITTEN_TYPE;
  Message.InSmram    = REGION_KIND_PROBE_UNWRITTEN_SMRAM;
  return Exchange (mProbeHandlerGuid, &Message, sizeof (Message));
}

VOID
SmmChannel::AskLocate (
  IN CONST CHAR16  *Phase
  )
{
  REGION_KIND_PROBE_MESSAGE  Message;
  EFI_STATUS                 Status;

  ZeroMem (&Message, sizeof (Message));
  Message.Operation = REGION_KIND_PROBE_LOCATE;
  Status            = Probe (Message);
  Print (
    TEXT16 ("ZQPROBE LOCATE %s %lx %x %lx\n"),
    Phase,
    static_cast<UINT64>(Status),
    Message.Located,
    Message.Status
    );
}

VOID
SmmChannel::AskRange (
  IN UINT32                Operation,
  IN CONST CHAR16          *Tag,
  IN CONST CHAR16          *Phase,
  IN CONST CHAR16          *Kind,
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length
  )
{
  REGION_KIND_PROBE_MESSAGE  Message;
  EFI_STATUS                 Status;

  ZeroMem (&Message, sizeof (Message));
  Message.Operation = Operation;
  Message.Address   = Address;
  Message.Length    = Length;
  Status            = Probe (Message);
  Print (
    TEXT16 ("ZQPROBE %s %s %s %lx %lx %lx %x %lx %x\n"),
    Tag,
    Phase,
    Kind,
    Address,
    Length,
    static_cast<UINT64>(Status),
    Message.Located,
    Message.Status,
    (Operation == REGION_KIND_PROBE_IS_SMRAM) ? static_cast<UINT32>(Message.InSmram) : Message.MemoryType
    );
}

VOID
SmmChannel::AskLookup (
  IN CONST CHAR16          *Phase,
  IN CONST CHAR16          *Kind,
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length
  )
{
  AskRange (REGION_KIND_PROBE_LOOKUP_TYPE, TEXT16 ("LOOKUP"), Phase, Kind, Address, Length);
}

VOID
SmmChannel::AskInSmram (
  IN CONST CHAR16          *Phase,
  IN CONST CHAR16          *Kind,
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length
  )
{
  AskRange (REGION_KIND_PROBE_IS_SMRAM, TEXT16 ("INSMRAM"), Phase, Kind, Address, Length);
}

EFI_STATUS
SmmChannel::SendInline (
  IN CONST CHAR16              *Label,
  IN CONST MEMORY_MAP_HANDOFF  &Record,
  IN CONST VOID                *Payload,
  IN UINTN                     PayloadBytes
  )
{
  RuntimePool<UINT8>          Buffer;
  EFI_SMM_COMMUNICATE_HEADER  *Header;
  UINTN                       CommSize;
  EFI_STATUS                  Status;

  CommSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof (Record) + PayloadBytes;
  Status   = Buffer.Allocate (CommSize);
  if (EFI_ERROR (Status)) {
    Print (TEXT16 ("ZQPROBE ERROR inline %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer.Get ());
  CopyGuid (&Header->HeaderGuid, &gMemoryMapHandoffInlineGuid);
  Header->MessageLength = sizeof (Record) + PayloadBytes;
  CopyMem (Header->Data, &Record, sizeof (Record));
  CopyMem (Header->Data + sizeof (Record), Payload, PayloadBytes);
  Status = mCommunication->Communicate (mCommunication, Header, &CommSize);
  Print (TEXT16 ("ZQPROBE SEND %s %x %lx\n"), Label, Record.Command, static_cast<UINT64>(Status));
  return Status;
}
