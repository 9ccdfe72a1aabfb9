/** @file
  The memory-map hand-off SMI handlers, one per form of the record: each
  checks a delivered record and the two maps it names, replaces the MMRAM
  copies of the UEFI memory map and of the GCD memory-space map, installs the
  query protocol on the first successful publishing delivery, and stops
  listening after a closing delivery. The forms differ only in where the
  maps are read from; copies and closed state are shared.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "HandoffLock.h"
#include "RangeContainment.h"

extern "C" {
  #include <Library/PcdLib.h>
}

namespace RegionKind {
BOOLEAN                          mHandoffEnabled          = TRUE;
BOOLEAN                          mProtocolInstalled       = FALSE;
UINT8                            *mMemoryMapCopy          = nullptr;
UINTN                            mMemoryMapEntryCount     = 0;
UINTN                            mMemoryMapDescriptorSize = 0;
REGION_BOUNDS                    *mMemoryMapBounds        = nullptr;
EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *mGcdMemoryMapCopy       = nullptr;
UINTN                            mGcdMemoryMapEntryCount  = 0;
REGION_BOUNDS                    *mGcdMmioBounds          = nullptr;
UINTN                            mGcdMmioCount            = 0;
REGION_BOUNDS                    *mGcdUntestedLast        = nullptr;
UINTN                            mGcdUntestedCount        = 0;
}  // namespace RegionKind

namespace {
/**
  Where the maps of one delivery are read from.
**/
struct MESSAGE_VIEW {
  RegionKind::HandoffForm    Form;
  CONST UINT8                *Message;      ///< first byte of the record
  UINT64                     MessageSize;   ///< bytes the MM core gave
};

/**
  Work out the byte length of a map and where its first byte lies, and check
  that the map may be read there.

  By address, the map must lie below the top of the address space, outside
  MMRAM and where MM may read. Inline, the record gives an offset from its
  own first byte, and the map must lie behind the record and end within the
  message: the bytes behind the message belong to no one the handler may
  trust, and a map laid over the record would be read as two things. A map
  of no entries is never read, so its offset is not looked at, as its
  address is not by address.

  @param[in]  View       The delivery's message.
  @param[in]  Location   MemoryMapAddress or GcdMemoryMapAddress.
  @param[in]  Count      Entries in the map.
  @param[in]  EntrySize  Bytes per entry.
  @param[out] Source     Address of the map's first byte.
  @param[out] Length     Count × EntrySize.

  @retval TRUE   The map is acceptable; Source and Length are set.
  @retval FALSE  A length or an end does not fit in 64 bits, or the map
                 lies where it may not be read.
**/
BOOLEAN
LocateMap (
  IN  CONST MESSAGE_VIEW  &View,
  IN  UINT64              Location,
  IN  UINT64              Count,
  IN  UINT64              EntrySize,
  OUT UINT64              *Source,
  OUT UINT64              *Length
  )
{
  if ((EntrySize != 0) && (Count > MAX_UINT64 / EntrySize)) {
    return FALSE;
  }

  *Length = Count * EntrySize;
  if (*Length > MAX_UINT64 - Location) {
    return FALSE;
  }

  if (View.Form == RegionKind::HandoffForm::ByAddress) {
    *Source = Location;
    return RegionKind::RegionReadable (Location, *Length);
  }

  *Source = reinterpret_cast<UINTN>(View.Message);
  if (*Length == 0) {
    return TRUE;
  }

  if ((Location < sizeof (MEMORY_MAP_HANDOFF)) || (Location > View.MessageSize) ||
      (*Length > View.MessageSize - Location))
  {
    return FALSE;
  }

  *Source += Location;
  return TRUE;
}

//
// Why LocateMap refused a map, for the DEBUG line of the refusal: its checks
// again, in the same order. LocateMap does not report them itself, and this
// is a macro rather than a function, so that nothing of it reaches the
// code a RELEASE image runs (even an inline function used only by a
// compiled-out line changes how GCC lays out its caller).
//
#define MAP_REFUSAL(View, Location, Count, EntrySize)                                                   \
  ((((EntrySize) != 0) && ((Count) > MAX_UINT64 / (EntrySize))) ? "its length wraps past 64 bits" :      \
   ((Count) * (EntrySize) > MAX_UINT64 - (Location)) ? "its end wraps past 64 bits" :                    \
   ((View).Form == RegionKind::HandoffForm::ByAddress) ?                                                 \
   (RegionKind::RegionOutsideSmram ((Location), (Count) * (EntrySize)) ? "it lies outside what MM may read" \
                                                                     : "it overlaps MMRAM") :           \
   "it is not behind the 56-byte record and within the message")

