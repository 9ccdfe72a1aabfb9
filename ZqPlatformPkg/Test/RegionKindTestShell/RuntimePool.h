/** @file
  Test tool only: scope-bound owner of a buffer that SMM code may read, or
  of a pool buffer of a chosen memory type.

  After SMM ready-to-lock the SMM core only accepts communication buffers,
  and SmmMemLib only maps, inside a reserved, runtime or ACPI NVS entry of
  the memory map as it was at end of DXE, and SMM page tables no longer map
  boot-services and conventional memory. Buffers SMM reads therefore come
  from the test platform's region reserved before end of DXE (CommRegion.h),
  or from runtime-services data pool on a firmware without it.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_RUNTIME_POOL_H_
#define REGION_KIND_TEST_RUNTIME_POOL_H_

#include "CommRegion.h"

/**
  Owns one buffer of T and gives it back on scope exit: to the test
  platform's region when it was carved from there, else with FreePool.
**/
template<typename T>
struct RuntimePool {
public:
  RuntimePool (
               ) : mBuffer (nullptr), mCarved (0)
  {
  }

  RuntimePool (
               const RuntimePool &
               ) = delete;
  RuntimePool &
  operator= (
    const RuntimePool &
    ) = delete;

  ~RuntimePool (
                )
  {
    Release ();
  }

  /**
    Release what is held and take Size bytes that SMM code may read after
    ready-to-lock: from the test platform's region, or, on a firmware that
    publishes none, from runtime-services data pool.

    @param[in] Size  Bytes to take; 0 takes a minimal buffer.

    @retval EFI_SUCCESS           The buffer is held.
    @retval EFI_OUT_OF_RESOURCES  The region has no room left.
    @return                       The status of AllocatePool; on error
                                  nothing is held.
  **/
  EFI_STATUS
  Allocate (
    IN UINTN  Size
    )
  {
    VOID  *Buffer;

    Release ();
    Size = (Size == 0) ? 1 : Size;
    if (TestCommRegion ().Base == nullptr) {
      return Allocate (Size, EfiRuntimeServicesData);
    }

    Buffer = CarveTestRegion (Size);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }

    mBuffer = static_cast<T *>(Buffer);
    mCarved = Size;
    return EFI_SUCCESS;
  }

  /**
    Release what is held and allocate Size bytes of pool of a given type,
    for buffers that SMM must not be able to read or that only the shell
    uses.

    @param[in] Size  Bytes to allocate; 0 allocates a minimal buffer.
    @param[in] Type  Memory type.

    @return The status of AllocatePool; on error nothing is held.
  **/
  EFI_STATUS
  Allocate (
    IN UINTN            Size,
    IN EFI_MEMORY_TYPE  Type
    )
  {
    EFI_STATUS  Status;
    VOID        *Buffer;

    Release ();
    Buffer = nullptr;
    Status = gBS->AllocatePool (Type, (Size == 0) ? 1 : Size, &Buffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mBuffer = static_cast<T *>(Buffer);
    return EFI_SUCCESS;
  }

  /**
    Release the buffer, if any.
  **/
  VOID
  Release (
    )
  {
    if (mBuffer == nullptr) {
      return;
    }

    if (mCarved != 0) {
      ReturnTestRegion (mBuffer, mCarved);
    } else {
      gBS->FreePool (mBuffer);
    }

    mBuffer = nullptr;
    mCarved = 0;
  }

  /**
    @return The buffer held, still owned, or nullptr.
  **/
  T *
  Get (
    ) const
  {
    return mBuffer;
  }

private:
  T        *mBuffer;
  UINTN    mCarved;   ///< bytes taken from the test platform's region, 0 for pool
};

#endif
