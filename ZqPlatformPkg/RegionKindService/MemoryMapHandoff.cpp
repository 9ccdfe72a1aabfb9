/** @file
  The memory-map hand-off SMI handler: checks each delivered record and the
  two regions it names against SMRAM and against what SMM may read, replaces
  the SMRAM copies of the UEFI memory map and of the GCD memory-space map,
  installs the query protocol on the first successful publishing delivery,
  and stops listening after a closing delivery.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "RangeContainment.h"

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
}  // namespace RegionKind

using namespace RegionKind;

namespace {
/**
  Tell whether SMM may read a region the sender named.

  Besides this driver's own SMRAM table, SmmMemLib knows what SMM can reach
  at all: the processor's address width and, after SMM ready-to-lock, only
  the memory that stays mapped in SMM page tables (runtime, reserved and
  ACPI NVS memory). Reading anything else faults inside SMM.

  @param[in] Address  First byte of the region.
  @param[in] Length   Bytes in the region; an empty region is never read,
                      so any address is acceptable for it.

  @retval TRUE   The region may be read.
  @retval FALSE  It overlaps SMRAM or lies where SMM may not read.
**/
BOOLEAN
RegionReadable (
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

  return SmmIsBufferOutsideSmmValid (Address, Length);
}

/**
  Work out the byte length of a map and check that the map lies below the
  top of the address space, outside SMRAM and where SMM may read.

  @param[in]  Address    First byte of the map.
  @param[in]  Count      Entries in the map.
  @param[in]  EntrySize  Bytes per entry.
  @param[out] Length     Count × EntrySize.

  @retval TRUE   The region is acceptable; Length is set.
  @retval FALSE  The length or the end does not fit in 64 bits, or the
                 region overlaps SMRAM or lies where SMM may not read.
**/
BOOLEAN
SourceRegionAcceptable (
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Count,
  IN  UINT64                EntrySize,
  OUT UINT64                *Length
  )
{
  if ((EntrySize != 0) && (Count > MAX_UINT64 / EntrySize)) {
    return FALSE;
  }

  *Length = Count * EntrySize;
  if (*Length > MAX_UINT64 - Address) {
    return FALSE;
  }

  return RegionReadable (Address, *Length);
}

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
  @param[in]     Length    Bytes to copy; 0 is still requested from the pool.

  @retval EFI_SUCCESS  The copy holds the sender's map; the table is unfilled.
  @retval other        The status of SmmAllocatePool; the copy is empty.
**/
template <typename Element>
EFI_STATUS
ReplaceCopy (
  IN OUT Element               **Copy,
  IN OUT UINTN                 *Count,
  OUT    REGION_BOUNDS         **Bounds,
  IN     UINT64                NewCount,
  IN     EFI_PHYSICAL_ADDRESS  Source,
  IN     UINT64                Length
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  if (*Copy != nullptr) {
    mSmst->SmmFreePool (*Copy);
    *Copy = nullptr;
  }

  *Bounds = nullptr;
  *Count  = NewCount;
  Buffer  = nullptr;
  Status  = mSmst->SmmAllocatePool (EfiRuntimeServicesData, CopyBufferSize (Length, NewCount), &Buffer);
  if (EFI_ERROR (Status)) {
    *Count = 0;
    return Status;
  }

  CopyMem (Buffer, reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Source)), Length);
  *Copy   = static_cast<Element *>(Buffer);
  *Bounds = reinterpret_cast<REGION_BOUNDS *>(static_cast<UINT8 *>(Buffer) + ALIGN_VALUE (Length, sizeof (UINT64)));
  return EFI_SUCCESS;
}
}  // namespace

