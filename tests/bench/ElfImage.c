/** @file
  Loads the linked ELF of an EDK II module into host memory.

  The GCC toolchains link each module as a position-independent ELF at
  address 0 with its relocations kept; GenFw turns the R_X86_64_64 ones into
  PE base relocations. Doing the same here gives the very machine code of
  the .efi, runnable at any host address.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "ElfImage.h"

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static void
Fail (const char *What, const char *Detail)
{
  fprintf (stderr, "elf-image: %s: %s\n", What, Detail);
  exit (2);
}

static const Elf64_Shdr *
Sections (const ELF_IMAGE *Image)
{
  const Elf64_Ehdr  *Ehdr = (const Elf64_Ehdr *)Image->File;

  return (const Elf64_Shdr *)(Image->File + Ehdr->e_shoff);
}

void
ElfImageLoad (const char *Path, ELF_IMAGE *Image)
{
  FILE              *F = fopen (Path, "rb");
  const Elf64_Ehdr  *Ehdr;
  const Elf64_Shdr  *Shdr;
  size_t            End = 0;

  if (F == NULL) {
    Fail (Path, "cannot open");
  }

  fseek (F, 0, SEEK_END);
  Image->FileSize = (size_t)ftell (F);
  fseek (F, 0, SEEK_SET);
  Image->File = malloc (Image->FileSize);
  if ((Image->File == NULL) || (fread (Image->File, 1, Image->FileSize, F) != Image->FileSize)) {
    Fail (Path, "cannot read");
  }

  fclose (F);
  Ehdr = (const Elf64_Ehdr *)Image->File;
  if ((memcmp (Ehdr->e_ident, ELFMAG, SELFMAG) != 0) || (Ehdr->e_machine != EM_X86_64)) {
    Fail (Path, "not an x86-64 ELF");
  }

  Shdr = Sections (Image);
  for (unsigned I = 0; I < Ehdr->e_shnum; I++) {
    if ((Shdr[I].sh_flags & SHF_ALLOC) && (Shdr[I].sh_addr + Shdr[I].sh_size > End)) {
      End = Shdr[I].sh_addr + Shdr[I].sh_size;
    }
  }

  Image->Size = (End + 0xFFF) & ~(size_t)0xFFF;
  Image->Base = mmap (NULL, Image->Size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Image->Base == MAP_FAILED) {
    Fail (Path, "cannot map");
  }

  for (unsigned I = 0; I < Ehdr->e_shnum; I++) {
    if ((Shdr[I].sh_flags & SHF_ALLOC) && (Shdr[I].sh_type != SHT_NOBITS)) {
      memcpy (Image->Base + Shdr[I].sh_addr, Image->File + Shdr[I].sh_offset, Shdr[I].sh_size);
    }
  }

  for (unsigned I = 0; I < Ehdr->e_shnum; I++) {
    if ((Shdr[I].sh_type != SHT_RELA) || !(Shdr[Shdr[I].sh_info].sh_flags & SHF_ALLOC)) {
      continue;
    }

    const Elf64_Rela  *Rela = (const Elf64_Rela *)(Image->File + Shdr[I].sh_offset);
    for (size_t R = 0; R < Shdr[I].sh_size / sizeof (Elf64_Rela); R++) {
      switch (ELF64_R_TYPE (Rela[R].r_info)) {
        case R_X86_64_64:
          *(uint64_t *)(Image->Base + Rela[R].r_offset) += (uint64_t)(uintptr_t)Image->Base;
          break;
        case R_X86_64_NONE:
        case R_X86_64_PC32:
        case R_X86_64_PLT32:
        case R_X86_64_GOTPCREL:
        case R_X86_64_REX_GOTPCRELX:
        case R_X86_64_GOTPCRELX:
          // Resolved relative to the code, which moved as a whole.
          break;
        default:
          Fail (Path, "relocation type GenFw would refuse too");
      }
    }
  }
}

void *
ElfImageSymbol (const ELF_IMAGE *Image, const char *Name)
{
  const Elf64_Ehdr  *Ehdr = (const Elf64_Ehdr *)Image->File;
  const Elf64_Shdr  *Shdr = Sections (Image);

  for (unsigned I = 0; I < Ehdr->e_shnum; I++) {
    if (Shdr[I].sh_type != SHT_SYMTAB) {
      continue;
    }

    const Elf64_Sym  *Sym     = (const Elf64_Sym *)(Image->File + Shdr[I].sh_offset);
    const char       *Strings = (const char *)(Image->File + Shdr[Shdr[I].sh_link].sh_offset);
    for (size_t S = 0; S < Shdr[I].sh_size / sizeof (Elf64_Sym); S++) {
      if ((Sym[S].st_shndx != SHN_UNDEF) && (strcmp (Strings + Sym[S].st_name, Name) == 0)) {
        return Image->Base + Sym[S].st_value;
      }
    }
  }

  Fail (Name, "no such symbol");
  return NULL;
}
