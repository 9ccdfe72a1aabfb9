// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Core of the DXE model: boot-services table, pool, TPL and events (after
// the EDK II DXE core's Tpl.c/Event.c), handle and protocol database, and
// images.

#include "DxeModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

namespace zqdxe {

void InitDxeServices (EFI_DXE_SERVICES *Ds);
void InitMemoryServices (EFI_BOOT_SERVICES *Bs);
void InitMmCommunication (EFI_MM_COMMUNICATION_PROTOCOL *V1, EFI_MM_COMMUNICATION2_PROTOCOL *V2);

namespace {

// The one live Firmware. The constructor sets it and the destructor clears it. Every thunk reaches
// it through F(), and Current() aborts while it is null.
Firmware  *gCurrent = nullptr;

// Each pool block starts kPoolHead bytes into a 16-byte-aligned host block. The user pointer
// handed out is that block plus kPoolHead, and FreePool later frees the host block.
constexpr size_t   kPoolHead   = 8;    // pool buffers are 8- but not 16-byte aligned, like EDK II pool
// Bytes placed directly after every pool buffer. AllocatePool fills them with kGuardByte and
// FreePool checks them to catch writes past the requested size.
constexpr size_t   kPoolGuard  = 16;
constexpr uint8_t  kGuardByte  = 0xA5;

// The exact Type values CreateEventEx accepts; any other combination, such as timer plus both
// notify kinds, gets EFI_INVALID_PARAMETER. Zero is a plain event with no notification, so its
// TPL, function and context are cleared on creation.
const uint32_t  kEventTypes[] = {
  EVT_TIMER | EVT_NOTIFY_SIGNAL,
  EVT_TIMER,
  EVT_NOTIFY_WAIT,
  EVT_NOTIFY_SIGNAL,
  EVT_SIGNAL_EXIT_BOOT_SERVICES,
  EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
  0x00000000,
  EVT_TIMER | EVT_NOTIFY_WAIT,
};

// Shorthand used by the thunks; through Current() it aborts the process when no Firmware is alive.
Firmware &
F ()
{
  return Firmware::Current ();
}

// Counts and logs the call through Enter. When a queued injection matches, it returns the injected
// status from the enclosing thunk before the model runs, so it only fits functions returning
// EFI_STATUS.
#define ENTER(Name)                          \
  EFI_STATUS  Injected_;                     \
  if (!F ().Enter ((Name), &Injected_)) {    \
    return Injected_;                        \
  }

// ---- Boot-service thunks.

EFI_TPL EFIAPI
ThunkRaiseTpl (EFI_TPL NewTpl)
{
  // RaiseTPL returns a TPL rather than a status, so an injection can't be reported here. The call
  // is still counted and logged, but a matching injection is consumed with no effect.
  EFI_STATUS  Ignored;
  F ().Enter ("RaiseTPL", &Ignored);
  return F ().RaiseTpl (NewTpl);
}

VOID EFIAPI
ThunkRestoreTpl (EFI_TPL OldTpl)
{
  // Same as RaiseTPL: counted and logged, but it can never fail, and a matching injection is used
  // up silently.
  EFI_STATUS  Ignored;
  F ().Enter ("RestoreTPL", &Ignored);
  F ().RestoreTpl (OldTpl);
}

EFI_STATUS EFIAPI
ThunkAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  ENTER ("AllocatePool");
  return F ().AllocatePool (Type, Size, Buffer);
}

EFI_STATUS EFIAPI
ThunkFreePool (VOID *Buffer)
{
  ENTER ("FreePool");
  return F ().FreePool (Buffer);
}

EFI_STATUS EFIAPI
ThunkCreateEvent (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, VOID *Context, EFI_EVENT *Event)
{
  ENTER ("CreateEvent");
  // CreateEvent is CreateEventEx with no group. Calls() still counts the two under their own thunk
  // names.
  return F ().CreateEventEx (Type, Tpl, Function, Context, nullptr, Event);
}

EFI_STATUS EFIAPI
ThunkCreateEventEx (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, CONST VOID *Context, CONST EFI_GUID *Group, EFI_EVENT *Event)
{
  ENTER ("CreateEventEx");
  return F ().CreateEventEx (Type, Tpl, Function, Context, Group, Event);
}

EFI_STATUS EFIAPI
ThunkSignalEvent (EFI_EVENT Event)
{
  ENTER ("SignalEvent");
  return F ().SignalEvent (Event);
}

EFI_STATUS EFIAPI
ThunkCloseEvent (EFI_EVENT Event)
{
  ENTER ("CloseEvent");
  return F ().CloseEvent (Event);
}

EFI_STATUS EFIAPI
ThunkInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface)
{
  ENTER ("InstallProtocolInterface");
  return F ().InstallProtocolInterface (Handle, Protocol, Type, Interface);
}

