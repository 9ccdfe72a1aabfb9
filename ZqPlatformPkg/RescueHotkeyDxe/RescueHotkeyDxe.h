/** @file
  Private definitions of the recovery hotkey driver: firmware headers, module
  state, the flash directory layout and the functions shared between files.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef RESCUE_HOTKEY_DXE_H_
#define RESCUE_HOTKEY_DXE_H_

extern "C" {
  #include <Uefi.h>
  #include <Guid/EventGroup.h>
  #include <Guid/FileSystemInfo.h>
  #include <IndustryStandard/Mbr.h>
  #include <Library/BaseLib.h>
  #include <Library/DebugLib.h>
  #include <Library/PcdLib.h>
  #include <Library/UefiBootServicesTableLib.h>
  #include <Protocol/BlockIo.h>
  #include <Protocol/DevicePath.h>
  #include <Protocol/SimpleFileSystem.h>
  #include <Protocol/SimpleTextInEx.h>
}

#include <ZqCppSupport.h>

//
// Flash data area: a 4 KiB window of the firmware flash, read as memory, at
// the address the platform's flash layout gives it. Boot services run
// identity-mapped, so the physical address is the pointer.
//
#define FLASH_DATA_AREA_BASE  FixedPcdGet64 (PcdFlashDataAreaBase)
#define FLASH_DATA_AREA_SIZE  0x1000

#define FLASH_AREA_SIGNATURE_END  0xFFFFFFFFu

/**
  Four-character area code, first character in the most significant byte.

  @param[in] A  First character.
  @param[in] B  Second character.
  @param[in] C  Third character.
  @param[in] D  Fourth character.

  @return The code as the directory stores it.
**/
constexpr UINT32
FlashAreaSignature (
  IN CHAR8  A,
  IN CHAR8  B,
  IN CHAR8  C,
  IN CHAR8  D
  )
{
  return (static_cast<UINT32>(static_cast<UINT8>(A)) << 24) | (static_cast<UINT32>(static_cast<UINT8>(B)) << 16) |
         (static_cast<UINT32>(static_cast<UINT8>(C)) << 8) | static_cast<UINT32>(static_cast<UINT8>(D));
}

#define FLASH_AREA_SIGNATURE_CNF1  FlashAreaSignature ('C', 'N', 'F', '1')

#pragma pack(1)

///
/// One row of the flash data-area directory.
///
typedef struct {
  UINT32    Signature;   ///< Area code; FLASH_AREA_SIGNATURE_END ends the directory.
  UINT8     Cached;      ///< 1 once CacheBuffer holds the area.
  UINT8     Reserved;
  UINT64    Size;        ///< Area length in bytes.
  UINT64    CacheBuffer; ///< RAM copy of the area, 0 for none.
  UINT32    Offset;      ///< Position from FLASH_DATA_AREA_BASE.
} FLASH_AREA_ENTRY;

#pragma pack()

static_assert (sizeof (FLASH_AREA_ENTRY) == 26, "FLASH_AREA_ENTRY is 26 packed bytes");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, Signature) == 0, "Signature offset");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, Cached) == 4, "Cached offset");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, Reserved) == 5, "Reserved offset");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, Size) == 6, "Size offset");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, CacheBuffer) == 14, "CacheBuffer offset");
static_assert (OFFSET_OF (FLASH_AREA_ENTRY, Offset) == 22, "Offset offset");
static_assert (FLASH_AREA_SIGNATURE_CNF1 == 0x434E4631, "CNF1 code");

//
// Configuration area CNF1 and the one byte of it this driver reads.
//
#define PLATFORM_CONFIG_SIZE           0x100
#define PLATFORM_CONFIG_CNF1_OFFSET    0xE00
#define RECOVERY_HOTKEY_ENABLE_OFFSET  0x49
#define RECOVERY_HOTKEY_ENABLE_ON      1

static_assert (RECOVERY_HOTKEY_ENABLE_OFFSET < PLATFORM_CONFIG_SIZE, "enable byte inside CNF1");
static_assert (PLATFORM_CONFIG_SIZE % sizeof (UINT64) == 0, "CNF1 buffer in whole 64-bit words");
static_assert (
  PLATFORM_CONFIG_CNF1_OFFSET + RECOVERY_HOTKEY_ENABLE_OFFSET == 0xE49,
  "enable byte position in the flash data area"
  );
static_assert (
  PLATFORM_CONFIG_CNF1_OFFSET + PLATFORM_CONFIG_SIZE <= FLASH_DATA_AREA_SIZE,
  "CNF1 inside the flash data area"
  );

