/** @file
  Test tool only: SMM communication with RegionKindService and the probe.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmChannel.h"

namespace {
CONST EFI_GUID  mProbeHandlerGuid = REGION_KIND_TEST_PROBE_GUID;
}  // namespace

/**
  Locate the SMM communication protocol and print the regions messages are
  built in.

  @retval EFI_SUCCESS  Ready.
  @return              Status of LocateProtocol.
**/
EFI_STATUS
SmmChannel::Open (
  )
{
  EFI_STATUS   Status;
  COMM_REGION  Edk2;
  COMM_REGION  Test;

  Status = gBS->LocateProtocol (
                  &gEfiSmmCommunicationProtocolGuid,
                  nullptr,
                  reinterpret_cast<VOID **>(&mCommunication)
                  );
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE ERROR communication %lx\n"), static_cast<UINT64>(Status));
    return Status;
  }

  Edk2 = Edk2CommRegion ();
  Test = TestCommRegion ();
  Print (
    STR16 ("ZQPROBE COMMREGION edk2 %lx %lx\n"),
    static_cast<UINT64>(reinterpret_cast<UINTN>(Edk2.Base)),
    static_cast<UINT64>(Edk2.Size)
    );
  Print (
    STR16 ("ZQPROBE COMMREGION platform %lx %lx\n"),
    static_cast<UINT64>(reinterpret_cast<UINTN>(Test.Base)),
    static_cast<UINT64>(Test.Size)
    );
  return EFI_SUCCESS;
}

/**
  A buffer for one message: the start of EDK II's communication region when
  the message fits (one exchange at a time, as EDK II's own users of the
  region do), else one of the test platform's region, or runtime-services
  data pool on a firmware without either.

  @param[in]  CommSize  Bytes of header and message.
  @param[out] Spare     Holds the buffer when it is not EDK II's region.

  @return The buffer, or nullptr when none could be had.
**/
EFI_SMM_COMMUNICATE_HEADER *
SmmChannel::MessageBuffer (
  IN  UINTN               CommSize,
  OUT RuntimePool<UINT8>  &Spare
  )
{
  COMM_REGION  Edk2;
  EFI_STATUS   Status;

  Edk2 = Edk2CommRegion ();
  if ((Edk2.Base != nullptr) && (CommSize <= Edk2.Size)) {
    return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Edk2.Base);
  }

  Status = Spare.Allocate (CommSize);
  if (EFI_ERROR (Status)) {
    Print (STR16 ("ZQPROBE ERROR commbuffer %lx %lx\n"), static_cast<UINT64>(CommSize), static_cast<UINT64>(Status));
    return nullptr;
  }

  return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Spare.Get ());
}

/**
  Carry one message into SMM and copy what the handler left back into it.

  @param[in]     HandlerType  Header GUID.
  @param[in,out] Message      Message data.
  @param[in]     MessageSize  Bytes of Message.

  @return The status of Communicate.
**/
EFI_STATUS
SmmChannel::Exchange (
  IN     CONST EFI_GUID  &HandlerType,
  IN OUT VOID            *Message,
  IN     UINTN           MessageSize
  )
{
  RuntimePool<UINT8>          Spare;
  EFI_SMM_COMMUNICATE_HEADER  *Header;
  UINTN                       CommSize;
  EFI_STATUS                  Status;

  CommSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + MessageSize;
  Header   = MessageBuffer (CommSize, Spare);
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyGuid (&Header->HeaderGuid, &HandlerType);
  Header->MessageLength = MessageSize;
  CopyMem (Header->Data, Message, MessageSize);
  Status = mCommunication->Communicate (mCommunication, Header, &CommSize);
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
  Print (STR16 ("ZQPROBE SEND %s %x %lx\n"), Label, Record.Command, static_cast<UINT64>(Status));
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
    STR16 ("ZQPROBE LOCATE %s %lx %x %lx\n"),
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
    STR16 ("ZQPROBE %s %s %s %lx %lx %lx %x %lx %x\n"),
    Tag,
    Phase,
    Kind,
    Address,
    Length,
    static_cast<UINT64>(Status),
    Message.Located,
    Message.Status,
    (Operation == REGION_KIND_PROBE_IS_SMRAM) ? static_cast<UINT32>(Message.InSmram) :
    (Operation == REGION_KIND_PROBE_CHECK_BUFFER) ? 0U : Message.MemoryType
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
  AskRange (REGION_KIND_PROBE_LOOKUP_TYPE, STR16 ("LOOKUP"), Phase, Kind, Address, Length);
}

VOID
SmmChannel::AskInSmram (
  IN CONST CHAR16          *Phase,
  IN CONST CHAR16          *Kind,
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length
  )
{
  AskRange (REGION_KIND_PROBE_IS_SMRAM, STR16 ("INSMRAM"), Phase, Kind, Address, Length);
}

VOID
SmmChannel::AskBuffer (
  IN CONST CHAR16          *Phase,
  IN CONST CHAR16          *Kind,
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length
  )
{
  AskRange (REGION_KIND_PROBE_CHECK_BUFFER, STR16 ("BUFFER"), Phase, Kind, Address, Length);
}

EFI_STATUS
SmmChannel::SendInline (
  IN CONST CHAR16              *Label,
  IN CONST MEMORY_MAP_HANDOFF  &Record,
  IN CONST VOID                *Payload,
  IN UINTN                     PayloadBytes
  )
{
  RuntimePool<UINT8>          Spare;
  EFI_SMM_COMMUNICATE_HEADER  *Header;
  UINTN                       CommSize;
  EFI_STATUS                  Status;

  CommSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof (Record) + PayloadBytes;
  Header   = MessageBuffer (CommSize, Spare);
  if (Header == nullptr) {
    Print (STR16 ("ZQPROBE ERROR inline %lx\n"), static_cast<UINT64>(EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }

  CopyGuid (&Header->HeaderGuid, &gMemoryMapHandoffInlineGuid);
  Header->MessageLength = sizeof (Record) + PayloadBytes;
  CopyMem (Header->Data, &Record, sizeof (Record));
  CopyMem (Header->Data + sizeof (Record), Payload, PayloadBytes);
  Status = mCommunication->Communicate (mCommunication, Header, &CommSize);
  Print (STR16 ("ZQPROBE SEND %s %x %lx\n"), Label, Record.Command, static_cast<UINT64>(Status));
  return Status;
}
