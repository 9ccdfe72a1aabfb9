/** @file
  Fuzzes recovery-partition discovery and the loader launch: the disks
  (sector 0, media flags, block size, alignment, device path), the volumes
  (label, device path, loader file, partition Block I/O) and what each
  loader returns all come from the input. LaunchRecoveryLoader runs on the
  DXE model as the ready-to-boot handler calls it and must:
  - return the reference's status and load and start exactly the
    reference's volumes, in order, each from its own device path plus the
    loader's file node, as a child of the driver;
  - end at TPL_APPLICATION, with no pool, open file or image left behind
    and no misuse of the firmware recorded.
  Some inputs also fail one firmware call; then only the second group of
  checks applies.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DxeFuzzCommon.h"
#include "RecoveryReference.h"

#include "RescueHotkeyImage.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

using namespace zqfuzz;
using namespace zqdxe;

namespace {

const std::u16string  kLoaderPath = u"\\ZQVEM\\zqloader.efi";

/// What the driver entry leaves for the launcher: its image as the parent.
/// (The real entry also reads the flash data area, which the launch does
/// not need.)
EFI_STATUS
EFIAPI
EnterAsParent (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  ::RescueHotkey::mParentImageHandle = ImageHandle;
  return EFI_SUCCESS;
}

std::u16string
DecodeLabel (FuzzInput &In)
{
  switch (In.Below (10)) {
    case 0:
      return u"zqserv_part";
    case 1:
      return u"ZQSERV_PAR";
    case 2:
      return u"ZQSERV_PARTX";
    case 3:
      return std::u16string (51, u'Z');
    case 4:
      return std::u16string (52, u'Z');
    case 5:
      return u"";
    default:
      return u"ZQSERV_PART";
  }
}

EFI_STATUS
DecodeExitStatus (FuzzInput &In)
{
  switch (In.Below (8)) {
    case 0:
      return EFI_ABORTED;
    case 1:
      return EFI_LOAD_ERROR;
    case 2:
      return EFI_WARN_UNKNOWN_GLYPH;
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  FuzzInput  In (Data, Size);
  auto       Fw = std::make_unique<Firmware>();
  zqdxe::RescueHotkey::ResetModuleState ();

  std::vector<zqref::Disk>    RefDisks;     // Block I/O handles, in install order
  std::vector<zqref::Volume>  RefVolumes;   // file systems, in install order
  std::vector<Volume *>       Volumes;
  std::map<EFI_HANDLE, size_t>  VolumeIndex;

  unsigned  Items = In.Below (7);
  for (unsigned I = 0; I < Items; I++) {
    uint8_t  Kind = In.U8 ();
    if ((Kind & 1) == 0) {
      // A disk.
      static const uint32_t  kBlockSizes[] = { 512, 512, 512, 4096, 256, 1024, 520, 128 };
      static const uint32_t  kAligns[]     = { 0, 0, 1, 2, 512, 4096 };
      DiskConfig             Config;
      zqref::Disk            R = {};
      Config.BlockSize        = kBlockSizes[(Kind >> 1) % 8];
      Config.IoAlign          = kAligns[In.Below (6)];
      uint8_t  Flags          = In.U8 ();
      Config.RemovableMedia   = (Flags & 0x03) == 0x03;
      Config.LogicalPartition = (Flags & 0x0C) == 0x0C;
      Config.MediaPresent     = (Flags & 0x30) != 0x30;
      Config.LastBlock        = (Flags & 0xC0) == 0xC0 ? 0 : 0x00FFFFFF;
      Config.DevicePath       = DecodeDevicePath (In, false, 0);
      if (!zqref::WalkForFacts (Config.DevicePath).Bounded ||
          (kAvoidFfEndInFactsWalk && FactsWalkMeetsFfEnd (Config.DevicePath)))
      {
        Config.DevicePath.clear ();
        zqref::AddEnd (Config.DevicePath);
      }
      zqref::Bytes  Sector (512, 0);
      for (int N = 0; N < 4; N++) {
        uint8_t  *Rec = Sector.data () + 0x1BE + 16 * N;
        uint8_t  T    = In.U8 ();
        Rec[4] = (T & 3) != 3 ? 0x12 : ((T & 4) ? 0x07 : In.U8 ());
        uint32_t  Start = (uint32_t)DecodePartitionStart (In);
        uint32_t  Len   = (uint32_t)DecodePartitionSize (In);
        for (int B = 0; B < 4; B++) {
          Rec[8 + B]  = (uint8_t)(Start >> (8 * B));
          Rec[12 + B] = (uint8_t)(Len >> (8 * B));
        }
      }
      Sector[510] = In.U8 ();
      Sector[511] = In.U8 ();
      Disk  *D = Fw->AddDisk (Config, Sector);
      R.ReadOk    = Config.MediaPresent && 512 % Config.BlockSize == 0 &&
                    512 / Config.BlockSize - 1 <= Config.LastBlock;
      R.Logical   = Config.LogicalPartition;
      R.Removable = Config.RemovableMedia;
      R.HasPath   = (Flags & 0x0F) != 0x05;
      R.Path      = Config.DevicePath;
      std::copy (Sector.begin (), Sector.end (), R.Sector.begin ());
      if (!R.HasPath) {
        Fw->Uninstall (D->Handle, gEfiDevicePathProtocolGuid, D->DevicePath.data ());
      }
      RefDisks.push_back (R);
    } else {
      // A volume.
      zqref::Volume  R = {};
      R.Path        = DecodeDevicePath (In, true, (uint8_t)Volumes.size ());
      R.Label       = DecodeLabel (In);
      R.LabelReadOk = R.Label.size () <= 51;
      uint8_t  Flags = In.U8 ();
      bool     WithPartition = (Flags & 1) != 0;
      bool     WithLoader    = (Flags & 6) != 6;
      R.HasPath     = (Flags & 0x18) != 0x18;
      R.LoadStatus  = WithLoader ? EFI_SUCCESS : EFI_NOT_FOUND;
      R.StartStatus = DecodeExitStatus (In);
      Volume  *V = Fw->AddVolume (R.Path, R.Label, WithPartition);
      if (WithLoader) {
        V->AddFile ((Flags & 0x20) ? u"\\zqvem\\ZQLOADER.EFI" : kLoaderPath, "zqloader");
      }
      if (WithPartition) {
        zqref::Disk  P = {};
        P.ReadOk  = true;
        P.Logical = true;
        P.HasPath = R.HasPath;
        P.Path    = R.Path;
        RefDisks.push_back (P);
      }
      if (!R.HasPath) {
        Fw->Uninstall (V->Handle, gEfiDevicePathProtocolGuid, V->DevicePath.data ());
      }
      VolumeIndex[V->Handle] = RefVolumes.size ();
      RefVolumes.push_back (R);
      Volumes.push_back (V);
    }
  }

  // How images load: normally, refused, or loaded but not to be started.
  uint8_t  Verdict = In.U8 ();
  if (Verdict == 0xFE) {
    Fw->SetImageVerdict (EFI_ACCESS_DENIED);
  } else if (Verdict == 0xFF) {
    Fw->SetImageVerdict (EFI_SECURITY_VIOLATION);
  }
  for (zqref::Volume &R : RefVolumes) {
    if (R.LoadStatus == EFI_SUCCESS && Verdict >= 0xFE) {
      R.LoadStatus = Verdict == 0xFE ? EFI_ACCESS_DENIED : EFI_SECURITY_VIOLATION;
    }
  }

  std::vector<size_t>  Runs;
  Fw->AddProgram (
        "zqloader",
        [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
    ImageRecord  *Record = Fw->FindImage (Image);
    size_t       Index   = VolumeIndex.at (Record->DeviceHandle);
    Runs.push_back (Index);
    Check (Record->Parent == ::RescueHotkey::mParentImageHandle);
    zqref::Bytes  Expected = zqref::FilePath (&RefVolumes[Index].Path, kLoaderPath);
    Check (Record->DevicePath == Expected);
    return (EFI_STATUS)RefVolumes[Index].StartStatus;
  }
        );

  EFI_HANDLE  Driver = nullptr;
  Check (Fw->StartDriver ({ "RescueHotkeyDxe", zqdxe::RescueHotkey::ResetModuleState, EnterAsParent }, &Driver) == EFI_SUCCESS);
  Check (::RescueHotkey::mParentImageHandle == Driver);
  size_t  PoolBefore = Fw->LivePoolCount ();

  // Now and then one firmware call of the launch fails.
  uint8_t   Inject     = In.U8 ();
  uint64_t  FailedCall = 0;
  if ((Inject & 0xE0) == 0xE0) {
    FailedCall = 1 + (Inject & 0x1F) + 32 * In.Below (8);
    Fw->FailCall (FailedCall, EFI_DEVICE_ERROR);
  }

  unsigned  LoadsBefore = Fw->Calls ("LoadImage");
  Fw->SetTpl (TPL_CALLBACK);
  EFI_STATUS  Status = ::RescueHotkey::LaunchRecoveryLoader ();
  Fw->ClearInjections ();

  if (std::getenv ("ZQ_FUZZ_TRACE") != nullptr) {
    for (const std::string &Call : Fw->CallLog ()) {
      std::fprintf (stderr, "  %s\n", Call.c_str ());
    }
    std::fprintf (stderr, "pool %zu (before %zu), faults %zu\n", Fw->LivePoolCount (), PoolBefore, Fw->Faults ().size ());
  }
  // A FreePool that fails has released nothing: its buffer stays, and that
  // is the firmware's doing, not a leak of the driver. Likewise a StartImage
  // failed by injection leaves its image loaded and never run (real firmware
  // fails it that way only for an image under a security verdict, which the
  // driver settles at LoadImage), and a failed UnloadImage of an image
  // refused under a security verdict leaves that image loaded: the driver
  // has asked for the unload and has nothing else it could do.
  bool  FreeFailed = false;
  bool  ImageStays = false;
  for (const std::string &Call : Fw->CallLog ()) {
    FreeFailed |= Call == "FreePool (failed)";
    ImageStays |= (Call == "StartImage (failed)") || (Call == "UnloadImage (failed)");
  }
  Check (Fw->CurrentTpl () == TPL_APPLICATION);
  Check (Fw->Faults ().empty ());
  Check (FreeFailed || Fw->LivePoolCount () == PoolBefore);
  Check (Fw->OpenFileCount () == 0);
  for (const auto &Image : Fw->Images ()) {
    Check (Image->Handle == Driver || Image->Handle == Fw->FirmwareImage () || Image->Unloaded || ImageStays);
  }

  if (FailedCall == 0) {
    zqref::LaunchOutcome  Ref = zqref::Launch (RefVolumes, RefDisks);
    if (std::getenv ("ZQ_FUZZ_TRACE") != nullptr) {
      std::fprintf (stderr, "%zu disks, %zu volumes: status %llx (ref %llx), loads %u (ref %zu), runs",
                    RefDisks.size (), RefVolumes.size (), (unsigned long long)Status, (unsigned long long)Ref.Status,
                    Fw->Calls ("LoadImage") - LoadsBefore, Ref.Loaded.size ());
      for (size_t R : Runs) {
        std::fprintf (stderr, " %zu", R);
      }
      std::fprintf (stderr, " (ref");
      for (size_t R : Ref.Started) {
        std::fprintf (stderr, " %zu", R);
      }
      std::fprintf (stderr, ")\n");
    }
    Check (Status == (EFI_STATUS)Ref.Status);
    Check (Fw->Calls ("LoadImage") - LoadsBefore == Ref.Loaded.size ());
    Check (Runs == Ref.Started);
  }
  return 0;
}
