/** @file
  Recovery partition discovery and loader launch.

  A volume is the recovery partition only when the file system's view (its
  label) and the raw disk's view (a type 0x12 primary MBR record on a fixed
  disk at the same SATA port, with the same position, start and size) agree.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RescueHotkeyDxe.h"

namespace {
///
/// What a device path says about the partition it leads to.
///
typedef struct {
  UINT16    SataPort;
  UINT32    PartitionNumber;
  UINT64    PartitionStart;
  UINT64    PartitionSize;
} PARTITION_FACTS;

//
// A node's fields are read only when the node is long enough to hold them,
// so a short node from a malformed path cannot make the walk read past it.
//
#define SATA_NODE_MIN_LENGTH       (OFFSET_OF (SATA_DEVICE_PATH, HBAPortNumber) + sizeof (UINT16))
#define HARDDRIVE_NODE_MIN_LENGTH  (OFFSET_OF (HARDDRIVE_DEVICE_PATH, PartitionSize) + sizeof (UINT64))

/**
  Test whether a node ends the walk over a volume's or disk's path. Only a
  whole-path end node of type 0x7F does: firmware builds these paths with
  it, and a node of type 0xFF is an ordinary node here, stepped over.

  @param[in] Node  Device-path node.

  @retval TRUE   Type 0x7F with subtype 0xFF.
  @retval FALSE  Any other node.
**/
BOOLEAN
EndsPartitionWalk (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  return static_cast<BOOLEAN>((Node->Type == END_DEVICE_PATH_TYPE) && (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE));
}

/**
  Walk a device path and collect its SATA port and hard-drive partition
  values; the last node of a kind wins, and values without a node stay 0.

  @param[in]  DevicePath  Device path to walk.
  @param[out] Facts       Receives the values.
**/
VOID
ReadPartitionFacts (
  IN  CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  OUT PARTITION_FACTS                 *Facts
  )
{
  CONST EFI_DEVICE_PATH_PROTOCOL  *Node;
  UINT16                          Length = 0;

  Facts->SataPort        = 0;
  Facts->PartitionNumber = 0;
  Facts->PartitionStart  = 0;
  Facts->PartitionSize   = 0;

  for (Node = DevicePath;
       !EndsPartitionWalk (Node);
       Node = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<CONST UINT8 *>(Node) + Length))
  {
    Length = RescueHotkey::DevicePathNodeLength (Node);
    if (Length == 0) {
      return;
    }

    if ((Node->Type == MESSAGING_DEVICE_PATH) && (Node->SubType == MSG_SATA_DP) &&
        (Length >= SATA_NODE_MIN_LENGTH))
    {
      Facts->SataPort = reinterpret_cast<CONST SATA_DEVICE_PATH *>(Node)->HBAPortNumber;
    } else if ((Node->Type == MEDIA_DEVICE_PATH) && (Node->SubType == MEDIA_HARDDRIVE_DP) &&
               (Length >= HARDDRIVE_NODE_MIN_LENGTH))
    {
      CONST HARDDRIVE_DEVICE_PATH  *HardDrive = reinterpret_cast<CONST HARDDRIVE_DEVICE_PATH *>(Node);
      Facts->PartitionNumber = HardDrive->PartitionNumber;
      Facts->PartitionStart  = HardDrive->PartitionStart;
      Facts->PartitionSize   = HardDrive->PartitionSize;
    }
  }
}

/**
  Read a little-endian 32-bit MBR field.

  @param[in] Bytes  The four bytes of the field.

  @return The value, zero-extended to 64 bits.
**/
UINT64
ReadMbrUint32 (
  IN CONST UINT8  *Bytes
  )
{
  return static_cast<UINT64>(Bytes[0]) | (static_cast<UINT64>(Bytes[1]) << 8) |
         (static_cast<UINT64>(Bytes[2]) << 16) | (static_cast<UINT64>(Bytes[3]) << 24);
}

