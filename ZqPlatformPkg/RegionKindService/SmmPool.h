/** @file
  Scoped ownership of an MMRAM pool buffer, so a buffer obtained on one path
  is released on every other path unless it is handed over on purpose.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SMM_POOL_H_
#define SMM_POOL_H_

#include "RegionKindService.h"

namespace RegionKind {
/**
  Owns at most one MMRAM pool buffer of type EfiRuntimeServicesData,
  obtained and released through gMmst.
**/
class SmmPoolBuffer {
public:
  SmmPoolBuffer (
    ) : mBuffer (nullptr)
  {
  }

  SmmPoolBuffer (
    const SmmPoolBuffer &
    ) = delete;
  SmmPoolBuffer &
  operator= (
    const SmmPoolBuffer &
    ) = delete;

  /**
    Release the buffer unless it was handed over.
  **/
  ~SmmPoolBuffer (
    )
  {
    if (mBuffer != nullptr) {
      gMmst->MmFreePool (mBuffer);
    }
  }

  /**
    Obtain a buffer; the object must not own one yet.

    @param[in] Size  Bytes to request; 0 is requested like any other size.

    @retval EFI_SUCCESS  The buffer is owned.
    @retval other        The status of MmAllocatePool; nothing is owned.
  **/
  EFI_STATUS
  Allocate (
    IN UINTN  Size
    )
  {
    EFI_STATUS  Status;
    VOID        *Buffer;

    Buffer = nullptr;
    Status = gMmst->MmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mBuffer = Buffer;
    return EFI_SUCCESS;
  }

  /**
    @return The owned buffer, or nullptr.
  **/
  VOID *
  Get (
    ) const
  {
    return mBuffer;
  }

  /**
    Hand the buffer over to the caller, who then owns it.

    @return The buffer, or nullptr.
  **/
  VOID *
  Release (
    )
  {
    VOID  *Buffer;

    Buffer  = mBuffer;
    mBuffer = nullptr;
    return Buffer;
  }

private:
  VOID  *mBuffer;
};
}  // namespace RegionKind

#endif
