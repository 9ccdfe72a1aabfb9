/** @file
  Private definitions of the memory-map hand-off sender: firmware headers,
  the message it keeps between its publish and its close, and the functions
  shared between its files.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef MEMORY_MAP_HANDOFF_DXE_H_
#define MEMORY_MAP_HANDOFF_DXE_H_

extern "C" {
  #include <PiDxe.h>
  #include <Guid/EventGroup.h>
  #include <Guid/MemoryMapHandoff.h>
  #include <Guid/PiSmmCommunicationRegionTable.h>
  #include <Library/BaseMemoryLib.h>
  #include <Library/DebugLib.h>
  #include <Library/DxeServicesTableLib.h>
  #include <Library/PcdLib.h>
  #include <Library/PerformanceLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Protocol/MmCommunication.h>
  #include <Protocol/MmCommunication2.h>
}

#include <ZqCppSupport.h>

//
// The service reads GCD entries with a fixed stride: the firmware's
// descriptor must be exactly that size.
//
static_assert (
  sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == HANDOFF_GCD_ENTRY_SIZE,
  "GCD descriptor matches the hand-off's entry size"
  );
static_assert (sizeof (MEMORY_MAP_HANDOFF) == 56, "hand-off record is 56 bytes");
static_assert (
  OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data) == 24,
  "message data follows a 24-byte communication header"
  );

namespace MemoryMapHandoff {
///
/// Values of PcdMemoryMapHandoffPolicy.
///
enum : UINT8 {
  PolicyAtEndOfDxe    = 0,  ///< publish and close at end of DXE
  PolicyAtReadyToBoot = 1   ///< publish at ready-to-boot, close at ExitBootServices
};

///
/// Whichever MM communication protocol the platform offers; the second
/// revision is preferred, as it is the one Standalone MM platforms install.
///
struct MM_CHANNEL {
  EFI_MM_COMMUNICATION2_PROTOCOL    *Communication2;
  EFI_MM_COMMUNICATION_PROTOCOL     *Communication;
};

///
/// The message of the last publish: communication header, record, GCD map,
/// memory map, in EfiRuntimeServicesData pool. Record and header are kept
/// aside too, so the close can restore them whatever the handler left in
/// the buffer.
///
struct HANDOFF_MESSAGE {
  EFI_MM_COMMUNICATE_HEADER    *Buffer;     ///< nullptr until reserved or first prepared
  UINTN                        Capacity;    ///< bytes allocated at Buffer
  UINTN                        Size;        ///< header plus MessageLength
  BOOLEAN                      Ready;       ///< Buffer holds a complete message
  BOOLEAN                      Accepted;    ///< ...and it is the one MM last took as a publish
  BOOLEAN                      Settled;     ///< Buffer was allocated before end of DXE
  BOOLEAN                      EndOfDxe;    ///< end of DXE has been signalled
  MEMORY_MAP_HANDOFF           Record;      ///< the record as last prepared
  EFI_MM_COMMUNICATE_HEADER    *Retired;    ///< settled buffer a later capture replaced, until its publish is taken
  UINTN                        RetiredCapacity;
};

///
/// Bytes of a close that names no maps: header and record.
///
constexpr UINTN  EMPTY_CLOSE_SIZE = OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data) + sizeof (MEMORY_MAP_HANDOFF);

///
/// Room for a close without maps where the module has no message buffer,
/// aligned as the header wants.
///
struct EMPTY_CLOSE {
  UINT64    Bytes[EMPTY_CLOSE_SIZE / sizeof (UINT64)];
};

static_assert (EMPTY_CLOSE_SIZE % sizeof (UINT64) == 0, "a close without maps is whole UINT64s");

extern MM_CHANNEL       mChannel;
extern HANDOFF_MESSAGE  mMessage;

/**
  Find the MM communication protocol: EFI_MM_COMMUNICATION2_PROTOCOL, else
  EFI_MM_COMMUNICATION_PROTOCOL.

  @param[out] Channel  Receives the protocol found; both members nullptr on
                       error.

  @retval EFI_SUCCESS    One of them was found.
  @retval EFI_NOT_FOUND  The platform installs neither.
**/
EFI_STATUS
LocateChannel (
  OUT MM_CHANNEL  &Channel
  );

/**
  Deliver a prepared message to MM. Allocates nothing, so it may run from
  an ExitBootServices notification.

  @param[in] Channel  Protocol from LocateChannel.
  @param[in] Message  Complete message, header first.
  @param[in] Size     Bytes of the message, header included.

  @return The status of Communicate: EFI_SUCCESS when the service took it,
          EFI_NOT_FOUND when no handler accepted it, or the protocol's own
          error.
**/
EFI_STATUS
SendMessage (
  IN CONST MM_CHANNEL           &Channel,
  IN EFI_MM_COMMUNICATE_HEADER  *Message,
  IN UINTN                      Size
  );

