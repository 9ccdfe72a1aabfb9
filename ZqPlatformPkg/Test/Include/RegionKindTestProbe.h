/** @file
  Test tool only. Message of the SMI handler of RegionKindTestProbe, the SMM
  driver that stands in for an SMM consumer of SMM_REGION_KIND_PROTOCOL so
  that a shell application can ask the protocol questions on the emulated
  machine. Never part of a product image.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_PROBE_H_
#define REGION_KIND_TEST_PROBE_H_

///
/// Handler type of the probe's SMI handler.
///
#define REGION_KIND_TEST_PROBE_GUID \
  { 0xD7F0253A, 0xD25D, 0x4C79, { 0xA4, 0xDA, 0x1F, 0x18, 0x36, 0xA9, 0x44, 0x5C } }

///
/// Operations the probe carries out; each first locates the protocol anew.
///
/// Only locate SMM_REGION_KIND_PROTOCOL.
#define REGION_KIND_PROBE_LOCATE  1
/// Locate it and call LookupMemoryType (Address, Length).
#define REGION_KIND_PROBE_LOOKUP_TYPE  2
/// Locate it and call IsSmramRange (Address, Length).
#define REGION_KIND_PROBE_IS_SMRAM      3
#define REGION_KIND_PROBE_CHECK_BUFFER  4   ///< SMM_REGION_KIND_BUFFER_PROTOCOL, default types

///
/// Values the probe puts into the out fields before a call, so that a member
/// that leaves its out parameter unwritten shows.
///
#define REGION_KIND_PROBE_UNWRITTEN_TYPE   0xA5A5A5A5U
#define REGION_KIND_PROBE_UNWRITTEN_SMRAM  0xA5U
///
/// Status the sender puts into Status; still there afterwards means the
/// probe never answered.
///
#define REGION_KIND_PROBE_NO_ANSWER  0x5A5A5A5A5A5A5A5AULL

///
/// Message data behind EFI_SMM_COMMUNICATE_HEADER; the probe writes the out
/// fields back into the communication buffer.
///
typedef struct {
  UINT32                  Operation;  ///< in: REGION_KIND_PROBE_*
  UINT32                  Located;    ///< out: 1 when SmmLocateProtocol found the protocol
                                      ///< asked (the buffer protocol for CHECK_BUFFER)
  EFI_PHYSICAL_ADDRESS    Address;    ///< in
  UINT64                  Length;     ///< in
  UINT64                  Status;     ///< out: the member's status, or SmmLocateProtocol's
  UINT32                  MemoryType; ///< out: from LookupMemoryType
  UINT8                   InSmram;    ///< out: from IsSmramRange
  UINT8                   Reserved[3];
} REGION_KIND_PROBE_MESSAGE;

static_assert (sizeof (REGION_KIND_PROBE_MESSAGE) == 40, "probe message is 40 bytes on the wire");
static_assert (OFFSET_OF (REGION_KIND_PROBE_MESSAGE, Status) == 24, "Status at offset 24");
static_assert (OFFSET_OF (REGION_KIND_PROBE_MESSAGE, MemoryType) == 32, "MemoryType at offset 32");
static_assert (OFFSET_OF (REGION_KIND_PROBE_MESSAGE, InSmram) == 36, "InSmram at offset 36");

#endif
