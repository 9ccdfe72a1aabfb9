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
  One map of a delivery: as the record names it, and, once LocateMap has
  accepted it, where it is copied from and how large its copy is.
**/
struct MAP_REQUEST {
  UINT64    Location;     ///< MemoryMapAddress or GcdMemoryMapAddress
  UINT64    Count;        ///< entries in the map
  UINT64    EntrySize;    ///< bytes per entry
  UINT64    Source;       ///< address of the map's first byte
  UINT64    Length;       ///< Count x EntrySize
  UINT64    PoolSize;     ///< bytes of the copy and its bounds table
};

/**
  Check one map of a delivery and work out where it lies and what its copy
  costs.

  No map may hold more entries than the platform allows. By address, the
  map must lie below the top of the address space, outside MMRAM and where
  MM may read. Inline, the record gives an offset from its own first byte,
  and the map must lie behind the record and end within the message: the
  bytes behind the message belong to no one the handler may trust, and a
  map laid over the record would be read as two things. A map of no entries
  is never read, so its offset is not looked at, as its address is not by
  address. Last, no copy may be so large that the MM core's pool header
  could wrap its size.

  @param[in]     View  The delivery's message.
  @param[in,out] Map   Location, Count and EntrySize in; Source, Length
                       and PoolSize out.

  @retval TRUE   The map is acceptable.
  @retval FALSE  It has too many entries, a length or an end does not fit
                 in 64 bits, it lies where it may not be read, or its copy
                 would be too large.
**/
BOOLEAN
LocateMap (
  IN     CONST MESSAGE_VIEW  &View,
  IN OUT MAP_REQUEST         &Map
  )
{
  //
  // Every entry held costs MMRAM for the rest of boot and a step of every
  // query: no sender, trusted or not, may make the service hold more than
  // the platform allows.
  //
  if (Map.Count > FixedPcdGet32 (PcdRegionKindHandoffMaxEntries)) {
    return FALSE;
  }

  if ((Map.EntrySize != 0) && (Map.Count > MAX_UINT64 / Map.EntrySize)) {
    return FALSE;
  }

  Map.Length = Map.Count * Map.EntrySize;
  if (Map.Length > MAX_UINT64 - Map.Location) {
    return FALSE;
  }

  if (View.Form == RegionKind::HandoffForm::ByAddress) {
    Map.Source = Map.Location;
    if (!RegionKind::RegionReadable (Map.Location, Map.Length)) {
      return FALSE;
    }
  } else {
    Map.Source = reinterpret_cast<UINTN>(View.Message) + Map.Location;
    if ((Map.Length != 0) &&
        ((Map.Location < sizeof (MEMORY_MAP_HANDOFF)) || (Map.Location > View.MessageSize) ||
         (Map.Length > View.MessageSize - Map.Location)))
    {
      return FALSE;
    }
  }

  return RegionKind::CopyBufferSize (Map.Length, Map.Count, &Map.PoolSize);
}

//
// Why LocateMap refused a map, for the DEBUG line of the refusal: its checks
// again, in the same order. LocateMap does not report them itself, and this
// is a macro rather than a function, so that nothing of it reaches the
// code a RELEASE image runs (even an inline function used only by a
// compiled-out line changes how GCC lays out its caller).
//
#define MAP_REFUSAL(View, Map)                                                                               \
  (((Map).Count > FixedPcdGet32 (PcdRegionKindHandoffMaxEntries)) ?                                         \
   "it has more entries than PcdRegionKindHandoffMaxEntries allows per map" :                                \
   (((Map).EntrySize != 0) && ((Map).Count > MAX_UINT64 / (Map).EntrySize)) ? "its length wraps past 64 bits" : \
   ((Map).Count * (Map).EntrySize > MAX_UINT64 - (Map).Location) ? "its end wraps past 64 bits" :            \
   ((View).Form == RegionKind::HandoffForm::ByAddress) ?                                                     \
   (!RegionKind::RegionOutsideSmram ((Map).Location, (Map).Count * (Map).EntrySize) ? "it overlaps MMRAM" :   \
    RegionKind::RegionReadable ((Map).Location, (Map).Count * (Map).EntrySize) ?                             \
    "its copy would exceed the largest pool request" : "it lies outside what MM may read") :                 \
   (((Map).Count * (Map).EntrySize != 0) &&                                                                  \
    (((Map).Location < sizeof (MEMORY_MAP_HANDOFF)) || ((Map).Location > (View).MessageSize) ||              \
     ((Map).Count * (Map).EntrySize > (View).MessageSize - (Map).Location))) ?                               \
   "it is not behind the 56-byte record and within the message" :                                            \
   "its copy would exceed the largest pool request")

