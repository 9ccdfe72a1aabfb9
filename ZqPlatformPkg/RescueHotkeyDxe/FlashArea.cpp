/** @file
  Flash data-area directory and the configuration read.

  The directory is writable module data: a row's Cached flag changes at run
  time, and every load of the image starts again from the rows below.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

namespace RescueHotkey {
FLASH_AREA_ENTRY  mFlashAreaDirectory[] = {
  { FlashAreaSignature ('C',   'N', 'F', 'G'),                 0, 0, 0x100, 0, 0x000 },
  { FlashAreaSignature ('M',   'F', 'G', '0'),                 0, 0, 0x100, 0, 0x100 },
  { FlashAreaSignature ('O',   'E', 'M', '1'),                 0, 0, 0x100, 0, 0x300 },
  { FlashAreaSignature ('O',   'E', 'M', '2'),                 0, 0, 0x200, 0, 0x400 },
  { FlashAreaSignature ('_',   'D', 'M', 'I'),                 0, 0, 0x800, 0, 0x600 },
  { FLASH_AREA_SIGNATURE_CNF1, 0,   0,   PLATFORM_CONFIG_SIZE, 0, PLATFORM_CONFIG_CNF1_OFFSET },
  { FlashAreaSignature ('O',   'E', 'M', '5'),                 0, 0, 0x100, 0, 0xF00 },
  { FLASH_AREA_SIGNATURE_END,  0,   0,   0xFFFFFFFF,           0, FLASH_DATA_AREA_SIZE }
};
}  // namespace RescueHotkey

namespace {
/**
  Copy Count bytes one at a time in ascending address order. The source may
  be flash, so every byte is a volatile read of its own.

  @param[out] Destination  Destination buffer.
  @param[in]  Source       Source address.
  @param[in]  Count        Number of bytes.
**/
VOID
CopyFlashBytes (
  OUT UINT8                 *Destination,
  IN  CONST volatile UINT8  *Source,
  IN  UINT64                Count
  )
{
  for (UINT64 Index = 0; Index < Count; Index++) {
    Destination[Index] = Source[Index];
  }
}
}  // namespace

/**
  Copy the flash area that carries Signature into Buffer.

  The first row with that signature wins; the terminator row ends the
  search. An area with a cache buffer is read from flash only the first
  time, then always from its cache. At most BufferSize bytes are copied,
  the first ones of the area when it is longer.

  @param[in]  Signature   Four-character area code.
  @param[out] Buffer      Destination; unchanged when no row matches.
  @param[in]  BufferSize  Capacity of Buffer in bytes.
**/
VOID
RescueHotkey::ReadFlashArea (
  IN  UINT32  Signature,
  OUT VOID    *Buffer,
  IN  UINTN   BufferSize
  )
{
  FLASH_AREA_ENTRY  *Entry;

  for (Entry = RescueHotkey::mFlashAreaDirectory; ; Entry++) {
    if (Entry->Signature == FLASH_AREA_SIGNATURE_END) {
      return;
    }

    if (Entry->Signature == Signature) {
      break;
    }
  }

  UINTN                 SourceAddress = static_cast<UINTN>(FLASH_DATA_AREA_BASE + static_cast<UINT64>(Entry->Offset));
  CONST volatile UINT8  *Source       = reinterpret_cast<CONST volatile UINT8 *>(SourceAddress);

  if (Entry->CacheBuffer != 0) {
    UINT8  *Cache = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Entry->CacheBuffer));
    if (Entry->Cached == 0) {
      CopyFlashBytes (Cache, Source, Entry->Size);
      Entry->Cached = 1;
    }

    Source = Cache;
  }

  UINT64  Count = Entry->Size;

  if (Count > BufferSize) {
    Count = BufferSize;
  }

  CopyFlashBytes (static_cast<UINT8 *>(Buffer), Source, Count);
}