EFI_STATUS EFIAPI
ThunkUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  ENTER ("UninstallProtocolInterface");
  return F ().UninstallProtocolInterface (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI
ThunkHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  ENTER ("HandleProtocol");
  return F ().HandleProtocol (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI
ThunkOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes)
{
  ENTER ("OpenProtocol");
  return F ().OpenProtocol (Handle, Protocol, Interface, Agent, Controller, Attributes);
}

EFI_STATUS EFIAPI
ThunkRegisterProtocolNotify (EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
{
  ENTER ("RegisterProtocolNotify");
  return F ().RegisterProtocolNotify (Protocol, Event, Registration);
}

EFI_STATUS EFIAPI
ThunkLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  ENTER ("LocateHandle");
  return F ().LocateHandle (SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI
ThunkLocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  ENTER ("LocateHandleBuffer");
  return F ().LocateHandleBuffer (SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI
ThunkLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  ENTER ("LocateProtocol");
  return F ().LocateProtocol (Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI
ThunkLoadImage (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  ENTER ("LoadImage");
  return F ().LoadImage (BootPolicy, Parent, DevicePath, Source, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI
ThunkStartImage (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  ENTER ("StartImage");
  return F ().StartImage (ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI
ThunkUnloadImage (EFI_HANDLE ImageHandle)
{
  ENTER ("UnloadImage");
  return F ().UnloadImage (ImageHandle);
}

VOID EFIAPI
ThunkCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  // Counted and logged like the other services; a matching injection is consumed, but the copy
  // always happens.
  EFI_STATUS  Ignored;
  F ().Enter ("CopyMem", &Ignored);
  // A zero length is skipped so memmove is never handed pointers the caller may have left null.
  if (Length != 0) {
    memmove (Destination, Source, Length);
  }
}

VOID EFIAPI
ThunkSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  EFI_STATUS  Ignored;
  F ().Enter ("SetMem", &Ignored);
  // Zero size is skipped for the same reason as in CopyMem.
  if (Size != 0) {
    memset (Buffer, Value, Size);
  }
}

// The constructor points every boot-services slot it does not set here. A test then sees the call
// as a recorded fault and EFI_UNSUPPORTED instead of jumping through a null slot.
EFI_STATUS EFIAPI
ThunkUnmodelled ()
{
  F ().Fault ("a boot service that the model does not provide was called");
  return EFI_UNSUPPORTED;
}

// Notify function for the throwaway events that only exist to signal a group; all the work is done
// by the group members' own notifications.
VOID EFIAPI
NoOpNotify (EFI_EVENT Event, VOID *Context)
{
}

// Text form of a GUID, used as the key of mInstallOrder so lookups compare GUID values rather than
// pointers.
std::string
Key (const EFI_GUID &Guid)
{
  return GuidName (Guid);
}

}  // namespace

// ---------------------------------------------------------------------------

struct Firmware::Event {
  // One of the values in kEventTypes; only events with EVT_NOTIFY_SIGNAL are ever queued.
  uint32_t          Type;
  // Notify TPL, 0 for events without notification. For queued events it indexes mQueue and names
  // the bit set in mEventPending.
  EFI_TPL           Tpl;
  EFI_EVENT_NOTIFY  Function;
  void              *Context;
  bool              HasGroup;
  EFI_GUID          Group;
  // Nonzero once signalled. SignalEvent acts only on the first signal, and DispatchNotifies resets
  // it for notify-signal events before calling the function, so a signal during the callback
  // queues the event again.
  uint32_t          SignalCount;
  // True while the event sits in mQueue[Tpl]. NotifyEvent and CloseEvent use it to remove the
  // existing entry first, so an event is queued at most once.
  bool              Queued;
  // Cleared by CloseEvent. The record stays in mEvents so its address is never reused as another
  // event handle, and AsEvent rejects it from then on.
  bool              Alive;
  // Image running when the event was created. Its notification runs with this image pushed, is
  // skipped with a fault once the image is unloaded, and keeps the event listed as a leftover of
  // that image.
  EFI_HANDLE        Owner;
};

struct Firmware::HandleRecord {
  // Protocols in installation order, as GUID and interface pairs. InstallProtocolInterface refuses
  // a GUID whose interface is already present, so each GUID normally appears once.
  std::vector<std::pair<EFI_GUID, void *>>  Protocols;
  // Cleared when the last protocol is uninstalled. The record stays in mHandles so the handle
  // value stays dead rather than being handed to a new handle.
  bool                                      Alive;
};

struct Firmware::NotifyRecord {
  EFI_GUID                     Protocol;
  // Signalled on every installation of Protocol while the registration is alive.
  EFI_EVENT                    Event;
  std::deque<HandleRecord *>   Fresh;   // installed since registration, not yet handed out
  // Cleared when Event is closed, after which installations no longer queue handles here and
  // LocateHandle rejects the key.
  bool                         Alive;
};

// Formats the GUID in the usual 8-4-4-4-12 uppercase hex form; the 36 characters plus the
// terminator fit in Text.
std::string
GuidName (
  const EFI_GUID  &Guid
  )
{
  char  Text[40];

  snprintf (
    Text,
    sizeof (Text),
    "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
    Guid.Data1,
    Guid.Data2,
    Guid.Data3,
    Guid.Data4[0],
    Guid.Data4[1],
    Guid.Data4[2],
    Guid.Data4[3],
    Guid.Data4[4],
    Guid.Data4[5],
    Guid.Data4[6],
    Guid.Data4[7]
    );
  return Text;
}

bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  // Compares all the bytes of both GUIDs; there is no normalisation.
  return memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

Firmware::Firmware ()
{
  // Enforces a single live model, since gCurrent and the table globals can point at only one.
  if (gCurrent != nullptr) {
    fprintf (stderr, "dxe model: only one Firmware at a time\n");
    abort ();
  }

  gCurrent = this;

  memset (&mBootServices, 0, sizeof (mBootServices));
  // Treats everything after the table header as an array of function pointers and points each one
  // at ThunkUnmodelled. Services are then installed over these defaults, and any slot never set
  // reports a fault when called.
  auto  **Slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(&mBootServices) + sizeof (EFI_TABLE_HEADER));
  for (size_t Index = 0; Index < (sizeof (mBootServices) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *); Index++) {
    Slots[Index] = reinterpret_cast<void *>(&ThunkUnmodelled);
  }

  mBootServices.Hdr.Signature             = EFI_BOOT_SERVICES_SIGNATURE;
  mBootServices.Hdr.Revision              = EFI_BOOT_SERVICES_REVISION;
  mBootServices.Hdr.HeaderSize            = sizeof (mBootServices);
  mBootServices.RaiseTPL                  = ThunkRaiseTpl;
  mBootServices.RestoreTPL                = ThunkRestoreTpl;
  mBootServices.AllocatePool              = ThunkAllocatePool;
  mBootServices.FreePool                  = ThunkFreePool;
  mBootServices.CreateEvent               = ThunkCreateEvent;
  mBootServices.CreateEventEx             = ThunkCreateEventEx;
  mBootServices.SignalEvent               = ThunkSignalEvent;
  mBootServices.CloseEvent                = ThunkCloseEvent;
  mBootServices.InstallProtocolInterface  = ThunkInstallProtocolInterface;
  mBootServices.UninstallProtocolInterface = ThunkUninstallProtocolInterface;
  mBootServices.HandleProtocol            = ThunkHandleProtocol;
  mBootServices.OpenProtocol              = ThunkOpenProtocol;
  mBootServices.RegisterProtocolNotify    = ThunkRegisterProtocolNotify;
  mBootServices.LocateHandle              = ThunkLocateHandle;
  mBootServices.LocateHandleBuffer        = ThunkLocateHandleBuffer;
  mBootServices.LocateProtocol            = ThunkLocateProtocol;
  mBootServices.LoadImage                 = ThunkLoadImage;
  mBootServices.StartImage                = ThunkStartImage;
  mBootServices.UnloadImage               = ThunkUnloadImage;
  mBootServices.CopyMem                   = ThunkCopyMem;
  mBootServices.SetMem                    = ThunkSetMem;
  // Runs after the thunks above are in place, so any slot it writes takes precedence over them.
  InitMemoryServices (&mBootServices);
  InitDxeServices (&mDxeServices);
  InitMmCommunication (&mMmCommunication, &mMmCommunication2);

  memset (&mSystemTable, 0, sizeof (mSystemTable));
  mSystemTable.Hdr.Signature  = EFI_SYSTEM_TABLE_SIGNATURE;
  mSystemTable.Hdr.Revision   = EFI_2_70_SYSTEM_TABLE_REVISION;
  mSystemTable.Hdr.HeaderSize = sizeof (mSystemTable);
  mSystemTable.BootServices   = &mBootServices;

  // Code built against the boot-services and DXE-services table libraries reads these globals, so
  // they must point at this model before any driver runs.
  gST = &mSystemTable;
  gBS = &mBootServices;
  gDS = &mDxeServices;

  // The DXE core's own image: parent of every driver the dispatcher starts.
  ImageRecord  *Core = NewImage (nullptr, "DxeCore");
  // The core image is marked started and sits at the bottom of mImageStack. RunningImage therefore
  // names the core whenever no other image runs, and pool and events made from test code are owned
  // by it.
  Core->Started = true;
  mCoreImage    = Core->Handle;
  mImageStack.push_back (mCoreImage);
}

Firmware::~Firmware ()
{
  // Only pool blocks are freed by hand, through their Raw host pointers. The user pointers are
  // offset from the host blocks and can't be passed to free.
  for (auto &Block : mPool) {
    free (Block.second.Raw);
  }

  // With gCurrent null, any later firmware call through F() aborts instead of touching a destroyed
  // object.
  gST          = nullptr;
  gBS          = nullptr;
  gDS          = nullptr;
  gImageHandle = nullptr;
  gCurrent     = nullptr;
}

Firmware &
Firmware::Current ()
{
  if (gCurrent == nullptr) {
    fprintf (stderr, "dxe model: firmware called with no Firmware object alive\n");
    abort ();
  }

  return *gCurrent;
}

void
Firmware::Fault (
  const std::string  &What
  )
{
  // A fault is only recorded; the caller carries on and usually still returns its normal status,
  // so tests inspect mFaults afterwards.
  mFaults.push_back (What);
}

std::vector<std::string>
Firmware::DebugTextWith (
  const std::string  &Part
  ) const
{
  // Keeps the whole text of every line containing Part as a substring, in the order the lines were
  // recorded.
  std::vector<std::string>  Lines;

  for (auto &Line : mDebugLines) {
    if (Line.Text.find (Part) != std::string::npos) {
      Lines.push_back (Line.Text);
    }
  }

  return Lines;
}

// ---- Fault injection.

void
Firmware::FailCall (
  uint64_t    Number,
  EFI_STATUS  Status
  )
{
  // Number counts from now across all thunk calls. With mCallCount at 10 and Number 1, When is 11,
  // so the very next call fails. Number 0 names a call already made and never fires.
  mInjections.push_back ({ "", mCallCount + Number, Status });
}

void
Firmware::FailService (
  const std::string  &Name,
  unsigned           Nth,
  EFI_STATUS         Status
  )
{
  // Nth counts calls of this service from now. With three FreePool calls so far and Nth 2, When is
  // 5, so the second FreePool from now fails.
  mInjections.push_back ({ Name, Calls (Name) + Nth, Status });
}

void
Firmware::FailAllocation (
  unsigned  Nth
  )
{
  // Only one allocation failure can be pending; a new call replaces the old one. Because the count
  // is incremented before the comparison, Nth 0 never fires.
  mFailAllocationAt = mAllocationCount + Nth;
}

void
Firmware::ClearInjections ()
{
  // Zero in mFailAllocationAt means no allocation failure is pending.
  mInjections.clear ();
  mFailAllocationAt = 0;
}

unsigned
Firmware::Calls (
  const std::string  &Name
  ) const
{
  auto  It = mCallsByName.find (Name);

  // Services never called report 0 instead of adding a map entry.
  return (It == mCallsByName.end ()) ? 0 : It->second;
}

bool
Firmware::Enter (
  const char  *Name,
  EFI_STATUS  *Injected
  )
{
  // Use after ExitBootServices is recorded as a fault, but the call still proceeds.
  if (mBootServicesEnded) {
    Fault (std::string (Name) + " called after ExitBootServices");
  }

  // Both counters and the log advance before injections are checked, so a failed call still counts
  // toward later call numbers.
  mCallCount++;
  unsigned  Count = ++mCallsByName[Name];
  mCallLog.push_back (Name);

  for (auto It = mInjections.begin (); It != mInjections.end (); ++It) {
    // An unnamed injection matches the global call number; a named one matches the per-name count.
    // The first match in queue order wins.
    bool  Hit = It->Name.empty () ? (It->When == mCallCount) : ((It->Name == Name) && (It->When == Count));
    if (Hit) {
      *Injected = It->Status;
      // Removed on use, so each injection fires once. Returning false makes ENTER return *Injected
      // from the thunk.
      mInjections.erase (It);
      mCallLog.back () += " (failed)";
      return false;
    }
  }

  return true;
}

// ---- Pool.

EFI_STATUS
Firmware::AllocatePool (
  EFI_MEMORY_TYPE  Type,
  UINTN            Size,
  VOID             **Buffer
  )
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Refuses the reserved range between EfiMaxMemoryType and the OEM range starting at 0x70000000,
  // plus conventional and persistent memory. Values in the OEM and OS ranges are accepted.
  if (((Type >= EfiMaxMemoryType) && (Type < 0x70000000)) || (Type == EfiConventionalMemory) || (Type == EfiPersistentMemory)) {
    return EFI_INVALID_PARAMETER;
  }

  if (mInExitBootServices) {
    Fault ("AllocatePool from an ExitBootServices notification");
  }

  // Counted only after the parameter checks pass, so rejected calls don't move a pending
  // FailAllocation point.
  mAllocationCount++;
  if ((mFailAllocationAt != 0) && (mAllocationCount == mFailAllocationAt)) {
    mFailAllocationAt = 0;
    *Buffer           = nullptr;
    // Marks the most recently logged thunk call as failed, which is the AllocatePool thunk when
    // the call came through the table.
    if (!mCallLog.empty ()) {
      mCallLog.back () += " (failed)";
    }

    return EFI_OUT_OF_RESOURCES;
  }

  // Requests above 4 GiB fail as out of resources without trying the host allocator.
  if (Size > (1ull << 32)) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  // The host size is rounded up to a multiple of the 16-byte alignment that aligned_alloc
  // requires. For Size 5 that is 8 + 5 + 16 = 29, rounded to 32.
  uint8_t  *Raw = static_cast<uint8_t *>(aligned_alloc (16, ((kPoolHead + Size + kPoolGuard) + 15) & ~size_t (15)));
  uint8_t  *User = Raw + kPoolHead;
  memset (User, 0xAF, Size);   // pool contents are undefined
  memset (User + Size, kGuardByte, kPoolGuard);
  // The owner is the image running now, which lets CheckImageLeftovers report blocks an image
  // never freed.
  mPool[User] = { Size, Type, RunningImage (), Raw };
  *Buffer     = User;
  // While the countdown is positive, each successful allocation uses one step and calls
  // SplitMapFor with the allocation's memory type.
  if (mSplitsLeft > 0) {
    mSplitsLeft--;
    SplitMapFor (Type);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::FreePool (
  VOID  *Buffer
  )
{
  // Lookup is by the exact pointer AllocatePool returned, so an interior pointer, a null pointer
  // or a second free all miss.
  auto  It = mPool.find (Buffer);

  if (mInExitBootServices) {
    Fault ("FreePool from an ExitBootServices notification");
  }

  // An unknown pointer is not freed; the fault plus EFI_INVALID_PARAMETER is the whole effect.
  if (It == mPool.end ()) {
    Fault ("FreePool of a buffer that is not allocated pool (double free or foreign pointer)");
    return EFI_INVALID_PARAMETER;
  }

  const uint8_t  *Guard = static_cast<uint8_t *>(Buffer) + It->second.Size;
  // The first changed guard byte records one fault. The block is still freed either way.
  for (size_t Index = 0; Index < kPoolGuard; Index++) {
    if (Guard[Index] != kGuardByte) {
      Fault ("pool buffer written beyond its end");
      break;
    }
  }

  free (It->second.Raw);
  mPool.erase (It);
  return EFI_SUCCESS;
}

std::vector<void *>
Firmware::LivePool () const
{
  std::vector<void *>  Live;

  // Lists blocks in mPool's iteration order, not allocation order.
  for (auto &Block : mPool) {
    Live.push_back (Block.first);
  }

  return Live;
}

size_t
Firmware::PoolSize (
  const void  *Buffer
  ) const
{
  auto  It = mPool.find (const_cast<void *>(Buffer));

  // Returns 0 both for unknown pointers and for a zero-byte allocation.
  return (It == mPool.end ()) ? 0 : It->second.Size;
}

void
Firmware::Release (
  void  *Buffer
  )
{
  // Frees without going through Enter, so the call is neither counted nor open to injection,
  // though FreePool's faults still apply.
  FreePool (Buffer);
}

// ---- TPL and events, after MdeModulePkg/Core/Dxe/Event.

EFI_TPL
Firmware::RaiseTpl (
  EFI_TPL  NewTpl
  )
{
  EFI_TPL  OldTpl = mTpl;

  // Bad levels are recorded as faults but still applied, so later checks see the level the caller
  // asked for.
  if (NewTpl < OldTpl) {
    Fault ("RaiseTPL to a level below the current one");
  }

  if (NewTpl > TPL_HIGH_LEVEL) {
    Fault ("RaiseTPL to an invalid level");
  }

  mTpl = NewTpl;
  return OldTpl;
}

void
Firmware::RestoreTpl (
  EFI_TPL  NewTpl
  )
{
  EFI_TPL  OldTpl = mTpl;

  // Restoring upward or past TPL_HIGH_LEVEL is recorded as a fault, and the level is still set
  // below.
  if (NewTpl > OldTpl) {
    Fault ("RestoreTPL to a level above the current one");
  }

  if (NewTpl > TPL_HIGH_LEVEL) {
    Fault ("RestoreTPL to an invalid level");
  }

  // Only changes anything when the current level is above TPL_HIGH_LEVEL; it clamps back to that
  // level before pending notifications are dispatched.
  if ((OldTpl >= TPL_HIGH_LEVEL) && (NewTpl < TPL_HIGH_LEVEL)) {
    mTpl = TPL_HIGH_LEVEL;
  }

  while (mEventPending != 0) {
    // The highest set bit in mEventPending is the highest TPL with queued notifications. With
    // TPL_CALLBACK (4) and TPL_NOTIFY (16) both pending, the mask is 0x10010 and 16 is handled
    // first. Levels at or below NewTpl stay queued.
    EFI_TPL  Pending = 63 - __builtin_clzll (mEventPending);
    if (Pending <= NewTpl) {
      break;
    }

    // Each queue is drained at its own level, so a notification sees mTpl equal to its TPL and
    // lower queues wait. DispatchNotifies clears the bit, which ends the loop.
    mTpl = Pending;
    DispatchNotifies (mTpl);
  }

  mTpl = NewTpl;
}

void
Firmware::AcquireLock ()
{
  // The previous TPL is pushed, so nested lock pairs restore in last-in, first-out order.
  mLockOwner.push_back (RaiseTpl (TPL_HIGH_LEVEL));
}

void
Firmware::ReleaseLock ()
{
  EFI_TPL  Owner = mLockOwner.back ();

  mLockOwner.pop_back ();
  // Restoring can dispatch notifications pending above the saved level, so releasing the lock is
  // where queued callbacks run.
  RestoreTpl (Owner);
}

void
Firmware::DispatchNotifies (
  EFI_TPL  Priority
  )
{
  AcquireLock ();
  std::deque<Event *>  &Queue = mQueue[Priority];
  while (!Queue.empty ()) {
    Event  *E = Queue.front ();
    Queue.pop_front ();
    // The event is unqueued and its signal state reset before the callback. A SignalEvent from
    // inside the callback then queues it again, and this loop picks it up.
    E->Queued = false;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      E->SignalCount = 0;
    }

    // Releasing the lock drops mTpl back to Priority, the level held when it was taken, so the
    // callback runs at its own TPL. Only notifications pending above Priority can run during that
    // release.
    ReleaseLock ();
    if (IsUnloaded (E->Owner)) {
      Fault ("notification of an event whose image was unloaded");
    } else {
      // The owner is pushed so pool and events created in the callback belong to that image.
      PushImage (E->Owner);
      E->Function (reinterpret_cast<EFI_EVENT>(E), E->Context);
      PopImage ();
    }

    AcquireLock ();
  }

  // The pending bit is cleared only once the queue is empty, including events queued at this
  // priority while callbacks ran.
  mEventPending &= ~(1ull << Priority);
  ReleaseLock ();
}

void
Firmware::NotifyEvent (
  Event  *E
  )
{
  // Expects the lock to be held. An already-queued event is moved to the tail instead of appearing
  // twice.
  if (E->Queued) {
    auto  &Queue = mQueue[E->Tpl];
    Queue.erase (std::find (Queue.begin (), Queue.end (), E));
  }

  mQueue[E->Tpl].push_back (E);
  E->Queued      = true;
  mEventPending |= 1ull << E->Tpl;
}

Firmware::Event *
Firmware::AsEvent (
  EFI_EVENT  Handle
  ) const
{
  for (auto &E : mEvents) {
    // The handle is the record's own address; closed records are skipped, so a closed handle
    // yields null.
    if ((reinterpret_cast<EFI_EVENT>(E.get ()) == Handle) && E->Alive) {
      return E.get ();
    }
  }

  return nullptr;
}

EFI_STATUS
Firmware::CreateEventEx (
  UINT32            Type,
  EFI_TPL           NotifyTpl,
  EFI_EVENT_NOTIFY  Function,
  CONST VOID        *Context,
  CONST EFI_GUID    *Group,
  EFI_EVENT         *Event
  )
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The type must equal one table entry exactly; no bit-wise checking is done.
  if (std::find (std::begin (kEventTypes), std::end (kEventTypes), Type) == std::end (kEventTypes)) {
    return EFI_INVALID_PARAMETER;
  }

  // These two types are filed under their own groups below, so an explicit group for them is
  // refused.
  if ((Group != nullptr) && ((Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) || (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))) {
    return EFI_INVALID_PARAMETER;
  }

  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // The notify TPL must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL, which accepts
    // TPL_CALLBACK and TPL_NOTIFY.
    if ((Function == nullptr) || (NotifyTpl <= TPL_APPLICATION) || (NotifyTpl >= TPL_HIGH_LEVEL)) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    NotifyTpl = 0;
    Function  = nullptr;
    Context   = nullptr;
  }

  auto  E = std::make_unique<Firmware::Event>();
  E->Type        = Type;
  E->Tpl         = NotifyTpl;
  E->Function    = Function;
  E->Context     = const_cast<VOID *>(Context);
  // The DXE core files these two types under their event groups.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    Group = &gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    Group = &gEfiEventVirtualAddressChangeGuid;
  }

  E->HasGroup    = (Group != nullptr);
  // With no group the GUID is zeroed, but HasGroup stays false, so the zero value is never
  // compared.
  E->Group       = (Group != nullptr) ? *Group : EFI_GUID {};
  E->SignalCount = 0;
  E->Queued      = false;
  E->Alive       = true;
  // The creating image owns the event for notification and leftover checks.
  E->Owner       = RunningImage ();
  *Event         = reinterpret_cast<EFI_EVENT>(E.get ());
  mEvents.push_back (std::move (E));
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::SignalEvent (
  EFI_EVENT  Handle
  )
{
  Event  *E = AsEvent (Handle);

  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  AcquireLock ();
  // Only the first signal since the last reset does anything. Signals of wait or timer events are
  // never reset here, so those act only once.
  if (E->SignalCount == 0) {
    E->SignalCount++;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      // A grouped event queues every live notify-signal member of its group, itself included. The
      // GUID is copied before the lock is released, and pending higher-level notifications can run
      // at each release.
      if (E->HasGroup) {
        EFI_GUID  Group = E->Group;
        ReleaseLock ();
        AcquireLock ();
        // The whole walk runs at TPL_HIGH_LEVEL, so no notification runs until every member is
        // queued.
        for (auto &Member : mEvents) {
          if (Member->Alive && Member->HasGroup && ((Member->Type & EVT_NOTIFY_SIGNAL) != 0) && SameGuid (Member->Group, Group)) {
            NotifyEvent (Member.get ());
          }
        }

        ReleaseLock ();
        AcquireLock ();
      } else {
        NotifyEvent (E);
      }
    }
  }

  // When the caller's TPL is below the queued notifications, they run during this release, before
  // SignalEvent returns.
  ReleaseLock ();
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::CloseEvent (
  EFI_EVENT  Handle
  )
{
  Event  *E = AsEvent (Handle);

  if (E == nullptr) {
    // A second close of the same event lands here, since AsEvent skips closed events.
    Fault ("CloseEvent of an event that does not exist");
    return EFI_INVALID_PARAMETER;
  }

  AcquireLock ();
  // A queued notification is dropped so it never runs. Its pending bit may stay set;
  // DispatchNotifies finds the queue empty and clears it.
  if (E->Queued) {
    auto  &Queue = mQueue[E->Tpl];
    Queue.erase (std::find (Queue.begin (), Queue.end (), E));
    E->Queued = false;
  }

  ReleaseLock ();

  // Closing an event ends every protocol notification registered with it.
  for (auto &N : mNotifies) {
    // Registrations are matched by event handle, so every registration made with this event ends
    // together.
    if (N->Alive && (N->Event == Handle)) {
      N->Alive = false;
    }
  }

  // The record is kept, so the handle value is never reused.
  E->Alive = false;
  return EFI_SUCCESS;
}

size_t
Firmware::LiveEventCount () const
{
  return std::count_if (mEvents.begin (), mEvents.end (), [](auto &E) { return E->Alive; });
}

bool
Firmware::IsLiveEvent (
  EFI_EVENT  Event
  ) const
{
  return AsEvent (Event) != nullptr;
}

size_t
Firmware::EventsInGroup (
  const EFI_GUID  &Group
  ) const
{
  // Counts every live event carrying the group, whatever its type, including the
  // exit-boot-services and virtual-address-change ones filed under their groups.
  return std::count_if (
           mEvents.begin (),
           mEvents.end (),
           [&](auto &E) { return E->Alive && E->HasGroup && SameGuid (E->Group, Group); }
           );
}

void
Firmware::SignalEventGroup (
  const EFI_GUID  &Group
  )
{
  EFI_EVENT  Event;

  // The throwaway event is owned by the core image. The calls go straight to the model, so they
  // are not counted and cannot be injected.
  PushImage (mCoreImage);
  if (!EFI_ERROR (CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoOpNotify, nullptr, &Group, &Event))) {
    SignalEvent (Event);
    // Closing unqueues the throwaway event if its own notification has not yet run. The other
    // members stay queued when the caller's TPL is at or above theirs.
    CloseEvent (Event);
  }

  PopImage ();
}

void
SignalReadyToBootFromImage (
  EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Unlike SignalEventGroup this goes through the system table, so the three calls pass through
  // the thunks. They are counted and logged, can fail by injection, and the event is owned by the
  // running image.
  EFI_BOOT_SERVICES  *Bs = SystemTable->BootServices;
  EFI_EVENT          Event;
  EFI_GUID           Group = gEfiEventReadyToBootGuid;

  if (!EFI_ERROR (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoOpNotify, nullptr, &Group, &Event))) {
    Bs->SignalEvent (Event);
    Bs->CloseEvent (Event);
  }
}

// ---- Handles and protocols, after MdeModulePkg/Core/Dxe/Hand.

Firmware::HandleRecord *
Firmware::AsHandle (
  EFI_HANDLE  Handle
  ) const
{
  for (auto &H : mHandles) {
    // Same address-as-handle scheme as events; handles whose last protocol went away are rejected.
    if ((reinterpret_cast<EFI_HANDLE>(H.get ()) == Handle) && H->Alive) {
      return H.get ();
    }
  }

  return nullptr;
}

bool
Firmware::IsValidHandle (
  EFI_HANDLE  Handle
  ) const
{
  return AsHandle (Handle) != nullptr;
}

void *
Firmware::InterfaceOf (
  EFI_HANDLE      Handle,
  const EFI_GUID  &Protocol
  ) const
{
  HandleRecord  *H = AsHandle (Handle);

  if (H != nullptr) {
    for (auto &P : H->Protocols) {
      // Returns the first matching interface. Null means either no such protocol or one installed
      // with a null interface, and OpenProtocol checks Protocols itself to tell these apart.
      if (SameGuid (P.first, Protocol)) {
        return P.second;
      }
    }
  }

  return nullptr;
}

EFI_STATUS
Firmware::InstallProtocolInterface (
  EFI_HANDLE          *Handle,
  EFI_GUID            *Protocol,
  EFI_INTERFACE_TYPE  Type,
  VOID                *Interface
  )
{
  // Only native interfaces are modelled.
  if ((Handle == nullptr) || (Protocol == nullptr) || (Type != EFI_NATIVE_INTERFACE)) {
    return EFI_INVALID_PARAMETER;
  }

  HandleRecord  *H = nullptr;
  // A given handle must be live and not already carry the protocol. A null *Handle asks for a new
  // handle.
  if (*Handle != nullptr) {
    H = AsHandle (*Handle);
    if (H == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    if (InterfaceOf (*Handle, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // The protocol database lock is held at TPL_NOTIFY; notifications run
  // when it is released.
  EFI_TPL  Old = RaiseTpl (TPL_NOTIFY);
  if (H == nullptr) {
    mHandles.push_back (std::make_unique<HandleRecord>());
    H        = mHandles.back ().get ();
    H->Alive = true;
    *Handle  = reinterpret_cast<EFI_HANDLE>(H);
  }

  H->Protocols.push_back ({ *Protocol, Interface });
  // mInstallOrder keeps handles per GUID in installation order; ByProtocol searches and
  // LocateProtocol answer in that order.
  mInstallOrder[Key (*Protocol)].push_back (H);
  for (auto &N : mNotifies) {
    if (N->Alive && SameGuid (N->Protocol, *Protocol)) {
      // The handle is queued for the registration before its event is signalled, so a callback
      // calling LocateHandle with ByRegisterNotify finds it.
      N->Fresh.push_back (H);
      SignalEvent (N->Event);
    }
  }

  RestoreTpl (Old);
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::UninstallProtocolInterface (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        *Interface
  )
{
  HandleRecord  *H = AsHandle (Handle);

  if ((H == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Both GUID and interface must match, so uninstalling with a different interface pointer returns
  // EFI_NOT_FOUND.
  auto  It = std::find_if (
               H->Protocols.begin (),
               H->Protocols.end (),
               [&](auto &P) { return SameGuid (P.first, *Protocol) && (P.second == Interface); }
               );
  if (It == H->Protocols.end ()) {
    return EFI_NOT_FOUND;
  }

  H->Protocols.erase (It);
  auto  &Order = mInstallOrder[Key (*Protocol)];
  // Dropping the handle from the order list keeps HandlesWith limited to handles that still carry
  // the protocol.
  Order.erase (std::find (Order.begin (), Order.end (), H));
  // An empty handle dies, so later calls passing it get EFI_INVALID_PARAMETER. No registration is
  // told of the removal.
  if (H->Protocols.empty ()) {
    H->Alive = false;
  }

  return EFI_SUCCESS;
}

EFI_HANDLE
Firmware::Install (
  EFI_HANDLE      Handle,
  const EFI_GUID  &Protocol,
  void            *Interface
  )
{
  // The service takes a non-const GUID pointer, so a local copy is passed. These helpers call the
  // model directly and bypass counting and injection.
  EFI_GUID  Guid = Protocol;

  if (EFI_ERROR (InstallProtocolInterface (&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface))) {
    Fault ("test set-up: InstallProtocolInterface failed");
  }

  // On failure the handle passed in comes back unchanged, which is null when a new handle was
  // requested.
  return Handle;
}

void
Firmware::Uninstall (
  EFI_HANDLE      Handle,
  const EFI_GUID  &Protocol,
  void            *Interface
  )
{
  EFI_GUID  Guid = Protocol;

  if (EFI_ERROR (UninstallProtocolInterface (Handle, &Guid, Interface))) {
    Fault ("test set-up: UninstallProtocolInterface failed");
  }
}

EFI_STATUS
Firmware::OpenProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        **Interface,
  EFI_HANDLE  Agent,
  EFI_HANDLE  Controller,
  UINT32      Attributes
  )
{
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Only TEST_PROTOCOL may pass a null Interface. Otherwise it is cleared first, so every failure
  // below leaves it null.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    *Interface = nullptr;
  }

  if (AsHandle (Handle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // Driver, child-controller and exclusive opens need a live agent handle; all but EXCLUSIVE
      // also need a live controller handle. No record of the open is kept.
      if ((AsHandle (Agent) == nullptr) || ((Attributes != EFI_OPEN_PROTOCOL_EXCLUSIVE) && (AsHandle (Controller) == nullptr))) {
        return EFI_INVALID_PARAMETER;
      }

      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  void  *Found = InterfaceOf (Handle, *Protocol);
  bool  Has    = false;
  // Checks presence apart from the interface value, so a protocol installed with a null interface
  // still opens successfully.
  for (auto &P : AsHandle (Handle)->Protocols) {
    Has = Has || SameGuid (P.first, *Protocol);
  }

  if (!Has) {
    return EFI_UNSUPPORTED;
  }

  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = Found;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::HandleProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        **Interface
  )
{
  // Passed as a BY_HANDLE_PROTOCOL open, whose agent is not checked.
  return OpenProtocol (Handle, Protocol, Interface, mCoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS
Firmware::RegisterProtocolNotify (
  EFI_GUID   *Protocol,
  EFI_EVENT  Event,
  VOID       **Registration
  )
{
  if ((Protocol == nullptr) || (Registration == nullptr) || (AsEvent (Event) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Fresh starts empty, so handles that gained the protocol before registration are never reported
  // through it. The record's address is the registration key.
  auto  N = std::make_unique<NotifyRecord>();
  N->Protocol   = *Protocol;
  N->Event      = Event;
  N->Alive      = true;
  *Registration = N.get ();
  mNotifies.push_back (std::move (N));
  return EFI_SUCCESS;
}

size_t
Firmware::LiveProtocolNotifyCount () const
{
  return std::count_if (mNotifies.begin (), mNotifies.end (), [](auto &N) { return N->Alive; });
}

std::vector<EFI_HANDLE>
Firmware::HandlesWith (
  const EFI_GUID  &Protocol
  ) const
{
  std::vector<EFI_HANDLE>  Result;
  auto                     It = mInstallOrder.find (Key (Protocol));

  if (It != mInstallOrder.end ()) {
    // Order of installation; a handle reinstalled after losing the protocol moves to the end.
    for (HandleRecord *H : It->second) {
      Result.push_back (reinterpret_cast<EFI_HANDLE>(H));
    }
  }

  return Result;
}

EFI_STATUS
Firmware::LocateHandle (
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  EFI_GUID                *Protocol,
  VOID                    *SearchKey,
  UINTN                   *BufferSize,
  EFI_HANDLE              *Buffer
  )
{
  std::vector<EFI_HANDLE>  Found;
  NotifyRecord             *Notify = nullptr;

  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A zero size with a null buffer is allowed as a size query.
  if ((*BufferSize > 0) && (Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  switch (SearchType) {
    case AllHandles:
      for (auto &H : mHandles) {
        if (H->Alive) {
          Found.push_back (reinterpret_cast<EFI_HANDLE>(H.get ()));
        }
      }

      break;
    case ByRegisterNotify:
      if (SearchKey == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      // Keys are compared as pointers against live registrations, so a closed registration's key
      // is refused.
      for (auto &N : mNotifies) {
        if ((N.get () == SearchKey) && N->Alive) {
          Notify = N.get ();
        }
      }

      if (Notify == nullptr) {
        Fault ("LocateHandle ByRegisterNotify with a key that is not a live registration");
        return EFI_INVALID_PARAMETER;
      }

      // Handles that lost the protocol again before being handed out are
      // no longer new installations of it.
      while (!Notify->Fresh.empty () &&
             (InterfaceOf (reinterpret_cast<EFI_HANDLE>(Notify->Fresh.front ()), Notify->Protocol) == nullptr))
      {
        // Handles are dropped from the front until one still carries the protocol.
        Notify->Fresh.pop_front ();
      }

      if (!Notify->Fresh.empty ()) {
        // At most one handle per call: the oldest fresh installation.
        Found.push_back (reinterpret_cast<EFI_HANDLE>(Notify->Fresh.front ()));
      }

      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      Found = HandlesWith (*Protocol);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  // An empty result returns EFI_NOT_FOUND before the size check, so a size query never reports
  // EFI_BUFFER_TOO_SMALL for nothing.
  if (Found.empty ()) {
    return EFI_NOT_FOUND;
  }

  // The byte count of the result, e.g. three handles on a 64-bit host need 24 bytes.
  UINTN  Needed = Found.size () * sizeof (EFI_HANDLE);
  if (Needed > *BufferSize) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  memcpy (Buffer, Found.data (), Needed);
  *BufferSize = Needed;
  // The fresh handle is consumed only on success, so an EFI_BUFFER_TOO_SMALL query leaves it for
  // the retry.
  if (Notify != nullptr) {
    Notify->Fresh.pop_front ();
  }

  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::LocateHandleBuffer (
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  EFI_GUID                *Protocol,
  VOID                    *SearchKey,
  UINTN                   *NoHandles,
  EFI_HANDLE              **Buffer
  )
{
  if ((NoHandles == nullptr) || (Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN  Size = 0;
  *NoHandles = 0;
  *Buffer    = nullptr;
  // A size query with no buffer; since Size is 0 every non-empty result comes back as
  // EFI_BUFFER_TOO_SMALL, and any other status ends the call.
  EFI_STATUS  Status = LocateHandle (SearchType, Protocol, SearchKey, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  // Allocated on behalf of the caller, who owns and frees it.
  uint64_t  SavedFail = mFailAllocationAt;
  // The internal allocation is shielded from FailAllocation. The pending point is cleared and then
  // restored, and the count is taken back, so the test's Nth allocation still counts only the
  // caller's own allocations.
  mFailAllocationAt = 0;
  Status            = AllocatePool (EfiBootServicesData, Size, reinterpret_cast<VOID **>(Buffer));
  mAllocationCount--;
  mFailAllocationAt = SavedFail;
  if (EFI_ERROR (Status)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The second search fills the buffer; for ByRegisterNotify this is the call that consumes the
  // fresh handle.
  Status = LocateHandle (SearchType, Protocol, SearchKey, &Size, *Buffer);
  *NoHandles = Size / sizeof (EFI_HANDLE);
  return Status;
}

EFI_STATUS
Firmware::LocateProtocol (
  EFI_GUID  *Protocol,
  VOID      *Registration,
  VOID      **Interface
  )
{
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Interface = nullptr;
  // The first handle in installation order supplies the interface, which can be null even on
  // success.
  auto  Handles = HandlesWith (*Protocol);
  if (Handles.empty ()) {
    return EFI_NOT_FOUND;
  }

  *Interface = InterfaceOf (Handles.front (), *Protocol);
  return EFI_SUCCESS;
}

// ---- Images.

ImageRecord *
Firmware::NewImage (
  EFI_HANDLE         Parent,
  const std::string  &Name
  )
{
  auto  Image = std::make_unique<ImageRecord>();

  // The loaded-image protocol lives inside the record. The record is heap-owned, so the interface
  // pointer stays valid as mImages grows.
  memset (&Image->LoadedImage, 0, sizeof (Image->LoadedImage));
  Image->LoadedImage.Revision     = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->LoadedImage.ParentHandle = Parent;
  Image->LoadedImage.SystemTable  = &mSystemTable;
  Image->Parent                   = Parent;
  Image->Name                     = Name;
  ImageRecord  *Raw = Image.get ();
  mImages.push_back (std::move (Image));
  EFI_HANDLE  Handle = nullptr;
  EFI_GUID    Guid   = gEfiLoadedImageProtocolGuid;
  // The image's handle is a new handle carrying only the loaded-image protocol; registrations for
  // that protocol are signalled as for any install.
  InstallProtocolInterface (&Handle, &Guid, EFI_NATIVE_INTERFACE, &Raw->LoadedImage);
  Raw->Handle = Handle;
  return Raw;
}

ImageRecord *
Firmware::FindImage (
  EFI_HANDLE  Handle
  ) const
{
  for (auto &Image : mImages) {
    // A null handle never matches, so a null parent or image handle is refused by callers.
    if ((Image->Handle == Handle) && (Handle != nullptr)) {
      return Image.get ();
    }
  }

  return nullptr;
}

bool
Firmware::IsUnloaded (
  EFI_HANDLE  Image
  ) const
{
  ImageRecord  *Record = FindImage (Image);

  // Handles that are not images count as not unloaded.
  return (Record != nullptr) && Record->Unloaded;
}

EFI_HANDLE
Firmware::RunningImage () const
{
  // The stack's bottom entry is the core image, so null appears only if the stack has been
  // emptied.
  return mImageStack.empty () ? nullptr : mImageStack.back ();
}

std::vector<const ImageRecord *>
Firmware::StartedImages () const
{
  std::vector<const ImageRecord *>  Result;

  for (auto &Image : mImages) {
    // Images stay listed after unloading, since Started is never cleared; only the core image is
    // left out.
    if (Image->Started && (Image->Handle != mCoreImage)) {
      Result.push_back (Image.get ());
    }
  }

  return Result;
}

void
Firmware::CheckImageLeftovers (
  ImageRecord  *Image
  )
{
  // Reports each leftover separately: every live event, key notification registration and pool
  // block still owned by the image.
  for (auto &E : mEvents) {
    if (E->Alive && (E->Owner == Image->Handle)) {
      Fault ("an event of image '" + Image->Name + "' outlives the image");
    }
  }

  for (auto &K : mKeyboards) {
    for (auto &R : K->Registrations) {
      if (R->Alive && (R->OwnerImage == Image->Handle)) {
        Fault ("a key notification of image '" + Image->Name + "' outlives the image");
      }
    }
  }

  for (auto &Block : mPool) {
    if (Block.second.Owner == Image->Handle) {
      Fault ("pool of image '" + Image->Name + "' outlives the image");
    }
  }
}

void
Firmware::UnloadImageRecord (
  ImageRecord  *Image
  )
{
  // Marked unloaded first, so notifications of its surviving events are refused from now on.
  // Removing the loaded-image protocol kills the handle if that was its only protocol.
  Image->Unloaded = true;
  UninstallProtocolInterface (Image->Handle, &gEfiLoadedImageProtocolGuid, &Image->LoadedImage);
  CheckImageLeftovers (Image);
}

void
Firmware::AddProgram (
  const std::string  &Name,
  Program            Run
  )
{
  // A second program under the same name replaces the first. Volume files name programs by these
  // keys.
  mPrograms[Name] = std::move (Run);
}

size_t
DevicePathBytes (
  const void  *Path,
  size_t      Limit
  )
{
  const uint8_t  *Bytes = static_cast<const uint8_t *>(Path);
  size_t         Offset = 0;

  while (Offset + 4 <= Limit) {
    // Each node's length is the little-endian 16-bit value in bytes 2 and 3.
    uint16_t  Length = Bytes[Offset + 2] | (Bytes[Offset + 3] << 8);
    if ((Bytes[Offset] == END_DEVICE_PATH_TYPE) && (Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      // The size includes the 4-byte end node; e.g. one 12-byte node followed by the end node
      // gives 16.
      return Offset + 4;
    }

    // A length below 4 would stop the walk from advancing, so such a path is treated as malformed
    // and 0 is returned.
    if (Length < 4) {
      return 0;
    }

    Offset += Length;
  }

  return 0;
}

namespace {

std::u16string
Lower (
  std::u16string  Text
  )
{
  // Folds only ASCII letters; other characters compare as they are.
  for (auto &C : Text) {
    if ((C >= u'A') && (C <= u'Z')) {
      C = C - u'A' + u'a';
    }
  }

  return Text;
}

}  // namespace

EFI_STATUS
Firmware::LoadImage (
  BOOLEAN                   BootPolicy,
  EFI_HANDLE                Parent,
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  VOID                      *Source,
  UINTN                     SourceSize,
  EFI_HANDLE                *ImageHandle
  )
{
  if (mTpl >= TPL_NOTIFY) {
    // Loading at too high a TPL is recorded as a fault, and the load still goes ahead.
    Fault ("LoadImage at TPL_NOTIFY or above");
  }

  if (ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  ImageRecord  *ParentImage = FindImage (Parent);
  // The parent must be a known image that has not been unloaded.
  if ((ParentImage == nullptr) || ParentImage->Unloaded) {
    return EFI_INVALID_PARAMETER;
  }

  if ((Source == nullptr) && (DevicePath == nullptr)) {
    return EFI_NOT_FOUND;
  }

  if (Source != nullptr) {
    Fault ("LoadImage from a memory buffer is not modelled");
    return EFI_LOAD_ERROR;
  }

  size_t  PathSize = DevicePathBytes (DevicePath);
  if (PathSize == 0) {
    return EFI_NOT_FOUND;
  }

  Bytes  Path (reinterpret_cast<uint8_t *>(DevicePath), reinterpret_cast<uint8_t *>(DevicePath) + PathSize);

  // The volume whose device path leads the given one, then file-path nodes.
  for (auto &V : mVolumes) {
    if (!IsValidHandle (V->Handle)) {
      continue;
    }

    // The volume's path without its 4-byte end node must lead the given path; the nodes after it
    // name the file.
    size_t  Prefix = V->DevicePath.size () - 4;
    if ((Path.size () < Prefix + 4) || !std::equal (V->DevicePath.begin (), V->DevicePath.begin () + Prefix, Path.begin ())) {
      continue;
    }

    std::u16string  Name;
    size_t          Offset = Prefix;
    bool            Valid  = true;
    // The walk stops before the final end node. Every node before it must be a file-path media
    // node of at least 6 bytes, or this volume is skipped.
    while (Offset + 4 < Path.size ()) {
      uint16_t  Length = Path[Offset + 2] | (Path[Offset + 3] << 8);
      if ((Path[Offset] != MEDIA_DEVICE_PATH) || (Path[Offset + 1] != MEDIA_FILEPATH_DP) || (Length < 6)) {
        Valid = false;
        break;
      }

      std::u16string  Part;
      // Reads UTF-16LE characters up to a NUL or the end of the node.
      for (size_t Index = Offset + 4; Index + 1 < Offset + Length; Index += 2) {
        char16_t  C = Path[Index] | (Path[Index + 1] << 8);
        if (C == 0) {
          break;
        }

        Part.push_back (C);
      }

      // Parts are joined with a single backslash unless one side already has one; e.g. "\EFI" and
      // "Boot.efi" give "\EFI\Boot.efi".
      if (!Name.empty () && (Name.back () != u'\\') && (Part.empty () || (Part.front () != u'\\'))) {
        Name.push_back (u'\\');
      }

      Name   += Part;
      Offset += Length;
    }

    if (!Valid || Name.empty ()) {
      continue;
    }

    std::string  Program;
    // Case-insensitive on ASCII letters; when several entries match, the last one wins.
    for (auto &FileEntry : V->Files) {
      if (Lower (FileEntry.first) == Lower (Name)) {
        Program = FileEntry.second;
      }
    }

    if (Program.empty ()) {
      // A matching volume without the file ends the search; later volumes are not tried.
      return EFI_NOT_FOUND;
    }

    if (mPrograms.count (Program) == 0) {
      return EFI_LOAD_ERROR;
    }

    // An access-denied verdict refuses the image before any measurement and creates no handle.
    if (mImageVerdict == EFI_ACCESS_DENIED) {
      return EFI_ACCESS_DENIED;
    }

    // DxeTpm2MeasureBootLib, a security handler of the image load: a
    // measurement that fails refuses the image.
    if ((mTpm2 != nullptr) && mTpm2->Present) {
      EFI_STATUS  Measured = mTpm2->Measure (4, EV_EFI_BOOT_SERVICES_APPLICATION, Bytes (Program.begin (), Program.end ()), Path);
      // A full event log does not refuse the image; any other measurement error does.
      if (EFI_ERROR (Measured) && (Measured != EFI_VOLUME_FULL)) {
        return Measured;
      }
    }

    ImageRecord  *Image = NewImage (Parent, Program);
    Image->DevicePath               = Path;
    Image->DeviceHandle             = V->Handle;
    Image->FilePath                 = Name;
    // A security-violation verdict still creates the image and returns its handle with that
    // status; StartImage then refuses to run it.
    Image->LoadStatus               = mImageVerdict;
    Image->LoadedImage.DeviceHandle = V->Handle;
    *ImageHandle                    = Image->Handle;
    return (mImageVerdict == EFI_SECURITY_VIOLATION) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS
Firmware::StartImage (
  EFI_HANDLE  ImageHandle,
  UINTN       *ExitDataSize,
  CHAR16      **ExitData
  )
{
  ImageRecord  *Image = FindImage (ImageHandle);

  // Each image starts at most once; a second start or a start after unloading is refused.
  if ((Image == nullptr) || Image->Unloaded || Image->Started) {
    return EFI_INVALID_PARAMETER;
  }

  if (EFI_ERROR (Image->LoadStatus)) {
    Fault ("StartImage of an image that failed verification");
    return Image->LoadStatus;
  }

  // Starting above TPL_CALLBACK is recorded as a fault, and the start still goes ahead.
  if (mTpl > TPL_CALLBACK) {
    Fault ("StartImage above TPL_CALLBACK");
  }

  Image->Started  = true;
  Image->StartTpl = mTpl;
  PushImage (Image->Handle);
  // The program registered under the image's name runs with the image pushed, so its pool and
  // events belong to it.
  EFI_STATUS  Status = mPrograms[Image->Name](Image->Handle, &mSystemTable);
  PopImage ();
  Image->ExitStatus = Status;
  // No exit data is modelled; callers always get an empty result.
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }

  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }

  // An application is unloaded when it exits.
  UnloadImageRecord (Image);
  return Status;
}

EFI_STATUS
Firmware::UnloadImage (
  EFI_HANDLE  ImageHandle
  )
{
  ImageRecord  *Image = FindImage (ImageHandle);

  if ((Image == nullptr) || Image->Unloaded) {
    return EFI_INVALID_PARAMETER;
  }

  // Only loaded, never-started images can be unloaded here. A driver left resident by StartDriver
  // gets EFI_UNSUPPORTED.
  if (Image->Started) {
    return EFI_UNSUPPORTED;
  }

  UnloadImageRecord (Image);
  return EFI_SUCCESS;
}

EFI_STATUS
Firmware::StartDriver (
  const DriverImage  &Driver,
  EFI_HANDLE         *ImageHandle
  )
{
  // No LoadImage step and no thunk is involved; the driver becomes a child of the core image and
  // counts as started before its entry point runs.
  ImageRecord  *Image = NewImage (mCoreImage, Driver.Name);

  Image->Started  = true;
  Image->StartTpl = mTpl;
  if (ImageHandle != nullptr) {
    *ImageHandle = Image->Handle;
  }

  // A fresh load: module data back to its load values, then the table
  // globals as UefiBootServicesTableLib's constructor sets them.
  Driver.ResetModuleState ();
  // Only these three globals are reset; gDS keeps whatever value it has.
  gImageHandle = Image->Handle;
  gST          = &mSystemTable;
  gBS          = &mBootServices;

  PushImage (Image->Handle);
  EFI_STATUS  Status = Driver.Entry (Image->Handle, &mSystemTable);
  PopImage ();
  Image->ExitStatus = Status;
  // A failing driver is unloaded and checked for leftovers. A successful one stays resident with
  // its handle and loaded-image protocol.
  if (EFI_ERROR (Status)) {
    UnloadImageRecord (Image);
  }

  return Status;
}

}  // namespace zqdxe
