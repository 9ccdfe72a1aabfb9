/** @file
  Test tool only: scope-bound owner of a pool buffer of a chosen memory type.

  The maps and the communication buffer live in runtime-services data: after
  SMM ready-to-lock the SMM core only accepts communication buffers in
  runtime, reserved or ACPI NVS memory, and SMM page tables no longer map
  boot-services and conventional memory, so SMM code could not read a map
  left there.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef REGION_KIND_TEST_RUNTIME_POOL_H_
#define REGION_KIND_TEST_RUNTIME_POOL_H_

/**
  Owns one pool buffer of T and releases it with FreePool on scope exit.
**/
template<typename T>
class RuntimePool {
public:
  RuntimePool (
    ) : mBuffer (nullptr)
  {
  }

  RuntimePool (const RuntimePool &)            = delete;
  RuntimePool &operator= (const RuntimePool &) = delete;

  ~RuntimePool (
    )
  {
    Release ();
  }

  /**
    Release what is held and allocate Size bytes of pool.

    @param[in] Size  Bytes to allocate; 0 allocates a minimal buffer.
    @param[in] Type  Memory type; runtime-services data unless a scenario
                     needs memory that SMM must not read.

    @return The status of AllocatePool; on error nothing is held.
  **/
  EFI_STATUS
  Allocate (
    IN UINTN            Size,
    IN EFI_MEMORY_TYPE  Type = EfiRuntimeServicesData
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
    if (mBuffer != nullptr) {
      gBS->FreePool (mBuffer);
      mBuffer = nullptr;
    }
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
  T    *mBuffer;
};

#endif