/**
  Replace one map copy by a fresh copy of the sender's map, in a pool buffer
  that also has room for the copy's bounds table.

  The old copy goes first, and its table with it; on a failed allocation
  the copy is left empty, so the pointer, its count and its table always
  describe the same delivery.

  @param[in,out] Copy      The module's copy pointer.
  @param[in,out] Count     The module's entry count for that copy.
  @param[out]    Bounds    The module's pointer to the copy's bounds table.
  @param[in]     NewCount  Entries in the sender's map, and room for as many
                           bounds entries.
  @param[in]     Source    First byte of the sender's map.
  @param[in]     Length    Bytes to copy.
  @param[in]     Size      Bytes to request from the pool, as
                           CopyBufferSize gave them; requested even when
                           Length is 0.

  @retval EFI_SUCCESS  The copy holds the sender's map; the table is unfilled.
  @retval other        The status of MmAllocatePool; the copy is empty.
**/
template <typename Element>
EFI_STATUS
ReplaceCopy (
  IN OUT Element                    **Copy,
  IN OUT UINTN                      *Count,
  OUT    RegionKind::REGION_BOUNDS  **Bounds,
  IN     UINT64                     NewCount,
  IN     UINT64                     Source,
  IN     UINT64                     Length,
  IN     UINT64                     Size
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  if (*Copy != nullptr) {
    gMmst->MmFreePool (*Copy);
    *Copy = nullptr;
  }

  *Bounds = nullptr;
  *Count  = NewCount;
  Buffer  = nullptr;
  Status  = gMmst->MmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
  if (EFI_ERROR (Status)) {
    *Count = 0;
    return Status;
  }

  CopyMem (Buffer, reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Source)), Length);
  *Copy   = static_cast<Element *>(Buffer);
  *Bounds = reinterpret_cast<RegionKind::REGION_BOUNDS *>(static_cast<UINT8 *>(Buffer) + ALIGN_VALUE (Length, sizeof (UINT64)));
  return EFI_SUCCESS;
}
}  // namespace

/**
  Tell whether a region lies outside every MMRAM range and where MM code
  may read it.

  @param[in] Address  First byte of the region.
  @param[in] Length   Bytes in the region; an empty region is never read,
                      so any address is acceptable for it.

  @retval TRUE   The region may be read.
  @retval FALSE  It overlaps MMRAM or lies where MM may not read.
**/
BOOLEAN
RegionKind::RegionReadable (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  if (!RegionKind::RegionOutsideSmram (Address, Length)) {
    return FALSE;
  }

  if (Length == 0) {
    return TRUE;
  }

  return RegionKind::BufferValidOutsideMm (Address, Length);
}

