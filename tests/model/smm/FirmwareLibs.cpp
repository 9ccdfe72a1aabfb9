/** @file
  Host stand-ins for the MdePkg library functions and GUID variables an SMM
  driver links against: BaseMemoryLib and BaseLib pieces with the same
  contracts, checked against the model's released pool and against memory
  unmapped in SMM, SmmMemLib's and MemLib's buffer checks, HobLib's GUID
  HOB search over the model's MM HOB list, MmServicesTableLib's gMmst, and
  the GUIDs that AutoGen would define from MdePkg.dec and ZqPlatformPkg.dec.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <cstring>

#include "SmmModel.h"
#include "../ModelDebugLib.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmMemLib.h>
#include <Library/HobLib.h>
#include <Library/MmServicesTableLib.h>
#include <Library/StandaloneMmMemLib.h>
#include <Guid/SmramMemoryReserve.h>
#include <Guid/MemoryMapHandoff.h>
#include <Protocol/SmmRegionKind.h>
#include <Protocol/SmmRegionKindBuffer.h>
}

namespace {
//
// BaseLib.h declares the unaligned readers with CONST UINTn * before
// edk2-stable202602 and with CONST VOID * since; the stand-ins below take the
// parameter type of the declaration in use, so they build against either.
//
template <typename Function>
struct BufferParameter;

template <typename Result, typename Buffer>
struct BufferParameter<Result EFIAPI (Buffer)> {
  using Type = Buffer;
};
}

extern "C" {
EFI_GUID  gEfiSmmBase2ProtocolGuid   = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID  gMemoryMapHandoffGuid      = MEMORY_MAP_HANDOFF_GUID;
EFI_GUID  gMemoryMapHandoffInlineGuid = MEMORY_MAP_HANDOFF_INLINE_GUID;
EFI_GUID  gEfiSmmSmramMemoryGuid     = EFI_SMM_SMRAM_MEMORY_GUID;

//
// MmServicesTableLib: set by the image loader, as the library's constructor
// does before any entry runs.
//
EFI_MM_SYSTEM_TABLE  *gMmst = nullptr;

EFI_GUID  gSmmRegionKindProtocolGuid       = SMM_REGION_KIND_PROTOCOL_GUID;
EFI_GUID  gSmmRegionKindBufferProtocolGuid = SMM_REGION_KIND_BUFFER_PROTOCOL_GUID;

VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  if ((Length == 0) || (DestinationBuffer == SourceBuffer)) {
    return DestinationBuffer;
  }

  auto  &Model = zqsmm::SmmModel::Current ();
  if (Model.TouchesUnmappedInSmm (SourceBuffer, Length) || Model.TouchesUnmappedInSmm (DestinationBuffer, Length)) {
    // In SMM this is a page fault that stops the machine.
    Model.RecordError ("CopyMem touches memory unmapped in SMM");
    return DestinationBuffer;
  }

  if (Model.TouchesFreedPool (DestinationBuffer, Length)) {
    Model.RecordError ("CopyMem into released pool");
  }

  if (Model.TouchesFreedPool (SourceBuffer, Length)) {
    Model.RecordError ("CopyMem from released pool");
  }

  std::memmove (DestinationBuffer, SourceBuffer, Length);
  return DestinationBuffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  if (Length != 0) {
    std::memset (Buffer, 0, Length);
  }

  return Buffer;
}

//
// SmmMemLib: the model knows the SMRAM ranges, the address width and, after
// ready-to-lock, which memory SMM page tables leave unmapped.
//
BOOLEAN
EFIAPI
SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  return zqsmm::SmmModel::Current ().DoIsBufferOutsideSmmValid (Buffer, Length) ? TRUE : FALSE;
}

//
// MemLib (Standalone MM): only the ranges of the MM HOB list's resource
// HOBs are valid outside MMRAM.
//
BOOLEAN
EFIAPI
MmIsBufferOutsideMmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  return zqsmm::SmmModel::Current ().DoIsBufferOutsideMmValid (Buffer, Length) ? TRUE : FALSE;
}

//
// HobLib: the first GUID HOB of that name in the MM HOB list, walked as
// HobLib walks it, header by header up to the end-of-list HOB.
//
VOID *
EFIAPI
GetFirstGuidHob (
  IN CONST EFI_GUID  *Guid
  )
{
  auto  *Hob = static_cast<const UINT8 *>(zqsmm::SmmModel::Current ().HobList ());

  for ( ; ;) {
    EFI_HOB_GENERIC_HEADER  Header;
    std::memcpy (&Header, Hob, sizeof (Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }

    if ((Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) &&
        (std::memcmp (Hob + sizeof (Header), Guid, sizeof (EFI_GUID)) == 0))
    {
      return const_cast<UINT8 *>(Hob);
    }

    Hob += Header.HobLength;
  }
}

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  return std::memcmp (Guid1, Guid2, sizeof (GUID)) == 0;
}

UINT32
EFIAPI
ReadUnaligned32 (
  IN BufferParameter<decltype (ReadUnaligned32)>::Type  Buffer
  )
{
  UINT32  Value;

  if (zqsmm::SmmModel::Current ().TouchesFreedPool (Buffer, sizeof (Value))) {
    zqsmm::SmmModel::Current ().RecordError ("read from released pool");
  }

  std::memcpy (&Value, Buffer, sizeof (Value));
  return Value;
}

UINT64
EFIAPI
ReadUnaligned64 (
  IN BufferParameter<decltype (ReadUnaligned64)>::Type  Buffer
  )
{
  UINT64  Value;

  if (zqsmm::SmmModel::Current ().TouchesFreedPool (Buffer, sizeof (Value))) {
    zqsmm::SmmModel::Current ().RecordError ("read from released pool");
  }

  std::memcpy (&Value, Buffer, sizeof (Value));
  return Value;
}
}

//
// DebugLib (tests/model/ModelDebugLib.cpp): every line is kept for the tests; a
// failed ASSERT is misuse the model records.
//
void
zqmodel::RecordDebug (
  UINTN              Level,
  const char         *Format,
  const std::string  &Text
  )
{
  zqsmm::SmmModel::Current ().RecordDebug (Level, Text);
}

void
zqmodel::RecordAssert (
  const std::string  &What
  )
{
  zqsmm::SmmModel::Current ().RecordError (What);
}
