/** @file
  Runs the RELEASE machine code of RegionKindService on the host: the real
  image entry (library constructors included) on stubbed boot and SMM
  services, then the hand-off handler it registers and the protocol it
  installs, for memory maps of the sizes given on the command line.

  Usage: region-kind-bench RegionKindService.debug COUNT...

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

// The C library first: MdePkg's ProcessorBind.h hides every later
// declaration, which would hide the C library's too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Uefi.h>
#include <PiDxe.h>
#include <PiSmm.h>
#include <Pi/PiHob.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmAccess2.h>
#include <Guid/MemoryMapHandoff.h>
#include <Protocol/SmmRegionKind.h>
#include <Protocol/SmmRegionKindBuffer.h>

#include "ElfImage.h"
#include "Measure.h"

#include <x86intrin.h>

#define MM_STRIDE      48
#define GCD_ENTRIES    50
#define SMRAM_BASE     0xF00000000000ULL   // far from any host heap address
#define SMRAM_SIZE     0x1000000ULL

typedef EFI_STATUS (EFIAPI *IMAGE_ENTRY)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
typedef VOID *(EFIAPI *COPY_MEM)(VOID *, CONST VOID *, UINTN);

static ELF_IMAGE                     mImage;
static EFI_SMM_SYSTEM_TABLE2         mSmst;
static EFI_BOOT_SERVICES             mBs;
static EFI_SYSTEM_TABLE              mSt;
static EFI_CONFIGURATION_TABLE       mConfig;
static EFI_SMM_BASE2_PROTOCOL        mSmmBase2;
static EFI_SMM_ACCESS2_PROTOCOL      mSmmAccess2;
static EFI_SMRAM_DESCRIPTOR          mSmram[2];
static EFI_SMM_HANDLER_ENTRY_POINT2  mHandler;
static SMM_REGION_KIND_PROTOCOL      *mProtocol;
static SMM_REGION_KIND_BUFFER_PROTOCOL  *mBufferProtocol;
static unsigned                      mAllocations;

static BOOLEAN
IsGuid (CONST EFI_GUID *Guid, const char *ImageSymbol)
{
  return memcmp (Guid, ElfImageSymbol (&mImage, ImageSymbol), sizeof (EFI_GUID)) == 0;
}

static EFI_STATUS EFIAPI
StubAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  mAllocations++;
  *Buffer = malloc (Size == 0 ? 1 : Size);
  return *Buffer == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubFreePool (VOID *Buffer)
{
  free (Buffer);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubGetSmstLocation (CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  *Smst = &mSmst;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubInSmm (CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram)
{
  *InSmram = TRUE;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubGetCapabilities (CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *Size, EFI_SMRAM_DESCRIPTOR *Map)
{
  if ((*Size < sizeof (mSmram)) || (Map == NULL)) {
    *Size = sizeof (mSmram);
    return EFI_BUFFER_TOO_SMALL;
  }

  *Size = sizeof (mSmram);
  memcpy (Map, mSmram, sizeof (mSmram));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  if (IsGuid (Protocol, "gEfiSmmBase2ProtocolGuid")) {
    *Interface = &mSmmBase2;
    return EFI_SUCCESS;
  }

  if (IsGuid (Protocol, "gEfiSmmAccess2ProtocolGuid")) {
    *Interface = &mSmmAccess2;
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI
StubRegisterProtocolNotify (CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration)
{
  *Registration = (VOID *)Function;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubSmiHandlerRegister (EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle)
{
  // The image registers a handler per hand-off form; the bench delivers by
  // address.
  if (IsGuid (HandlerType, "gMemoryMapHandoffGuid")) {
    mHandler = Handler;
  }

  *DispatchHandle = (EFI_HANDLE)&mHandler;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI
StubInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface)
{
  static const EFI_GUID  BufferGuid = SMM_REGION_KIND_BUFFER_PROTOCOL_GUID;

  if (memcmp (Protocol, &BufferGuid, sizeof (EFI_GUID)) == 0) {
    mBufferProtocol = Interface;
  } else {
    mProtocol = Interface;
  }

  *Handle = (EFI_HANDLE)&mProtocol;
  return EFI_SUCCESS;
}

/// The firmware services the image and its libraries call, nothing more.
static void
BuildFirmware (void)
{
  static struct {
    EFI_HOB_CPU                CpuHob;
    EFI_HOB_GENERIC_HEADER     End;
  } HobList;

  HobList.CpuHob.Header.HobType   = EFI_HOB_TYPE_CPU;
  HobList.CpuHob.Header.HobLength = sizeof (EFI_HOB_CPU);
  HobList.CpuHob.SizeOfMemorySpace = 48;
  HobList.CpuHob.SizeOfIoSpace     = 16;
  HobList.End.HobType              = EFI_HOB_TYPE_END_OF_HOB_LIST;
  HobList.End.HobLength            = sizeof (EFI_HOB_GENERIC_HEADER);

  memcpy (&mConfig.VendorGuid, ElfImageSymbol (&mImage, "gEfiHobListGuid"), sizeof (EFI_GUID));
  mConfig.VendorTable = &HobList;

  mSmram[0].PhysicalStart = mSmram[0].CpuStart = SMRAM_BASE;
  mSmram[0].PhysicalSize  = SMRAM_SIZE / 2;
  mSmram[0].RegionState   = EFI_ALLOCATED;
  mSmram[1].PhysicalStart = mSmram[1].CpuStart = SMRAM_BASE + SMRAM_SIZE / 2;
  mSmram[1].PhysicalSize  = SMRAM_SIZE / 2;

  mSmmBase2.InSmm                      = StubInSmm;
  mSmmBase2.GetSmstLocation            = StubGetSmstLocation;
  mSmmAccess2.GetCapabilities          = StubGetCapabilities;
  mSmst.Hdr.Revision                   = EFI_SMM_SYSTEM_TABLE2_REVISION;
  mSmst.SmmAllocatePool                = StubAllocatePool;
  mSmst.SmmFreePool                    = StubFreePool;
  mSmst.SmmRegisterProtocolNotify      = StubRegisterProtocolNotify;
  mSmst.SmiHandlerRegister             = StubSmiHandlerRegister;
  mSmst.SmmInstallProtocolInterface    = StubInstallProtocolInterface;
  mBs.Hdr.Revision                     = EFI_BOOT_SERVICES_REVISION;
  mBs.LocateProtocol                   = StubLocateProtocol;
  mBs.AllocatePool                     = StubAllocatePool;
  mBs.FreePool                         = StubFreePool;
  mSt.Hdr.Revision                     = EFI_2_70_SYSTEM_TABLE_REVISION;
  mSt.BootServices                     = &mBs;
  mSt.NumberOfTableEntries             = 1;
  mSt.ConfigurationTable               = &mConfig;
}

/// A memory map of Count entries, 48 bytes apart, back to back from 1 MiB,
/// and a GCD map of 50 entries, every tenth of them memory-mapped I/O.
static void
BuildMaps (UINT64 Count, UINT8 **Mm, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Gcd)
{
  *Mm  = calloc (Count, MM_STRIDE);
  *Gcd = calloc (GCD_ENTRIES, sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  for (UINT64 I = 0; I < Count; I++) {
    EFI_MEMORY_DESCRIPTOR  *E = (EFI_MEMORY_DESCRIPTOR *)(*Mm + I * MM_STRIDE);
    E->Type          = (UINT32)(I % 7) + 1;
    E->PhysicalStart = 0x100000 + I * 0x10000;
    E->NumberOfPages = 0x10;
  }

  for (UINT64 I = 0; I < GCD_ENTRIES; I++) {
    (*Gcd)[I].BaseAddress   = (I % 10 == 9) ? 0xFE000000 + I * 0x100000 : 0x100000000ULL + I * 0x10000000;
    (*Gcd)[I].Length        = (I % 10 == 9) ? 0x100000 : 0x10000000;
    (*Gcd)[I].GcdMemoryType = (I % 10 == 9) ? EfiGcdMemoryTypeMemoryMappedIo : EfiGcdMemoryTypeSystemMemory;
  }
}

static EFI_STATUS
Deliver (UINT8 Command, UINT8 *Mm, UINT64 Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Gcd)
{
  MEMORY_MAP_HANDOFF  *Record = calloc (1, sizeof (MEMORY_MAP_HANDOFF));
  UINTN               Size    = sizeof (MEMORY_MAP_HANDOFF);
  EFI_STATUS          Status;

  Record->Command                 = Command;
  Record->MemoryMapAddress        = (UINTN)Mm;
  Record->MemoryMapEntryCount     = Count;
  Record->MemoryMapDescriptorSize = MM_STRIDE;
  Record->GcdMemoryMapAddress     = (UINTN)Gcd;
  Record->GcdMemoryMapEntryCount  = GCD_ENTRIES;
  Status                          = mHandler (NULL, NULL, Record, &Size);
  free (Record);
  return Status;
}

/// Fewest time-stamp ticks of Reps runs of a copy, warm: the least disturbed
/// run of a shared machine. Only ever printed as a ratio.
static unsigned long long
FewestTicks (int Image, COPY_MEM Copy, void *Dst, const void *Src, size_t Bytes, int Reps)
{
  void *(*volatile HostCopy)(void *, const void *, size_t) = memcpy;
  unsigned long long  Best = ~0ULL;

  for (int R = 0; R < Reps; R++) {
    unsigned long long  T0 = __rdtsc ();
    if (Image) {
      Copy (Dst, Src, Bytes);
    } else {
      HostCopy (Dst, Src, Bytes);
    }

    unsigned long long  T = __rdtsc () - T0;
    Best = T < Best ? T : Best;
  }

  return Best;
}

int
main (int Argc, char **Argv)
{
  char        Label[64];
  EFI_STATUS  Status;

  Expect (Argc >= 3, "usage: region-kind-bench RegionKindService.debug COUNT...");
  ElfImageLoad (Argv[1], &mImage);
  printf ("image %p %zu\n", (void *)mImage.Base, mImage.Size);
  BuildFirmware ();

  IMAGE_ENTRY  Entry = (IMAGE_ENTRY)ElfImageSymbol (&mImage, "_ModuleEntryPoint");
  // What each kind of call costs the caller, for the report to take off.
  void  *Ret = MeasureRetOnly ();
  {
    MEMORY_MAP_HANDOFF  Record = { 0 };
    UINTN               Size   = sizeof (Record);
    UINT32              Type;
    BOOLEAN             InSmram;
    UINT8               Buffer[8];
    MEASURE ("overhead handoff", ((EFI_SMM_HANDLER_ENTRY_POINT2)Ret)(NULL, NULL, &Record, &Size));
    MEASURE ("overhead lookup", ((SMM_REGION_KIND_LOOKUP_MEMORY_TYPE)Ret)(0x1000, 0x1000, &Type));
    MEASURE ("overhead smram", ((SMM_REGION_KIND_IS_SMRAM_RANGE)Ret)(0x1000, 0x1000, &InSmram));
    MEASURE ("overhead buffer", ((SMM_REGION_KIND_CHECK_BUFFER)Ret)(0x1000, 0x1000, 0));
    MEASURE ("overhead copymem", ((COPY_MEM)Ret)(Buffer, Buffer, 0));
    MEASURE ("overhead memcpy", ((void *(*)(void *, const void *, size_t))Ret)(Buffer, Buffer, 0));
  }
  Status = Entry ((EFI_HANDLE)&mImage, &mSt);
  Expect (Status == EFI_SUCCESS && mHandler != NULL, "the image entry registered no handler");

  for (int A = 2; A < Argc; A++) {
    UINT64                           Count = strtoull (Argv[A], NULL, 0);
    UINT8                            *Mm;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Gcd;
    UINT32                           Type;
    BOOLEAN                          InSmram;

    BuildMaps (Count, &Mm, &Gcd);
    // Publish once so the protocol exists, then measure a replacing delivery.
    Expect (
      Deliver (HANDOFF_COMMAND_PUBLISH, Mm, Count, Gcd) == EFI_SUCCESS && mProtocol != NULL && mBufferProtocol != NULL,
      "publishing delivery failed"
      );
    snprintf (Label, sizeof (Label), "handoff %llu", (unsigned long long)Count);
    MEASURE (Label, Status = Deliver (0x01, Mm, Count, Gcd));
    Expect (Status == EFI_SUCCESS, "replacing delivery failed");

    // The lookup of a range in the last memory-map entry walks every entry.
    EFI_MEMORY_DESCRIPTOR  *Last = (EFI_MEMORY_DESCRIPTOR *)(Mm + (Count - 1) * MM_STRIDE);
    snprintf (Label, sizeof (Label), "lookup %llu", (unsigned long long)Count);
    MEASURE (Label, Status = mProtocol->LookupMemoryType (Last->PhysicalStart + 0x1000, 0x1000, &Type));
    Expect (Status == EFI_SUCCESS && Type == Last->Type, "lookup gave a wrong answer");

    // The buffer check of the same range walks every entry too; the map's
    // types are 1 to 7, so allow them all, and it must be admitted.
    snprintf (Label, sizeof (Label), "buffer %llu", (unsigned long long)Count);
    MEASURE (Label, Status = mBufferProtocol->CheckBuffer (Last->PhysicalStart + 0x1000, 0x1000, 0xFE));
    Expect (Status == EFI_SUCCESS, "buffer check refused a range of an allowed type");
    Expect (mBufferProtocol->CheckBuffer (Last->PhysicalStart + 0x1000, 0x1000, 0x01) == EFI_ACCESS_DENIED,
            "buffer check admitted a range of a type not allowed");
    Expect (mBufferProtocol->CheckBuffer (SMRAM_BASE + SMRAM_SIZE / 2 - 0x800, 0x1000, ~0ULL) == EFI_ACCESS_DENIED,
            "buffer check admitted MMRAM");

    snprintf (Label, sizeof (Label), "smram %llu", (unsigned long long)Count);
    MEASURE (Label, Status = mProtocol->IsSmramRange (SMRAM_BASE + SMRAM_SIZE / 2 + 0x1000, 0x1000, &InSmram));
    Expect (Status == EFI_SUCCESS && InSmram, "SMRAM question gave a wrong answer");
    // Across the two halves, which answer as one whole.
    Expect (mProtocol->IsSmramRange (SMRAM_BASE + SMRAM_SIZE / 2 - 0x800, 0x1000, &InSmram) == EFI_SUCCESS && InSmram,
            "SMRAM across the split answered outside");

    // The copy the handler makes, against the host's own memcpy.
    size_t    Bytes = Count * MM_STRIDE;
    UINT8     *Dst  = malloc (Bytes);
    COPY_MEM  Copy  = (COPY_MEM)ElfImageSymbol (&mImage, "CopyMem");
    void *(*volatile HostCopy)(void *, const void *, size_t) = memcpy;
    snprintf (Label, sizeof (Label), "copymem %llu", (unsigned long long)Count);
    MEASURE (Label, Copy (Dst, Mm, Bytes));
    Expect (memcmp (Dst, Mm, Bytes) == 0, "CopyMem copied wrongly");
    memset (Dst, 0, Bytes);
    snprintf (Label, sizeof (Label), "memcpy %llu", (unsigned long long)Count);
    MEASURE (Label, HostCopy (Dst, Mm, Bytes));
    Expect (memcmp (Dst, Mm, Bytes) == 0, "memcpy copied wrongly");
    if (!RUNNING_ON_VALGRIND) {
      unsigned long long  Image = 0, Host = 0;
      // Interleaved rounds, so that both see the same machine.
      for (int Round = 0; Round < 20; Round++) {
        unsigned long long  I = FewestTicks (1, Copy, Dst, Mm, Bytes, 25);
        unsigned long long  H = FewestTicks (0, Copy, Dst, Mm, Bytes, 25);
        Image = (Round == 0 || I < Image) ? I : Image;
        Host  = (Round == 0 || H < Host) ? H : Host;
      }

      printf ("ticks %llu copymem %llu memcpy %llu\n", (unsigned long long)Count, Image, Host);
    }

    free (Dst);
  }

  printf ("region-kind-bench: answers checked, %u pool allocations\n", mAllocations);
  return 0;
}
