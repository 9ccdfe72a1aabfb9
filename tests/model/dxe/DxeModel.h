// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Behavioural model of the DXE boot-services environment, written from the
// UEFI specification and the EDK II DXE core's documented behaviour: pool,
// events and TPL, the handle and protocol database, images, keyboards,
// disks, file systems and the memory-mapped flash data area.
//
// One Firmware object is "the platform" for one test. Its boot-services
// table is what gBS points at while it exists. Everything a caller does
// wrong (double free, TPL raised downwards, an event outliving its image,
// a file handle closed twice ...) is recorded in Faults(); a clean run
// leaves that list empty.

#ifndef ZQ_DXE_MODEL_H_
#define ZQ_DXE_MODEL_H_

extern "C" {
#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Guid/FileSystemInfo.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextInEx.h>
#include <PiDxe.h>
#include <Protocol/MmCommunication.h>
#include <Protocol/MmCommunication2.h>
// Older trees' TPM structure headers (2022.11) name fields "operator" and
// "xor": the model is built with -fno-operator-names for the second, and
// the first is renamed while they are read.
#define operator  TpmOperatorField
#include <Protocol/Tcg2Protocol.h>
#include <IndustryStandard/UefiTcgPlatform.h>
#undef operator
}

// MdePkg's X64 ProcessorBind.h makes every later declaration hidden (it is
// meant for PE images); host libraries declared after it must stay visible.
#pragma GCC visibility push (default)

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zqdxe {

using Bytes = std::vector<uint8_t>;

std::string GuidName (const EFI_GUID &Guid);
bool        SameGuid (const EFI_GUID &A, const EFI_GUID &B);

// ---------------------------------------------------------------------------
// Device paths and sector images.
// ---------------------------------------------------------------------------

// Builds device paths node by node; End() appends the end node.
class DevicePathBuilder {
public:
  DevicePathBuilder &Pci (uint8_t Device, uint8_t Function);
  DevicePathBuilder &Sata (uint16_t HbaPort, uint16_t PortMultiplier = 0xFFFF, uint16_t Lun = 0);
  DevicePathBuilder &Usb (uint8_t ParentPort, uint8_t Interface);
  DevicePathBuilder &Nvme (uint32_t NamespaceId);
  DevicePathBuilder &HardDrive (uint32_t PartitionNumber, uint64_t Start, uint64_t Size, uint8_t MbrType = MBR_TYPE_PCAT, uint8_t SignatureType = SIGNATURE_TYPE_MBR);
  DevicePathBuilder &File (const std::u16string &Name);
  DevicePathBuilder &Raw (uint8_t Type, uint8_t SubType, const Bytes &Body);
  DevicePathBuilder &RawNode (const Bytes &WholeNode);  // header bytes given as they are
  DevicePathBuilder &EndInstance ();
  Bytes             End () const;   // path + end node
  Bytes             Nodes () const; // path without end node

private:
  Bytes  mBytes;
};

// Sector 0 with up to four primary records.
class MbrBuilder {
public:
  MbrBuilder ();
  MbrBuilder &Record (int Number, uint8_t Type, uint32_t StartLba, uint32_t SizeInLba, uint8_t Boot = 0);
  MbrBuilder &Signature (uint8_t Low, uint8_t High);  // bytes 510 and 511
  Bytes       Build () const { return mSector; }
  static Bytes GptProtective (uint32_t DiskBlocks);

private:
  Bytes  mSector;
};

// Size of a well-formed device path (end node included), bounded.
size_t DevicePathBytes (const void *Path, size_t Limit = 0x10000);

// ---------------------------------------------------------------------------
// Devices.
// ---------------------------------------------------------------------------

struct DiskConfig {
  Bytes      DevicePath;                 // with end node
  uint32_t   BlockSize        = 512;
  EFI_LBA    LastBlock        = 0x00FFFFFF;
  bool       RemovableMedia   = false;
  bool       LogicalPartition = false;
  bool       MediaPresent     = true;
  uint32_t   IoAlign          = 0;
  uint32_t   MediaId          = 1;
};

class Disk {
public:
  EFI_BLOCK_IO_PROTOCOL  BlockIo;        // must stay first
  EFI_BLOCK_IO_MEDIA     Media;
  EFI_HANDLE             Handle = nullptr;
  Bytes                  DevicePath;
  std::map<EFI_LBA, Bytes>  Blocks;      // sparse contents; missing blocks read as zero
  unsigned               Reads = 0;      // ReadBlocks calls, successful or not

  void WriteBytes (uint64_t Offset, const Bytes &Data);
};

class File;

class Volume {
public:
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  FileSystem;  // must stay first
  EFI_HANDLE                       Handle = nullptr;
  Bytes                            DevicePath;
  std::u16string                   Label;
  Disk                             *Partition = nullptr;   // its logical-partition Block I/O, if any
  unsigned                         OpenVolumeCalls = 0;
  unsigned                         GetInfoCalls    = 0;
  // Files by path from the root ("\DIR\NAME.EFI"); matched without case as
  // FAT does. The value names a program registered with AddProgram.
  std::map<std::u16string, std::string>  Files;

  void AddFile (const std::u16string &Path, const std::string &Program);
};

class File {
public:
  EFI_FILE_PROTOCOL  Protocol;   // must stay first
  Volume             *Owner = nullptr;
  bool               Open   = true;
};

// A keyboard as the console drivers present it: a key queue for
// ReadKeyStrokeEx and key notifications matched like the EDK II keyboard
// drivers do (scan code and character always; shift and toggle state only
// when the registration gives a non-zero value for them). Matching
// notifications run from an event at TPL_CALLBACK, as the keyboard drivers
// dispatch them.
//
// A terminal (a serial console, as TerminalDxe presents it) matches on scan
// code and character alone and reports keys with no shift or toggle state:
// Ctrl+backslash typed on it arrives as the control character 0x1C.
//
// Unplugging a keyboard uninstalls it and frees its interface as the USB
// stack does: every member becomes a trap that records a fault, and under
// AddressSanitizer the interface memory is poisoned as well.
enum class KeyboardKind { Usb, Terminal };

class Keyboard {
public:
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  TextInputEx;  // must stay first
  EFI_HANDLE                         Handle = nullptr;
  Bytes                              DevicePath;
  KeyboardKind                       Kind      = KeyboardKind::Usb;
  bool                               Unplugged = false;

  struct Registration {
    EFI_KEY_DATA             Key;
    EFI_KEY_NOTIFY_FUNCTION  Function;
    EFI_HANDLE               OwnerImage;
    bool                     Alive;
  };
  ~Keyboard ();

  std::vector<std::unique_ptr<Registration>>  Registrations;
  std::deque<EFI_KEY_DATA>                    Queue;     // for ReadKeyStrokeEx
  std::deque<EFI_KEY_DATA>                    Pending;   // awaiting notification
  EFI_EVENT                                   NotifyEvent = nullptr;
  unsigned                                    ReadKeyStrokeCalls = 0;

  // Key press as the keyboard reports it: into the queue, and into the
  // notification process. Runs notifications now when the TPL allows.
  void   Press (const EFI_KEY_DATA &Key);
  size_t LiveRegistrations () const;
  std::vector<const Registration *> LiveRegistrationList () const;
};

EFI_KEY_DATA CtrlBackslash (bool LeftCtrl);
EFI_KEY_DATA PlainKey (CHAR16 Char, UINT16 Scan = SCAN_NULL, UINT32 Shift = EFI_SHIFT_STATE_VALID);
EFI_KEY_DATA TerminalKey (CHAR16 Char);   // no shift or toggle state, as a terminal reports keys
constexpr CHAR16  kTerminalCtrlBackslash = 0x1C;

// What a loader that boots on does first (UefiLib's EfiSignalEventReadyToBoot):
// create an event in the ready-to-boot group, signal it and close it, through
// the boot services of the system table the image was given.
void SignalReadyToBootFromImage (EFI_SYSTEM_TABLE *SystemTable);

// ---------------------------------------------------------------------------
// Images.
// ---------------------------------------------------------------------------

// A program behind an image file: it runs as the image's entry point and may
// call back into the firmware through the system table it gets.
using Program = std::function<EFI_STATUS (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;

struct ImageRecord {
  EFI_HANDLE                 Handle = nullptr;
  EFI_HANDLE                 Parent = nullptr;
  std::string                Name;           // program name, or the driver's name
  Bytes                      DevicePath;     // as given to LoadImage
  EFI_HANDLE                 DeviceHandle = nullptr;   // volume the file came from
  std::u16string             FilePath;
  EFI_STATUS                 LoadStatus = EFI_SUCCESS; // EFI_SECURITY_VIOLATION: must not start
  bool                       Started    = false;
  bool                       Unloaded   = false;
  EFI_STATUS                 ExitStatus = EFI_SUCCESS;
  EFI_TPL                    StartTpl   = 0;
  EFI_LOADED_IMAGE_PROTOCOL  LoadedImage;
};

// What a host-built driver offers to be "loaded": a reset of its module
// state to load values (a fresh image) and its real entry.
struct DriverImage {
  std::string                 Name;
  std::function<void ()>      ResetModuleState;
  EFI_IMAGE_ENTRY_POINT       Entry;
};

// ---------------------------------------------------------------------------
// MM communication.
// ---------------------------------------------------------------------------

// How the platform carries a message into MM. Traditional: the SMM IPL
// hands the caller's buffer to SMM in place, and after SMM ready-to-lock the
// SMM core takes it only inside a runtime-services code/data, reserved or
// ACPI NVS entry of the memory map as it was at end of DXE
// (EFI_ACCESS_DENIED otherwise; SignalEndOfDxe, SignalSmmReadyToLock).
// Standalone: MmCommunicationDxe copies the message into its fixed
// communication buffer (512 KiB; beyond it, or when the caller's size is
// not header plus MessageLength exactly, EFI_INVALID_PARAMETER, as
// StandaloneMmPkg's driver answers rather than EFI_BAD_BUFFER_SIZE), the MM core
// gives the handler a copy of that in MMRAM, and what the handler leaves is
// copied back, so where the caller's buffer lies does not matter.
enum class MmKind { Traditional, Standalone };

// An MM handler as the MM core calls it: the message data and its size,
// both the handler's to change. Its status goes back through the MM core's
// rules: EFI_SUCCESS (or one of the interrupt warnings) is EFI_SUCCESS to
// the sender, anything else EFI_NOT_FOUND.
using MmHandler = std::function<EFI_STATUS (uint8_t *Data, UINTN *Size)>;

// One Communicate call as the platform saw it.
struct MmDelivery {
  unsigned    Revision;       // 1: EFI_MM_COMMUNICATION_PROTOCOL, 2: ..._COMMUNICATION2_...
  EFI_GUID    HeaderGuid;
  Bytes       Message;        // the message data MM was given (empty when refused at the gate)
  const void  *Buffer;        // the caller's buffer
  EFI_TPL     Tpl;            // TPL of the caller
  bool        DuringExitBootServices;
  EFI_STATUS  Returned;       // what the caller was told
};

constexpr UINTN  kStandaloneCommBufferSize = 512 * 1024;

// Pages of the platform's MM communication region as OVMF's
// SmmCommunicationBufferDxe makes it: its default of 4 pages (16 KiB) on
// Traditional SMM; on Standalone MM the MM communication buffer itself
// (the gMmCommBufferHobGuid HOB, PcdMmCommBufferPages), 512 KiB.
constexpr UINTN  kTraditionalRegionPages = 4;
constexpr UINTN  kStandaloneRegionPages  = kStandaloneCommBufferSize / EFI_PAGE_SIZE;

// ---------------------------------------------------------------------------
// TPM 2.0.
// ---------------------------------------------------------------------------

Bytes Sha256 (const void *Data, size_t Size);

// One event of the TPM's event log.
struct TcgEvent {
  uint32_t  Pcr;
  uint32_t  Type;
  Bytes     Digest;     // SHA-256
  Bytes     Data;       // the event data
};

// A TPM 2.0 with a SHA-256 bank behind EFI_TCG2_PROTOCOL, as Tcg2Dxe
// presents it. HashLogExtendEvent checks its parameters as Tcg2Dxe does,
// hashes the data, extends the PCR and appends the event to the log.
// GetCapability reports TPMPresentFlag. LoadImage of a file measures the
// image as DxeTpm2MeasureBootLib does: EV_EFI_BOOT_SERVICES_APPLICATION in
// PCR 4, its digest the hash of the program's name (the model's stand-in for
// an Authenticode digest), its data the image's device path.
class Tpm2 {
public:
  EFI_TCG2_PROTOCOL  Protocol;      // must stay first
  EFI_HANDLE         Handle = nullptr;
  bool               Present = true;       // TPMPresentFlag
  // The log has no room: the PCR is still extended, the event not logged,
  // and the caller gets EFI_VOLUME_FULL.
  bool               LogFull = false;
  // The TPM stops answering: the extend fails with EFI_DEVICE_ERROR, after
  // which Tcg2Dxe reports the TPM as not present.
  bool               DeviceFails = false;
  std::array<Bytes, 24>  Pcr;
  std::vector<TcgEvent>  Log;

  Tpm2 ();
  // The value the log's events give PCR Index, replayed from zero.
  Bytes Replay (uint32_t Index) const;
  // Measure (hash, extend, log) as HashLogExtendEvent does.
  EFI_STATUS Measure (uint32_t Index, uint32_t Type, const Bytes &Data, const Bytes &EventData);
};

// ---------------------------------------------------------------------------
// The platform.
// ---------------------------------------------------------------------------

class Firmware {
public:
  Firmware ();
  ~Firmware ();
  Firmware (const Firmware &)            = delete;
  Firmware &operator= (const Firmware &) = delete;

  static Firmware &Current ();

  EFI_SYSTEM_TABLE  *SystemTable () { return &mSystemTable; }
  EFI_BOOT_SERVICES *BootServices () { return &mBootServices; }
  EFI_HANDLE        FirmwareImage () const { return mCoreImage; }

  // Caller errors seen so far; empty in a clean run.
  const std::vector<std::string> &Faults () const { return mFaults; }
  void                            Fault (const std::string &What);

  // --- Fault injection. Every boot service and every modelled protocol
  // member counts as one call. The chosen call returns Status and does
  // nothing else.
  void     FailCall (uint64_t Number, EFI_STATUS Status);   // 1-based, counted from now
  void     FailService (const std::string &Name, unsigned Nth, EFI_STATUS Status);  // Nth call of Name, 1-based
  void     FailAllocation (unsigned Nth);                   // Nth AllocatePool from now
  void     ClearInjections ();
  uint64_t CallCount () const { return mCallCount; }
  unsigned Calls (const std::string &Name) const;
  const std::vector<std::string> &CallLog () const { return mCallLog; }
  bool     Enter (const char *Name, EFI_STATUS *Injected);  // used by the thunks

  // --- Pool.
  struct PoolBlock {
    size_t           Size;
    EFI_MEMORY_TYPE  Type;
    EFI_HANDLE       Owner;   // image running when it was allocated
    void             *Raw;
    bool             InEndOfDxeView = false;   // in the MM core's view of end of DXE
  };
  size_t              LivePoolCount () const { return mPool.size (); }
  std::vector<void *> LivePool () const;
  bool                IsLivePool (const void *Buffer) const { return mPool.count (const_cast<void *>(Buffer)) != 0; }
  size_t              PoolSize (const void *Buffer) const;
  void                Release (void *Buffer);   // FreePool on behalf of a test

  // --- TPL and events.
  EFI_TPL CurrentTpl () const { return mTpl; }
  void    SetTpl (EFI_TPL Tpl) { mTpl = Tpl; }   // as a test's starting point only
  size_t  LiveEventCount () const;
  bool    IsLiveEvent (EFI_EVENT Event) const;
  size_t  EventsInGroup (const EFI_GUID &Group) const;
  // Signal an event group the way the boot manager does (UefiLib's
  // EfiEventGroupSignal): an event in the group is created, signalled and
  // closed, at the current TPL.
  void    SignalEventGroup (const EFI_GUID &Group);
  void    SignalReadyToBoot () { SignalEventGroup (gEfiEventReadyToBootGuid); }

  // --- Memory maps. GetMemoryMap answers with Map() (48-byte descriptors,
  // as the DXE core lays them out), the DXE services' GetMemorySpaceMap
  // with GcdMap() in a boot-services pool buffer the caller frees. The map
  // key changes with every change of the map.
  static constexpr UINTN  kDescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR) + sizeof (UINT64);
  void                                            SetMemoryMap (const std::vector<EFI_MEMORY_DESCRIPTOR> &Map);
  const std::vector<EFI_MEMORY_DESCRIPTOR>        &MemoryMap () const { return mMemoryMap; }
  void                                            SetGcdMap (const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &Map) { mGcdMap = Map; }
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &GcdMap () const { return mGcdMap; }
  UINTN                                           MapKey () const { return mMapKey; }
  // The next Count pool allocations each take fresh pages: one page of the
  // highest conventional entry becomes an entry of the allocation's type.
  void                                            SplitMapOnAllocations (unsigned Count) { mSplitsLeft = Count; }
  // A small machine: conventional, boot-services, runtime, reserved, ACPI
  // and MMIO entries, and a GCD map of system memory, reserved and MMIO.
  void                                            UseTypicalMaps ();
  EFI_DXE_SERVICES                                *DxeServices () { return &mDxeServices; }

  // --- ExitBootServices, as a loader calls it (with the current map key):
  // the group's notifications run, during which memory allocation services
  // are a fault; afterwards every boot service is.
  EFI_STATUS ExitBootServices (EFI_HANDLE Image, UINTN MapKey);
  bool       BootServicesEnded () const { return mBootServicesEnded; }

  // --- End of DXE and SMM ready-to-lock, as OVMF's BDS signals them
  // (PlatformBootManagerBeforeConsole), and the MM core's buffer check.
  // SignalEndOfDxe(): the gEfiEndOfDxeEventGroupGuid group is signalled;
  // the MM core takes its view of memory (SmmMemLib's end-of-DXE
  // notification reads the memory map and keeps its runtime-services,
  // reserved and ACPI NVS entries) after the group's other notifications,
  // or before them with MmViewBeforeEndOfDxeNotifications(true) (the SMM
  // IPL's event runs first when it was created last). Pool counts as one
  // entry per block: a block of those types live when the view is taken is
  // in it, later ones are not (the strict case of a runtime pool with no
  // room left in the pages it had at end of DXE).
  // SignalSmmReadyToLock(): from then on a Traditional MM communication
  // buffer outside the view gets EFI_ACCESS_DENIED and reaches no handler
  // ("SmmIsBufferOutsideSmmValid: Not in ValidCommunicationRegion").
  void SignalEndOfDxe ();
  void MmViewBeforeEndOfDxeNotifications (bool Before) { mMmViewFirst = Before; }
  void SignalSmmReadyToLock () { mMmLocked = true; }
  bool EndOfDxeSignalled () const { return mEndOfDxe; }
  bool InEndOfDxeView (const void *Buffer, UINTN Size) const;

  // --- The platform's MM communication region (SmmCommunicationBufferDxe):
  // Pages pages of reserved memory, allocated now, described by an
  // EDKII_PI_SMM_COMMUNICATION_REGION_TABLE of one entry (type conventional
  // while free) installed as the gEdkiiPiSmmCommunicationRegionTableGuid
  // configuration table. Returns the region's first byte.
  void *InstallCommunicationRegion (UINTN Pages);
  // Every MM communication whose buffer lay in the region.
  unsigned RegionDeliveries () const { return mRegionDeliveries; }
  void     *CommunicationRegion () const { return mRegion; }
  UINTN    CommunicationRegionSize () const { return mRegionSize; }

  // --- MM communication: installs the protocols of the given revisions
  // (each on a handle of its own) carrying messages as Kind does.
  void InstallMmCommunication (MmKind Kind, bool Revision2, bool Revision1);
  void SetMmHandler (const EFI_GUID &HandlerType, MmHandler Handler);
  const std::vector<MmDelivery> &MmDeliveries () const { return mMmDeliveries; }
  EFI_STATUS MmCommunicate (unsigned Revision, VOID *CommBuffer, UINTN *CommSize);
  EFI_MEMORY_TYPE PoolType (const void *Buffer) const;   // EfiMaxMemoryType when not live pool

  // --- DEBUG output of the driver (DebugLib): level, format string and the
  // line as a DEBUG firmware prints it.
  struct DebugLine {
    UINTN        Level;
    std::string  Format;
    std::string  Text;
  };
  const std::vector<DebugLine> &DebugLines () const { return mDebugLines; }
  void RecordDebug (UINTN Level, const char *Format, const std::string &Text) { mDebugLines.push_back ({ Level, Format, Text }); }
  // Every line printed so far whose text contains Part.
  std::vector<std::string> DebugTextWith (const std::string &Part) const;

  // --- Handles and protocols.
  EFI_HANDLE Install (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void       Uninstall (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  bool       IsValidHandle (EFI_HANDLE Handle) const;
  void       *InterfaceOf (EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  size_t     LiveProtocolNotifyCount () const;

  // --- Devices.
  Keyboard *PlugKeyboard (KeyboardKind Kind = KeyboardKind::Usb);
  void     UnplugKeyboard (Keyboard *K);
  Disk     *AddDisk (const DiskConfig &Config, const Bytes &Sector0);
  // A volume: a handle with the device path, a file system with Label and,
  // when Partition is given, a logical-partition Block I/O as the partition
  // driver installs it.
  Volume *AddVolume (const Bytes &DevicePath, const std::u16string &Label, bool WithPartitionBlockIo = true);
  size_t  OpenFileCount () const;

  // --- TPM 2.0: installs EFI_TCG2_PROTOCOL on a handle of its own.
  Tpm2 *InstallTpm2 ();
  Tpm2 *Tpm () const { return mTpm2.get (); }

  // --- Images.
  void AddProgram (const std::string &Name, Program Run);
  // Next LoadImage of a file answers with this status: EFI_SECURITY_VIOLATION
  // (image loaded, must not start) or EFI_ACCESS_DENIED (nothing loaded).
  void SetImageVerdict (EFI_STATUS Status) { mImageVerdict = Status; }
  // Load and start a host-built driver as the DXE dispatcher does. An error
  // status unloads the image again.
  EFI_STATUS StartDriver (const DriverImage &Driver, EFI_HANDLE *ImageHandle = nullptr);
  const std::vector<std::unique_ptr<ImageRecord>> &Images () const { return mImages; }
  std::vector<const ImageRecord *> StartedImages () const;
  ImageRecord *FindImage (EFI_HANDLE Handle) const;
  bool         IsUnloaded (EFI_HANDLE Image) const;
  EFI_HANDLE   RunningImage () const;

  // ---- Boot services (the table's thunks call these).
  EFI_TPL    RaiseTpl (EFI_TPL NewTpl);
  void       RestoreTpl (EFI_TPL NewTpl);
  EFI_STATUS AllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool (VOID *Buffer);
  EFI_STATUS CreateEventEx (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, CONST VOID *Context, CONST EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS SignalEvent (EFI_EVENT Event);
  EFI_STATUS CloseEvent (EFI_EVENT Event);
  EFI_STATUS InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface);
  EFI_STATUS UninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS OpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS RegisterProtocolNotify (EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS LocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LoadImage (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS StartImage (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS UnloadImage (EFI_HANDLE ImageHandle);
  EFI_STATUS GetMemoryMap (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  EFI_STATUS GetMemorySpaceMap (UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);

  // Internal records, public for the device thunks.
  struct Event;
  struct HandleRecord;
  struct NotifyRecord;
  Event        *AsEvent (EFI_EVENT Event) const;
  HandleRecord *AsHandle (EFI_HANDLE Handle) const;
  Volume       *VolumeOf (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This) const;
  File         *NewFile (Volume *Owner);
  File         *FileOf (EFI_FILE_PROTOCOL *This) const;
  Keyboard     *KeyboardOf (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This) const;
  Disk         *DiskOf (EFI_BLOCK_IO_PROTOCOL *This) const;
  void         PushImage (EFI_HANDLE Image) { mImageStack.push_back (Image); }
  void         PopImage () { mImageStack.pop_back (); }

private:
  void       DispatchNotifies (EFI_TPL Priority);
  void       AcquireLock ();
  void       ReleaseLock ();
  void       NotifyEvent (Event *E);
  void       UnloadImageRecord (ImageRecord *Image);
  void       CheckImageLeftovers (ImageRecord *Image);
  ImageRecord *NewImage (EFI_HANDLE Parent, const std::string &Name);
  std::vector<EFI_HANDLE> HandlesWith (const EFI_GUID &Protocol) const;

  EFI_SYSTEM_TABLE   mSystemTable;
  EFI_BOOT_SERVICES  mBootServices;
  EFI_HANDLE         mCoreImage = nullptr;

  std::vector<std::string>  mFaults;
  std::vector<std::string>  mCallLog;
  std::map<std::string, unsigned>  mCallsByName;
  uint64_t                  mCallCount = 0;
  struct Injection {
    std::string  Name;   // empty: by call number
    uint64_t     When;   // call number, or Nth call of Name
    EFI_STATUS   Status;
  };
  std::vector<Injection>    mInjections;
  uint64_t                  mAllocationCount = 0;
  uint64_t                  mFailAllocationAt = 0;

  std::map<void *, PoolBlock>  mPool;

  EFI_TPL                   mTpl = TPL_APPLICATION;
  uint64_t                  mEventPending = 0;
  std::deque<Event *>       mQueue[TPL_HIGH_LEVEL + 1];
  std::vector<EFI_TPL>      mLockOwner;
  std::vector<std::unique_ptr<Event>>  mEvents;

  std::vector<std::unique_ptr<HandleRecord>>  mHandles;
  std::map<std::string, std::vector<HandleRecord *>>  mInstallOrder;  // per protocol GUID
  std::vector<std::unique_ptr<NotifyRecord>>  mNotifies;

  std::vector<std::unique_ptr<Keyboard>>  mKeyboards;
  std::vector<std::unique_ptr<Disk>>      mDisks;
  std::vector<std::unique_ptr<Volume>>    mVolumes;
  std::vector<std::unique_ptr<File>>      mFiles;

  std::map<std::string, Program>          mPrograms;
  std::vector<std::unique_ptr<ImageRecord>>  mImages;
  std::vector<EFI_HANDLE>                 mImageStack;
  EFI_STATUS                              mImageVerdict = EFI_SUCCESS;
  std::unique_ptr<Tpm2>                   mTpm2;

  void       SplitMapFor (EFI_MEMORY_TYPE Type);
  std::vector<EFI_MEMORY_DESCRIPTOR>            mMemoryMap;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>  mGcdMap;
  UINTN                                   mMapKey = 1;
  unsigned                                mSplitsLeft = 0;
  EFI_DXE_SERVICES                        mDxeServices;
  bool                                    mInExitBootServices = false;
  bool                                    mBootServicesEnded  = false;

  MmKind                                  mMmKind = MmKind::Traditional;
  EFI_MM_COMMUNICATION_PROTOCOL           mMmCommunication;
  EFI_MM_COMMUNICATION2_PROTOCOL          mMmCommunication2;
  std::map<std::string, MmHandler>        mMmHandlers;
  std::vector<MmDelivery>                 mMmDeliveries;
  Bytes                                   mMmCommBuffer;     // Standalone: MmCommunicationDxe's fixed buffer

  std::vector<DebugLine>                  mDebugLines;

  bool                                    mEndOfDxe     = false;
  bool                                    mMmViewFirst  = false;
  bool                                    mMmLocked     = false;
  void                                    TakeEndOfDxeView ();
  std::vector<EFI_CONFIGURATION_TABLE>    mConfigTables;
  Bytes                                   mRegionTable;
  void                                    *mRegion = nullptr;
  UINTN                                   mRegionSize = 0;
  unsigned                                mRegionDeliveries = 0;
};

// ---------------------------------------------------------------------------
// Flash data area, mapped at its real physical address in this process.
// ---------------------------------------------------------------------------

namespace Flash {
constexpr uint64_t kBase = 0xFFF1D000ull;
constexpr size_t   kSize = 0x1000;
uint8_t *Map ();                          // maps once per process; aborts if it cannot
void     Erase (uint8_t Value = 0xFF);    // whole area
void     Write (uint32_t Offset, const Bytes &Data);
void     WriteByte (uint32_t Offset, uint8_t Value);
}  // namespace Flash

}  // namespace zqdxe

#endif