/**
  Act on one memory-map hand-off record.

  Nothing changes until the record and both regions it names have passed
  every check, so a refused closing command does not close the hand-off.

  @param[in] CommBuffer      The MEMORY_MAP_HANDOFF record.
  @param[in] CommBufferSize  Length of the record; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_ACCESS_DENIED      No SMRAM ranges are known, so no pointer can
                                 be checked; nothing was accepted.
  @retval EFI_INVALID_PARAMETER  Missing or refused record.
  @retval other                  SmmAllocatePool failed, or the protocol
                                 could not be installed.
**/
EFI_STATUS
RegionKind::ProcessMemoryMapHandoff (
  IN CONST VOID   *CommBuffer      OPTIONAL,
  IN CONST UINTN  *CommBufferSize  OPTIONAL
  )
{
  MEMORY_MAP_HANDOFF  Record;
  UINT64              MemoryMapLength;
  UINT64              GcdMemoryMapLength;
  EFI_STATUS          Status;
  EFI_HANDLE          Handle;

  if (!mHandoffEnabled) {
    return EFI_SUCCESS;
  }

  //
  // Without the SMRAM ranges no pointer can be checked; accept nothing.
  //
  if (mSmramRangeCount == 0) {
    return EFI_ACCESS_DENIED;
  }

  if (CommBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if ((CommBufferSize == nullptr) || (*CommBufferSize < sizeof (MEMORY_MAP_HANDOFF))) {
    return EFI_INVALID_PARAMETER;
  }

  if (!RegionReadable (reinterpret_cast<UINTN>(CommBuffer), sizeof (MEMORY_MAP_HANDOFF))) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The record lives in memory the sender can still change: read it once.
  //
  CopyMem (&Record, CommBuffer, sizeof (Record));

  if ((Record.MemoryMapEntryCount != 0) && (Record.MemoryMapDescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR))) {
    return EFI_INVALID_PARAMETER;
  }

  if (!SourceRegionAcceptable (
         Record.MemoryMapAddress,
         Record.MemoryMapEntryCount,
         Record.MemoryMapDescriptorSize,
         &MemoryMapLength
         ))
  {
    return EFI_INVALID_PARAMETER;
  }

  if (!SourceRegionAcceptable (
         Record.GcdMemoryMapAddress,
         Record.GcdMemoryMapEntryCount,
         sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR),
         &GcdMemoryMapLength
         ))
  {
    return EFI_INVALID_PARAMETER;
  }

  if ((Record.Command == HANDOFF_COMMAND_FINAL_A) || (Record.Command == HANDOFF_COMMAND_FINAL_B)) {
    mHandoffEnabled = FALSE;
  }

  mMemoryMapDescriptorSize = Record.MemoryMapDescriptorSize;
  Status                   = ReplaceCopy (
                               &mMemoryMapCopy,
                               &mMemoryMapEntryCount,
                               &mMemoryMapBounds,
                               Record.MemoryMapEntryCount,
                               Record.MemoryMapAddress,
                               MemoryMapLength
                               );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  DescribeCopy (mMemoryMapCopy, mMemoryMapEntryCount, mMemoryMapDescriptorSize, FALSE, mMemoryMapBounds);

  mGcdMmioCount = 0;
  Status        = ReplaceCopy (
                    &mGcdMemoryMapCopy,
                    &mGcdMemoryMapEntryCount,
                    &mGcdMmioBounds,
                    Record.GcdMemoryMapEntryCount,
                    Record.GcdMemoryMapAddress,
                    GcdMemoryMapLength
                    );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mGcdMmioCount = DescribeCopy (
                    reinterpret_cast<CONST UINT8 *>(mGcdMemoryMapCopy),
                    mGcdMemoryMapEntryCount,
                    sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR),
                    TRUE,
                    mGcdMmioBounds
                    );

  if ((Record.Command != HANDOFF_COMMAND_PUBLISH) || mProtocolInstalled) {
    return EFI_SUCCESS;
  }

  //
  // One attempt only: a failed installation is reported but not retried.
  //
  mRegionKindProtocol.LookupMemoryType = LookupMemoryType;
  mRegionKindProtocol.IsSmramRange     = IsSmramRange;
  mProtocolInstalled                   = TRUE;
  Handle                               = nullptr;
  Status                               = mSmst->SmmInstallProtocolInterface (
                                                  &Handle,
                                                  &gSmmRegionKindProtocolGuid,
                                                  EFI_NATIVE_INTERFACE,
                                                  &mRegionKindProtocol
                                                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return EFI_SUCCESS;
}

/**
  SMI handler for memory-map hand-off records.

  The SMM core accepts only the PI handler statuses from an SMI handler (a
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
  if (EFI_ERROR (ProcessMemoryMapHandoff (CommBuffer, CommBufferSize))) {
    return EFI_INTERRUPT_PENDING;
  }

  return EFI_SUCCESS;
}
