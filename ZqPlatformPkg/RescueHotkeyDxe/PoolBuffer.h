/** @file
  Scope-bound ownership of boot-services pool buffers, so that every return
  path of a function releases what it obtained.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef RESCUE_HOTKEY_POOL_BUFFER_H_
#define RESCUE_HOTKEY_POOL_BUFFER_H_

namespace RescueHotkey {
/**
  Owns one pool buffer of T and releases it with FreePool when the owner
  leaves scope. Handle buffers from LocateHandleBuffer and allocated device
  paths use the same owner.
**/
template<typename T>
class PoolBuffer {
public:
  /**
    Start empty.
  **/
  PoolBuffer (
    ) : mBuffer (nullptr)
  {
  }

  /**
    Take ownership of a buffer.

    @param[in] Buffer  Pool buffer to own, or nullptr.
  **/
  explicit PoolBuffer (
    T  *Buffer
    ) : mBuffer (Buffer)
  {
  }

  PoolBuffer (const PoolBuffer &)            = delete;
  PoolBuffer &operator= (const PoolBuffer &) = delete;

  /**
    Release the buffer held, if any.
  **/
  ~PoolBuffer (
    )
  {
    Reset (nullptr);
  }

  /**
    Release the buffer held, if any, and take Buffer instead.

    @param[in] Buffer  New buffer to own, or nullptr.
  **/
  VOID
  Reset (
    IN T  *Buffer
    )
  {
    if (mBuffer != nullptr) {
      gBS->FreePool (mBuffer);
    }

    mBuffer = Buffer;
  }

  /**
    @return The buffer held, still owned.
  **/
  T *
  Get (
    ) const
  {
    return mBuffer;
  }

  /**
    @return Address of the owned pointer, for firmware calls that return a
            new buffer through an output argument. Only valid while empty.
  **/
  T **
  OutPointer (
    )
  {
    return &mBuffer;
  }

  /**
    @param[in] Index  Element index.

    @return The element of the buffer held.
  **/
  T &
  operator[] (
    IN UINTN  Index
    ) const
  {
    return mBuffer[Index];
  }

private:
  T  *mBuffer;
};
}  // namespace RescueHotkey

#endif
