/** @file
  Runs the RELEASE machine code of RescueHotkeyDxe on the host: the real
  image entry with the feature off (the configuration byte erased in a flash
  data area mapped at its physical address), counting the events and pool
  buffers it asks for, and the hotkey notification.

  Usage: rescue-hotkey-bench RescueHotkeyDxe.debug

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

// The C library first: MdePkg's ProcessorBind.h hides every later
// declaration, which would hide the C library's too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include "ElfImage.h"
#include "Measure.h"

#define FLASH_DATA_AREA_BASE  0xFFF1D000UL
#define FLASH_DATA_AREA_SIZE  0x1000

typedef EFI_STATUS (EFIAPI *IMAGE_ENTRY)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
typedef EFI_STATUS (EFIAPI *KEY_NOTIFY)(EFI_KEY_DATA *);

static unsigned  mEvents;
static unsigned  mAllocations;
static unsigned  mOtherCalls;

static EFI_STATUS EFIAPI
StubCreateEvent (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event)
{
  mEvents++;
  *Event = (EFI_EVENT)&mEvents;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubCreateEventEx (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context, CONST EFI_GUID *Group, EFI_EVENT *Event)
{
  mEvents++;
  *Event = (EFI_EVENT)&mEvents;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  mAllocations++;
  *Buffer = malloc (Size == 0 ? 1 : Size);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubOther (void)
{
  mOtherCalls++;
  return EFI_UNSUPPORTED;
}

int
main (int Argc, char **Argv)
{
  static EFI_BOOT_SERVICES  Bs;
  static EFI_SYSTEM_TABLE   St;
  ELF_IMAGE                 Image;
  EFI_STATUS                Status;
  EFI_KEY_DATA              Key;

  Expect (Argc == 2, "usage: rescue-hotkey-bench RescueHotkeyDxe.debug");
  ElfImageLoad (Argv[1], &Image);
  printf ("image %p %zu\n", (void *)Image.Base, Image.Size);

  // An erased flash data area: RecoveryHotkeyEnable reads 0xFF, the feature is off.
  UINT8  *Flash = mmap ((void *)FLASH_DATA_AREA_BASE, FLASH_DATA_AREA_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  Expect (Flash == (UINT8 *)FLASH_DATA_AREA_BASE, "cannot map the flash data area at its address");
  memset (Flash, 0xFF, FLASH_DATA_AREA_SIZE);

  // Every service the disabled entry must not call counts as a failure.
  for (size_t I = 0; I < sizeof (Bs) / sizeof (VOID *); I++) {
    ((VOID **)&Bs)[I] = (VOID *)StubOther;
  }

  Bs.Hdr.Revision  = EFI_BOOT_SERVICES_REVISION;
  Bs.CreateEvent   = StubCreateEvent;
  Bs.CreateEventEx = StubCreateEventEx;
  Bs.AllocatePool  = StubAllocatePool;
  St.Hdr.Revision  = EFI_2_70_SYSTEM_TABLE_REVISION;
  St.BootServices  = &Bs;

  IMAGE_ENTRY  Entry = (IMAGE_ENTRY)ElfImageSymbol (&Image, "_ModuleEntryPoint");
  // What each kind of call costs the caller, for the report to take off.
  void  *Ret = MeasureRetOnly ();
  MEASURE ("overhead disabled entry", ((IMAGE_ENTRY)Ret)((EFI_HANDLE)&Image, &St));
  MEASURE ("overhead hotkey notification", ((KEY_NOTIFY)Ret)(&Key));
  MEASURE ("disabled entry", Status = Entry ((EFI_HANDLE)&Image, &St));
  Expect (Status == EFI_UNSUPPORTED, "the disabled entry did not refuse the load");

  KEY_NOTIFY  Notify  = (KEY_NOTIFY)ElfImageSymbol (&Image, "OnRecoveryHotkey");
  // RescueHotkey::mRecoveryHotkeyPressed, by its C++ symbol name.
  UINT8       *Flag   = ElfImageSymbol (&Image, "_ZN12RescueHotkey22mRecoveryHotkeyPressedE");
  memset (&Key, 0, sizeof (Key));
  Key.Key.UnicodeChar            = L'\\';
  Key.KeyState.KeyShiftState     = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
  MEASURE ("hotkey notification", Status = Notify (&Key));
  Expect (Status == EFI_SUCCESS && *Flag == 1, "the hotkey notification did not record the press");

  printf ("rescue-hotkey-bench: disabled entry: %u events, %u pool buffers, %u other calls\n",
          mEvents, mAllocations, mOtherCalls);
  Expect (mEvents == 0 && mAllocations == 0 && mOtherCalls == 0, "the disabled entry asked the firmware for something");
  return 0;
}
