/** @file
  The path into MM: whichever MM communication protocol the platform has.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "MemoryMapHandoffDxe.h"

EFI_STATUS
MemoryMapHandoff::LocateChannel (
  OUT MM_CHANNEL  &Channel
  )
{
  EFI_STATUS  Status;

  Channel.Communication2 = nullptr;
  Channel.Communication  = nullptr;

  Status = gBS->LocateProtocol (
                  &gEfiMmCommunication2ProtocolGuid,
                  nullptr,
                  reinterpret_cast<VOID **>(&Channel.Communication2)
                  );
  if (!EFI_ERROR (Status) && (Channel.Communication2 != nullptr)) {
    return EFI_SUCCESS;
  }

  Channel.Communication2 = nullptr;
  Status                 = gBS->LocateProtocol (
                                  &gEfiMmCommunicationProtocolGuid,
                                  nullptr,
                                  reinterpret_cast<VOID **>(&Channel.Communication)
                                  );
  if (!EFI_ERROR (Status) && (Channel.Communication != nullptr)) {
    return EFI_SUCCESS;
  }

  Channel.Communication = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS
MemoryMapHandoff::SendMessage (
  IN CONST MM_CHANNEL         &Channel,
  IN EFI_MM_COMMUNICATE_HEADER  *Message,
  IN UINTN                      Size
  )
{
  UINTN  CommSize;

  //
  // Boot services run identity-mapped: the physical and the virtual
  // address of the buffer are the same pointer.
  //
  CommSize = Size;
  if (Channel.Communication2 != nullptr) {
    return Channel.Communication2->Communicate (Channel.Communication2, Message, Message, &CommSize);
  }

  if (Channel.Communication != nullptr) {
    return Channel.Communication->Communicate (Channel.Communication, Message, &CommSize);
  }

  return EFI_NOT_FOUND;
}
