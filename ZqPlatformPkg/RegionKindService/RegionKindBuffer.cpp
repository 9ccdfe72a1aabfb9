/** @file
  SMM_REGION_KIND_BUFFER_PROTOCOL: whether an MM handler may touch a buffer
  that an untrusted caller named, answered from the MMRAM table captured at
  load and from the map copies of the latest hand-off. Reads module state
  only.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindService.h"
#include "RangeContainment.h"

namespace RegionKind {
SMM_REGION_KIND_BUFFER_PROTOCOL  mRegionKindBufferProtocol = { nullptr };
}  // namespace RegionKind

/**
  Tell whether an MM handler may touch a buffer an untrusted caller named.

  The tests run from the cheapest refusal on: no publish yet, an end past
  64 bits, a byte of MMRAM (all ranges as one whole), a byte of untested
  memory, then the map entries that contain the buffer. An empty buffer is
  judged by its first address for the two overlap tests, as MM's own buffer
  check judges it, and by the containment rule, end included, for the
  entries.

  @param[in] Address       First byte of the buffer.
  @param[in] Length        Bytes in the buffer.
  @param[in] AllowedTypes  SMM_REGION_KIND_TYPE_BIT of each accepted type.

  @retval EFI_SUCCESS        The buffer may be touched.
  @retval EFI_ACCESS_DENIED  It may not.
  @retval EFI_NOT_READY      No publishing delivery has been accepted yet.
**/
extern "C"
EFI_STATUS
EFIAPI
CheckBuffer (
  IN EFI_PHYSICAL_ADDRESS  Address,
  IN UINT64                Length,
  IN UINT64                AllowedTypes
  )
{
  UINT64                          Touched;
  UINT64                          Last;
  RegionKind::CONTAINING_ENTRIES  Found;

  //
  // The protocol is installed only by an accepted publish, but a caller may
  // have kept its address from a copy of this image; answer from nothing.
  //
  if (!RegionKind::mProtocolInstalled) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: no memory map published yet\n", Address, Length));
    return EFI_NOT_READY;
  }

  if (Length > MAX_UINT64 - Address) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it wraps past 64 bits\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  Touched = (Length == 0) ? 1 : Length;
  if (!RegionKind::RegionOutsideSmram (Address, Touched)) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it overlaps MMRAM\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  //
  // Address + Touched - 1 cannot wrap: Touched is 1 only where Length is 0.
  //
  Last = Address + (Touched - 1);
  for (UINTN Index = 0; Index < RegionKind::mGcdUntestedCount; Index++) {
    if ((Address <= RegionKind::mGcdUntestedLast[Index].End) && (RegionKind::mGcdUntestedLast[Index].Start <= Last)) {
      DEBUG ((
        DEBUG_INFO,
        "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it touches untested memory 0x%lx-0x%lx\n",
        Address,
        Length,
        RegionKind::mGcdUntestedLast[Index].Start,
        RegionKind::mGcdUntestedLast[Index].End
        ));
      return EFI_ACCESS_DENIED;
    }
  }

  RegionKind::FindContainingEntries (Address, Address + Length, AllowedTypes, &Found);
  if (Found.Refused) {
    DEBUG ((
      DEBUG_INFO,
      "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: it lies in an entry of type 0x%x, not allowed (0x%lx)\n",
      Address,
      Length,
      Found.RefusedType,
      AllowedTypes
      ));
    return EFI_ACCESS_DENIED;
  }

  if (Found.Count == 0) {
    DEBUG ((DEBUG_INFO, "RegionKindService: buffer 0x%lx (0x%lx bytes) refused: no map entry contains it\n", Address, Length));
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}
