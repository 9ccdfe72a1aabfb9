/** @file
  The part of EFI_TCG2_PROTOCOL the recovery launch measurement calls,
  declared for C++.

  MdePkg's Protocol/Tcg2Protocol.h brings in the TPM 1.2 and 2.0 structure
  headers, which on older EDK II trees (2022.11) name structure fields
  "operator" and "xor": words C++ reserves, so a C++ source cannot include
  them there. The layouts below are the protocol's, as MdePkg declares them;
  the host suite checks every size and offset against MdePkg's own header of
  each supported tree.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef RESCUE_HOTKEY_TCG2_VIEW_H_
#define RESCUE_HOTKEY_TCG2_VIEW_H_

extern "C" {
  #include <Uefi.h>

  extern EFI_GUID  gEfiTcg2ProtocolGuid;
}

namespace RescueHotkey {
//
// EV_EFI_ACTION: an action of the firmware's, its digest the hash of the
// event data.
//
constexpr UINT32  kEvEfiAction            = 0x80000007;
constexpr UINT16  kTcg2EventHeaderVersion = 1;

typedef struct {
  UINT8    Major;
  UINT8    Minor;
} TCG2_VERSION;

///
/// EFI_TCG2_BOOT_SERVICE_CAPABILITY.
///
typedef struct {
  UINT8           Size;
  TCG2_VERSION    StructureVersion;
  TCG2_VERSION    ProtocolVersion;
  UINT32          HashAlgorithmBitmap;
  UINT32          SupportedEventLogs;
  BOOLEAN         TPMPresentFlag;
  UINT16          MaxCommandSize;
  UINT16          MaxResponseSize;
  UINT32          ManufacturerID;
  UINT32          NumberOfPCRBanks;
  UINT32          ActivePcrBanks;
} TCG2_BOOT_SERVICE_CAPABILITY;

#pragma pack(1)

///
/// EFI_TCG2_EVENT_HEADER.
///
typedef struct {
  UINT32    HeaderSize;
  UINT16    HeaderVersion;
  UINT32    PCRIndex;
  UINT32    EventType;
} TCG2_EVENT_HEADER;

///
/// EFI_TCG2_EVENT without its event data.
///
typedef struct {
  UINT32               Size;
  TCG2_EVENT_HEADER    Header;
} TCG2_EVENT_PREFIX;

#pragma pack()

struct TCG2_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *TCG2_GET_CAPABILITY)(
  IN     TCG2_PROTOCOL                 *This,
  IN OUT TCG2_BOOT_SERVICE_CAPABILITY  *ProtocolCapability
  );

typedef
EFI_STATUS
(EFIAPI *TCG2_HASH_LOG_EXTEND_EVENT)(
  IN TCG2_PROTOCOL         *This,
  IN UINT64                Flags,
  IN EFI_PHYSICAL_ADDRESS  DataToHash,
  IN UINT64                DataToHashLen,
  IN VOID                  *EfiTcgEvent
  );

///
/// EFI_TCG2_PROTOCOL; members this driver does not call are opaque.
///
struct TCG2_PROTOCOL {
  TCG2_GET_CAPABILITY           GetCapability;
  VOID                          *GetEventLog;
  TCG2_HASH_LOG_EXTEND_EVENT    HashLogExtendEvent;
  VOID                          *SubmitCommand;
  VOID                          *GetActivePcrBanks;
  VOID                          *SetActivePcrBanks;
  VOID                          *GetResultOfSetActivePcrBanks;
};

static_assert (sizeof (TCG2_EVENT_HEADER) == 14, "EFI_TCG2_EVENT_HEADER is packed");
static_assert (sizeof (TCG2_EVENT_PREFIX) == 18, "EFI_TCG2_EVENT's data follows 18 bytes");
static_assert (OFFSET_OF (TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16, "TPMPresentFlag offset");
static_assert (sizeof (TCG2_BOOT_SERVICE_CAPABILITY) == 36, "EFI_TCG2_BOOT_SERVICE_CAPABILITY size");
static_assert (OFFSET_OF (TCG2_PROTOCOL, HashLogExtendEvent) == 2 * sizeof (VOID *), "HashLogExtendEvent slot");
}  // namespace RescueHotkey

#endif
