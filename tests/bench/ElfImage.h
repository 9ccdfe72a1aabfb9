/** @file
  Loads the linked ELF of an EDK II module (the .debug file next to its
  .efi) into host memory so that its machine code can be called directly.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_BENCH_ELF_IMAGE_H_
#define ZQ_BENCH_ELF_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint8_t    *Base;      ///< Where address 0 of the image landed.
  size_t     Size;       ///< Bytes mapped.
  uint8_t    *File;      ///< The ELF file, kept for its symbol table.
  size_t     FileSize;
} ELF_IMAGE;

/// Map every allocated section at Base + its link address and apply the
/// absolute relocations the linker kept (-q), as GenFw does for the PE
/// image. Exits with a message on any error.
void ElfImageLoad (const char *Path, ELF_IMAGE *Image);

/// Address of a symbol of the image (local symbols too), or exit.
void *ElfImageSymbol (const ELF_IMAGE *Image, const char *Name);

#endif
