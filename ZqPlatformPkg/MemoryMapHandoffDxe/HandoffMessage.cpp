/** @file
  The inline hand-off message: communication header, record, GCD map and
  memory map in one buffer of runtime-services data.

  The buffer is EfiRuntimeServicesData because Traditional SMM accepts a
  communication buffer after SMM ready-to-lock only inside a runtime,
  reserved or ACPI NVS entry of the memory map as it was at end of DXE; a
  sender that sends after the lock therefore reserves it before end of DXE
  (ReserveMessage). Standalone MM copies the message into its own
  communication buffer and does not care where it lies. The GCD map goes
  first: reading it allocates pool, which may change the memory map, so the
  memory map is read last, into the buffer it describes, and lists that
  buffer too.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "MemoryMapHandoffDxe.h"

namespace {
//
// Where the record and the GCD map start in the message data.
//
constexpr UINTN  mRecordBytes  = sizeof (MEMORY_MAP_HANDOFF);
constexpr UINTN  mHeaderBytes  = OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data);
constexpr UINTN  mGcdOffset    = mRecordBytes;
constexpr UINTN  mMapAttempts  = 4;
constexpr UINTN  mSpareEntries = 8;
//
// A buffer reserved ahead of the publish gets room for the maps to grow
// to this many times their size at the time, and for this many more
// entries of each, on top.
//
constexpr UINTN  mGrowthFactor  = 2;
constexpr UINTN  mGrowthEntries = 64;

//
// The GCD map GetMemorySpaceMap returns is boot-services pool of the caller's.
//
using GcdMapOwner = ZqPlatform::PoolOwner<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>;

/**
  Add two sizes.

  @param[in]  A    First.
  @param[in]  B    Second.
  @param[out] Sum  A + B when it fits.

  @retval TRUE   The sum fits in UINTN.
  @retval FALSE  It wraps.
**/
BOOLEAN
AddSize (
  IN  UINTN  A,
  IN  UINTN  B,
  OUT UINTN  &Sum
  )
{
  if (A > MAX_UINTN - B) {
    return FALSE;
  }

  Sum = A + B;
  return TRUE;
}

/**
  Make sure the message buffer holds at least Needed bytes. A new buffer
  replaces the old one only once it exists, so a failed allocation leaves
  the old message in place.

  @param[in,out] Message  Message whose buffer to grow.
  @param[in]     Needed   Bytes required.

  @retval EFI_SUCCESS  Buffer large enough.
  @return              Status of AllocatePool.
**/
EFI_STATUS
ReserveBuffer (
  IN OUT MemoryMapHandoff::HANDOFF_MESSAGE  &Message,
  IN     UINTN                              Needed
  )
{
  VOID        *Buffer;
  EFI_STATUS  Status;

  if ((Message.Buffer != nullptr) && (Message.Capacity >= Needed)) {
    return EFI_SUCCESS;
  }

  Buffer = nullptr;
  Status = gBS->AllocatePool (EfiRuntimeServicesData, Needed, &Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // A buffer from before end of DXE that must give way after it is kept
  // until the publish from its successor is taken: should that fail, the
  // close goes from the old one, which Traditional SMM still takes after
  // ready-to-lock where the new one may not be.
  //
  if ((Message.Buffer != nullptr) && Message.EndOfDxe && Message.Settled && (Message.Retired == nullptr)) {
    Message.Retired         = Message.Buffer;
    Message.RetiredCapacity = Message.Capacity;
  } else if (Message.Buffer != nullptr) {
    gBS->FreePool (Message.Buffer);
  }

  Message.Buffer   = static_cast<EFI_MM_COMMUNICATE_HEADER *>(Buffer);
  Message.Capacity = Needed;
  //
  // Pool obtained once end of DXE has been signalled may lie in pages the
  // MM core's view of memory does not hold.
  //
  Message.Settled = !Message.EndOfDxe;
  if (Message.EndOfDxe) {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: message buffer of %Lu bytes obtained after end of DXE\n", static_cast<UINT64>(Needed)));
  }

  return EFI_SUCCESS;
}

/**
  Read the memory map into the message, behind the GCD map, growing the
  buffer (and copying the GCD map again) when the map outgrows it.

  @param[in,out] Message     Message to fill.
  @param[in]     Gcd         GCD map to place at mGcdOffset.
  @param[in]     GcdBytes    Bytes of the GCD map.
  @param[out]    MapBytes    Bytes of memory map written.
  @param[out]    Descriptor  Stride between memory-map entries.

  @retval EFI_SUCCESS  Both maps are in the message.
  @return              Status of GetMemoryMap or AllocatePool;
                       EFI_BAD_BUFFER_SIZE when sizes overflow.
**/
EFI_STATUS
CaptureMaps (
  IN OUT MemoryMapHandoff::HANDOFF_MESSAGE      &Message,
  IN     CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Gcd,
  IN     UINTN                                  GcdBytes,
  OUT    UINTN                                  &MapBytes,
  OUT    UINTN                                  &Descriptor
  )
{
  EFI_STATUS  Status;
  UINTN       MapOffset;
  UINTN       Needed;
  UINTN       MapKey;
  UINT32      Version;
  UINTN       Attempt;
  UINT8       *Data;

  if (!AddSize (mGcdOffset, GcdBytes, MapOffset)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  Status = EFI_BUFFER_TOO_SMALL;
  for (Attempt = 0; (Attempt < mMapAttempts) && (Status == EFI_BUFFER_TOO_SMALL); Attempt++) {
    MapBytes   = 0;
    Descriptor = 0;
    Status     = gBS->GetMemoryMap (&MapBytes, nullptr, &MapKey, &Descriptor, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
    }

    //
    // Room for a few more entries: the allocation below may split one.
    //
    if ((Descriptor < HANDOFF_MIN_DESCRIPTOR_SIZE) || (Descriptor > MAX_UINTN / mSpareEntries) ||
        !AddSize (MapBytes, Descriptor * mSpareEntries, Needed) ||
        !AddSize (Needed, MapOffset, Needed) || !AddSize (Needed, mHeaderBytes, Needed))
    {
      return EFI_BAD_BUFFER_SIZE;
    }

    Status = ReserveBuffer (Message, Needed);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Data = Message.Buffer->Data;
    CopyMem (Data + mGcdOffset, Gcd, GcdBytes);
    MapBytes = Message.Capacity - mHeaderBytes - MapOffset;
    Status   = gBS->GetMemoryMap (
                      &MapBytes,
                      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Data + MapOffset),
                      &MapKey,
                      &Descriptor,
                      &Version
                      );
  }

  return Status;
}
}  // namespace

