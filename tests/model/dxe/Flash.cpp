// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The flash data area at its real physical address: drivers built for the
// host read it through the same constant pointer as on the platform.

#include "DxeModel.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE  0x100000
#endif

// Under AddressSanitizer the address lies in its protected shadow gap: the
// page is mapped over the gap, and nothing that touches it may be
// instrumented (the driver's flash reader is built without ASan then).
#if defined (__SANITIZE_ADDRESS__)
#define ZQ_FLASH_UNDER_ASAN  1
#define ZQ_NO_ASAN           __attribute__ ((no_sanitize ("address")))
#else
#define ZQ_FLASH_UNDER_ASAN  0
#define ZQ_NO_ASAN
#endif

namespace zqdxe {
namespace Flash {

namespace {

ZQ_NO_ASAN void
Fill (
  uint8_t  *To,
  uint8_t  Value,
  size_t   Count
  )
{
  for (size_t Index = 0; Index < Count; Index++) {
    reinterpret_cast<volatile uint8_t *>(To)[Index] = Value;
  }
}

ZQ_NO_ASAN void
Copy (
  uint8_t        *To,
  const uint8_t  *From,
  size_t         Count
  )
{
  for (size_t Index = 0; Index < Count; Index++) {
    reinterpret_cast<volatile uint8_t *>(To)[Index] = From[Index];
  }
}

}  // namespace

uint8_t *
Map ()
{
  static uint8_t  *Area = nullptr;

  if (Area == nullptr) {
    void  *Want = reinterpret_cast<void *>(static_cast<uintptr_t>(kBase));
    void  *Got  = mmap (Want, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if ((Got == MAP_FAILED) && ZQ_FLASH_UNDER_ASAN) {
      Got = mmap (Want, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }

    if ((Got == MAP_FAILED) || (Got != Want)) {
      fprintf (stderr, "flash model: cannot map the flash data area at 0x%llx\n", (unsigned long long)kBase);
      abort ();
    }

    Area = static_cast<uint8_t *>(Got);
    Fill (Area, 0xFF, kSize);
  }

  return Area;
}

void
Erase (
  uint8_t  Value
  )
{
  Fill (Map (), Value, kSize);
}

void
Write (
  uint32_t      Offset,
  const Bytes  &Data
  )
{
  if ((Offset > kSize) || (Data.size () > kSize - Offset)) {
    fprintf (stderr, "flash model: write beyond the flash data area\n");
    abort ();
  }

  Copy (Map () + Offset, Data.data (), Data.size ());
}

void
WriteByte (
  uint32_t  Offset,
  uint8_t   Value
  )
{
  Write (Offset, Bytes { Value });
}

}  // namespace Flash
}  // namespace zqdxe
