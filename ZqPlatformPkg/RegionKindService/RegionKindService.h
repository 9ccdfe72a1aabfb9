/** @file
  Private definitions of the MM region-kind service, shared by its Traditional
  MM (DXE_SMM_DRIVER) and Standalone MM (MM_STANDALONE) builds: the MdePkg
  interfaces the shared code uses, its module state and the functions its
  source files offer each other. The code of each MM model (entry, MMRAM
  table, buffer checks) lives in a file of its own.

  The layout checks below pin every structure that a peer outside this image
  reads or writes: the hand-off record that a DXE sender fills, the protocol
  table that other SMM drivers call through, and the PI and UEFI descriptors
  whose fields the service reads from firmware-owned tables.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_SERVICE_H_
#define REGION_KIND_SERVICE_H_

extern "C" {
  #include <PiMm.h>
  #include <Pi/PiDxeCis.h>
  #include <Library/BaseLib.h>
  #include <Library/BaseMemoryLib.h>
  #include <Library/DebugLib.h>
  #include <Library/MmServicesTableLib.h>
  #include <Guid/MemoryMapHandoff.h>
  #include <Protocol/SmmRegionKind.h>
}

#include <ZqCppSupport.h>

//
// Hand-off record, as the sender lays it out.
//
static_assert (sizeof (MEMORY_MAP_HANDOFF) == 56, "hand-off record is 56 bytes");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, Command) == 0x00, "Command at 0x00");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, MemoryMapAddress) == 0x08, "MemoryMapAddress at 0x08");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, MemoryMapEntryCount) == 0x10, "MemoryMapEntryCount at 0x10");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, MemoryMapDescriptorSize) == 0x18, "MemoryMapDescriptorSize at 0x18");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, GcdMemoryMapAddress) == 0x20, "GcdMemoryMapAddress at 0x20");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, GcdMemoryMapEntryCount) == 0x28, "GcdMemoryMapEntryCount at 0x28");
static_assert (OFFSET_OF (MEMORY_MAP_HANDOFF, Reserved) == 0x30, "Reserved at 0x30");

//
// Protocol table, as the SMM drivers that call it see it.
//
static_assert (sizeof (SMM_REGION_KIND_PROTOCOL) == 16, "two function pointers");
static_assert (OFFSET_OF (SMM_REGION_KIND_PROTOCOL, LookupMemoryType) == 0, "LookupMemoryType first");
static_assert (OFFSET_OF (SMM_REGION_KIND_PROTOCOL, IsSmramRange) == 8, "IsSmramRange second");

//
// Firmware descriptors whose fields are read.
//
static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "PI SMRAM descriptor is 32 bytes");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart at 8");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize at 16");

static_assert (sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == HANDOFF_GCD_ENTRY_SIZE, "GCD entry is 56 bytes");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == 0, "BaseAddress at 0");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8, "Length at 8");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GcdMemoryType at 32");
static_assert (sizeof (EFI_GCD_MEMORY_TYPE) == 4, "GcdMemoryType is 32 bits");
static_assert (EfiGcdMemoryTypeMemoryMappedIo == 3, "MMIO is GCD memory type 3");

static_assert (sizeof (EFI_MEMORY_DESCRIPTOR) == HANDOFF_MIN_DESCRIPTOR_SIZE, "memory descriptor is 40 bytes");
static_assert (OFFSET_OF (EFI_MEMORY_DESCRIPTOR, Type) == 0, "Type at 0");
static_assert (OFFSET_OF (EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart at 8");
static_assert (OFFSET_OF (EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages at 24");
static_assert (EfiMemoryMappedIO == 11, "EfiMemoryMappedIO is 11");

static_assert (sizeof (UINTN) == sizeof (UINT64), "x64 only: lengths are 64-bit");

//
// Module state, all of it constant-initialised at image load. It has C++
// linkage on purpose: SmmMemoryAllocationLib, linked into the Traditional
// image, keeps a table of its own under the C names mSmramRanges and
// mSmramRangeCount, and the two must stay separate objects. Every MM service
// is reached through gMmst (MmServicesTableLib), which each model's library
// sets before the entry runs.
//
namespace RegionKind {
//
// Written once by the entry of either model, before any handler is
// registered: the MMRAM (SMRAM) ranges, from EFI_SMM_ACCESS2_PROTOCOL on
// Traditional MM and from the gEfiSmmSmramMemoryGuid HOB on Standalone MM.
//
extern EFI_SMRAM_DESCRIPTOR  *mSmramRanges;
extern UINTN                 mSmramRangeCount;

///
/// The two forms of the hand-off record, one per handler GUID.
///
enum class HandoffForm {
  ByAddress,    ///< gMemoryMapHandoffGuid: the maps lie at the addresses given
  Inline        ///< gMemoryMapHandoffInlineGuid: the maps lie in the message
};

///
/// The addresses one map entry covers, worked out once when its copy is
/// made: from Start up to End, End itself included as the end of a range.
/// End is Start + size in exact arithmetic, saturated at MAX_UINT64, which
/// changes no containment answer since no range that fits in 64 bits ends
/// beyond it.
///
typedef struct {
  UINT64    Start;
  UINT64    End;
} REGION_BOUNDS;

static_assert (sizeof (REGION_BOUNDS) == 16, "bounds entry is two 64-bit values");

/**
  Bytes of the MMRAM pool buffer that holds a map copy of Length bytes and,
  behind it at the next 8-byte boundary, a bounds table of up to Count
  entries. Every entry of either map is at least as long as a bounds entry,
  so the table never needs more bytes than the copy; a length too large for
  both to fit in 64 bits gives MAX_UINT64, a size the pool never grants.

  @param[in] Length  Bytes of the copy: Count entries, each 16 bytes or more.
  @param[in] Count   Entries the bounds table must be able to hold.

  @return The buffer size to request.
**/
inline
UINT64
CopyBufferSize (
  IN UINT64  Length,
  IN UINT64  Count
  )
{
  if (Length > (MAX_UINT64 >> 2)) {
    return MAX_UINT64;
  }

  return ALIGN_VALUE (Length, sizeof (UINT64)) + Count * sizeof (REGION_BOUNDS);
}

