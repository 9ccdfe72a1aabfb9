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
  #include <Library/PerformanceLib.h>
  #include <Guid/MemoryMapHandoff.h>
  #include <Protocol/SmmRegionKind.h>
  #include <Protocol/SmmRegionKindBuffer.h>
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
static_assert (sizeof (SMM_REGION_KIND_BUFFER_PROTOCOL) == 8, "one function pointer");
static_assert (OFFSET_OF (SMM_REGION_KIND_BUFFER_PROTOCOL, CheckBuffer) == 0, "CheckBuffer first");
static_assert (
  SMM_REGION_KIND_BUFFER_TYPES_DEFAULT ==
  (SMM_REGION_KIND_TYPE_BIT (EfiReservedMemoryType) | SMM_REGION_KIND_TYPE_BIT (EfiRuntimeServicesCode) |
   SMM_REGION_KIND_TYPE_BIT (EfiRuntimeServicesData) | SMM_REGION_KIND_TYPE_BIT (EfiACPIMemoryNVS)),
  "default buffer types are reserved, runtime code and data, ACPI NVS"
  );

//
// Firmware descriptors whose fields are read.
//
static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "PI SMRAM descriptor is 32 bytes");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart at 8");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize at 16");

static_assert (sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == HANDOFF_GCD_ENTRY_SIZE, "GCD entry is 56 bytes");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == 0, "BaseAddress at 0");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8, "Length at 8");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16, "Capabilities at 16");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GcdMemoryType at 32");
static_assert (sizeof (EFI_GCD_MEMORY_TYPE) == 4, "GcdMemoryType is 32 bits");
static_assert (EfiGcdMemoryTypeMemoryMappedIo == 3, "MMIO is GCD memory type 3");
static_assert (EfiGcdMemoryTypeReserved == 1, "reserved (untested memory too) is GCD memory type 1");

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

///
/// The largest pool buffer the service ever asks for: 1 TiB. Both MM cores
/// add their pool header to the size they are given without checking the
/// sum, so a size near 2^64 would come back as a tiny block; nothing this
/// large can be MMRAM, so refusing it beforehand refuses nothing real.
///
#define REGION_KIND_MAX_POOL_REQUEST  (1ULL << 40)

/**
  Bytes of the MMRAM pool buffer that holds a map copy of Length bytes and,
  behind it at the next 8-byte boundary, a bounds table of up to Count
  entries. Every entry of either map is at least as long as a bounds entry,
  so the table never needs more bytes than the copy.

  @param[in]  Length  Bytes of the copy: Count entries, each 16 bytes or
                      more.
  @param[in]  Count   Entries the bounds table must be able to hold.
  @param[out] Size    The buffer size to request.

  @retval TRUE   Size is set and at most REGION_KIND_MAX_POOL_REQUEST.
  @retval FALSE  The buffer would be larger; nothing may be requested.
**/
inline
BOOLEAN
CopyBufferSize (
  IN  UINT64  Length,
  IN  UINT64  Count,
  OUT UINT64  *Size
  )
{
  //
  // Each bound keeps every step below 2^42, far from wrapping.
  //
  if ((Length > REGION_KIND_MAX_POOL_REQUEST) || (Count > REGION_KIND_MAX_POOL_REQUEST / sizeof (REGION_BOUNDS))) {
    return FALSE;
  }

  *Size = ALIGN_VALUE (Length, sizeof (UINT64)) + Count * sizeof (REGION_BOUNDS);
  return static_cast<BOOLEAN>(*Size <= REGION_KIND_MAX_POOL_REQUEST);
}

//
// Written by the hand-off handler, read by the query protocol. Each bounds
// table lives in the pool buffer of the copy it describes, so the two are
// obtained, replaced and released as one: a copy and its table always come
// from the same delivery. mGcdMmioBounds lists only the memory-mapped I/O
// entries of the GCD copy, in map order, since no other GCD entry can answer
// a lookup. mGcdUntestedLast lists the GCD entries of memory that is present
// and initialized but untested, which no buffer may touch; it fills the same
// table from its far end, as {first byte, last byte} pairs, so that a range
// reaching 2^64 keeps its exact end. The two never meet: an entry is one
// kind or the other, and the table has room for every entry.
//
extern UINT8                            *mMemoryMapCopy;
extern UINTN                            mMemoryMapEntryCount;
extern UINTN                            mMemoryMapDescriptorSize;
extern REGION_BOUNDS                    *mMemoryMapBounds;
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *mGcdMemoryMapCopy;
extern UINTN                            mGcdMemoryMapEntryCount;
extern REGION_BOUNDS                    *mGcdMmioBounds;
extern UINTN                            mGcdMmioCount;
extern REGION_BOUNDS                    *mGcdUntestedLast;
extern UINTN                            mGcdUntestedCount;
extern BOOLEAN                          mHandoffEnabled;
extern BOOLEAN                          mProtocolInstalled;
extern SMM_REGION_KIND_PROTOCOL         mRegionKindProtocol;
extern SMM_REGION_KIND_BUFFER_PROTOCOL  mRegionKindBufferProtocol;

