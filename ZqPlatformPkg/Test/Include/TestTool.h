/** @file
  Test tool only. What the test applications share: scope-bound ownership
  of boot-services pool buffers, CHAR16 string literals, and reading the
  one-byte global variables that tell the Secure Boot state.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_TEST_TOOL_H_
#define ZQ_TEST_TOOL_H_

///
/// UTF-16 string literal as the firmware's CHAR16 (same width as the
/// compiler's wide characters under -fshort-wchar, distinct type).
///
#define STR16(Literal)  (reinterpret_cast<CONST CHAR16 *>(L"" Literal))

/**
  Owns one pool buffer and frees it when it leaves scope.
**/
template<typename T>
class TestPool {
public:
  /**
    Take ownership of a buffer.

    @param[in] Buffer  Pool buffer, or nullptr.
  **/
  explicit TestPool (
    T  *Buffer = nullptr
    ) : mBuffer (Buffer)
  {
  }

  /**
    Free the buffer.
  **/
  ~TestPool (
    )
  {
    if (mBuffer != nullptr) {
      FreePool (mBuffer);
    }
  }

  TestPool (const TestPool &)            = delete;
  TestPool &operator= (const TestPool &) = delete;

  /**
    @return The buffer.
  **/
  T *
  Get (
    ) const
  {
    return mBuffer;
  }

  /**
    Give up ownership.

    @return The buffer, now the caller's to free.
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
    @return Where a service returning a new buffer stores it.
  **/
  T **
  OutPointer (
    )
  {
    return &mBuffer;
  }

private:
  T  *mBuffer;
};

/**
  Read a one-byte global variable, such as SetupMode or SecureBoot.

  @param[in] Name  Variable name.

  @return The value, or -1 when it cannot be read.
**/
inline
INTN
ReadGlobalByte (
  IN CONST CHAR16  *Name
  )
{
  UINT8       Value = 0;
  UINTN       Size  = sizeof (Value);
  EFI_STATUS  Status;

  Status = gRT->GetVariable (const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, &Value);
  if (EFI_ERROR (Status) || (Size != sizeof (Value))) {
    return -1;
  }

  return Value;
}

#endif