/**
  Look for a record matching the volume's facts in one sector 0.

  @param[in] Sector  The 512 bytes of sector 0.
  @param[in] Volume  Facts of the volume.

  @retval TRUE   Some primary record matches.
  @retval FALSE  None does.
**/
BOOLEAN
MbrHasRecoveryRecord (
  IN CONST MASTER_BOOT_RECORD  *Sector,
  IN CONST PARTITION_FACTS     *Volume
  )
{
  UINT32                      Position;
  CONST MBR_PARTITION_RECORD  *Wanted;

  for (UINT32 Number = 1; Number <= MAX_MBR_PARTITIONS; Number++) {
    CONST MBR_PARTITION_RECORD  *Record = &Sector->Partition[Number - 1];
    if ((Record->OSIndicator == RECOVERY_PARTITION_TYPE) &&
        (Number == (Volume->PartitionNumber & 0xFF)) &&
        (ReadMbrUint32 (Record->StartingLBA) == Volume->PartitionStart) &&
        (ReadMbrUint32 (Record->SizeInLBA) == Volume->PartitionSize))
    {
      return TRUE;
    }
  }

  //
  // Only the record at the volume's partition number can match; say which
  // of its fields differs, so the platform knows what to fix on the media.
  // Set here, read only by the DEBUG line: a RELEASE build keeps neither.
  //
  Position = Volume->PartitionNumber & 0xFF;
  Wanted   = ((Position >= 1) && (Position <= MAX_MBR_PARTITIONS)) ? &Sector->Partition[Position - 1] : nullptr;
  DEBUG ((
    DEBUG_INFO,
    "RescueHotkeyDxe:   MBR record %u%a: type 0x%02x start 0x%lx size 0x%lx; wanted type 0x12 start 0x%lx size 0x%lx\n",
    Position,
    (Wanted != nullptr) ? "" : " (not a primary record, 1-4)",
    (Wanted != nullptr) ? Wanted->OSIndicator : 0,
    (Wanted != nullptr) ? ReadMbrUint32 (Wanted->StartingLBA) : 0,
    (Wanted != nullptr) ? ReadMbrUint32 (Wanted->SizeInLBA) : 0,
    Volume->PartitionStart,
    Volume->PartitionSize
    ));
  return FALSE;
}

/**
  Read sector 0 of a disk into a buffer that honours the disk's IoAlign,
  and test its primary records when the disk is a fixed whole disk on the
  volume's SATA port.

  @param[in] Handle   Block I/O handle of the disk.
  @param[in] BlockIo  Its Block I/O interface.
  @param[in] Volume   Facts of the volume.

  @retval TRUE   The disk carries a matching record.
  @retval FALSE  It does not, or it could not be read.
**/
BOOLEAN
DiskHasRecoveryRecord (
  IN EFI_HANDLE             Handle,
  IN EFI_BLOCK_IO_PROTOCOL  *BlockIo,
  IN CONST PARTITION_FACTS  *Volume
  )
{
  EFI_STATUS                Status;
  EFI_BLOCK_IO_MEDIA        *Media;
  UINTN                     Alignment;
  EFI_DEVICE_PATH_PROTOCOL  *DiskPath;
  PARTITION_FACTS           Disk;

  Media     = BlockIo->Media;
  Alignment = (Media->IoAlign > 1) ? Media->IoAlign : 1;

  ZqPlatform::PoolOwner<UINT8>  SectorPool;

  Status = gBS->AllocatePool (
                  EfiBootServicesData,
                  MBR_SECTOR_SIZE + Alignment - 1,
                  reinterpret_cast<VOID **>(SectorPool.OutPointer ())
                  );
  if (EFI_ERROR (Status)) {
    return FALSE;
  }

  UINTN  Misalignment = reinterpret_cast<UINTN>(SectorPool.Get ()) % Alignment;
  UINT8  *Sector      = SectorPool.Get () + ((Misalignment == 0) ? 0 : Alignment - Misalignment);

  Status = BlockIo->ReadBlocks (BlockIo, Media->MediaId, 0, MBR_SECTOR_SIZE, Sector);
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_INFO,
      "RescueHotkeyDxe:   disk %p passed over: sector 0 not read as 512 bytes: %r (block size %u)\n",
      Handle,
      Status,
      Media->BlockSize
      ));
    return FALSE;
  }

  if (Media->LogicalPartition || Media->RemovableMedia) {
    DEBUG ((
      DEBUG_INFO,
      "RescueHotkeyDxe:   disk %p passed over: %a\n",
      Handle,
      Media->LogicalPartition ? "a partition, not a whole disk" : "removable media, not a fixed disk"
      ));
    return FALSE;
  }

  Status = gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DiskPath));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe:   disk %p passed over: no device path: %r\n", Handle, Status));
    return FALSE;
  }

  ReadPartitionFacts (DiskPath, &Disk);
  if (Disk.SataPort != Volume->SataPort) {
    DEBUG ((
      DEBUG_INFO,
      "RescueHotkeyDxe:   disk %p passed over: SATA port %u, the volume's is %u (a path without a SATA node counts as port 0)\n",
      Handle,
      Disk.SataPort,
      Volume->SataPort
      ));
    return FALSE;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe:   disk %p: fixed whole disk at SATA port %u, reading its MBR\n", Handle, Disk.SataPort));

  return MbrHasRecoveryRecord (reinterpret_cast<CONST MASTER_BOOT_RECORD *>(Sector), Volume);
}
}  // namespace

