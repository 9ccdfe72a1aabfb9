/** @file
  Behavioural model of the PI SMM environment an SMM driver meets at load and
  afterwards, for host tests and fuzzing: boot services with LocateProtocol,
  EFI_SMM_BASE2_PROTOCOL, EFI_SMM_ACCESS2_PROTOCOL, an SMST with tracked SMRAM
  pool, SMI handler registration and dispatch (with the SMM core's rules on
  handler statuses), an SMM protocol database, and SmmMemLib's buffer check
  with the memory SMM page tables unmap at SMM ready-to-lock.

  SMRAM ranges can be backed by host memory the model owns, so host pointers
  cast to EFI_PHYSICAL_ADDRESS really lie "inside SMRAM".

  Every firmware call that can fail is numbered; FailCall(N) makes the N-th
  one fail, so a sweep can fail each call in turn.

  The same model stands for Standalone MM when built with
  MmKind::Standalone: no boot services at all (gBS, gST are NULL), the MM
  HOB list with the gEfiSmmSmramMemoryGuid HOB of the MMRAM ranges and one
  resource HOB per range MM page tables map outside MMRAM, MemLib's
  MmIsBufferOutsideMmValid checking against those ranges, and an MM core
  that copies each message from its fixed communication buffer into MMRAM
  before the handler sees it.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_SMM_MODEL_H_
#define ZQ_SMM_MODEL_H_

// Standard headers first: MdePkg's ProcessorBind.h makes every later
// declaration hidden when compiling position-independent code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <PiDxe.h>
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmCommunication.h>
}


namespace zqsmm {
/// Which MM model the firmware runs.
enum class MmKind {
  Traditional,   ///< SMM drivers loaded by the DXE-phase SMM core
  Standalone     ///< MM_STANDALONE drivers, no boot services
};

/// Firmware services the model provides, for call counts and fault rules.
enum class Service : unsigned {
  LocateProtocol,               ///< gBS->LocateProtocol
  GetSmstLocation,              ///< EFI_SMM_BASE2_PROTOCOL
  GetCapabilities,              ///< EFI_SMM_ACCESS2_PROTOCOL
  SmmAllocatePool,
  SmmFreePool,                  ///< counted, never failed
  SmiHandlerRegister,
  SmmInstallProtocolInterface,
  SmmRegisterProtocolNotify,
  SmmLocateProtocol,            ///< consumer side; counted, not numbered
  SmiManage,                    ///< counted, not numbered
  SmmIsBufferOutsideSmmValid,   ///< SmmMemLib; counted, not numbered
  MmIsBufferOutsideMmValid,     ///< MemLib (Standalone); counted, not numbered
  Count
};

/// One SMRAM pool block, live or freed (freed blocks stay quarantined).
struct PoolBlock {
  UINT8              *Base;
  UINTN              Size;
  EFI_MEMORY_TYPE    Type;
  bool               Freed;
  uint64_t           Serial;   ///< 1 for the first allocation, and so on
};

/// Outcome of one SMM communication, as the SMM core sees it.
struct CommunicateResult {
  EFI_STATUS    SmiManageStatus;  ///< what SmiManage returned (the handler's status)
  EFI_STATUS    ReturnStatus;     ///< what the sender is told: EFI_SUCCESS or EFI_NOT_FOUND, or EFI_ACCESS_DENIED for a buffer the core refuses
  UINTN         CommSizeAfter;    ///< message length the handler left behind
};

class SmmModel {
public:
  /// Becomes the current model and points gBS, gST and gImageHandle at it
  /// (Traditional), or leaves gBS and gST NULL (Standalone).
  explicit SmmModel (MmKind Kind = MmKind::Traditional);
  MmKind Kind () const { return mKind; }
  /// Releases all host memory and clears gBS, gST and gImageHandle.
  ~SmmModel ();
  SmmModel (const SmmModel &)            = delete;
  SmmModel &operator= (const SmmModel &) = delete;

  /// The model that firmware calls reach; aborts if there is none.
  static SmmModel &Current ();

  // ---- Platform configuration -------------------------------------------

  /// Whether LocateProtocol finds EFI_SMM_BASE2_PROTOCOL (default: yes).
  void SetBase2Installed (bool Installed);
  /// Whether LocateProtocol finds EFI_SMM_ACCESS2_PROTOCOL (default: yes).
  void SetAccess2Installed (bool Installed);

  /// Ordinary (non-SMRAM) host memory the model keeps right before and
  /// right after every backed SMRAM range, so buffers can end or start
  /// exactly at an SMRAM boundary, or straddle it.
  static constexpr UINTN  kSmramMargin = 4096;

  /// Adds an SMRAM range backed by host memory (CpuStart = PhysicalStart =
  /// host address), with kSmramMargin bytes of ordinary memory on each
  /// side. Returns the index of its descriptor.
  size_t AddBackedSmram (UINTN Size);
  /// Adds a descriptor with arbitrary addresses, backed by nothing.
  size_t AddSmramDescriptor (const EFI_SMRAM_DESCRIPTOR &Descriptor);
  const std::vector<EFI_SMRAM_DESCRIPTOR> &SmramDescriptors () const { return mSmram; }
  /// Host pointer to a backed range (nullptr for an unbacked descriptor).
  UINT8 *SmramBytes (size_t Index) const;
  /// True when [Address, Address + Length) overlaps any SMRAM descriptor.
  bool OverlapsSmram (UINT64 Address, UINT64 Length) const;

  // ---- What SMM may read (SmmMemLib) ------------------------------------------

  /// Highest address SmmMemLib lets through: a 48-bit address space.
  static constexpr UINT64  kMaxSupportAddress = (static_cast<UINT64>(1) << 48) - 1;

  /// Host pages standing for memory that SMM page tables leave unmapped
  /// after SMM ready-to-lock (boot-services, loader, conventional, ACPI
  /// reclaim). Readable and writable until SignalReadyToLock(); from then
  /// on PROT_NONE, so any read crashes, and SmmIsBufferOutsideSmmValid
  /// refuses them. Fill them before the signal.
  UINT8 *AddBootServicesPages (UINTN Pages);
  /// SMM ready-to-lock (after EndOfDxe): unmaps the boot-services pages
  /// and makes SmmIsBufferOutsideSmmValid refuse them, then installs the
  /// MM ready-to-lock protocol in the SMM protocol database, which runs the
  /// notifications registered for it, as PiSmmCore's SmmReadyToLockHandler
  /// and the Standalone MM core's MmReadyToLockHandler do (both install
  /// the same GUID).
  void SignalReadyToLock ();
  /// Notifications registered with SmmRegisterProtocolNotify and not
  /// unregistered, for Protocol.
  size_t ProtocolNotifyCount (const EFI_GUID &Protocol) const;
  bool ReadyToLock () const { return mReadyToLock; }
  /// True after ready-to-lock when [Pointer, Pointer + Size) touches
  /// memory unmapped in SMM.
  bool TouchesUnmappedInSmm (const void *Pointer, UINTN Size) const;

  /// Non-PI firmware: GetCapabilities reports this byte size as the table
  /// size and fills only the whole descriptors that fit in it.
  void SetCapabilitiesReportedSize (std::optional<UINTN> Size) { mReportedSize = Size; }

  // ---- Standalone MM: HOB list and MemLib ---------------------------------

  /// A range outside MMRAM that MM page tables map, described to MM by a
  /// resource HOB; MmIsBufferOutsideMmValid accepts buffers inside one.
  void AddMmResourceRange (UINT64 Base, UINT64 Length);
  /// Whether the HOB list carries the gEfiSmmSmramMemoryGuid HOB (default
  /// yes), and the descriptor count it claims (default: as many as it
  /// holds). A claimed count above the descriptors held is firmware lying.
  void SetSmramHobPresent (bool Present) { mSmramHobPresent = Present; }
  void SetSmramHobClaimedCount (std::optional<UINT32> Count) { mSmramHobClaimed = Count; }
  /// The MM HOB list, built from the current configuration (Standalone).
  const void *HobList ();
  bool DoIsBufferOutsideMmValid (UINT64 Buffer, UINT64 Length);
  /// Bytes of the fixed communication buffer (Standalone).
  static constexpr UINTN  kCommBufferSize = 0x20000;

  // ---- Fault injection -----------------------------------------------------

  /// Make the Nth call (1-based) of one service fail with Status; Nth 0
  /// means every call. A warning Status lets the call do its work and then
  /// return the warning.
  void FailService (Service Which, unsigned Nth, EFI_STATUS Status);
  /// Make the Nth numbered call of any service fail, with Status or, when
  /// Status is 0, the natural failure of that service.
  void FailCall (uint64_t Nth, EFI_STATUS Status = 0);
  /// Numbered calls so far (every call of a service that can fail).
  uint64_t NumberedCalls () const { return mNumberedCalls; }
  /// Whether the failure asked for with FailCall has happened.
  bool FailCallHit () const { return mFailCallHit; }
  /// Calls of a service so far.
  unsigned Calls (Service Which) const { return mCalls[static_cast<unsigned>(Which)]; }
  /// Called from SmmAllocatePool with the requested size, before it acts;
  /// lets a test change memory "while the handler runs".
  void SetAllocateHook (std::function<void(UINTN)> Hook) { mAllocateHook = std::move (Hook); }

  // ---- SMRAM pool --------------------------------------------------------------

  std::vector<PoolBlock> LivePool () const;
  /// True when Pointer starts a live block of exactly Size bytes.
  bool IsLiveBlock (const void *Pointer, UINTN Size) const;
  /// True when [Pointer, Pointer + Size) touches a freed block.
  bool TouchesFreedPool (const void *Pointer, UINTN Size) const;

  /// Misuse the model saw: double or unknown frees, traps, freed-pool use.
  const std::vector<std::string> &Errors () const { return mErrors; }
  void RecordError (const std::string &Message) { mErrors.push_back (Message); }

  /// DEBUG output of the driver (DebugLib), every level on: the level and
  /// the line as a DEBUG firmware prints it.
  struct DebugLine {
    UINTN          Level;
    std::string    Text;
  };
  const std::vector<DebugLine> &DebugLines () const { return mDebugLines; }
  void RecordDebug (UINTN Level, const std::string &Text) { mDebugLines.push_back ({ Level, Text }); }
  /// Every line printed so far whose text contains Part.
  std::vector<std::string> DebugTextWith (const std::string &Part) const
  {
    std::vector<std::string>  Lines;
    for (auto &Line : mDebugLines) {
      if (Line.Text.find (Part) != std::string::npos) {
        Lines.push_back (Line.Text);
      }
    }

    return Lines;
  }

  // ---- SMI handling ----------------------------------------------------------------

  /// Number of handlers registered for HandlerType.
  size_t HandlerCount (const EFI_GUID &HandlerType) const;
  /// SMM communication as the SMM core does it: builds
  /// EFI_SMM_COMMUNICATE_HEADER + Data in host memory outside SMRAM (on
  /// Standalone MM: in the fixed communication buffer) and dispatches it to
  /// the handlers registered for HeaderGuid.
  CommunicateResult Communicate (const EFI_GUID &HeaderGuid, const void *Data, UINTN Size);
  /// The same for a communication buffer the caller placed and sized. On
  /// Standalone MM the buffer must pass MemLib's check, and the handler is
  /// given a copy of the message in MMRAM, as the Standalone MM core does.
  CommunicateResult CommunicateBuffer (EFI_SMM_COMMUNICATE_HEADER *Buffer, UINTN BufferSize);
  /// Where the last Standalone delivery's message copy lay in MMRAM.
  const UINT8 *LastMessageCopy () const { return mLastMessageCopy; }

  // ---- Tables ------------------------------------------------------------------------

  EFI_SMM_SYSTEM_TABLE2 *Smst () { return &mSmst; }
  EFI_BOOT_SERVICES *BootServices () { return &mBootServices; }
  EFI_SYSTEM_TABLE *SystemTable () { return &mSystemTable; }
  EFI_HANDLE ImageHandle () const { return mImageHandle; }
  /// Interfaces installed in the SMM protocol database under Protocol.
  std::vector<void *> SmmInterfaces (const EFI_GUID &Protocol) const;

  // ---- Service bodies, reached through the EFIAPI thunks ------------------------

  EFI_STATUS DoLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS DoGetSmstLocation (CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
  EFI_STATUS DoGetCapabilities (CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *Size, EFI_SMRAM_DESCRIPTOR *Map);
  EFI_STATUS DoAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS DoFreePool (VOID *Buffer);
  EFI_STATUS DoSmiHandlerRegister (EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *Type, EFI_HANDLE *DispatchHandle);
  EFI_STATUS DoSmiManage (CONST EFI_GUID *Type, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
  EFI_STATUS DoInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface);
  EFI_STATUS DoSmmLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS DoRegisterProtocolNotify (CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration);
  bool DoIsBufferOutsideSmmValid (UINT64 Buffer, UINT64 Length);

private:
  struct FaultRule {
    Service       Which;
    unsigned      Nth;
    EFI_STATUS    Status;
  };
  struct SmiHandler {
    EFI_GUID                        Type;
    EFI_SMM_HANDLER_ENTRY_POINT2    Handler;
    std::unique_ptr<UINT8>          Token;   ///< gives the dispatch handle a unique address
  };
  struct ProtocolEntry {
    EFI_GUID    Protocol;
    void        *Interface;
  };
  struct ProtocolNotify {
    EFI_GUID                  Protocol;
    EFI_SMM_NOTIFY_FN         Function;
    std::unique_ptr<UINT8>    Token;     ///< gives the registration a unique address
  };
  struct SmmHandle {
    std::unique_ptr<UINT8>        Token;     ///< gives the handle a unique address
    std::vector<ProtocolEntry>    Protocols;
  };

  /// Counts a call and decides whether it fails; returns EFI_SUCCESS to go on.
  EFI_STATUS Enter (Service Which, bool Numbered);
  PoolBlock *FindBlock (const void *Base);

  std::vector<std::string>             mErrors;
  std::vector<DebugLine>               mDebugLines;
  unsigned                             mCalls[static_cast<unsigned>(Service::Count)] = {};
  uint64_t                             mNumberedCalls = 0;
  std::vector<FaultRule>               mRules;
  std::optional<uint64_t>              mFailCall;
  EFI_STATUS                           mFailCallStatus = 0;
  bool                                 mFailCallHit    = false;
  std::function<void(UINTN)>           mAllocateHook;

  MmKind                               mKind;
  struct Range {
    UINT64    Base;
    UINT64    Length;
  };
  std::vector<Range>                   mResourceRanges;
  bool                                 mSmramHobPresent = true;
  std::optional<UINT32>                mSmramHobClaimed;
  std::vector<UINT64>                  mHobList;          ///< 8-byte aligned HOB bytes
  UINT8                                *mCommBuffer = nullptr;
  const UINT8                          *mLastMessageCopy = nullptr;

  bool                                 mBase2Installed  = true;
  bool                                 mAccess2Installed = true;
  std::vector<EFI_SMRAM_DESCRIPTOR>    mSmram;
  std::vector<UINT8 *>                 mSmramBacking;
  std::optional<UINTN>                 mReportedSize;

  struct HostPages {
    UINT8    *Base;
    UINTN    Size;
  };
  std::vector<HostPages>               mBootServicesPages;
  bool                                 mReadyToLock = false;

  std::vector<PoolBlock>               mPool;
  uint64_t                             mPoolSerial = 0;

  std::vector<SmiHandler>              mHandlers;
  std::vector<std::unique_ptr<SmmHandle>> mHandles;
  std::vector<ProtocolNotify>          mNotifies;

  /// Runs the notifications registered for Protocol, as the SMM core does
  /// after an installation.
  void NotifyProtocol (const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle);

  EFI_BOOT_SERVICES                    mBootServices;
  EFI_SYSTEM_TABLE                     mSystemTable;
  EFI_SMM_SYSTEM_TABLE2                mSmst;
  EFI_SMM_BASE2_PROTOCOL               mBase2;
  EFI_SMM_ACCESS2_PROTOCOL             mAccess2;
  EFI_HANDLE                           mImageHandle;
  UINT8                                mImageToken = 0;
};

/// GUIDs compare as 16 bytes.
bool SameGuid (const EFI_GUID &A, const EFI_GUID &B);
}  // namespace zqsmm

#endif
