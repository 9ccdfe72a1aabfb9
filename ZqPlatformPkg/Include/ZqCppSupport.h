/** @file
  What the package's C++ modules share: scope-bound owners of pool buffers
  and of open files, so that every return path releases what a function
  obtained, and CHAR16 string literals.

  Header only and free of module state, so each module that includes it
  still builds alone into a platform. The owners are called only through the
  firmware tables a module already has (gBS in DXE modules and applications,
  gMmst in MM drivers): a pool kind names which.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_CPP_SUPPORT_H_
#define ZQ_CPP_SUPPORT_H_

extern "C" {
  #include <Uefi.h>
  #include <Protocol/SimpleFileSystem.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Library/MmServicesTableLib.h>
}

///
/// UTF-16 string literal as the firmware's CHAR16. C++ gives L"" literals
/// the type wchar_t, which has the width and encoding of CHAR16 under
/// -fshort-wchar but is a distinct type.
///
#define STR16(Literal)  (reinterpret_cast<CONST CHAR16 *>(L"" Literal))

static_assert (sizeof (wchar_t) == sizeof (CHAR16), "L\"\" literals are UTF-16");

namespace ZqPlatform {
///
/// Boot-services pool, for DXE drivers and UEFI applications.
///
struct BootServicesPool {
  /**
    Obtain a buffer of boot-services data.

    @param[in]  Size    Bytes to request.
    @param[out] Buffer  Receives the buffer.

    @return The status of AllocatePool.
  **/
  static EFI_STATUS
  Allocate (
    IN  UINTN  Size,
    OUT VOID   **Buffer
    )
  {
    return gBS->AllocatePool (EfiBootServicesData, Size, Buffer);
  }

  /**
    Return a buffer to the pool.

    @param[in] Buffer  Buffer obtained from this pool.
  **/
  static VOID
  Free (
    IN VOID  *Buffer
    )
  {
    gBS->FreePool (Buffer);
  }
};

///
/// MMRAM pool, for MM drivers of either model. EfiRuntimeServicesData is
/// the type the MM cores expect for data that MM code keeps.
///
struct MmPool {
  /**
    Obtain a buffer of MMRAM.

    @param[in]  Size    Bytes to request.
    @param[out] Buffer  Receives the buffer.

    @return The status of MmAllocatePool.
  **/
  static EFI_STATUS
  Allocate (
    IN  UINTN  Size,
    OUT VOID   **Buffer
    )
  {
    return gMmst->MmAllocatePool (EfiRuntimeServicesData, Size, Buffer);
  }

  /**
    Return a buffer to MMRAM pool.

    @param[in] Buffer  Buffer obtained from this pool.
  **/
  static VOID
  Free (
    IN VOID  *Buffer
    )
  {
    gMmst->MmFreePool (Buffer);
  }
};

/**
  Owns at most one pool buffer of T, from the pool Pool names, and returns
  it to that pool when the owner leaves scope, unless it was handed over
  with Release. Handle buffers from LocateHandleBuffer and allocated device
  paths are boot-services pool too.
**/
template <typename T, typename Pool = BootServicesPool>
struct PoolOwner {
public:

  /**
    Start empty, or take ownership of a buffer.

    @param[in] Buffer  Pool buffer to own, or nullptr.
  **/
  explicit PoolOwner (
                      IN T  *Buffer = nullptr
                      ) : mBuffer (Buffer)
  {
  }

  PoolOwner (
             const PoolOwner &
             ) = delete;
  PoolOwner &
  operator= (
    const PoolOwner &
    ) = delete;

  /**
    Return the buffer held, if any, to its pool.
  **/
  ~PoolOwner (
              )
  {
    Reset (nullptr);
  }

  /**
    Obtain a buffer from the pool; the owner must be empty.

    @param[in] Size  Bytes to request.

    @retval EFI_SUCCESS  The buffer is owned.
    @retval Others       The status of the pool; nothing is owned.
  **/
  EFI_STATUS
  Allocate (
    IN UINTN  Size
    )
  {
    EFI_STATUS  Status;
    VOID        *Buffer;

    Buffer = nullptr;
    Status = Pool::Allocate (Size, &Buffer);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mBuffer = static_cast<T *>(Buffer);
    return EFI_SUCCESS;
  }

  /**
    Return the buffer held, if any, and take Buffer instead.

    @param[in] Buffer  New buffer to own, or nullptr.
  **/
  VOID
  Reset (
    IN T  *Buffer
    )
  {
    if (mBuffer != nullptr) {
      Pool::Free (mBuffer);
    }

    mBuffer = Buffer;
  }

  /**
    Hand the buffer over to the caller, who then owns it.

    @return The buffer, or nullptr.
  **/
  T *
  Release (
    )
  {
    T  *Buffer = mBuffer;

    mBuffer = nullptr;
    return Buffer;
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
  template <typename Element = T>
  Element &
  operator[] (
    IN UINTN  Index
    ) const
  {
    return mBuffer[Index];
  }

private:
  T    *mBuffer;
};

/**
  Owns at most one open file (or directory) and closes it when the owner
  leaves scope.
**/
struct FileOwner {
public:

  /**
    Start empty, or take ownership of an open file.

    @param[in] File  Open file, or nullptr.
  **/
  explicit FileOwner (
                      IN EFI_FILE_PROTOCOL  *File = nullptr
                      ) : mFile (File)
  {
  }

  FileOwner (
             const FileOwner &
             ) = delete;
  FileOwner &
  operator= (
    const FileOwner &
    ) = delete;

  /**
    Close the file held, if any.
  **/
  ~FileOwner (
              )
  {
    if (mFile != nullptr) {
      mFile->Close (mFile);
    }
  }

  /**
    @return The file held, still owned, or nullptr.
  **/
  EFI_FILE_PROTOCOL *
  Get (
    ) const
  {
    return mFile;
  }

  /**
    @return Address of the owned pointer, for OpenVolume and Open. Only
            valid while empty.
  **/
  EFI_FILE_PROTOCOL **
  OutPointer (
    )
  {
    return &mFile;
  }

private:
  EFI_FILE_PROTOCOL    *mFile;
};
}  // namespace ZqPlatform

#endif
