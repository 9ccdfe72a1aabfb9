/** @file
  SMM environment of the region-kind fuzzers on a minimal SMM system table
  of their own: SMRAM pool with accounting and failure injection, and
  protocol installation that is only recorded. Used until the shared SMM
  model provides the same.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmEnv.h"

#include "RegionKindService.h"

#include <cstdlib>
#include <cstring>
#include <map>

extern "C" {
// Defined with C linkage so the C driver code resolves these symbols by their plain names; gBS is
// left null.
EFI_GUID  gSmmRegionKindProtocolGuid = SMM_REGION_KIND_PROTOCOL_GUID;
EFI_GUID  gMemoryMapHandoffGuid      = MEMORY_MAP_HANDOFF_GUID;
EFI_GUID  gEfiSmmBase2ProtocolGuid   = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_BOOT_SERVICES  *gBS = nullptr;

VOID *
EFIAPI
CopyMem (
  OUT VOID       *Destination,
  IN  CONST VOID *Source,
  IN  UINTN      Length
  )
{
  // memmove keeps overlapping source and destination correct, and a zero length skips the call, so
  // null pointers with length 0 never reach it.
  if (Length != 0) {
    std::memmove (Destination, Source, Length);
  }
  return Destination;
}

UINT64
EFIAPI
ReadUnaligned64 (
  IN CONST UINT64  *Buffer
  )
{
  UINT64  Value;
  // memcpy reads the 8 bytes with no alignment requirement, in host byte order.
  std::memcpy (&Value, Buffer, sizeof (Value));
  return Value;
}

UINT32
EFIAPI
ReadUnaligned32 (
  IN CONST UINT32  *Buffer
  )
{
  UINT32  Value;
  std::memcpy (&Value, Buffer, sizeof (Value));
  return Value;
}
}

namespace {

// Maps each buffer this environment hands out to the size that was asked for: a request for 0 is
// recorded as 0, though one byte is allocated. It backs the live count, the live-buffer check and
// the abort on unknown frees.
std::map<void *, size_t>  gLive;
// 0 means no injected failure; N makes the Nth following valid PoolAllocate call fail once.
unsigned                  gFailCountdown;
uint64_t                  gInstallStatus;
unsigned                  gInstallCalls;
const void                *gInstalled;
EFI_SMM_SYSTEM_TABLE2     gSmst;

constexpr size_t  kPoolLimit = 256u << 20;

EFI_STATUS
EFIAPI
PoolAllocate (
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  UINTN            Size,
  OUT VOID             **Buffer
  )
{
  if (Buffer == nullptr || PoolType != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  // The countdown is consumed before the size limit, so an oversized request still counts.
  // Example: SmmEnvFailAllocation(2) lets the next call succeed and fails the second; the
  // countdown then rests at 0 and all later calls succeed.
  if (gFailCountdown != 0 && --gFailCountdown == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Requests above 256 MiB fail without reaching malloc.
  if (Size > kPoolLimit) {
    return EFI_OUT_OF_RESOURCES;
  }
  void  *P = std::malloc (Size == 0 ? 1 : Size);
  gLive[P] = Size;
  *Buffer  = P;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
PoolFree (
  IN VOID  *Buffer
  )
{
  // Unknown pointers include null and a buffer already freed, since its entry is erased on the
  // first free.
  auto  It = gLive.find (Buffer);
  if (It == gLive.end ()) {
    // Freeing what the pool never gave out is a driver fault.
    std::abort ();
  }
  gLive.erase (It);
  std::free (Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
InstallProtocol (
  IN OUT EFI_HANDLE      *Handle,
  IN     EFI_GUID        *Protocol,
  IN     EFI_INTERFACE_TYPE  InterfaceType,
  IN     VOID            *Interface
  )
{
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp (Protocol, &gSmmRegionKindProtocolGuid, sizeof (EFI_GUID)) == 0) {
    // Only installs of the region-kind GUID are counted, and they are counted even when the call
    // then fails with the injected status.
    gInstallCalls++;
  }
  // A nonzero injected status is returned as is and leaves gInstalled and *Handle untouched.
  if (gInstallStatus != 0) {
    return (EFI_STATUS)gInstallStatus;
  }
  gInstalled = Interface;
  *Handle    = (EFI_HANDLE)&gInstalled;
  return EFI_SUCCESS;
}

}  // namespace

namespace zqfuzz {

void
SmmEnvReset (const std::vector<zqref::SmramRange> &Ranges)
{
  using namespace RegionKind;
  // Every buffer still live is released, including any the module globals below point at, so those
  // globals must be cleared before the next run uses them.
  for (auto &Entry : gLive) {
    std::free (Entry.first);
  }
  gLive.clear ();
  gFailCountdown = 0;
  gInstallStatus = 0;
  gInstallCalls  = 0;
  gInstalled     = nullptr;
  // Every other SMST member is zeroed; only the three services below are set.
  std::memset (&gSmst, 0, sizeof (gSmst));
  gSmst.SmmAllocatePool              = PoolAllocate;
  gSmst.SmmFreePool                  = PoolFree;
  gSmst.SmmInstallProtocolInterface  = InstallProtocol;

  mSmst                    = &gSmst;
  mHandoffEnabled          = TRUE;
  mProtocolInstalled       = FALSE;
  mMemoryMapCopy           = nullptr;
  mMemoryMapEntryCount     = 0;
  mMemoryMapDescriptorSize = 0;
  mGcdMemoryMapCopy        = nullptr;
  mGcdMemoryMapEntryCount  = 0;
  mRegionKindProtocol.LookupMemoryType = nullptr;
  mRegionKindProtocol.IsSmramRange     = nullptr;

  // The SMRAM table is allocated after gLive is cleared, so each reset leaves exactly one live
  // allocation, even for an empty Ranges, because SmmEnvAllocate records size 0.
  mSmramRangeCount = Ranges.size ();
  mSmramRanges     = static_cast<EFI_SMRAM_DESCRIPTOR *>(SmmEnvAllocate (Ranges.size () * sizeof (EFI_SMRAM_DESCRIPTOR)));
  for (size_t I = 0; I < Ranges.size (); I++) {
    // Only CpuStart carries the range start; PhysicalStart gets its bitwise complement, so the two
    // differ for every start.
    mSmramRanges[I].PhysicalStart = ~Ranges[I].Start;
    mSmramRanges[I].CpuStart      = Ranges[I].Start;
    mSmramRanges[I].PhysicalSize  = Ranges[I].Size;
    mSmramRanges[I].RegionState   = EFI_ALLOCATED;
  }
}

void
SmmEnvFailAllocation (unsigned Nth)
{
  gFailCountdown = Nth;
}

uint64_t
SmmEnvAllocationFailStatus ()
{
  return EFI_OUT_OF_RESOURCES;
}

void
SmmEnvSetInstallStatus (uint64_t Status)
{
  gInstallStatus = Status;
}

unsigned
SmmEnvInstallCalls ()
{
  return gInstallCalls;
}

const void *
SmmEnvInstalledInterface ()
{
  return gInstalled;
}

size_t
SmmEnvLiveAllocations ()
{
  return gLive.size ();
}

// True only for a live buffer whose recorded size equals Size exactly.
bool
SmmEnvIsLiveBuffer (const void *Buffer, size_t Size)
{
  auto  It = gLive.find (const_cast<void *>(Buffer));
  return It != gLive.end () && It->second == Size;
}

// Unlike PoolAllocate, this path has no pool-type check, size limit or injected failure, yet its
// buffers still count as live.
void *
SmmEnvAllocate (size_t Size)
{
  void  *P = std::malloc (Size == 0 ? 1 : Size);
  gLive[P] = Size;
  return P;
}

}  // namespace zqfuzz