/**
  Look on every fixed whole disk for a type 0x12 primary partition record
  describing the given partition.

  @param[in] SataPort         SATA port of the volume.
  @param[in] PartitionNumber  Partition number of the volume; its low 8 bits
                              give the record position.
  @param[in] PartitionStart   First LBA of the volume.
  @param[in] PartitionSize    Size of the volume in blocks.

  @retval TRUE   A disk carries a matching record.
  @retval FALSE  None does, the disks cannot be listed, or a listed disk has
                 no Block I/O interface.
**/
BOOLEAN
RescueHotkey::FindMbrRecoveryEntry (
  IN UINT16  SataPort,
  IN UINT32  PartitionNumber,
  IN UINT64  PartitionStart,
  IN UINT64  PartitionSize
  )
{
  EFI_STATUS                         Status;
  UINTN                              HandleCount;
  ZqPlatform::PoolOwner<EFI_HANDLE>  Handles;
  PARTITION_FACTS                    Volume;

  Volume.SataPort        = SataPort;
  Volume.PartitionNumber = PartitionNumber;
  Volume.PartitionStart  = PartitionStart;
  Volume.PartitionSize   = PartitionSize;

  HandleCount = 0;
  Status      = gBS->LocateHandleBuffer (ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &HandleCount, Handles.OutPointer ());
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "RescueHotkeyDxe:   no Block I/O handles: %r\n", Status));
    return FALSE;
  }

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_HANDLE             Handle = Handles[Index];
    EFI_BLOCK_IO_PROTOCOL  *BlockIo;

    Status = gBS->HandleProtocol (Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo));
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_WARN, "RescueHotkeyDxe:   disk %p lost its Block I/O: %r; disk scan ends\n", Handle, Status));
      return FALSE;
    }

    if (DiskHasRecoveryRecord (Handle, BlockIo, &Volume)) {
      return TRUE;
    }
  }

  return FALSE;
}

namespace {
/**
  Test whether a volume's label is exactly the recovery label. The root
  directory is closed again after the read.

  @param[in] Handle  File-system handle of the volume.

  @retval TRUE   The label is RECOVERY_VOLUME_LABEL.
  @retval FALSE  It differs, or it could not be read.
**/
BOOLEAN
VolumeLabelMatches (
  IN EFI_HANDLE  Handle
  )
{
  EFI_STATUS                       Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;
  UINTN                            InfoSize;

  Status = gBS->HandleProtocol (Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR (Status)) {
    return FALSE;
  }

  Root   = nullptr;
  Status = FileSystem->OpenVolume (FileSystem, &Root);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe:   volume %p: OpenVolume: %r\n", Handle, Status));
    return FALSE;
  }

  ZqPlatform::PoolOwner<EFI_FILE_SYSTEM_INFO>  Info;

  Status = gBS->AllocatePool (EfiBootServicesData, VOLUME_INFO_BUFFER_SIZE, reinterpret_cast<VOID **>(Info.OutPointer ()));
  if (!EFI_ERROR (Status)) {
    InfoSize = VOLUME_INFO_BUFFER_SIZE;
    Status   = Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &InfoSize, Info.Get ());
  }

  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "RescueHotkeyDxe:   volume %p: label not read: %r\n", Handle, Status));
    return FALSE;
  }

  //
  // Stops at the recovery label's terminator at the latest, so it never
  // reads beyond the 12 code units after the fixed part of the buffer.
  //
  CONST CHAR16  *Label    = Info.Get ()->VolumeLabel;
  CONST CHAR16  *Expected = RECOVERY_VOLUME_LABEL;
  UINTN         Index;

  for (Index = 0; Expected[Index] != L'\0'; Index++) {
    if (Label[Index] != Expected[Index]) {
      return FALSE;
    }
  }

  return static_cast<BOOLEAN>(Label[Index] == L'\0');
}