//
// Written by the hand-off handler, read by the query protocol. Each bounds
// table lives in the pool buffer of the copy it describes, so the two are
// obtained, replaced and released as one: a copy and its table always come
// from the same delivery. mGcdMmioBounds lists only the memory-mapped I/O
// entries of the GCD copy, in map order, since no other GCD entry can answer
// a lookup.
//
extern UINT8                            *mMemoryMapCopy;
extern UINTN                            mMemoryMapEntryCount;
extern UINTN                            mMemoryMapDescriptorSize;
extern REGION_BOUNDS                    *mMemoryMapBounds;
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *mGcdMemoryMapCopy;
extern UINTN                            mGcdMemoryMapEntryCount;
extern REGION_BOUNDS                    *mGcdMmioBounds;
extern UINTN                            mGcdMmioCount;
extern BOOLEAN                          mHandoffEnabled;
extern BOOLEAN                          mProtocolInstalled;
extern SMM_REGION_KIND_PROTOCOL         mRegionKindProtocol;

/**
  Work out the bounds table of a fresh map copy.

  @param[in]  Copy     First byte of the copy.
  @param[in]  Count    Entries in the copy.
  @param[in]  Stride   Bytes from one entry to the next.
  @param[in]  Gcd      TRUE for a GCD memory-space copy, whose memory-mapped
                       I/O entries alone are described; FALSE for a UEFI
                       memory-map copy, whose entries all are.
  @param[out] Bounds   The table, room for Count entries.

  @return Entries written to Bounds, in map order.
**/
UINTN
DescribeCopy (
  IN  CONST UINT8    *Copy,
  IN  UINTN          Count,
  IN  UINTN          Stride,
  IN  BOOLEAN        Gcd,
  OUT REGION_BOUNDS  *Bounds
  );

/**
  Act on one memory-map hand-off record: check it and the two maps it names,
  replace the MMRAM copies, install the query protocol on the first
  successful publishing delivery, and close after a closing delivery. Both
  forms share the copies and the closed state.

  The SMI handlers report only success or failure to the MM core; the
  detailed status is this function's.

  @param[in] Form            How the record names the maps.
  @param[in] CommBuffer      The MEMORY_MAP_HANDOFF record, and in the
                             inline form the maps behind it.
  @param[in] CommBufferSize  Length of the message; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_ACCESS_DENIED      MMRAM ranges unknown, or the lock is on
                                 and MM ready-to-lock has been signalled;
                                 nothing accepted.
  @retval EFI_INVALID_PARAMETER  Missing or refused record: too short, or
                                 the message or a map lies where MM may not
                                 read, overlaps MMRAM, does not fit in the
                                 address space or (inline) leaves the
                                 message.
  @retval other                  MmAllocatePool or MmInstallProtocolInterface
                                 failed.
**/
EFI_STATUS
ProcessMemoryMapHandoff (
  IN HandoffForm  Form,
  IN CONST VOID   *CommBuffer      OPTIONAL,
  IN CONST UINTN  *CommBufferSize  OPTIONAL
  );

