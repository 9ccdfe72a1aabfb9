/** @file
  Behavioural model of the PI SMM environment; see SmmModel.h.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "SmmModel.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/SmramMemoryReserve.h>
#include <Protocol/MmReadyToLock.h>
#include <Protocol/SmmReadyToLock.h>
}

extern "C" {
// These are normally defined by UefiBootServicesTableLib. The constructor points them at the
// model's tables for Traditional MM, and both the Standalone branch and the destructor null them.
EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;
// What SignalReadyToLock installs, under the names of both cores.
EFI_GUID  gEfiSmmReadyToLockProtocolGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
EFI_GUID  gEfiMmReadyToLockProtocolGuid  = EFI_MM_READY_TO_LOCK_PROTOCOL_GUID;
}

namespace zqsmm {
namespace {
// The only live model. Every thunk and TrapUnmodelledService reach the model through Current(),
// because firmware tables hold plain function pointers with no context argument.
SmmModel  *gCurrent = nullptr;

// Fresh blocks are filled with kFreshPoolByte, so a read before write shows a recognisable
// pattern.
constexpr UINT8  kFreshPoolByte = 0xA5;   // what uninitialised pool holds
// Released blocks are overwritten with kFreedPoolByte and never returned to the host allocator
// while the model lives, so a stale read sees this pattern.
constexpr UINT8  kFreedPoolByte = 0xDD;   // what released pool holds

std::string
GuidText (
  const EFI_GUID  *Guid
  )
{
  char  Text[40];

  // Error messages may be built for a null GUID; this keeps snprintf from dereferencing it.
  if (Guid == nullptr) {
    return "(null)";
  }

  // The registry format is 36 characters plus the terminator, which fits in the 40-byte buffer.
  std::snprintf (
    Text,
    sizeof (Text),
    "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
    Guid->Data1,
    Guid->Data2,
    Guid->Data3,
    Guid->Data4[0],
    Guid->Data4[1],
    Guid->Data4[2],
    Guid->Data4[3],
    Guid->Data4[4],
    Guid->Data4[5],
    Guid->Data4[6],
    Guid->Data4[7]
    );
  return Text;
}

//
// Every service the model does not provide lands here; its table slot is
// filled with this one function whatever its declared type, which is
// enough to report the call and return an error.
//
EFI_STATUS EFIAPI
TrapUnmodelledService (
  VOID
  )
{
  // Through Current(), a trap hit with no model in place aborts instead of returning.
  SmmModel::Current ().RecordError ("a firmware service the model does not provide was called");
  return EFI_UNSUPPORTED;
}

template <typename FunctionPointer>
void
SetTrap (
  FunctionPointer  &Slot
  )
{
  // The slot keeps the trap's address under its own pointer type. A caller passing arguments to
  // this parameterless function only records the error and gets EFI_UNSUPPORTED back.
  Slot = reinterpret_cast<FunctionPointer>(&TrapUnmodelledService);
}

EFI_STATUS EFIAPI
ThunkLocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  // Each Thunk function is the fixed address placed in a table slot. It only forwards its
  // arguments to the matching Do method of the current model, where call counting and failure
  // injection happen.
  return SmmModel::Current ().DoLocateProtocol (Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI
ThunkGetSmstLocation (
  CONST EFI_SMM_BASE2_PROTOCOL  *This,
  EFI_SMM_SYSTEM_TABLE2         **Smst
  )
{
  return SmmModel::Current ().DoGetSmstLocation (This, Smst);
}

EFI_STATUS EFIAPI
ThunkInSmm (
  CONST EFI_SMM_BASE2_PROTOCOL  *This,
  BOOLEAN                       *InSmram
  )
{
  // InSmm is not counted and cannot be made to fail. Apart from the null check, it always reports
  // that the caller runs inside SMRAM.
  if (InSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *InSmram = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
ThunkGetCapabilities (
  CONST EFI_SMM_ACCESS2_PROTOCOL  *This,
  UINTN                           *Size,
  EFI_SMRAM_DESCRIPTOR            *Map
  )
{
  return SmmModel::Current ().DoGetCapabilities (This, Size, Map);
}

EFI_STATUS EFIAPI
ThunkAllocatePool (
  EFI_MEMORY_TYPE  Type,
  UINTN            Size,
  VOID             **Buffer
  )
{
  return SmmModel::Current ().DoAllocatePool (Type, Size, Buffer);
}

EFI_STATUS EFIAPI
ThunkFreePool (
  VOID  *Buffer
  )
{
  return SmmModel::Current ().DoFreePool (Buffer);
}

EFI_STATUS EFIAPI
ThunkSmiHandlerRegister (
  EFI_SMM_HANDLER_ENTRY_POINT2  Handler,
  CONST EFI_GUID                *Type,
  EFI_HANDLE                    *DispatchHandle
  )
{
  return SmmModel::Current ().DoSmiHandlerRegister (Handler, Type, DispatchHandle);
}

EFI_STATUS EFIAPI
ThunkSmiManage (
  CONST EFI_GUID  *Type,
  CONST VOID      *Context,
  VOID            *CommBuffer,
  UINTN           *CommBufferSize
  )
{
  return SmmModel::Current ().DoSmiManage (Type, Context, CommBuffer, CommBufferSize);
}

EFI_STATUS EFIAPI
ThunkInstallProtocolInterface (
  EFI_HANDLE          *Handle,
  EFI_GUID            *Protocol,
  EFI_INTERFACE_TYPE  Type,
  VOID                *Interface
  )
{
  return SmmModel::Current ().DoInstallProtocolInterface (Handle, Protocol, Type, Interface);
}

EFI_STATUS EFIAPI
ThunkRegisterProtocolNotify (
  CONST EFI_GUID     *Protocol,
  EFI_SMM_NOTIFY_FN  Function,
  VOID               **Registration
  )
{
  return SmmModel::Current ().DoRegisterProtocolNotify (Protocol, Function, Registration);
}

EFI_STATUS EFIAPI
ThunkSmmLocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  return SmmModel::Current ().DoSmmLocateProtocol (Protocol, Registration, Interface);
}

/// The failure a service reports when FailCall gives no status.
EFI_STATUS
NaturalFailure (
  Service  Which
  )
{
  // These are the statuses FailCall uses when given zero. For example, a failed LocateProtocol
  // reads as "not found" and a failed allocation as "out of resources".
  switch (Which) {
    case Service::LocateProtocol:
    case Service::SmmLocateProtocol:
      return EFI_NOT_FOUND;
    case Service::GetSmstLocation:
      return EFI_UNSUPPORTED;
    case Service::GetCapabilities:
      return EFI_DEVICE_ERROR;
    default:
      return EFI_OUT_OF_RESOURCES;
  }
}

bool
IsNumbered (
  Service  Which
  )
{
  // The services that do not take part in the global call numbering. These match the false
  // Numbered flag their Do methods pass to Enter, so FailCall's N counts only the remaining
  // services.
  return Which != Service::SmmFreePool && Which != Service::SmmLocateProtocol && Which != Service::SmiManage &&
         Which != Service::SmmIsBufferOutsideSmmValid && Which != Service::MmIsBufferOutsideMmValid;
}

/// The statuses PI allows an SMI handler to return; SmiManage of the SMM
/// core asserts on any other.
bool
IsPiHandlerStatus (
  EFI_STATUS  Status
  )
{
  return (Status == EFI_SUCCESS) || (Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) ||
         (Status == EFI_WARN_INTERRUPT_SOURCE_PENDING) || (Status == EFI_INTERRUPT_PENDING);
}

/// [A, A + La) and [B, B + Lb) share a byte, in exact arithmetic.
bool
Overlaps (
  UINT64  A,
  UINT64  La,
  UINT64  B,
  UINT64  Lb
  )
{
  // The ends are computed in 128 bits, so a range reaching past 2^64 cannot wrap to a small end.
  // For example, A 0xFFFFFFFFFFFFFFF0 with La 0x20 ends at 2^64 + 0x10. An empty range overlaps
  // nothing.
  unsigned __int128  EndA = static_cast<unsigned __int128>(A) + La;
  unsigned __int128  EndB = static_cast<unsigned __int128>(B) + Lb;

  return (La != 0) && (Lb != 0) && (A < EndB) && (B < EndA);
}
}  // namespace

bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  // This is a byte comparison of all 16 bytes, so GUIDs must match exactly in every field.
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

SmmModel::SmmModel (
  MmKind  Kind
  ) : mKind (Kind)
{
  // A second model would take over gCurrent and the EFI globals from under the first, so
  // construction aborts instead.
  if (gCurrent != nullptr) {
    std::fprintf (stderr, "SmmModel: only one model may exist at a time\n");
    std::abort ();
  }

  gCurrent = this;

  std::memset (&mBootServices, 0, sizeof (mBootServices));
  mBootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  mBootServices.Hdr.Revision  = EFI_BOOT_SERVICES_REVISION;
  mBootServices.Hdr.HeaderSize = sizeof (mBootServices);
  {
    // Every member after the header is a function pointer.
    auto   *Slots = reinterpret_cast<UINT8 *>(&mBootServices) + sizeof (EFI_TABLE_HEADER);
    // This count relies on every member after the header being a function pointer. Each slot is
    // first set to the trap, then the modelled ones are overwritten below.
    size_t Count  = (sizeof (mBootServices) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *);
    auto   Trap   = reinterpret_cast<void *>(&TrapUnmodelledService);
    for (size_t Index = 0; Index < Count; Index++) {
      std::memcpy (Slots + Index * sizeof (void *), &Trap, sizeof (void *));
    }
  }
  // LocateProtocol is the only boot service that does more than trap. It serves the SMM Base2 and
  // Access2 protocols.
  mBootServices.LocateProtocol = ThunkLocateProtocol;

  std::memset (&mSystemTable, 0, sizeof (mSystemTable));
  mSystemTable.Hdr.Signature  = EFI_SYSTEM_TABLE_SIGNATURE;
  mSystemTable.Hdr.Revision   = EFI_SYSTEM_TABLE_REVISION;
  mSystemTable.Hdr.HeaderSize = sizeof (mSystemTable);
  mSystemTable.BootServices   = &mBootServices;

  std::memset (&mSmst, 0, sizeof (mSmst));
  mSmst.Hdr.Signature      = SMM_SMST_SIGNATURE;
  mSmst.Hdr.Revision       = EFI_SMM_SYSTEM_TABLE2_REVISION;
  mSmst.Hdr.HeaderSize     = sizeof (mSmst);
  // The SMST was zeroed, so every service slot is either set to a trap or to a thunk here. No slot
  // stays null, and a driver calling an unmodelled service gets a recorded error rather than a
  // jump to address zero.
  SetTrap (mSmst.SmmInstallConfigurationTable);
  SetTrap (mSmst.SmmIo.Mem.Read);
  SetTrap (mSmst.SmmIo.Mem.Write);
  SetTrap (mSmst.SmmIo.Io.Read);
  SetTrap (mSmst.SmmIo.Io.Write);
  mSmst.SmmAllocatePool    = ThunkAllocatePool;
  mSmst.SmmFreePool        = ThunkFreePool;
  SetTrap (mSmst.SmmAllocatePages);
  SetTrap (mSmst.SmmFreePages);
  SetTrap (mSmst.SmmStartupThisAp);
  // Only one processor is modelled; SmmStartupThisAp traps.
  mSmst.NumberOfCpus       = 1;
  mSmst.SmmInstallProtocolInterface = ThunkInstallProtocolInterface;
  SetTrap (mSmst.SmmUninstallProtocolInterface);
  SetTrap (mSmst.SmmHandleProtocol);
  mSmst.SmmRegisterProtocolNotify = ThunkRegisterProtocolNotify;
  SetTrap (mSmst.SmmLocateHandle);
  mSmst.SmmLocateProtocol  = ThunkSmmLocateProtocol;
  mSmst.SmiManage          = ThunkSmiManage;
  mSmst.SmiHandlerRegister = ThunkSmiHandlerRegister;
  SetTrap (mSmst.SmiHandlerUnRegister);

  mBase2.InSmm           = ThunkInSmm;
  mBase2.GetSmstLocation = ThunkGetSmstLocation;

  std::memset (&mAccess2, 0, sizeof (mAccess2));
  SetTrap (mAccess2.Open);
  SetTrap (mAccess2.Close);
  SetTrap (mAccess2.Lock);
  mAccess2.GetCapabilities = ThunkGetCapabilities;
  // Access2 reports SMRAM as locked and closed, matching the region state AddBackedSmram gives its
  // descriptors.
  mAccess2.LockState       = TRUE;
  mAccess2.OpenState       = FALSE;

  // The image handle is the address of a model member: unique, non-null and valid for the model's
  // lifetime.
  mImageHandle = &mImageToken;
  gImageHandle = mImageHandle;
  gST          = &mSystemTable;
  gBS          = &mBootServices;
  // Standalone MM gets no EFI globals. Instead it gets a 4096-aligned communication buffer, zeroed
  // and registered as an MM resource range, so DoIsBufferOutsideMmValid accepts messages placed in
  // it.
  if (mKind == MmKind::Standalone) {
    // Standalone MM runs with no boot services at all.
    gImageHandle = nullptr;
    gST          = nullptr;
    gBS          = nullptr;
    mCommBuffer  = static_cast<UINT8 *>(std::aligned_alloc (4096, kCommBufferSize));
    std::memset (mCommBuffer, 0, kCommBufferSize);
    AddMmResourceRange (reinterpret_cast<UINTN>(mCommBuffer), kCommBufferSize);
  }
}

SmmModel::~SmmModel (
  )
{
  // Every pool block is freed here, including released ones that were kept quarantined.
  for (auto &Block : mPool) {
    std::free (Block.Base);
  }

  for (auto *Backing : mSmramBacking) {
    if (Backing != nullptr) {
      // The recorded backing is the usable start. The allocation began kSmramMargin bytes earlier,
      // and that address is what free needs. A null entry came from AddSmramDescriptor and owns
      // nothing.
      std::free (Backing - kSmramMargin);
    }
  }

  for (const auto &Pages : mBootServicesPages) {
    munmap (Pages.Base, Pages.Size);
  }

  std::free (mCommBuffer);

  // The globals and gCurrent are cleared last, so a later model can be constructed and stray
  // firmware calls abort in Current().
  gImageHandle = nullptr;
  gST          = nullptr;
  gBS          = nullptr;
  gCurrent     = nullptr;
}

SmmModel &
SmmModel::Current (
  )
{
  if (gCurrent == nullptr) {
    std::fprintf (stderr, "SmmModel: firmware called with no model in place\n");
    std::abort ();
  }

  return *gCurrent;
}

void
SmmModel::SetBase2Installed (
  bool  Installed
  )
{
  mBase2Installed = Installed;
}

void
SmmModel::SetAccess2Installed (
  bool  Installed
  )
{
  mAccess2Installed = Installed;
}

size_t
SmmModel::AddBackedSmram (
  UINTN  Size
  )
{
  // The size is rounded up to whole pages, with a zeroed margin on each side. For example, Size
  // 5000 uses 8192 bytes plus two margins. Only the first Size bytes are filled with 0x5A, and the
  // descriptor reports exactly Size.
  UINTN                 Whole   = kSmramMargin + ((Size + 4095) & ~static_cast<UINTN>(4095)) + kSmramMargin;
  auto                  *Region = static_cast<UINT8 *>(std::aligned_alloc (4096, Whole));
  UINT8                 *Start  = Region + kSmramMargin;
  EFI_SMRAM_DESCRIPTOR  Descriptor;

  std::memset (Region, 0, Whole);
  std::memset (Start, 0x5A, Size);
  Descriptor.PhysicalStart = reinterpret_cast<UINTN>(Start);
  Descriptor.CpuStart      = reinterpret_cast<UINTN>(Start);
  Descriptor.PhysicalSize  = Size;
  Descriptor.RegionState   = EFI_ALLOCATED | EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED;
  mSmram.push_back (Descriptor);
  mSmramBacking.push_back (Start);
  // The returned index addresses both mSmram and mSmramBacking, which always grow together.
  return mSmram.size () - 1;
}

size_t
SmmModel::AddSmramDescriptor (
  const EFI_SMRAM_DESCRIPTOR  &Descriptor
  )
{
  mSmram.push_back (Descriptor);
  // A null backing keeps mSmramBacking aligned index for index with mSmram. Such a range is
  // described but has no host memory behind it.
  mSmramBacking.push_back (nullptr);
  return mSmram.size () - 1;
}

UINT8 *
SmmModel::SmramBytes (
  size_t  Index
  ) const
{
  // This returns null both for an index past the end and for a descriptor-only range.
  return Index < mSmramBacking.size () ? mSmramBacking[Index] : nullptr;
}

bool
SmmModel::OverlapsSmram (
  UINT64  Address,
  UINT64  Length
  ) const
{
  if (Length == 0) {
    return false;
  }

  // Exact interval arithmetic, in 128 bits.
  unsigned __int128  End = static_cast<unsigned __int128>(Address) + Length;
  for (const auto &Descriptor : mSmram) {
    unsigned __int128  Start = Descriptor.CpuStart;
    unsigned __int128  Limit = Start + Descriptor.PhysicalSize;
    if ((Address < Limit) && (Start < End)) {
      return true;
    }
  }

  return false;
}

UINT8 *
SmmModel::AddBootServicesPages (
  UINTN  Pages
  )
{
  UINTN  Size = Pages * 4096;
  // Pages come from mmap rather than malloc so that mprotect can take them away after
  // ready-to-lock. The size is a page count times 4096 with no overflow check.
  void   *Base = mmap (nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

  if (Base == MAP_FAILED) {
    std::fprintf (stderr, "SmmModel: mmap of %zu bytes failed\n", static_cast<size_t>(Size));
    std::abort ();
  }

  // Pages added after ready-to-lock are unmapped for SMM from the start, as the earlier ones
  // became at SignalReadyToLock.
  if (mReadyToLock) {
    mprotect (Base, Size, PROT_NONE);
  }

  mBootServicesPages.push_back ({ static_cast<UINT8 *>(Base), Size });
  return static_cast<UINT8 *>(Base);
}

void
SmmModel::SignalReadyToLock (
  )
{
  // After this, any SMM code touching boot-services pages faults in the host, in addition to the
  // validity check's refusal.
  for (const auto &Pages : mBootServicesPages) {
    mprotect (Pages.Base, Pages.Size, PROT_NONE);
  }

  mReadyToLock = true;

  // The core installs the protocol on a handle of its own; the firmware's
  // own installation is no numbered call a test could make fail.
  static EFI_GUID  ReadyToLock = EFI_MM_READY_TO_LOCK_PROTOCOL_GUID;
  // The handle's token is a heap byte whose address is the EFI_HANDLE. It stays stable while
  // mHandles grows, because only the unique_ptr moves.
  mHandles.push_back (std::make_unique<SmmHandle>());
  SmmHandle  *Target = mHandles.back ().get ();
  Target->Token = std::make_unique<UINT8>(0);
  Target->Protocols.push_back ({ ReadyToLock, nullptr });
  // The notification runs after the protocol is recorded, so a notify function that calls
  // SmmLocateProtocol for ready-to-lock finds it.
  NotifyProtocol (ReadyToLock, nullptr, Target->Token.get ());
}

bool
SmmModel::TouchesUnmappedInSmm (
  const void  *Pointer,
  UINTN       Size
  ) const
{
  if (!mReadyToLock) {
    return false;
  }

  for (const auto &Pages : mBootServicesPages) {
    // An empty access still counts its first byte, so a zero-length pointer into unmapped pages is
    // reported.
    if (Overlaps (reinterpret_cast<UINTN>(Pointer), Size == 0 ? 1 : Size, reinterpret_cast<UINTN>(Pages.Base), Pages.Size)) {
      return true;
    }
  }

  return false;
}

bool
SmmModel::DoIsBufferOutsideSmmValid (
  UINT64  Buffer,
  UINT64  Length
  )
{
  // The call is counted, but an injected status does not change the answer. This check is always
  // computed from the ranges.
  Enter (Service::SmmIsBufferOutsideSmmValid, false);

  // Beyond the processor's address width, or wrapping past it.
  if ((Length > kMaxSupportAddress) || (Buffer > kMaxSupportAddress) ||
      ((Length != 0) && (Buffer > kMaxSupportAddress - (Length - 1))))
  {
    // With Length nonzero, the last byte is Buffer + Length - 1, which must not pass
    // kMaxSupportAddress. For example, Buffer at kMaxSupportAddress with Length 1 passes, while
    // Length 2 is refused.
    return false;
  }

  // SMRAM, as SmmMemLib captured it from EFI_SMM_ACCESS2_PROTOCOL, in
  // exact arithmetic; an empty buffer counts as its first byte. (SmmMemLib
  // also refuses a buffer that merely contains the start of an empty
  // descriptor; the model leaves that quirk out.)
  for (const auto &Descriptor : mSmram) {
    // An empty buffer is tested as its first byte, so Length 0 at an SMRAM address is refused.
    if (Overlaps (Buffer, Length == 0 ? 1 : Length, Descriptor.CpuStart, Descriptor.PhysicalSize)) {
      return false;
    }
  }

  // After ready-to-lock only memory that stays mapped in SMM is valid.
  return !TouchesUnmappedInSmm (reinterpret_cast<const void *>(static_cast<uintptr_t>(Buffer)), Length);
}

void
SmmModel::AddMmResourceRange (
  UINT64  Base,
  UINT64  Length
  )
{
  // Ranges are kept as given. Overlap and order are dealt with only when they are checked, so
  // duplicates are harmless.
  mResourceRanges.push_back ({ Base, Length });
}

const void *
SmmModel::HobList (
  )
{
  // The list is rebuilt on every call from the current SMRAM descriptors and resource ranges. The
  // pointer returned stays valid until the next call rebuilds mHobList.
  std::vector<UINT8>  Bytes;

  // One HOB: its header, then its body, padded to 8 bytes as HobLib's
  // builders do.
  auto  Append = [&Bytes](UINT16 Type, const void *Body, size_t BodySize) {
                   EFI_HOB_GENERIC_HEADER  Header;
                   // Each HOB's length is rounded up to 8 bytes. For example, an 8-byte header
                   // with a 28-byte body takes 40 bytes, and the 4 pad bytes are zero.
                   size_t                  Length = (sizeof (Header) + BodySize + 7) & ~static_cast<size_t>(7);
                   size_t                  At     = Bytes.size ();

                   Header.HobType   = Type;
                   Header.HobLength = static_cast<UINT16>(Length);
                   Header.Reserved  = 0;
                   Bytes.resize (At + Length, 0);
                   std::memcpy (Bytes.data () + At, &Header, sizeof (Header));
                   if (BodySize != 0) {
                     std::memcpy (Bytes.data () + At + sizeof (Header), Body, BodySize);
                   }
                 };

  if (mSmramHobPresent) {
    std::vector<UINT8>  Body (sizeof (EFI_GUID) + OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) +
                              mSmram.size () * sizeof (EFI_SMRAM_DESCRIPTOR), 0);
    // mSmramHobClaimed lets a test state a descriptor count that differs from the descriptors
    // actually stored behind it.
    UINT32              Claimed = mSmramHobClaimed ? *mSmramHobClaimed : static_cast<UINT32>(mSmram.size ());

    std::memcpy (Body.data (), &gEfiSmmSmramMemoryGuid, sizeof (EFI_GUID));
    std::memcpy (Body.data () + sizeof (EFI_GUID), &Claimed, sizeof (Claimed));
    if (!mSmram.empty ()) {
      std::memcpy (
              Body.data () + sizeof (EFI_GUID) + OFFSET_OF (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor),
              mSmram.data (),
              mSmram.size () * sizeof (EFI_SMRAM_DESCRIPTOR)
              );
    }

    Append (EFI_HOB_TYPE_GUID_EXTENSION, Body.data (), Body.size ());
  }

  for (const auto &Resource : mResourceRanges) {
    EFI_HOB_RESOURCE_DESCRIPTOR  Hob;
    std::memset (&Hob, 0, sizeof (Hob));
    // Each resource range becomes a system-memory resource HOB. The generic header is skipped in
    // the body because Append writes its own.
    Hob.ResourceType      = EFI_RESOURCE_SYSTEM_MEMORY;
    Hob.PhysicalStart     = Resource.Base;
    Hob.ResourceLength    = Resource.Length;
    Append (
      EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
      reinterpret_cast<const UINT8 *>(&Hob) + sizeof (EFI_HOB_GENERIC_HEADER),
      sizeof (Hob) - sizeof (EFI_HOB_GENERIC_HEADER)
      );
  }

  // The list always ends with an end-of-list HOB, even when no SMRAM HOB or range was added.
  Append (EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
  // Storage is sized in whole 8-byte units, rounded up, so the list starts 8-byte aligned.
  mHobList.assign ((Bytes.size () + 7) / 8, 0);
  std::memcpy (mHobList.data (), Bytes.data (), Bytes.size ());
  return mHobList.data ();
}

bool
SmmModel::DoIsBufferOutsideMmValid (
  UINT64  Buffer,
  UINT64  Length
  )
{
  Enter (Service::MmIsBufferOutsideMmValid, false);

  // MemLib's overflow rule, then: inside one of the resource ranges, after
  // merging the ones that touch or overlap, as MemLib does.
  if ((Length > kMaxSupportAddress) || (Buffer > kMaxSupportAddress) ||
      ((Length != 0) && (Buffer > kMaxSupportAddress - (Length - 1))))
  {
    return false;
  }

  // The ranges are sorted by base, then each range that starts at or before the current end is
  // folded into it. For example, [0x1000, 0x2000) and [0x2000, 0x3000) touch and become [0x1000,
  // 0x3000).
  std::vector<Range>  Merged = mResourceRanges;
  std::sort (Merged.begin (), Merged.end (), [](const Range &A, const Range &B) { return A.Base < B.Base; });
  std::vector<Range>  Out;
  for (const auto &R : Merged) {
    if (!Out.empty () && (R.Base <= Out.back ().Base + Out.back ().Length)) {
      UINT64  End = std::max (Out.back ().Base + Out.back ().Length, R.Base + R.Length);
      Out.back ().Length = End - Out.back ().Base;
    } else {
      Out.push_back (R);
    }
  }

  for (const auto &R : Out) {
    // The whole buffer must sit inside one merged range, with the end compared in 128 bits. An
    // empty buffer at a range's exact end is accepted.
    if ((Buffer >= R.Base) && (static_cast<unsigned __int128>(Buffer) + Length <= static_cast<unsigned __int128>(R.Base) + R.Length)) {
      return true;
    }
  }

  return false;
}

void
SmmModel::FailService (
  Service     Which,
  unsigned    Nth,
  EFI_STATUS  Status
  )
{
  // Rules are kept in order and the first one that matches wins. Nth 0 fails every call of that
  // service; otherwise only the Nth call counted for that service fails.
  mRules.push_back ({ Which, Nth, Status });
}

void
SmmModel::FailCall (
  uint64_t    Nth,
  EFI_STATUS  Status
  )
{
  // Nth counts numbered calls across all services together. Status 0 selects NaturalFailure, and
  // mFailCallHit records that the targeted call happened.
  mFailCall       = Nth;
  mFailCallStatus = Status;
  mFailCallHit    = false;
}

EFI_STATUS
SmmModel::Enter (
  Service  Which,
  bool     Numbered
  )
{
  // Each call advances its service's own counter, numbered or not, before any check of arguments.
  unsigned  Call = ++mCalls[static_cast<unsigned>(Which)];

  if (Numbered) {
    ++mNumberedCalls;
    // A FailCall hit takes precedence over any FailService rule for the same call.
    if (mFailCall && (*mFailCall == mNumberedCalls)) {
      mFailCallHit = true;
      return mFailCallStatus != 0 ? mFailCallStatus : NaturalFailure (Which);
    }
  }

  for (const auto &Rule : mRules) {
    if ((Rule.Which == Which) && ((Rule.Nth == 0) || (Rule.Nth == Call))) {
      return Rule.Status;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
SmmModel::DoLocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  // The call is counted before arguments are checked, so an invalid call still uses up its number.
  // The injected status is applied only after the argument checks.
  EFI_STATUS  Injected = Enter (Service::LocateProtocol, true);

  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Registration != nullptr) {
    RecordError ("LocateProtocol with a registration key: protocol notifications are not modelled");
  }

  *Interface = nullptr;
  // *Interface has already been cleared, so a caller that ignores the injected error reads null
  // rather than a stale value.
  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  // Only Base2 and Access2 are found, and each only while its installed flag is set. Any other
  // GUID is EFI_NOT_FOUND.
  if (mBase2Installed && SameGuid (*Protocol, gEfiSmmBase2ProtocolGuid)) {
    *Interface = &mBase2;
  } else if (mAccess2Installed && SameGuid (*Protocol, gEfiSmmAccess2ProtocolGuid)) {
    *Interface = &mAccess2;
  } else {
    return EFI_NOT_FOUND;
  }

  return Injected;
}

EFI_STATUS
SmmModel::DoGetSmstLocation (
  CONST EFI_SMM_BASE2_PROTOCOL  *This,
  EFI_SMM_SYSTEM_TABLE2         **Smst
  )
{
  EFI_STATUS  Injected = Enter (Service::GetSmstLocation, true);

  // A wrong This is recorded but not refused, so the test sees the error and the driver still gets
  // the SMST.
  if (This != &mBase2) {
    RecordError ("GetSmstLocation called with a This that is not the protocol instance");
  }

  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  *Smst = &mSmst;
  return Injected;
}

EFI_STATUS
SmmModel::DoGetCapabilities (
  CONST EFI_SMM_ACCESS2_PROTOCOL  *This,
  UINTN                           *Size,
  EFI_SMRAM_DESCRIPTOR            *Map
  )
{
  EFI_STATUS  Injected = Enter (Service::GetCapabilities, true);
  UINTN       Needed;
  size_t      Count;

  if (This != &mAccess2) {
    RecordError ("GetCapabilities called with a This that is not the protocol instance");
  }

  if (Size == nullptr) {
    RecordError ("GetCapabilities called without a size");
    return EFI_INVALID_PARAMETER;
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  // mReportedSize lets a test report a size that does not match the descriptors. The copy is
  // capped at the stored count. For example, a reported size of three descriptors with two stored
  // copies two and still returns the three-descriptor size.
  Needed = mReportedSize ? *mReportedSize : mSmram.size () * sizeof (EFI_SMRAM_DESCRIPTOR);
  Count  = Needed / sizeof (EFI_SMRAM_DESCRIPTOR);
  if (Count > mSmram.size ()) {
    Count = mSmram.size ();
  }

  // This is the usual two-call size query: a short *Size gets the size needed and
  // EFI_BUFFER_TOO_SMALL, and nothing is written to Map.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  if ((Map == nullptr) && (Count != 0)) {
    RecordError ("GetCapabilities given a size large enough but no buffer");
    return EFI_INVALID_PARAMETER;
  }

  if (Count != 0) {
    // Filling a quarantined block is recorded but still done, so the caller's later behaviour can
    // be observed.
    if (TouchesFreedPool (Map, Count * sizeof (EFI_SMRAM_DESCRIPTOR))) {
      RecordError ("GetCapabilities asked to fill released pool");
    }

    std::memcpy (Map, mSmram.data (), Count * sizeof (EFI_SMRAM_DESCRIPTOR));
  }

  *Size = Needed;
  return Injected;
}

EFI_STATUS
SmmModel::DoAllocatePool (
  EFI_MEMORY_TYPE  Type,
  UINTN            Size,
  VOID             **Buffer
  )
{
  EFI_STATUS  Injected = Enter (Service::SmmAllocatePool, true);

  if (mAllocateHook) {
    // The hook sees every request size, including calls that fail below, before any check.
    mAllocateHook (Size);
  }

  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // SMRAM pool serves only the runtime types.
  if ((Type != EfiRuntimeServicesCode) && (Type != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  // Requests over 4 GiB fail before any host allocation.
  if (Size > (static_cast<UINTN>(1) << 32)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // aligned_alloc needs a size that is a multiple of its alignment. Rounding Size + 16 down to 16
  // gives that and at least one spare byte. For example, Size 0 takes 16, 15 takes 16 and 16 takes
  // 32.
  auto  *Base = static_cast<UINT8 *>(std::aligned_alloc (16, (Size + 16) & ~static_cast<UINTN>(15)));
  if (Base == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  std::memset (Base, kFreshPoolByte, Size);
  // The serial orders blocks by allocation. A released block stays in mPool, which is what lets
  // later checks find it.
  mPool.push_back ({ Base, Size, Type, false, ++mPoolSerial });
  *Buffer = Base;
  return Injected;
}

PoolBlock *
SmmModel::FindBlock (
  const void  *Base
  )
{
  // Only a block's exact base matches, so a pointer into the middle of a block is treated as never
  // returned. Released blocks stay listed, so freeing one again is caught below.
  for (auto &Block : mPool) {
    if (Block.Base == Base) {
      return &Block;
    }
  }

  return nullptr;
}

EFI_STATUS
SmmModel::DoFreePool (
  VOID  *Buffer
  )
{
  // SmmFreePool is counted but cannot be made to fail. Its status depends only on the pointer.
  Enter (Service::SmmFreePool, false);
  PoolBlock  *Block = FindBlock (Buffer);

  if (Block == nullptr) {
    RecordError ("SmmFreePool of a pointer the pool never returned");
    return EFI_INVALID_PARAMETER;
  }

  if (Block->Freed) {
    RecordError ("SmmFreePool of a block already released");
    return EFI_INVALID_PARAMETER;
  }

  // Keep the block quarantined and poisoned, so a later use shows.
  std::memset (Block->Base, kFreedPoolByte, Block->Size);
  Block->Freed = true;
  return EFI_SUCCESS;
}

std::vector<PoolBlock>
SmmModel::LivePool (
  ) const
{
  std::vector<PoolBlock>  Live;

  for (const auto &Block : mPool) {
    if (!Block.Freed) {
      Live.push_back (Block);
    }
  }

  return Live;
}

bool
SmmModel::IsLiveBlock (
  const void  *Pointer,
  UINTN       Size
  ) const
{
  // Both the exact base and the exact size must match. A live block of another size fails, which
  // is how RegionKindTablesFault checks a copy's whole block size.
  for (const auto &Block : mPool) {
    if ((Block.Base == Pointer) && !Block.Freed) {
      return Block.Size == Size;
    }
  }

  return false;
}

bool
SmmModel::TouchesFreedPool (
  const void  *Pointer,
  UINTN       Size
  ) const
{
  auto  Start = reinterpret_cast<uintptr_t>(Pointer);

  for (const auto &Block : mPool) {
    auto  BlockStart = reinterpret_cast<uintptr_t>(Block.Base);
    if (!Block.Freed) {
      continue;
    }

    // A zero-sized block still owns its address.
    UINTN  BlockSize = Block.Size == 0 ? 1 : Block.Size;
    UINTN  Span      = Size == 0 ? 1 : Size;
    if ((Start < BlockStart + BlockSize) && (BlockStart < Start + Span)) {
      return true;
    }
  }

  return false;
}

EFI_STATUS
SmmModel::DoSmiHandlerRegister (
  EFI_SMM_HANDLER_ENTRY_POINT2  Handler,
  CONST EFI_GUID                *Type,
  EFI_HANDLE                    *DispatchHandle
  )
{
  // Root handlers (a null Type) are refused with a recorded error, after the null checks and
  // before any injected failure.
  EFI_STATUS  Injected = Enter (Service::SmiHandlerRegister, true);

  if ((Handler == nullptr) || (DispatchHandle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Type == nullptr) {
    RecordError ("root SMI handlers are not modelled");
    return EFI_INVALID_PARAMETER;
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  // The token's heap address becomes the dispatch handle. It stays fixed when mHandlers grows, and
  // the handler receives it back as its DispatchHandle.
  SmiHandler  Entry{ *Type, Handler, std::make_unique<UINT8>(0) };
  *DispatchHandle = Entry.Token.get ();
  mHandlers.push_back (std::move (Entry));
  return Injected;
}

size_t
SmmModel::HandlerCount (
  const EFI_GUID  &HandlerType
  ) const
{
  // This counts registrations, so a handler registered twice for the same type counts twice.
  size_t  Count = 0;

  for (const auto &Entry : mHandlers) {
    Count += SameGuid (Entry.Type, HandlerType) ? 1 : 0;
  }

  return Count;
}

EFI_STATUS
SmmModel::DoSmiManage (
  CONST EFI_GUID  *Type,
  CONST VOID      *Context,
  VOID            *CommBuffer,
  UINTN           *CommBufferSize
  )
{
  // With no handler of this type, EFI_NOT_FOUND is what the loop leaves behind.
  EFI_STATUS  Status        = EFI_NOT_FOUND;
  bool        SuccessReturn = false;

  Enter (Service::SmiManage, false);
  if (Type == nullptr) {
    RecordError ("root SMI dispatch is not modelled");
    return EFI_NOT_FOUND;
  }

  // Handlers run in registration order. For a typed dispatch the first
  // EFI_SUCCESS or EFI_INTERRUPT_PENDING ends it; a quiesced source counts
  // as success; a pending source lets the next handler try. Any other
  // status is a fault: a DEBUG SMM core asserts and the machine stops (a
  // RELEASE core goes on to the next handler, as here).
  for (size_t Index = 0; Index < mHandlers.size (); Index++) {
    if (!SameGuid (mHandlers[Index].Type, *Type)) {
      continue;
    }

    Status = mHandlers[Index].Handler (
                                mHandlers[Index].Token.get (),
                                Context,
                                CommBuffer,
                                CommBufferSize
                                );
    if (!IsPiHandlerStatus (Status)) {
      char  Text[120];
      std::snprintf (
              Text,
              sizeof (Text),
              "SMI handler for %s returned 0x%llx, not a PI handler status (a DEBUG SMM core asserts)",
              GuidText (Type).c_str (),
              static_cast<unsigned long long>(Status)
              );
      RecordError (Text);
    }

    if ((Status == EFI_SUCCESS) || (Status == EFI_INTERRUPT_PENDING)) {
      return Status;
    }

    if (Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      // A quiesced source does not stop the walk but turns the final result into success. For
      // example, quiesced then pending returns EFI_SUCCESS.
      SuccessReturn = true;
    }
  }

  // With no success, no quiesced source and no end to the walk, the last handler's own status is
  // returned.
  return SuccessReturn ? EFI_SUCCESS : Status;
}

CommunicateResult
SmmModel::Communicate (
  const EFI_GUID  &HeaderGuid,
  const void      *Data,
  UINTN           Size
  )
{
  // The message is the communicate header up to Data plus Size bytes. Traditional MM builds it in
  // a host vector; Standalone MM builds it in the fixed communication buffer.
  UINTN              BufferSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + Size;
  std::vector<UINT8> Buffer (BufferSize);
  auto               *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer.data ());

  // Standalone MM: the sender's message goes through the fixed buffer.
  if (mKind == MmKind::Standalone) {
    if (BufferSize > kCommBufferSize) {
      RecordError ("message larger than the communication buffer");
      return { EFI_BAD_BUFFER_SIZE, EFI_BAD_BUFFER_SIZE, 0 };
    }

    Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(mCommBuffer);
  }

  std::memcpy (&Header->HeaderGuid, &HeaderGuid, sizeof (EFI_GUID));
  Header->MessageLength = Size;
  if (Size != 0) {
    std::memcpy (Header->Data, Data, Size);
  }

  CommunicateResult  Result = CommunicateBuffer (Header, BufferSize);
  // The sender's own copy is compared afterwards. A handler that changes the buffer it was given
  // is recorded, since the caller's data must come back unchanged.
  if (std::memcmp (Header->Data, Data, Size) != 0) {
    RecordError ("the SMI handler wrote into the communication buffer");
  }

  return Result;
}

CommunicateResult
SmmModel::CommunicateBuffer (
  EFI_SMM_COMMUNICATE_HEADER  *Buffer,
  UINTN                       BufferSize
  )
{
  // Every early return reports EFI_ACCESS_DENIED for both statuses and a size of 0, as no handler
  // ran.
  CommunicateResult  Result{ EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 0 };
  UINTN              HeaderSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);

  // The core refuses a buffer that is too short for the header, that
  // touches SMRAM or that SMM may not read, before any handler sees it.
  if ((Buffer == nullptr) || (BufferSize < HeaderSize)) {
    return Result;
  }

  // The Traditional check goes through DoIsBufferOutsideSmmValid, so it counts as a call to that
  // service and refuses pages unmapped after ready-to-lock.
  if ((mKind == MmKind::Traditional) && !DoIsBufferOutsideSmmValid (reinterpret_cast<UINTN>(Buffer), BufferSize)) {
    return Result;
  }

  // Standalone MM refuses SMRAM overlap and anything outside the merged resource ranges.
  if ((mKind == MmKind::Standalone) &&
      (OverlapsSmram (reinterpret_cast<UINTN>(Buffer), BufferSize) ||
       !DoIsBufferOutsideMmValid (reinterpret_cast<UINTN>(Buffer), BufferSize)))
  {
    return Result;
  }

  // The handler receives the payload size, which it may change. The changed value is reported in
  // CommSizeAfter.
  UINTN  CommSize = BufferSize - HeaderSize;
  if (mKind == MmKind::Standalone) {
    // The Standalone MM core hands the handler a copy in MMRAM; it uses
    // the largest backed MMRAM range for it here.
    UINT8   *Copy = nullptr;
    UINT64  Room  = 0;
    // The largest backed range is chosen, and with equal sizes the first one is kept. A
    // descriptor-only range cannot hold the copy.
    for (size_t Index = 0; Index < mSmram.size (); Index++) {
      if ((mSmramBacking[Index] != nullptr) && (mSmram[Index].PhysicalSize > Room)) {
        Copy = mSmramBacking[Index];
        Room = mSmram[Index].PhysicalSize;
      }
    }

    if (Room < BufferSize) {
      RecordError ("no backed MMRAM range can hold the core's copy of the message");
      return Result;
    }

    std::memcpy (Copy, Buffer, BufferSize);
    // This records where the handler's payload lay, so a test can inspect what was left in MMRAM.
    mLastMessageCopy = Copy + HeaderSize;
    auto  *Header    = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Copy);
    Result.SmiManageStatus = DoSmiManage (&Header->HeaderGuid, nullptr, Header->Data, &CommSize);
    // The handler worked on the MMRAM copy, so a difference from the sender's buffer means it
    // wrote into the message.
    if (std::memcmp (Copy, Buffer, BufferSize) != 0) {
      RecordError ("the SMI handler wrote into the message");
    }
  } else {
    Result.SmiManageStatus = DoSmiManage (&Buffer->HeaderGuid, nullptr, Buffer->Data, &CommSize);
  }

  // Only EFI_SUCCESS maps to success. EFI_INTERRUPT_PENDING and every other status come back as
  // EFI_NOT_FOUND.
  Result.ReturnStatus    = Result.SmiManageStatus == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
  Result.CommSizeAfter   = CommSize;
  return Result;
}

EFI_STATUS
SmmModel::DoInstallProtocolInterface (
  EFI_HANDLE          *Handle,
  EFI_GUID            *Protocol,
  EFI_INTERFACE_TYPE  Type,
  VOID                *Interface
  )
{
  // A null *Handle asks for a new handle. A non-null one must be a handle this model made and must
  // not already carry the protocol. These argument errors come before any injected failure, and an
  // injected failure creates no handle.
  EFI_STATUS  Injected = Enter (Service::SmmInstallProtocolInterface, true);
  SmmHandle   *Target  = nullptr;

  if ((Handle == nullptr) || (Protocol == nullptr) || (Type != EFI_NATIVE_INTERFACE)) {
    return EFI_INVALID_PARAMETER;
  }

  if (*Handle != nullptr) {
    for (auto &Candidate : mHandles) {
      if (Candidate->Token.get () == *Handle) {
        Target = Candidate.get ();
      }
    }

    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    for (const auto &Entry : Target->Protocols) {
      if (SameGuid (Entry.Protocol, *Protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  if (Target == nullptr) {
    // A new handle's token is a heap byte whose address becomes the EFI_HANDLE, stable while
    // mHandles grows.
    mHandles.push_back (std::make_unique<SmmHandle>());
    Target        = mHandles.back ().get ();
    Target->Token = std::make_unique<UINT8>(0);
  }

  Target->Protocols.push_back ({ *Protocol, Interface });
  *Handle = Target->Token.get ();
  // Notifications run only after the protocol is on the handle, so a notify function can locate
  // it.
  NotifyProtocol (*Protocol, Interface, *Handle);
  return Injected;
}

void
SmmModel::NotifyProtocol (
  const EFI_GUID  &Protocol,
  void            *Interface,
  EFI_HANDLE      Handle
  )
{
  // A notification may register another: walk by index over a copy of
  // the functions due now.
  std::vector<EFI_SMM_NOTIFY_FN>  Due;
  // A function registered during the walk is not called for this installation, and one cancelled
  // during it is still called.
  for (const auto &Notify : mNotifies) {
    if (SameGuid (Notify.Protocol, Protocol)) {
      Due.push_back (Notify.Function);
    }
  }

  for (EFI_SMM_NOTIFY_FN Function : Due) {
    Function (&Protocol, Interface, Handle);
  }
}

EFI_STATUS
SmmModel::DoRegisterProtocolNotify (
  CONST EFI_GUID     *Protocol,
  EFI_SMM_NOTIFY_FN  Function,
  VOID               **Registration
  )
{
  // The cancel path below returns before the injected status is looked at, so cancelling a
  // registration cannot be made to fail.
  EFI_STATUS  Injected = Enter (Service::SmmRegisterProtocolNotify, true);

  if ((Protocol == nullptr) || (Registration == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // No function: the registration given is removed (PI's way to cancel).
  if (Function == nullptr) {
    for (auto It = mNotifies.begin (); It != mNotifies.end (); ++It) {
      // Both the key and the protocol must match, so a key cancelled under another GUID gives
      // EFI_NOT_FOUND.
      if ((It->Token.get () == *Registration) && SameGuid (It->Protocol, *Protocol)) {
        mNotifies.erase (It);
        return EFI_SUCCESS;
      }
    }

    return EFI_NOT_FOUND;
  }

  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  // The token's address is the registration key handed back, and the one a later cancel must
  // present.
  mNotifies.push_back ({ *Protocol, Function, std::make_unique<UINT8>(0) });
  *Registration = mNotifies.back ().Token.get ();
  return EFI_SUCCESS;
}

size_t
SmmModel::ProtocolNotifyCount (
  const EFI_GUID  &Protocol
  ) const
{
  size_t  Count = 0;

  for (const auto &Notify : mNotifies) {
    Count += SameGuid (Notify.Protocol, Protocol) ? 1 : 0;
  }

  return Count;
}

EFI_STATUS
SmmModel::DoSmmLocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  // The first matching interface in installation order is returned, whether the driver installed
  // it or SignalReadyToLock did.
  EFI_STATUS  Injected = Enter (Service::SmmLocateProtocol, false);

  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Registration != nullptr) {
    RecordError ("SmmLocateProtocol with a registration key: notifications are not modelled");
  }

  *Interface = nullptr;
  if (EFI_ERROR (Injected)) {
    return Injected;
  }

  for (const auto &Handle : mHandles) {
    for (const auto &Entry : Handle->Protocols) {
      if (SameGuid (Entry.Protocol, *Protocol)) {
        *Interface = Entry.Interface;
        return EFI_SUCCESS;
      }
    }
  }

  return EFI_NOT_FOUND;
}

std::vector<void *>
SmmModel::SmmInterfaces (
  const EFI_GUID  &Protocol
  ) const
{
  // Every installed interface for the GUID is returned, in installation order, including
  // duplicates on separate handles.
  std::vector<void *>  Interfaces;

  for (const auto &Handle : mHandles) {
    for (const auto &Entry : Handle->Protocols) {
      if (SameGuid (Entry.Protocol, Protocol)) {
        Interfaces.push_back (Entry.Interface);
      }
    }
  }

  return Interfaces;
}
}  // namespace zqsmm