//
// Master boot record fields read from sector 0.
//
#define MBR_SECTOR_SIZE             512
#define MBR_PARTITION_TABLE_OFFSET  0x1BE
#define MBR_RECORD_SIZE             16
#define RECOVERY_PARTITION_TYPE     0x12

static_assert (sizeof (MASTER_BOOT_RECORD) == MBR_SECTOR_SIZE, "MBR is one 512-byte sector");
static_assert (OFFSET_OF (MASTER_BOOT_RECORD, Partition) == MBR_PARTITION_TABLE_OFFSET, "MBR records at 0x1BE");
static_assert (sizeof (MBR_PARTITION_RECORD) == MBR_RECORD_SIZE, "MBR record is 16 bytes");
static_assert (OFFSET_OF (MBR_PARTITION_RECORD, OSIndicator) == 4, "MBR OSType offset");
static_assert (OFFSET_OF (MBR_PARTITION_RECORD, StartingLBA) == 8, "MBR StartingLBA offset");
static_assert (OFFSET_OF (MBR_PARTITION_RECORD, SizeInLBA) == 12, "MBR SizeInLBA offset");

//
// Device-path nodes read by this driver.
//
static_assert (sizeof (EFI_DEVICE_PATH_PROTOCOL) == 4, "device-path node header");
static_assert (OFFSET_OF (SATA_DEVICE_PATH, HBAPortNumber) == 4, "SATA HBAPortNumber offset");
static_assert (sizeof (SATA_DEVICE_PATH) == 10, "SATA node size");
static_assert (OFFSET_OF (HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4, "PartitionNumber offset");
static_assert (OFFSET_OF (HARDDRIVE_DEVICE_PATH, PartitionStart) == 8, "PartitionStart offset");
static_assert (OFFSET_OF (HARDDRIVE_DEVICE_PATH, PartitionSize) == 16, "PartitionSize offset");
static_assert (sizeof (HARDDRIVE_DEVICE_PATH) == 42, "hard-drive node size");
static_assert (OFFSET_OF (FILEPATH_DEVICE_PATH, PathName) == 4, "file-path name offset");
static_assert (SIZE_OF_EFI_FILE_SYSTEM_INFO == 36, "EFI_FILE_SYSTEM_INFO fixed part");

#define END_DEVICE_PATH_NODE_SIZE  4

//
// Recovery partition and loader.
//
#define RECOVERY_VOLUME_LABEL    STR16 ("ZQSERV_PART")
#define RECOVERY_LOADER_PATH     STR16 ("\\ZQVEM\\zqloader.efi")
#define VOLUME_INFO_BUFFER_SIZE  140

//
// The action the TPM event log shows just before the loader's own image
// measurement, so that a verifier can tell a hotkey recovery from a loader
// that reached PCR 4 some other way (a boot option, a shell). Measured
// without its terminating NUL, as the firmware measures its own actions.
//
#define RECOVERY_LAUNCH_ACTION  "RescueHotkeyDxe: starting recovery loader \\ZQVEM\\zqloader.efi"
#define RECOVERY_LAUNCH_PCR     4

static_assert (
  VOLUME_INFO_BUFFER_SIZE == SIZE_OF_EFI_FILE_SYSTEM_INFO + (51 + 1) * sizeof (CHAR16),
  "volume information buffer holds a 51-character label"
  );

//
// Shared internals of the driver. Module state, all of it zero, or the
// directory's built-in rows, when the image is loaded; and the functions one
// source file offers the others. Always named qualified.
//
namespace RescueHotkey {
extern FLASH_AREA_ENTRY  mFlashAreaDirectory[];

extern EFI_HANDLE                         mParentImageHandle;
extern UINT8                              mRecoveryHotkeyPressed;
extern VOID                               *mTextInputExRegistration;
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL  *mTextInputEx;
extern VOID                               *mKeyNotifyHandle;
extern EFI_HANDLE                         mNewTextInputExHandle;

//
// Flash data area (FlashArea.cpp).
//

/**
  Copy the flash area that carries Signature into Buffer.

  @param[in]  Signature   Four-character area code.
  @param[out] Buffer      Destination.
  @param[in]  BufferSize  Capacity of Buffer in bytes.
**/
VOID
ReadFlashArea (
  IN  UINT32  Signature,
  OUT VOID    *Buffer,
  IN  UINTN   BufferSize
  );

//
// Entry and arming (RescueHotkeyDxe.cpp).
//

/**
  Create an event in the ready-to-boot group.

  @param[in]  NotifyFunction  Notification function, or NULL for none.
  @param[out] Event           Receives the new event.

  @return The status of CreateEventEx.
**/
EFI_STATUS
CreateReadyToBootEvent (
  IN  EFI_EVENT_NOTIFY  NotifyFunction OPTIONAL,
  OUT EFI_EVENT         *Event
  );

//
// Recovery discovery and launch (RecoveryLaunch.cpp).
//

/**
  Find the recovery volumes and start the loader from each.

  @retval EFI_SUCCESS    The scan completed.
  @retval EFI_NOT_FOUND  No file system could be listed.
  @retval Others         LoadImage or StartImage failed, or the loader exited
                         with an error.
**/
EFI_STATUS
LaunchRecoveryLoader (
  VOID
  );

/**
  Record in the TPM, when the platform has one, that the hotkey is about to
  start the recovery loader.

  @retval EFI_SUCCESS  The action was measured, or there is no TPM to
                       measure it into.
  @retval Others       The TPM is there but the measurement failed; the
                       loader must not start.
**/
EFI_STATUS
MeasureRecoveryLaunch (
  VOID
  );

/**
  Look on every fixed whole disk for a type 0x12 primary partition record
  describing the given partition.

  @param[in] SataPort         SATA port of the volume.
  @param[in] PartitionNumber  Partition number of the volume.
  @param[in] PartitionStart   First LBA of the volume.
  @param[in] PartitionSize    Size of the volume in blocks.

  @retval TRUE   A disk carries a matching record.
  @retval FALSE  None does.
**/
BOOLEAN
FindMbrRecoveryEntry (
  IN UINT16  SataPort,
  IN UINT32  PartitionNumber,
  IN UINT64  PartitionStart,
  IN UINT64  PartitionSize
  );

//
// Device-path helpers (DevicePathHelpers.cpp). Every path they return is a
// new boot-services pool buffer owned by the caller.
//

/**
  Test whether a node ends the whole device path.

  @param[in] Node  Device-path node.

  @retval TRUE   Type 0x7F or 0xFF with subtype 0xFF.
  @retval FALSE  Any other node.
**/
BOOLEAN
IsEndOfDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  );

/**
  Read the Length field of a node as an unsigned little-endian value.

  @param[in] Node  Device-path node.

  @return The node length in bytes.
**/
UINT16
DevicePathNodeLength (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Node
  );

/**
  Measure a device path, end node included.

  @param[in] DevicePath  Device path, or NULL.

  @return Size in bytes; 0 for NULL.
**/
UINTN
GetDevicePathSize (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath OPTIONAL
  );

/**
  Copy a device path into a new pool buffer.

  @param[in] DevicePath  Device path to copy.

  @return The copy, or NULL when DevicePath is NULL or the allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
DuplicateDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath
  );

/**
  Build a new path of the nodes of First followed by those of Second.

  @param[in] First   Leading path, or NULL.
  @param[in] Second  Trailing path, or NULL.

  @return The new path, or NULL when the allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
AppendDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *First OPTIONAL,
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Second OPTIONAL
  );

/**
  Build the device path of a file on the volume of a handle.

  @param[in] Device    Handle of the volume, or NULL.
  @param[in] FileName  0-terminated file name.

  @return The new path, or NULL when an allocation fails.
**/
EFI_DEVICE_PATH_PROTOCOL *
FileDevicePath (
  IN EFI_HANDLE    Device OPTIONAL,
  IN CONST CHAR16  *FileName
  );
}  // namespace RescueHotkey