/**
  Register the hand-off handlers of both forms through gMmst. Called by the
  entry of either model once the MMRAM table is complete.

  @retval EFI_SUCCESS  Both handlers are registered, or a registration
                       failed and that form stays unreachable.
  @retval other        A warning status from MmiHandlerRegister, passed on.
**/
EFI_STATUS
RegisterHandoffHandlers (
  VOID
  );

/**
  Tell whether a region lies outside every MMRAM range and where MM code
  may read it: the shared MMRAM test, then the model's buffer check.

  @param[in] Address  First byte of the region.
  @param[in] Length   Bytes in the region; an empty region is never read,
                      so any address is acceptable for it.

  @retval TRUE   The region may be read.
  @retval FALSE  It overlaps MMRAM or lies where MM may not read.
**/
BOOLEAN
RegionReadable (
  IN UINT64  Address,
  IN UINT64  Length
  );

//
// Provided by the file of each MM model.
//

/**
  The model's check of a buffer outside MMRAM: SmmIsBufferOutsideSmmValid
  on Traditional MM, MmIsBufferOutsideMmValid on Standalone MM.

  @param[in] Address  First byte of the buffer.
  @param[in] Length   Bytes in the buffer, more than 0.

  @retval TRUE   MM code may read the buffer.
  @retval FALSE  It may not.
**/
BOOLEAN
BufferValidOutsideMm (
  IN UINT64  Address,
  IN UINT64  Length
  );

/**
  Tell whether the message the MM core handed a handler may be read where
  it lies. Traditional MM hands the sender's buffer itself, which must pass
  the same tests as any region outside SMRAM; Standalone MM hands a copy it
  made in MMRAM.

  @param[in] Address  First byte of the message.
  @param[in] Length   Bytes the handler will read from it.

  @retval TRUE   The message may be read.
  @retval FALSE  It may not; the delivery is refused.
**/
BOOLEAN
MessageReadable (
  IN UINT64  Address,
  IN UINT64  Length
  );
}  // namespace RegionKind

extern "C" {
/**
  SMI handler for memory-map hand-off records of the by-address form.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in]     CommBuffer      The MEMORY_MAP_HANDOFF record.
  @param[in,out] CommBufferSize  Length of the record; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_INTERRUPT_PENDING  The delivery was refused or failed.
**/
EFI_STATUS
EFIAPI
MemoryMapHandoffHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  );

/**
  SMI handler for memory-map hand-off records of the inline form.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in]     CommBuffer      The MEMORY_MAP_HANDOFF record and the maps.
  @param[in,out] CommBufferSize  Length of the message; left unchanged.

  @retval EFI_SUCCESS            Delivery handled, or ignored after closing.
  @retval EFI_INTERRUPT_PENDING  The delivery was refused or failed.
**/
EFI_STATUS
EFIAPI
MemoryMapHandoffInlineHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  );

/**
  Tell the memory type of a physical range from the map copies.

  @param[in]  Address     First byte of the range.
  @param[in]  Length      Bytes in the range.
  @param[out] MemoryType  The type found, or MEMORY_TYPE_NONE.

  @retval EFI_SUCCESS            Exactly one entry contains the range.
  @retval EFI_NOT_FOUND          No entry contains the range.
  @retval EFI_INVALID_PARAMETER  MemoryType is NULL, or a second entry
                                 contains the range.
**/
EFI_STATUS
EFIAPI
LookupMemoryType (
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT UINT32                *MemoryType
  );

/**
  Tell whether a physical range lies within one SMRAM range.

  @param[in]  Address  First byte of the range.
  @param[in]  Length   Bytes in the range.
  @param[out] InSmram  TRUE when an SMRAM descriptor contains the range.

  @retval EFI_SUCCESS            An SMRAM descriptor contains the range.
  @retval EFI_NOT_FOUND          No SMRAM descriptor contains the range.
  @retval EFI_INVALID_PARAMETER  InSmram is NULL.
**/
EFI_STATUS
EFIAPI
IsSmramRange (
  IN  EFI_PHYSICAL_ADDRESS  Address,
  IN  UINT64                Length,
  OUT BOOLEAN               *InSmram
  );
}

#endif
