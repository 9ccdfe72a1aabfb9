/** @file
  The path into MM: whichever MM communication protocol the platform has,
  and a buffer the MM core accepts after ready-to-lock (the message's own
  when it was reserved before end of DXE, else the platform's MM
  communication region).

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
  IN CONST MM_CHANNEL           &Channel,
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

namespace {
/**
  Find a free entry of the platform's MM communication region (the
  gEdkiiPiSmmCommunicationRegionTableGuid configuration table) that holds
  Size bytes. Reads the system table only, so it may run from an
  ExitBootServices notification.

  @param[in] Size  Bytes the message needs.

  @return The entry, or nullptr when the platform has no region or no free
          entry of it is large enough.
**/
EFI_MEMORY_DESCRIPTOR *
FindCommunicationRegion (
  IN UINTN  Size
  )
{
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE  *Table;
  EFI_MEMORY_DESCRIPTOR                    *Entry;
  UINTN                                    Index;

  Table = nullptr;
  for (Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (&gST->ConfigurationTable[Index].VendorGuid, &gEdkiiPiSmmCommunicationRegionTableGuid)) {
      Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(gST->ConfigurationTable[Index].VendorTable);
      break;
    }
  }

  if ((Table == nullptr) || (Table->DescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR))) {
    return nullptr;
  }

  Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  for (Index = 0; Index < Table->NumberOfEntries; Index++) {
    //
    // A free entry is conventional memory; its pages are reserved memory
    // of the memory map, which the MM core accepts.
    //
    if ((Entry->Type == EfiConventionalMemory) && (Entry->PhysicalStart != 0) &&
        (Entry->NumberOfPages <= EFI_SIZE_TO_PAGES (MAX_UINTN)) && (EFI_PAGES_TO_SIZE (Entry->NumberOfPages) >= Size))
    {
      return Entry;
    }

    Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(Entry) + Table->DescriptorSize);
  }

  return nullptr;
}
}  // namespace

EFI_STATUS
MemoryMapHandoff::SendSettledMessage (
  IN CONST MM_CHANNEL       &Channel,
  IN CONST HANDOFF_MESSAGE  &Message
  )
{
  EFI_MEMORY_DESCRIPTOR      *Region;
  EFI_MM_COMMUNICATE_HEADER  *Copy;
  EFI_STATUS                 Status;

  //
  // A buffer from before end of DXE is in the MM core's view unless the
  // core took that view before this driver's end-of-DXE notification ran
  // and the buffer was replaced there; EFI_ACCESS_DENIED tells, and no
  // handler has seen the message then.
  //
  Status = EFI_ACCESS_DENIED;
  if (Message.Settled) {
    Status = SendMessage (Channel, Message.Buffer, Message.Size);
    if (Status != EFI_ACCESS_DENIED) {
      return Status;
    }

    DEBUG ((DEBUG_WARN, "MemoryMapHandoffDxe: message buffer refused by the MM core: %r\n", Status));
  }

  Region = FindCommunicationRegion (Message.Size);
  if (Region == nullptr) {
    if (Message.Settled) {
      return Status;
    }

    DEBUG ((
      DEBUG_WARN,
      "MemoryMapHandoffDxe: no buffer from before end of DXE and no communication region of %Lu bytes\n",
      static_cast<UINT64>(Message.Size)
      ));
    return SendMessage (Channel, Message.Buffer, Message.Size);
  }

  //
  // Boot services run one thing at a time, so the entry is taken and
  // given back around the one delivery without a lock.
  //
  Region->Type = EfiReservedMemoryType;
  Copy         = reinterpret_cast<EFI_MM_COMMUNICATE_HEADER *>(static_cast<UINTN>(Region->PhysicalStart));
  CopyMem (Copy, Message.Buffer, Message.Size);
  DEBUG ((DEBUG_INFO, "MemoryMapHandoffDxe: sending from the communication region at 0x%Lx\n", Region->PhysicalStart));
  Status       = SendMessage (Channel, Copy, Message.Size);
  Region->Type = EfiConventionalMemory;
  return Status;
}
