/** @file
  Test tool only: SMM communication with RegionKindService and with
  RegionKindTestProbe, each exchange printed as one ZQPROBE line.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_SMM_CHANNEL_H_
#define REGION_KIND_TEST_SMM_CHANNEL_H_

#include "RegionKindTestShell.h"
#include "RuntimePool.h"

/**
  The SMM communication protocol and where each message is built: at the
  start of EDK II's communication region when it fits there, else in a
  buffer of the test platform's region (CommRegion.h).
**/
struct SmmChannel {
public:
  SmmChannel (
              ) : mCommunication (nullptr)
  {
  }

  /**
    Locate the SMM communication protocol and print the regions messages
    are built in, "ZQPROBE COMMREGION <edk2|platform> <base> <bytes>".

    @retval EFI_SUCCESS  Ready.
    @return              Status of LocateProtocol.
  **/
  EFI_STATUS
  Open (
    );

  /**
    Send one hand-off record to RegionKindService and print
    "ZQPROBE SEND <label> <command> <status>".

    @param[in] Label   Names the delivery in the output.
    @param[in] Record  The record.

    @return The status of Communicate.
  **/
  EFI_STATUS
  SendHandoff (
    IN CONST CHAR16              *Label,
    IN CONST MEMORY_MAP_HANDOFF  &Record
    );

  /**
    Send one hand-off record of the inline form, with Payload behind it in
    the same message, and print "ZQPROBE SEND <label> <command> <status>".

    @param[in] Label         Names the delivery in the output.
    @param[in] Record        The record; its map addresses are offsets from
                             its first byte.
    @param[in] Payload       Bytes to place right after the record.
    @param[in] PayloadBytes  Bytes of Payload.

    @return The status of Communicate, or why no buffer could be had.
  **/
  EFI_STATUS
  SendInline (
    IN CONST CHAR16              *Label,
    IN CONST MEMORY_MAP_HANDOFF  &Record,
    IN CONST VOID                *Payload,
    IN UINTN                     PayloadBytes
    );

  /**
    Ask the probe whether the protocol is installed and print
    "ZQPROBE LOCATE <phase> <comm> <located> <status>".

    @param[in] Phase  Names the moment in the output.
  **/
  VOID
  AskLocate (
    IN CONST CHAR16  *Phase
    );

  /**
    Ask LookupMemoryType through the probe and print
    "ZQPROBE LOOKUP <phase> <kind> <address> <length> <comm> <located> <status> <type>".

    @param[in] Phase    Names the moment in the output.
    @param[in] Kind     Names the kind of range in the output.
    @param[in] Address  First byte of the range.
    @param[in] Length   Bytes in the range.
  **/
  VOID
  AskLookup (
    IN CONST CHAR16          *Phase,
    IN CONST CHAR16          *Kind,
    IN EFI_PHYSICAL_ADDRESS  Address,
    IN UINT64                Length
    );

  /**
    Ask IsSmramRange through the probe and print
    "ZQPROBE INSMRAM <phase> <kind> <address> <length> <comm> <located> <status> <insmram>".

    @param[in] Phase    Names the moment in the output.
    @param[in] Kind     Names the kind of range in the output.
    @param[in] Address  First byte of the range.
    @param[in] Length   Bytes in the range.
  **/
  VOID
  AskInSmram (
    IN CONST CHAR16          *Phase,
    IN CONST CHAR16          *Kind,
    IN EFI_PHYSICAL_ADDRESS  Address,
    IN UINT64                Length
    );

  /**
    Ask the buffer protocol, with its default types, through the probe and
    print "ZQPROBE BUFFER <phase> <kind> <address> <length> <comm> <located> <status> 0".

    @param[in] Phase    Names the moment in the output.
    @param[in] Kind     Names the kind of range in the output.
    @param[in] Address  First byte of the range.
    @param[in] Length   Bytes in the range.
  **/
  VOID
  AskBuffer (
    IN CONST CHAR16          *Phase,
    IN CONST CHAR16          *Kind,
    IN EFI_PHYSICAL_ADDRESS  Address,
    IN UINT64                Length
    );

private:

  /**
    Ask one range question through the probe and print
    "ZQPROBE <tag> <phase> <kind> <address> <length> <comm> <located> <status> <answer>".

    @param[in] Operation  REGION_KIND_PROBE_LOOKUP_TYPE, _IS_SMRAM or _CHECK_BUFFER.
    @param[in] Tag        LOOKUP, INSMRAM or BUFFER, naming the question in the output.
    @param[in] Phase      Names the moment in the output.
    @param[in] Kind       Names the kind of range in the output.
    @param[in] Address    First byte of the range.
    @param[in] Length     Bytes in the range.
  **/
  VOID
  AskRange (
    IN UINT32                Operation,
    IN CONST CHAR16          *Tag,
    IN CONST CHAR16          *Phase,
    IN CONST CHAR16          *Kind,
    IN EFI_PHYSICAL_ADDRESS  Address,
    IN UINT64                Length
    );

  /**
    A buffer for one message of CommSize bytes.

    @param[in]  CommSize  Bytes of header and message.
    @param[out] Spare     Holds the buffer when it is not EDK II's region.

    @return The buffer, or nullptr when none could be had.
  **/
  EFI_SMM_COMMUNICATE_HEADER *
  MessageBuffer (
    IN  UINTN               CommSize,
    OUT RuntimePool<UINT8>  &Spare
    );

  EFI_STATUS
  Exchange (
    IN     CONST EFI_GUID  &HandlerType,
    IN OUT VOID            *Message,
    IN     UINTN           MessageSize
    );

  EFI_STATUS
  Probe (
    IN OUT REGION_KIND_PROBE_MESSAGE  &Message
    );

  EFI_SMM_COMMUNICATION_PROTOCOL    *mCommunication;
};

#endif
