// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "ConfigReadSpy.h"

#include <type_traits>

// The linker option names the driver's function by its mangled name, which
// encodes these parameter types.
static_assert (std::is_same<UINT32, unsigned int>::value, "ReadFlashArea mangles UINT32 as j");
static_assert (std::is_same<UINTN, unsigned long long>::value, "ReadFlashArea mangles UINTN as y");

namespace zqdxe {
namespace ConfigReadSpy {

namespace {

std::vector<Call>  gCalls;

}  // namespace

const std::vector<Call> &
Calls ()
{
  return gCalls;
}

void
Reset ()
{
  gCalls.clear ();
}

}  // namespace ConfigReadSpy
}  // namespace zqdxe

// ReadFlashArea (UINT32, VOID *, UINTN) under -Wl,--wrap.
extern "C" void __real__ZN12RescueHotkey13ReadFlashAreaEjPvy (UINT32 Signature, VOID *Buffer, UINTN BufferSize);

extern "C" void
__wrap__ZN12RescueHotkey13ReadFlashAreaEjPvy (
  UINT32  Signature,
  VOID    *Buffer,
  UINTN   BufferSize
  )
{
  const uint8_t       *Bytes = static_cast<const uint8_t *>(Buffer);
  zqdxe::ConfigReadSpy::Call  C { Signature, BufferSize, zqdxe::Bytes (Bytes, Bytes + BufferSize), {} };

  __real__ZN12RescueHotkey13ReadFlashAreaEjPvy (Signature, Buffer, BufferSize);
  C.After.assign (Bytes, Bytes + BufferSize);
  zqdxe::ConfigReadSpy::gCalls.push_back (C);
}