EFI_STATUS
MemoryMapHandoff::PrepareMessage (
  IN OUT HANDOFF_MESSAGE  &Message
  )
{
  GcdMapOwner         Gcd;
  UINTN               GcdCount;
  UINTN               GcdBytes;
  UINTN               MapBytes;
  UINTN               Descriptor;
  EFI_STATUS          Status;
  MEMORY_MAP_HANDOFF  &Record = Message.Record;

  //
  // From here on the buffer may be overwritten in part: whatever MM took
  // from it before is no longer there, unless the caller saved it.
  //
  Message.Ready    = FALSE;
  Message.Accepted = FALSE;

  GcdCount = 0;
  Status   = gDS->GetMemorySpaceMap (&GcdCount, Gcd.OutPointer ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (GcdCount > MAX_UINTN / HANDOFF_GCD_ENTRY_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }

  GcdBytes = GcdCount * HANDOFF_GCD_ENTRY_SIZE;
  Status   = CaptureMaps (Message, Gcd.Get (), GcdBytes, MapBytes, Descriptor);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (&Record, sizeof (Record));
  Record.Command                 = HANDOFF_COMMAND_PUBLISH;
  Record.GcdMemoryMapAddress     = mGcdOffset;
  Record.GcdMemoryMapEntryCount  = GcdCount;
  Record.MemoryMapAddress        = mGcdOffset + GcdBytes;
  Record.MemoryMapEntryCount     = MapBytes / Descriptor;
  Record.MemoryMapDescriptorSize = Descriptor;

  Message.Size  = mHeaderBytes + mRecordBytes + GcdBytes + MapBytes;
  Message.Ready = TRUE;
  RestoreRecord (Message, HANDOFF_COMMAND_PUBLISH);
  return EFI_SUCCESS;
}

EFI_STATUS
MemoryMapHandoff::ReserveMessage (
  IN OUT HANDOFF_MESSAGE  &Message
  )
{
  GcdMapOwner  Gcd;
  UINTN        GcdCount;
  UINTN        MapBytes;
  UINTN        MapKey;
  UINTN        Descriptor;
  UINT32       Version;
  UINTN        Maps;
  UINTN        Needed;
  UINTN        Kept;
  EFI_STATUS   Status;

  GcdCount = 0;
  Status   = gDS->GetMemorySpaceMap (&GcdCount, Gcd.OutPointer ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Gcd.Reset (nullptr);
  MapBytes   = 0;
  Descriptor = 0;
  Status     = gBS->GetMemoryMap (&MapBytes, nullptr, &MapKey, &Descriptor, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  if ((Descriptor < HANDOFF_MIN_DESCRIPTOR_SIZE) || (Descriptor > HANDOFF_GCD_ENTRY_SIZE) ||
      (GcdCount > MAX_UINTN / (HANDOFF_GCD_ENTRY_SIZE * mGrowthFactor * 2)) ||
      (MapBytes > MAX_UINTN / (mGrowthFactor * 2)))
  {
    return EFI_BAD_BUFFER_SIZE;
  }

  Maps = (GcdCount * HANDOFF_GCD_ENTRY_SIZE + MapBytes) * mGrowthFactor;
  if (!AddSize (Maps, (HANDOFF_GCD_ENTRY_SIZE + Descriptor) * mGrowthEntries, Needed) ||
      !AddSize (Needed, mHeaderBytes + mRecordBytes, Needed))
  {
    return EFI_BAD_BUFFER_SIZE;
  }

  //
  // Room for the maps as they are now, doubled, is kept; only a buffer
  // that no longer has it is replaced.
  //
  Kept = mHeaderBytes + mRecordBytes + Maps / mGrowthFactor + (HANDOFF_GCD_ENTRY_SIZE + Descriptor) * mSpareEntries;
  if ((Message.Buffer != nullptr) && (Message.Capacity >= Kept)) {
    DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: message buffer of %Lu bytes kept\n", static_cast<UINT64>(Message.Capacity)));
    return EFI_SUCCESS;
  }

  //
  // Needed exceeds what was found lacking, so this replaces the buffer,
  // and only once the new one exists.
  //
  Status = ReserveBuffer (Message, Needed);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Message.Ready    = FALSE;
  Message.Accepted = FALSE;

  DEBUG ((
    DEBUG_INFO,
    "MemoryMapHandoffDxe: message buffer of %Lu bytes reserved for %Lu GCD and %Lu memory-map entries\n",
    static_cast<UINT64>(Needed),
    static_cast<UINT64>(GcdCount),
    static_cast<UINT64>(MapBytes / Descriptor)
    ));
  return EFI_SUCCESS;
}

VOID
MemoryMapHandoff::RestoreRecord (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN     UINT8            Command
  )
{
  CopyGuid (&Message.Buffer->HeaderGuid, &gMemoryMapHandoffInlineGuid);
  Message.Buffer->MessageLength = Message.Size - mHeaderBytes;
  Message.Record.Command        = Command;
  CopyMem (Message.Buffer->Data, &Message.Record, sizeof (Message.Record));
}

EFI_STATUS
MemoryMapHandoff::SaveMessage (
  IN  CONST HANDOFF_MESSAGE  &Message,
  OUT HANDOFF_MESSAGE        &Saved
  )
{
  VOID        *Copy;
  EFI_STATUS  Status;

  Copy   = nullptr;
  Status = gBS->AllocatePool (EfiBootServicesData, Message.Size, &Copy);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyMem (Copy, Message.Buffer, Message.Size);
  Saved.Buffer   = static_cast<EFI_MM_COMMUNICATE_HEADER *>(Copy);
  Saved.Capacity = Message.Size;
  Saved.Size     = Message.Size;
  Saved.Record   = Message.Record;
  return EFI_SUCCESS;
}

BOOLEAN
MemoryMapHandoff::RestoreMessage (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN OUT HANDOFF_MESSAGE  &Saved
  )
{
  BOOLEAN  Fits;

  //
  // A capture only ever replaces the buffer by a larger one, so the saved
  // message fits in whichever buffer the capture left; checked all the
  // same, as a copy past the buffer would be far worse than no close.
  //
  Fits = (Message.Buffer != nullptr) && (Message.Capacity >= Saved.Size);
  if (Fits) {
    CopyMem (Message.Buffer, Saved.Buffer, Saved.Size);
    Message.Size     = Saved.Size;
    Message.Record   = Saved.Record;
    Message.Ready    = TRUE;
    Message.Accepted = TRUE;
  }

  gBS->FreePool (Saved.Buffer);
  Saved.Buffer = nullptr;
  return Fits;
}

VOID
MemoryMapHandoff::ConcludeReplacement (
  IN OUT HANDOFF_MESSAGE  &Message,
  IN     BOOLEAN          Taken
  )
{
  if (Message.Retired == nullptr) {
    return;
  }

  if (Taken) {
    gBS->FreePool (Message.Retired);
  } else {
    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: back to the message buffer from before end of DXE for the close\n"));
    gBS->FreePool (Message.Buffer);
    Message.Buffer   = Message.Retired;
    Message.Capacity = Message.RetiredCapacity;
    Message.Settled  = TRUE;
    Message.Ready    = FALSE;
    Message.Accepted = FALSE;
  }

  Message.Retired         = nullptr;
  Message.RetiredCapacity = 0;
}

VOID
MemoryMapHandoff::WriteEmptyClose (
  OUT EFI_MM_COMMUNICATE_HEADER  *Buffer
  )
{
  MEMORY_MAP_HANDOFF  Record;

  //
  // Both counts 0; the offsets point behind the record all the same, and
  // the stride is a whole descriptor, so that a reader as strict as it
  // may be finds nothing to refuse.
  //
  ZeroMem (&Record, sizeof (Record));
  Record.Command                 = HANDOFF_COMMAND_FINAL_A;
  Record.MemoryMapAddress        = sizeof (Record);
  Record.MemoryMapDescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  Record.GcdMemoryMapAddress     = sizeof (Record);
  CopyGuid (&Buffer->HeaderGuid, &gMemoryMapHandoffInlineGuid);
  Buffer->MessageLength = sizeof (Record);
  CopyMem (Buffer->Data, &Record, sizeof (Record));
}