/**
  Replace one map copy by a fresh copy of the sender's map, in a pool buffer
  that also has room for the copy's bounds table.

  The old copy goes first, and its table with it; on a failed allocation
  the copy is left empty, so the pointer, its count and its table always
  describe the same delivery.

  @param[in,out] Copy      The module's copy pointer.
  @param[in,out] Count     The module's entry count for that copy.
  @param[out]    Bounds    The module's pointer to the copy's bounds table.
  @param[in]     Map       The sender's map, as LocateMap accepted it; its
                           PoolSize is requested even when its Length is 0.

  @retval EFI_SUCCESS  The copy holds the sender's map; the table is unfilled.
  @retval other        The status of MmAllocatePool; the copy is empty.
**/
template <typename Element>
EFI_STATUS
ReplaceCopy (
  IN OUT Element                    **Copy,
  IN OUT UINTN                      *Count,
  OUT    RegionKind::REGION_BOUNDS  **Bounds,
  IN     CONST MAP_REQUEST          &Map
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  if (*Copy != nullptr) {
    gMmst->MmFreePool (*Copy);
    *Copy = nullptr;
  }

  *Bounds = nullptr;
  *Count  = 0;
  Buffer  = nullptr;
  Status  = gMmst->MmAllocatePool (EfiRuntimeServicesData, Map.PoolSize, &Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyMem (Buffer, reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Map.Source)), Map.Length);
  *Copy   = static_cast<Element *>(Buffer);
  *Count  = Map.Count;
  *Bounds = reinterpret_cast<RegionKind::REGION_BOUNDS *>(static_cast<UINT8 *>(Buffer) + ALIGN_VALUE (Map.Length, sizeof (UINT64)));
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
  MAP_REQUEST         Maps[2];
  UINTN               Failed;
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

  Maps[0].Location  = Record.MemoryMapAddress;
  Maps[0].Count     = Record.MemoryMapEntryCount;
  Maps[0].EntrySize = Record.MemoryMapDescriptorSize;
  Maps[1].Location  = Record.GcdMemoryMapAddress;
  Maps[1].Count     = Record.GcdMemoryMapEntryCount;
  Maps[1].EntrySize = sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  for (UINTN Index = 0; Index < ARRAY_SIZE (Maps); Index++) {
    if (!LocateMap (View, Maps[Index])) {
      DEBUG ((
        DEBUG_ERROR,
        "RegionKindService: refused: %a at 0x%lx, 0x%lx entries of %lu bytes, in a %lu-byte message: %a\n",
        (Index == 0) ? "memory map" : "GCD map",
        Maps[Index].Location,
        Maps[Index].Count,
        Maps[Index].EntrySize,
        View.MessageSize,
        MAP_REFUSAL (View, Maps[Index])
        ));
      return EFI_INVALID_PARAMETER;
    }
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
  Failed                               = 0;
  Status                               = ReplaceCopy (
                                           &RegionKind::mMemoryMapCopy,
                                           &RegionKind::mMemoryMapEntryCount,
                                           &RegionKind::mMemoryMapBounds,
                                           Maps[0]
                                           );
  if (!EFI_ERROR (Status)) {
    Failed = 1;
    Status = ReplaceCopy (
               &RegionKind::mGcdMemoryMapCopy,
               &RegionKind::mGcdMemoryMapEntryCount,
               &RegionKind::mGcdMmioBounds,
               Maps[1]
               );
  }

  //
  // The GCD copy is replaced only once the memory-map copy is; either way
  // the bounds tables are made anew from the copies as they now stand.
  //
  RegionKind::DescribeCopies ();
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "RegionKindService: %a copy of %lu bytes: %r; that copy is now empty, the %a%a\n",
      (Failed == 0) ? "memory-map" : "GCD map",
      Maps[Failed].Length,
      Status,
      (Failed == 0) ? "GCD copy is the previous one" : "memory-map copy is the new one",
      RegionKind::mHandoffEnabled ? "" : ", and the hand-off is closed"
      ));
    return Status;
  }

  if ((Record.Command != HANDOFF_COMMAND_PUBLISH) || RegionKind::mProtocolInstalled) {
    return EFI_SUCCESS;
  }

  //
  // One attempt only: a failed installation is reported but not retried.
  // The buffer check answers from this publish on (mProtocolInstalled),
  // and goes in first, so that a driver woken by the region-kind protocol
  // finds it already there. The tables are filled here rather than at
  // build time, which would give the image a relocation section of its own.
  //
  RegionKind::mRegionKindProtocol.LookupMemoryType  = LookupMemoryType;
  RegionKind::mRegionKindProtocol.IsSmramRange      = IsSmramRange;
  RegionKind::mRegionKindBufferProtocol.CheckBuffer = CheckBuffer;
  RegionKind::mProtocolInstalled                    = TRUE;
  Handle                                            = nullptr;
  for (UINTN Index = 0; Index < 2; Index++) {
    Status = gMmst->MmInstallProtocolInterface (
                      &Handle,
                      (Index == 0) ? &gSmmRegionKindBufferProtocolGuid : &gSmmRegionKindProtocolGuid,
                      EFI_NATIVE_INTERFACE,
                      (Index == 0) ? static_cast<VOID *>(&RegionKind::mRegionKindBufferProtocol) : &RegionKind::mRegionKindProtocol
                      );
    if (EFI_ERROR (Status)) {
      DEBUG ((
        DEBUG_ERROR,
        "RegionKindService: %a not installed: %r (not retried)\n",
        (Index == 0) ? "SMM_REGION_KIND_BUFFER_PROTOCOL" : "SMM_REGION_KIND_PROTOCOL",
        Status
        ));
      return Status;
    }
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
