// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// MM communication of the DXE model: EFI_MM_COMMUNICATION_PROTOCOL and
// EFI_MM_COMMUNICATION2_PROTOCOL as the Traditional SMM IPL (PiSmmIpl) and
// Standalone MM's MmCommunicationDxe carry a message, and the MM core's
// dispatch to the handler of the header's GUID.

#include "DxeModel.h"

#include <algorithm>
#include <cstring>

namespace zqdxe {

namespace {

constexpr UINTN  kHeaderSize = OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data);

Firmware &
F ()
{
  return Firmware::Current ();
}

EFI_STATUS EFIAPI
ThunkCommunicate (CONST EFI_MM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize)
{
  EFI_STATUS  Injected;

  if (!F ().Enter ("MmCommunication.Communicate", &Injected)) {
    return Injected;
  }

  return F ().MmCommunicate (1, CommBuffer, CommSize);
}

EFI_STATUS EFIAPI
ThunkCommunicate2 (CONST EFI_MM_COMMUNICATION2_PROTOCOL *This, VOID *CommBufferPhysical, VOID *CommBufferVirtual, UINTN *CommSize)
{
  EFI_STATUS  Injected;

  if (!F ().Enter ("MmCommunication2.Communicate", &Injected)) {
    return Injected;
  }

  if ((CommBufferPhysical == nullptr) || (CommBufferVirtual == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Identity-mapped while boot services run: both must be the same buffer.
  if (CommBufferPhysical != CommBufferVirtual) {
    F ().Fault ("MM Communicate2 with a virtual address other than the physical one during boot services");
  }

  return F ().MmCommunicate (2, CommBufferVirtual, CommSize);
}

}  // namespace

void
InitMmCommunication (EFI_MM_COMMUNICATION_PROTOCOL *V1, EFI_MM_COMMUNICATION2_PROTOCOL *V2)
{
  V1->Communicate = ThunkCommunicate;
  V2->Communicate = ThunkCommunicate2;
}

void
Firmware::InstallMmCommunication (
  MmKind  Kind,
  bool    Revision2,
  bool    Revision1
  )
{
  mMmKind = Kind;
  if (Kind == MmKind::Standalone) {
    mMmCommBuffer.assign (kStandaloneCommBufferSize, 0);
  }

  if (Revision2) {
    Install (nullptr, gEfiMmCommunication2ProtocolGuid, &mMmCommunication2);
  }

  if (Revision1) {
    Install (nullptr, gEfiMmCommunicationProtocolGuid, &mMmCommunication);
  }
}

void
Firmware::SetMmHandler (
  const EFI_GUID  &HandlerType,
  MmHandler       Handler
  )
{
  mMmHandlers[GuidName (HandlerType)] = std::move (Handler);
}

EFI_STATUS
Firmware::MmCommunicate (
  unsigned  Revision,
  VOID      *CommBuffer,
  UINTN     *CommSize
  )
{
  MmDelivery  D {};

  D.Revision               = Revision;
  D.Buffer                 = CommBuffer;
  D.Tpl                    = mTpl;
  D.DuringExitBootServices = mInExitBootServices;
  auto  Done = [&](EFI_STATUS Status) {
                 D.Returned = Status;
                 mMmDeliveries.push_back (D);
                 return Status;
               };

  if (CommBuffer == nullptr) {
    return Done (EFI_INVALID_PARAMETER);
  }

  auto  *Header = static_cast<EFI_MM_COMMUNICATE_HEADER *>(CommBuffer);
  D.HeaderGuid = Header->HeaderGuid;
  if (Header->MessageLength > MAX_UINTN - kHeaderSize) {
    return Done (EFI_INVALID_PARAMETER);
  }

  UINTN  Size = kHeaderSize + Header->MessageLength;
  if ((CommSize != nullptr) && (*CommSize < Size)) {
    return Done (EFI_INVALID_PARAMETER);
  }

  EFI_MEMORY_TYPE  Type = PoolType (CommBuffer);
  if ((Type != EfiMaxMemoryType) && (PoolType (static_cast<uint8_t *>(CommBuffer) + Size - 1) != Type)) {
    Fault ("MM communication message runs past the end of its pool buffer");
    return Done (EFI_INVALID_PARAMETER);
  }

  if ((mRegion != nullptr) && (CommBuffer >= mRegion) && (CommBuffer < static_cast<uint8_t *>(mRegion) + mRegionSize)) {
    mRegionDeliveries++;
  }

  uint8_t  *Data;
  if (mMmKind == MmKind::Traditional) {
    // In place, once SmmMemLib has checked where the buffer lies: after
    // ready-to-lock only inside the view of end of DXE.
    if (mMmLocked && !InEndOfDxeView (CommBuffer, Size)) {
      return Done (EFI_ACCESS_DENIED);
    }

    Data = Header->Data;
  } else {
    // MmCommunicationDxe refuses a message larger than its buffer, and a
    // size that is not exactly the header's, with EFI_INVALID_PARAMETER.
    if ((Size > mMmCommBuffer.size ()) || ((CommSize != nullptr) && (*CommSize != Size))) {
      return Done (EFI_INVALID_PARAMETER);
    }

    memcpy (mMmCommBuffer.data (), CommBuffer, Size);
    Data = mMmCommBuffer.data () + kHeaderSize;
  }

  D.Message.assign (Data, Data + Header->MessageLength);

  UINTN       HandlerSize = Header->MessageLength;
  EFI_STATUS  HandlerStatus = EFI_NOT_FOUND;
  auto        It = mMmHandlers.find (GuidName (Header->HeaderGuid));
  if (It != mMmHandlers.end ()) {
    HandlerStatus = It->second (Data, &HandlerSize);
  }

  bool  Accepted = (HandlerStatus == EFI_SUCCESS) || (HandlerStatus == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) ||
                   (HandlerStatus == EFI_WARN_INTERRUPT_SOURCE_PENDING);
  if (!Accepted && (It != mMmHandlers.end ()) && (HandlerStatus != EFI_INTERRUPT_PENDING)) {
    Fault ("MM handler returned a status the MM core does not accept");
  }

  if (mMmKind == MmKind::Standalone) {
    memcpy (CommBuffer, mMmCommBuffer.data (), kHeaderSize + std::min (HandlerSize, Header->MessageLength));
  }

  Header->MessageLength = HandlerSize;
  if (CommSize != nullptr) {
    *CommSize = kHeaderSize + HandlerSize;
  }

  return Done (Accepted ? EFI_SUCCESS : EFI_NOT_FOUND);
}

}  // namespace zqdxe