///
/// What the map entries that contain a range say about it, from one walk
/// over both bounds tables (FindContainingEntries).
///
typedef struct {
  UINTN      Count;        ///< containing entries, both maps
  UINT32     LastType;     ///< type of the last one; MEMORY_TYPE_NONE if none
  BOOLEAN    Ambiguous;    ///< one whose type is not MEMORY_TYPE_NONE is
                           ///< followed by another: no single type
  BOOLEAN    Refused;      ///< one has a type outside the allowed set
  UINT32     RefusedType;  ///< the type of the last such one
} CONTAINING_ENTRIES;

/**
  Walk the entries of both map copies that contain a range, in map order,
  and say what they tell about it.

  @param[in]  Address       First byte of the range.
  @param[in]  RangeEnd      Address + Length, known not to wrap.
  @param[in]  AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each type a buffer
                            may lie in; 0 when only the type is asked.
  @param[out] Found         What the containing entries say.
**/
VOID
FindContainingEntries (
  IN  UINT64              Address,
  IN  UINT64              RangeEnd,
  IN  UINT64              AllowedTypes,
  OUT CONTAINING_ENTRIES  *Found
  );

/**
  Make the bounds tables of the map copies as they now stand: every
  memory-map entry, the memory-mapped I/O entries of the GCD map, and its
  entries of untested memory (mGcdUntestedLast, mGcdUntestedCount).
**/
VOID
DescribeCopies (
  VOID
  );

/**
  Tell whether every byte of a range is MMRAM, all MMRAM ranges taken as
  one whole (adjacent and overlapping descriptors merge). A range that one
  descriptor contains by the containment rule, its end included, is inside
  whatever its length.

  @param[in] Address  First byte of the range.
  @param[in] Length   Bytes in the range.

  @retval TRUE   The range lies in MMRAM.
  @retval FALSE  At least one byte is not MMRAM, or the range does not end
                 within 64 bits.
**/
BOOLEAN
RangeInsideMmram (
  IN UINT64  Address,
  IN UINT64  Length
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
  @retval EFI_INVALID_PARAMETER  Missing or refused record: too short, a
                                 map of more entries than
                                 PcdRegionKindHandoffMaxEntries, or the
                                 message or a map lies where MM may not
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
    Tell whether a physical range lies wholly in SMRAM, all SMRAM ranges
    taken as one whole.

    @param[in]  Address  First byte of the range.
    @param[in]  Length   Bytes in the range.
    @param[out] InSmram  TRUE when every byte of the range is SMRAM.

    @retval EFI_SUCCESS            The range lies in SMRAM.
    @retval EFI_NOT_FOUND          It does not.
    @retval EFI_INVALID_PARAMETER  InSmram is NULL.
  **/
  EFI_STATUS
  EFIAPI
  IsSmramRange (
    IN  EFI_PHYSICAL_ADDRESS  Address,
    IN  UINT64                Length,
    OUT BOOLEAN               *InSmram
    );

  /**
    Tell whether an MM handler may touch a buffer an untrusted caller named.

    @param[in] Address       First byte of the buffer.
    @param[in] Length        Bytes in the buffer.
    @param[in] AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each accepted type.

    @retval EFI_SUCCESS        The buffer may be touched.
    @retval EFI_ACCESS_DENIED  It may not.
    @retval EFI_NOT_READY      No publishing delivery has been accepted yet.
  **/
  EFI_STATUS
  EFIAPI
  CheckBuffer (
    IN EFI_PHYSICAL_ADDRESS  Address,
    IN UINT64                Length,
    IN UINT64                AllowedTypes
    );
}

#endif