/**
  Act on one memory-map hand-off record.

  Nothing changes until the record and both maps it names have passed every
  check, so a refused closing command does not close the hand-off.

  @param[in] Form            How the record names the maps.
  @param[in] CommBuffer      The MEMORY_MAP_HANDOFF record, and in the
                             inline form the maps behind it.
  @param[in] CommBufferSize  Length of the message; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_ACCESS_DENIED      No MMRAM ranges are known, so no pointer can
                                 be checked, or the lock refuses deliveries
                                 after MM ready-to-lock; nothing was accepted.
  @retval EFI_INVALID_PARAMETER  Missing or refused record.
  @retval other                  MmAllocatePool failed, or the protocol
                                 could not be installed.
**/
EFI_STATUS
RegionKind::ProcessMemoryMapHandoff (
  IN RegionKind::HandoffForm  Form,
  IN CONST VOID               *CommBuffer      OPTIONAL,
  IN CONST UINTN              *CommBufferSize  OPTIONAL
  )
{
  MEMORY_MAP_HANDOFF  Record;
  MESSAGE_VIEW        View;
  UINT64              MemoryMapSource;
  UINT64              MemoryMapLength;
  UINT64              MemoryMapPoolSize;
  UINT64              GcdMemoryMapSource;
  UINT64              GcdMemoryMapLength;
  UINT64              GcdMemoryMapPoolSize;
  UINT64              MaxEntries;
  EFI_STATUS          Status;
  EFI_HANDLE          Handle;

  //
  // The lock refuses before anything else is looked at, closed or not.
  //
  if (RegionKind::HandoffLocked ()) {
    return EFI_ACCESS_DENIED;
  }

  if (!RegionKind::mHandoffEnabled) {
    DEBUG ((DEBUG_INFO, "RegionKindService: delivery ignored: the hand-off is closed\n"));
    return EFI_SUCCESS;
  }

  //
  // Without the MMRAM ranges no pointer can be checked; accept nothing.
  //
  if (RegionKind::mSmramRangeCount == 0) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: refused: no MMRAM ranges are known\n"));
    return EFI_ACCESS_DENIED;
  }

  if (CommBuffer == nullptr) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: refused: no message\n"));
    return EFI_INVALID_PARAMETER;
  }

  if (CommBufferSize == nullptr) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: refused: no message length, or one shorter than the 56-byte record\n"));
    return EFI_INVALID_PARAMETER;
  }

  //
  // The size is read once, like the record: every check, this first one
  // included, uses the same value. By address, only the record itself is
  // read from the message; inline, all of it may be.
  //
  View.Form        = Form;
  View.Message     = static_cast<CONST UINT8 *>(CommBuffer);
  View.MessageSize = *CommBufferSize;
  if (View.MessageSize < sizeof (MEMORY_MAP_HANDOFF)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: refused: no message length, or one shorter than the 56-byte record\n"));
    return EFI_INVALID_PARAMETER;
  }

  if (!RegionKind::MessageReadable (
                     reinterpret_cast<UINTN>(CommBuffer),
                     (Form == RegionKind::HandoffForm::Inline) ? View.MessageSize : sizeof (MEMORY_MAP_HANDOFF)
                     ))
  {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: the message at %p (%lu bytes) %a\n",
      CommBuffer,
      View.MessageSize,
      RegionKind::RegionOutsideSmram (reinterpret_cast<UINTN>(CommBuffer), View.MessageSize) ?
      "lies outside what MM may read" : "overlaps MMRAM"
      ));
    return EFI_INVALID_PARAMETER;
  }

  //
  // The record lives in memory the sender can still change: read it once.
  //
  CopyMem (&Record, CommBuffer, sizeof (Record));

  if ((Record.MemoryMapEntryCount != 0) && (Record.MemoryMapDescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR))) {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: memory-map descriptor size %lu is below 40\n",
      Record.MemoryMapDescriptorSize
      ));
    return EFI_INVALID_PARAMETER;
  }

  if (!LocateMap (
         View,
         Record.MemoryMapAddress,
         Record.MemoryMapEntryCount,
         Record.MemoryMapDescriptorSize,
         &MemoryMapSource,
         &MemoryMapLength
         ))
  {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: memory map at 0x%lx, 0x%lx entries of %lu bytes, in a %lu-byte message: %a\n",
      Record.MemoryMapAddress,
      Record.MemoryMapEntryCount,
      Record.MemoryMapDescriptorSize,
      View.MessageSize,
      MAP_REFUSAL (View, Record.MemoryMapAddress, Record.MemoryMapEntryCount, Record.MemoryMapDescriptorSize)
      ));
    return EFI_INVALID_PARAMETER;
  }

  if (!LocateMap (
         View,
         Record.GcdMemoryMapAddress,
         Record.GcdMemoryMapEntryCount,
         sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR),
         &GcdMemoryMapSource,
         &GcdMemoryMapLength
         ))
  {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: GCD map at 0x%lx, 0x%lx entries of %lu bytes, in a %lu-byte message: %a\n",
      Record.GcdMemoryMapAddress,
      Record.GcdMemoryMapEntryCount,
      static_cast<UINT64>(sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR)),
      View.MessageSize,
      MAP_REFUSAL (View, Record.GcdMemoryMapAddress, Record.GcdMemoryMapEntryCount, sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR))
      ));
    return EFI_INVALID_PARAMETER;
  }

  //
  // Every entry held costs MMRAM for the rest of boot and a step of every
  // query: no sender, trusted or not, may make the service hold more than
  // the platform allows.
  //
  MaxEntries = FixedPcdGet32 (PcdRegionKindHandoffMaxEntries);
  if ((Record.MemoryMapEntryCount > MaxEntries) || (Record.GcdMemoryMapEntryCount > MaxEntries)) {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: %lu memory-map and %lu GCD entries, more than the %lu allowed per map (PcdRegionKindHandoffMaxEntries)\n",
      Record.MemoryMapEntryCount,
      Record.GcdMemoryMapEntryCount,
      MaxEntries
      ));
    return EFI_INVALID_PARAMETER;
  }

  //
  // No size the MM core's pool header could wrap may reach the allocator:
  // a copy that large is refused before anything changes.
  //
  if (!RegionKind::CopyBufferSize (MemoryMapLength, Record.MemoryMapEntryCount, &MemoryMapPoolSize) ||
      !RegionKind::CopyBufferSize (GcdMemoryMapLength, Record.GcdMemoryMapEntryCount, &GcdMemoryMapPoolSize))
  {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: refused: copies of %lu and %lu bytes exceed the largest pool request (0x%lx)\n",
      MemoryMapLength,
      GcdMemoryMapLength,
      static_cast<UINT64>(REGION_KIND_MAX_POOL_REQUEST)
      ));
    return EFI_INVALID_PARAMETER;
  }

  if ((Record.Command == HANDOFF_COMMAND_FINAL_A) || (Record.Command == HANDOFF_COMMAND_FINAL_B)) {
    RegionKind::mHandoffEnabled = FALSE;
  }

  DEBUG ((
    DEBUG_INFO,
    "RegionKindService: accepted command 0x%02x (%a form): %lu memory-map and %lu GCD entries%a\n",
    Record.Command,
    (Form == RegionKind::HandoffForm::Inline) ? "inline" : "by-address",
    Record.MemoryMapEntryCount,
    Record.GcdMemoryMapEntryCount,
    RegionKind::mHandoffEnabled ? "" : "; hand-off closed, later deliveries are ignored"
    ));

  RegionKind::mMemoryMapDescriptorSize = Record.MemoryMapDescriptorSize;
  Status                               = ReplaceCopy (
                                           &RegionKind::mMemoryMapCopy,
                                           &RegionKind::mMemoryMapEntryCount,
                                           &RegionKind::mMemoryMapBounds,
                                           Record.MemoryMapEntryCount,
                                           MemoryMapSource,
                                           MemoryMapLength,
                                           MemoryMapPoolSize
                                           );
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: memory-map copy of %lu bytes: %r; that copy is now empty, the GCD copy is the previous one%a\n",
      MemoryMapLength,
      Status,
      RegionKind::mHandoffEnabled ? "" : ", and the hand-off is closed"
      ));
    return Status;
  }

  RegionKind::DescribeCopy (
                RegionKind::mMemoryMapCopy,
                RegionKind::mMemoryMapEntryCount,
                RegionKind::mMemoryMapDescriptorSize,
                FALSE,
                RegionKind::mMemoryMapBounds
                );

  RegionKind::mGcdMmioCount     = 0;
  RegionKind::mGcdUntestedCount = 0;
  RegionKind::mGcdUntestedLast  = nullptr;
  Status                        = ReplaceCopy (
                                    &RegionKind::mGcdMemoryMapCopy,
                                    &RegionKind::mGcdMemoryMapEntryCount,
                                    &RegionKind::mGcdMmioBounds,
                                    Record.GcdMemoryMapEntryCount,
                                    GcdMemoryMapSource,
                                    GcdMemoryMapLength,
                                    GcdMemoryMapPoolSize
                                    );
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: GCD map copy of %lu bytes: %r; that copy is now empty, the memory-map copy is the new one%a\n",
      GcdMemoryMapLength,
      Status,
      RegionKind::mHandoffEnabled ? "" : ", and the hand-off is closed"
      ));
    return Status;
  }

  RegionKind::mGcdMmioCount = RegionKind::DescribeCopy (
                                            reinterpret_cast<CONST UINT8 *>(RegionKind::mGcdMemoryMapCopy),
                                            RegionKind::mGcdMemoryMapEntryCount,
                                            sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR),
                                            TRUE,
                                            RegionKind::mGcdMmioBounds
                                            );
  RegionKind::mGcdUntestedCount = RegionKind::DescribeUntested (
                                                RegionKind::mGcdMemoryMapCopy,
                                                RegionKind::mGcdMemoryMapEntryCount,
                                                RegionKind::mGcdMmioBounds + RegionKind::mGcdMemoryMapEntryCount
                                                );
  RegionKind::mGcdUntestedLast = RegionKind::mGcdMmioBounds + RegionKind::mGcdMemoryMapEntryCount - RegionKind::mGcdUntestedCount;

  if ((Record.Command != HANDOFF_COMMAND_PUBLISH) || RegionKind::mProtocolInstalled) {
    return EFI_SUCCESS;
  }

  //
  // One attempt only: a failed installation is reported but not retried.
  // The buffer check answers from this publish on (mProtocolInstalled),
  // and goes in first, so that a driver woken by the region-kind protocol
  // finds it already there.
  //
  RegionKind::mRegionKindProtocol.LookupMemoryType  = LookupMemoryType;
  RegionKind::mRegionKindProtocol.IsSmramRange      = IsSmramRange;
  RegionKind::mRegionKindBufferProtocol.CheckBuffer = CheckBuffer;
  RegionKind::mProtocolInstalled                    = TRUE;
  Handle                                            = nullptr;
  Status                                            = gMmst->MmInstallProtocolInterface (
                                                               &Handle,
                                                               &gSmmRegionKindBufferProtocolGuid,
                                                               EFI_NATIVE_INTERFACE,
                                                               &RegionKind::mRegionKindBufferProtocol
                                                               );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: SMM_REGION_KIND_BUFFER_PROTOCOL not installed: %r (not retried)\n", Status));
    return Status;
  }

  Status = gMmst->MmInstallProtocolInterface (
                    &Handle,
                    &gSmmRegionKindProtocolGuid,
                    EFI_NATIVE_INTERFACE,
                    &RegionKind::mRegionKindProtocol
                    );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RegionKindService: SMM_REGION_KIND_PROTOCOL not installed: %r (not retried)\n", Status));
    return Status;
  }

  DEBUG ((DEBUG_INFO, "RegionKindService: SMM_REGION_KIND_PROTOCOL installed, with SMM_REGION_KIND_BUFFER_PROTOCOL\n"));
  return EFI_SUCCESS;
}