//
// Entry and firmware callbacks, called by the firmware with C linkage.
//

/**
  Entry of the driver (RescueHotkeyDxe.cpp).

  @param[in] ImageHandle  Handle of this image.
  @param[in] SystemTable  EFI system table.

  @retval EFI_SUCCESS      Both notifications are armed.
  @retval EFI_UNSUPPORTED  The feature is off, or the firmware predates
                           UEFI 2.0.
  @retval Others           Arming failed.
**/
extern "C" EFI_STATUS
EFIAPI
RescueHotkeyEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Keyboard-arrival notification (KeyboardHook.cpp).

  @param[in] Event    The keyboard-arrival event.
  @param[in] Context  Unused.
**/
extern "C" VOID
EFIAPI
OnTextInputExInstalled (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  );

/**
  Key notification of the hotkey definitions (KeyboardHook.cpp).

  @param[in] KeyData  The key that matched a registration.

  @retval EFI_SUCCESS  Always.
**/
extern "C" EFI_STATUS
EFIAPI
OnRecoveryHotkey (
  IN EFI_KEY_DATA  *KeyData
  );

/**
  Ready-to-boot notification (KeyboardHook.cpp).

  @param[in] Event    The ready-to-boot event.
  @param[in] Context  Unused.
**/
extern "C" VOID
EFIAPI
OnReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  );

#endif