/**
  Load the loader from one recovery volume as a child of this driver and
  start it.

  @param[in]      Handle      File-system handle of the recovery volume.
  @param[in, out] LoaderPath  Owner of the loader device path; the path of
                              an earlier launch is released here.

  @retval EFI_SUCCESS  The loader ran and returned success.
  @retval Others       The TPM failed to measure the launch, LoadImage or
                       StartImage failed, or the loader exited with an
                       error. An image refused with EFI_SECURITY_VIOLATION
                       is unloaded, never started.
**/
EFI_STATUS
StartRecoveryLoader (
  IN     EFI_HANDLE                                       Handle,
  IN OUT ZqPlatform::PoolOwner<EFI_DEVICE_PATH_PROTOCOL>  &LoaderPath
  )
{
  EFI_STATUS  Status;
  EFI_STATUS  UnloadStatus;
  EFI_HANDLE  ImageHandle;

  if (FixedPcdGetBool (PcdRescueHotkeyMeasureLaunch)) {
    Status = RescueHotkey::MeasureRecoveryLaunch ();
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "RescueHotkeyDxe: loader on volume %p not started: launch not measured: %r\n", Handle, Status));
      return Status;
    }
  }

  LoaderPath.Reset (nullptr);
  LoaderPath.Reset (RescueHotkey::FileDevicePath (Handle, RECOVERY_LOADER_PATH));

  ImageHandle = nullptr;
  Status      = gBS->LoadImage (FALSE, RescueHotkey::mParentImageHandle, LoaderPath.Get (), nullptr, 0, &ImageHandle);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "RescueHotkeyDxe: LoadImage of the loader on volume %p: %r\n", Handle, Status));
    if ((Status == EFI_SECURITY_VIOLATION) && (ImageHandle != nullptr)) {
      UnloadStatus = gBS->UnloadImage (ImageHandle);
      DEBUG ((DEBUG_ERROR, "RescueHotkeyDxe: refused loader image unloaded, not started: %r\n", UnloadStatus));
    }

    return Status;
  }

  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: loader loaded from volume %p, starting it\n", Handle));
  Status = gBS->StartImage (ImageHandle, nullptr, nullptr);
  DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: StartImage of the loader: %r\n", Status));
  return Status;
}
}  // namespace

/**
  Find the recovery volumes and start the loader from each, in handle
  order. The TPL is lowered to TPL_APPLICATION first and stays there, so the
  loader runs with the firmware's notifications enabled.

  @retval EFI_SUCCESS    The scan completed, whether or not a loader ran.
  @retval EFI_NOT_FOUND  No file system could be listed.
  @retval Others         LoadImage or StartImage failed, or the loader
                         exited with an error; later volumes are not tried.
**/
EFI_STATUS
RescueHotkey::LaunchRecoveryLoader (
  VOID
  )
{
  EFI_STATUS                                       Status;
  UINTN                                            HandleCount;
  ZqPlatform::PoolOwner<EFI_HANDLE>                Handles;
  ZqPlatform::PoolOwner<EFI_DEVICE_PATH_PROTOCOL>  LoaderPath;

  gBS->RestoreTPL (TPL_APPLICATION);

  HandleCount = 0;
  Status      = gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &HandleCount, Handles.OutPointer ());
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_WARN, "RescueHotkeyDxe: no file systems to look at: %r\n", Status));
    return EFI_NOT_FOUND;
  }

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_HANDLE                Handle = Handles[Index];
    EFI_DEVICE_PATH_PROTOCOL  *VolumePath;
    PARTITION_FACTS           Volume;

    Status = gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&VolumePath));
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_INFO, "RescueHotkeyDxe: volume %p passed over: no device path: %r\n", Handle, Status));
      continue;
    }

    ReadPartitionFacts (VolumePath, &Volume);
    DEBUG ((
      DEBUG_INFO,
      "RescueHotkeyDxe: volume %p: SATA port %u, partition %u, start 0x%lx, size 0x%lx\n",
      Handle,
      Volume.SataPort,
      Volume.PartitionNumber,
      Volume.PartitionStart,
      Volume.PartitionSize
      ));
    BOOLEAN  LabelMatches = VolumeLabelMatches (Handle);
    BOOLEAN  DiskMatches  = RescueHotkey::FindMbrRecoveryEntry (
                                            Volume.SataPort,
                                            Volume.PartitionNumber,
                                            Volume.PartitionStart,
                                            Volume.PartitionSize
                                            );
    if (!LabelMatches || !DiskMatches) {
      DEBUG ((
        DEBUG_INFO,
        "RescueHotkeyDxe: volume %p passed over:%a%a\n",
        Handle,
        LabelMatches ? "" : " label is not ZQSERV_PART;",
        DiskMatches ? "" : " no fixed disk at its SATA port has a type 0x12 primary MBR record at its partition number with its start and size"
        ));
      continue;
    }

    Status = StartRecoveryLoader (Handle, LoaderPath);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return EFI_SUCCESS;
}