/**
  SMI handler for memory-map hand-off records of the by-address form.

  The MM core accepts only the PI handler statuses from an SMI handler (a
  DEBUG core asserts on any other and stops the machine). A delivery that
  was refused or failed is reported as EFI_INTERRUPT_PENDING, which the core
  passes to the sender as a failed communication; the detailed status stays
  with ProcessMemoryMapHandoff.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in]     CommBuffer      The MEMORY_MAP_HANDOFF record.
  @param[in,out] CommBufferSize  Length of the record; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_INTERRUPT_PENDING  The delivery was refused or failed.
**/
extern "C"
EFI_STATUS
EFIAPI
MemoryMapHandoffHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  EFI_STATUS  Status;

  //
  // A boot built with performance recording shows the hand-off's cost in
  // its firmware performance table; otherwise this compiles to nothing.
  //
  PERF_FUNCTION_BEGIN ();
  Status = RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::ByAddress, CommBuffer, CommBufferSize);
  PERF_FUNCTION_END ();
  if (EFI_ERROR (Status)) {
    return EFI_INTERRUPT_PENDING;
  }

  return EFI_SUCCESS;
}

/**
  SMI handler for memory-map hand-off records of the inline form, with the
  same statuses as MemoryMapHandoffHandler.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in]     CommBuffer      The MEMORY_MAP_HANDOFF record and the maps.
  @param[in,out] CommBufferSize  Length of the message; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_INTERRUPT_PENDING  The delivery was refused or failed.
**/
extern "C"
EFI_STATUS
EFIAPI
MemoryMapHandoffInlineHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  EFI_STATUS  Status;

  //
  // A boot built with performance recording shows the hand-off's cost in
  // its firmware performance table; otherwise this compiles to nothing.
  //
  PERF_FUNCTION_BEGIN ();
  Status = RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, CommBuffer, CommBufferSize);
  PERF_FUNCTION_END ();
  if (EFI_ERROR (Status)) {
    return EFI_INTERRUPT_PENDING;
  }

  return EFI_SUCCESS;
}