/**
  Deliver a prepared message from a buffer the MM core accepts after MM
  ready-to-lock: the message's own buffer when it was reserved before end
  of DXE, else the platform's MM communication region when the message
  fits in a free entry of it, else the message's buffer all the same (the
  core may then refuse it with EFI_ACCESS_DENIED). Allocates nothing.

  @param[in] Channel  Protocol from LocateChannel.
  @param[in] Message  A message that PrepareMessage completed.

  @return The status of SendMessage.
**/
EFI_STATUS
SendSettledMessage (
  IN CONST MM_CHANNEL       &Channel,
  IN CONST HANDOFF_MESSAGE  &Message
  );

/**
  Capture the GCD memory-space map and the UEFI memory map into the module's
  message, behind a publishing record of the inline form.

  @param[in,out] Message  Message to fill; its buffer is replaced when too
                          small. Ready is TRUE only on success.

  @retval EFI_SUCCESS  The message is complete.
  @return              Status of GetMemorySpaceMap, GetMemoryMap or
                       AllocatePool; EFI_BAD_BUFFER_SIZE when the maps'
                       sizes overflow.
**/
EFI_STATUS
PrepareMessage (
  IN OUT HANDOFF_MESSAGE  &Message
  );

/**
  Make the message buffer large enough for the maps as they are now, with
  room for them to grow, replacing it by a larger one when it is not.
  Called before end of DXE (entry) and at end of DXE, so that the buffer
  lies in memory the MM core's view of end of DXE holds.

  @param[in,out] Message  Message whose buffer to reserve.

  @retval EFI_SUCCESS  The buffer has the room.
  @return              Status of GetMemorySpaceMap, GetMemoryMap or
                       AllocatePool; EFI_BAD_BUFFER_SIZE when sizes
                       overflow. The old buffer stays on failure.
**/
EFI_STATUS
ReserveMessage (
  IN OUT HANDOFF_MESSAGE  &Message
  );

/**
  Log what a publish handed over: the counts of the types MM consumers ask
  about, and each such entry (memory-map entries of every type other than
  loader, boot-services and conventional memory; GCD memory-mapped I/O and
  reserved entries).

  @param[in] Message   A message that PrepareMessage completed.
  @param[in] Occasion  Names the moment, e.g. "end of DXE".
**/
VOID
LogPublishedMaps (
  IN CONST HANDOFF_MESSAGE  &Message,
  IN CONST CHAR8            *Occasion
  );

/**
  Set aside a copy of an accepted message, so that a later capture that
  fails or a later publish that MM refuses can give it back: the close
  then carries the maps MM holds.

  @param[in]  Message  A message with Accepted TRUE.
  @param[out] Saved    Receives the copy, in boot-services pool; fields
                       other than Buffer, Size and Record are not used.

  @retval EFI_SUCCESS  Saved holds the copy; RestoreMessage or FreePool
                       gives it back.
  @return              Status of AllocatePool.
**/
EFI_STATUS
SaveMessage (
  IN  CONST HANDOFF_MESSAGE  &Message,
  OUT HANDOFF_MESSAGE        &Saved
  );

/**
  Put a copy SaveMessage made back into the message buffer, which never
  shrinks, and mark it accepted again. Frees the copy.

  @param[in,out] Message  Message to restore.
  @param[in,out] Saved    The copy; its buffer is freed and cleared.

  @retval TRUE   Message holds the saved message again.
  @retval FALSE  Its buffer could not hold it; Message is left as it was.
**/
BOOLEAN
RestoreMessage (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN OUT HANDOFF_MESSAGE  &Saved
  );

/**
  Conclude a publish from a buffer that replaced a settled one after end of
  DXE: once MM took it, the old buffer goes; otherwise the old buffer, which
  the MM core still takes after ready-to-lock, comes back for the close.
  Does nothing when no buffer was replaced.

  @param[in,out] Message  The module's message.
  @param[in]     Taken    Whether MM accepted the publish.
**/
VOID
ConcludeReplacement (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN     BOOLEAN          Taken
  );

/**
  Write a closing record that names no maps, with its header, at Buffer.
  Sent only when no publish was accepted: it replaces nothing MM holds
  that a consumer could have asked about.

  @param[out] Buffer  At least EMPTY_CLOSE_SIZE bytes.
**/
VOID
WriteEmptyClose (
  OUT EFI_MM_COMMUNICATE_HEADER  *Buffer
  );

/**
  Put the kept header and record back in the message buffer with the given
  command.

  @param[in,out] Message  A message that PrepareMessage completed.
  @param[in]     Command  Command byte to send.
**/
VOID
RestoreRecord (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN     UINT8            Command
  );
}  // namespace MemoryMapHandoff

#endif
