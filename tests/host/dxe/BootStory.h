// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Fixture for boot stories of the recovery hotkey driver on the DXE model:
// a platform with flash contents, disks, volumes and keyboards; the driver
// loaded as the dispatcher loads it; the recovery loader as a program that
// records how it was started.

#ifndef ZQ_BOOT_STORY_H_
#define ZQ_BOOT_STORY_H_

#include <gtest/gtest.h>

#include "RescueHotkeyImage.h"

namespace zqdxe {

constexpr uint32_t  kEnableByte = 0xE49;
const std::u16string  kLabel      = u"ZQSERV_PART";
const std::u16string  kLoaderPath = u"\\ZQVEM\\zqloader.efi";

constexpr uint32_t  kRecoveryStart = 0x00100800;
constexpr uint32_t  kRecoverySize  = 0x00032000;

struct LoaderRun {
  EFI_HANDLE  Image;
  EFI_HANDLE  Parent;
  EFI_HANDLE  Device;
  Bytes       DevicePath;
  EFI_TPL     Tpl;
};

// One recovery-partition set-up: a fixed disk and a volume on it.
struct RecoverySetup {
  uint16_t        DiskPort       = 2;
  uint16_t        VolumePort     = 2;
  bool            DiskSata       = true;
  bool            VolumeSata     = true;
  bool            VolumeHardDrive = true;
  int             RecordNumber   = 2;
  uint8_t         RecordType     = 0x12;
  uint32_t        RecordStart    = kRecoveryStart;
  uint32_t        RecordSize     = kRecoverySize;
  uint32_t        NodePartition  = 2;
  uint64_t        NodeStart      = kRecoveryStart;
  uint64_t        NodeSize       = kRecoverySize;
  std::u16string  Label          = kLabel;
  bool            Removable      = false;
  uint32_t        BlockSize      = 512;
  uint32_t        IoAlign        = 0;
  bool            MediaPresent   = true;
  bool            GptDisk        = false;
  uint8_t         Signature[2]   = { 0x55, 0xAA };
  bool            LoaderFile     = true;
};

class BootStory : public ::testing::Test {
protected:
  std::unique_ptr<Firmware>  Platform;
  Firmware                *Fw = nullptr;
  EFI_HANDLE              Driver = nullptr;
  std::vector<LoaderRun>  Runs;
  EFI_STATUS              LoaderResult = EFI_SUCCESS;
  std::function<void ()>  LoaderAction;   // what the loader does while it runs
  unsigned                LoaderDepth  = 0;   // loader runs in progress
  unsigned                NestedRuns   = 0;   // runs started while another was in progress

  void
  SetUp () override
  {
    Reboot ();
  }

  // A fresh platform: new firmware, flash with the feature on, the loader
  // program known, nothing recorded.
  void
  Reboot ()
  {
    Platform.reset ();
    Platform = std::make_unique<Firmware>();
    Fw       = Platform.get ();
    Driver   = nullptr;
    RescueHotkey::ResetModuleState ();
    Runs.clear ();
    LoaderDepth = 0;
    NestedRuns  = 0;
    Flash::Erase (0xFF);
    Flash::Write (0xE00, Bytes (0x100, 0));
    Flash::WriteByte (kEnableByte, 1);
    Fw->AddProgram (
         "zqloader",
         [this](EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
      ImageRecord  *Record = Fw->FindImage (Image);
      Runs.push_back ({ Image, Record->Parent, Record->DeviceHandle, Record->DevicePath, Fw->CurrentTpl () });
      // A run inside a run is the fault; it does nothing more, so that a
      // loader acting on every run cannot recurse without end.
      if (LoaderDepth > 0) {
        NestedRuns++;
        return LoaderResult;
      }

      LoaderDepth++;
      if (LoaderAction) {
        LoaderAction ();
      }

      LoaderDepth--;
      return LoaderResult;
    }
         );
  }

  // The dispatcher starts the driver; Tweak runs after the fresh-load reset
  // and before the entry, to change the built-in directory.
  EFI_STATUS
  Arm (
    std::function<void ()>  Tweak = nullptr
    )
  {
    DriverImage  Image = RescueHotkey::Image ();
    if (Tweak) {
      Image.ResetModuleState = [Tweak]() {
                                 RescueHotkey::ResetModuleState ();
                                 Tweak ();
                               };
    }

    return Fw->StartDriver (Image, &Driver);
  }

  static Bytes
  DiskPath (
    bool      Sata,
    uint16_t  Port
    )
  {
    DevicePathBuilder  B;
    B.Pci (0x1F, 2);
    if (Sata) {
      B.Sata (Port);
    } else {
      B.Nvme (1);
    }

    return B.End ();
  }

  struct Placed {
    Disk    *TheDisk;
    Volume  *TheVolume;
  };

  Placed
  AddRecovery (
    const RecoverySetup  &S
    )
  {
    DiskConfig  Config;
    Config.DevicePath     = S.Removable ? DevicePathBuilder ().Pci (0x14, 0).Usb (3, 0).End () : DiskPath (S.DiskSata, S.DiskPort);
    Config.RemovableMedia = S.Removable;
    Config.BlockSize      = S.BlockSize;
    Config.IoAlign        = S.IoAlign;
    Config.MediaPresent   = S.MediaPresent;
    Bytes  Sector0 = S.GptDisk ? MbrBuilder::GptProtective (0x00FFFFFF)
                               : MbrBuilder ()
                                   .Record (1, 0x07, 2048, 0x100000 - 2048)
                                   .Record (S.RecordNumber, S.RecordType, S.RecordStart, S.RecordSize)
                                   .Signature (S.Signature[0], S.Signature[1])
                                   .Build ();
    Disk  *D = Fw->AddDisk (Config, Sector0);

    DevicePathBuilder  V;
    if (S.Removable) {
      V.Pci (0x14, 0).Usb (3, 0);
    } else {
      V.Pci (0x1F, 2);
      if (S.VolumeSata) {
        V.Sata (S.VolumePort);
      } else {
        V.Nvme (1);
      }
    }

    if (S.VolumeHardDrive) {
      V.HardDrive (S.NodePartition, S.NodeStart, S.NodeSize);
    }

    Volume  *Vol = Fw->AddVolume (V.End (), S.Label);
    if (S.LoaderFile) {
      Vol->AddFile (kLoaderPath, "zqloader");
    }

    return { D, Vol };
  }

  // Arm, plug a keyboard, optionally press the hotkey, signal ready-to-boot.
  Keyboard *
  Boot (
    bool  PressHotkey,
    bool  LeftCtrl = true
    )
  {
    EXPECT_EQ (Arm (), EFI_SUCCESS);
    Keyboard  *K = Fw->PlugKeyboard ();
    if (PressHotkey) {
      K->Press (CtrlBackslash (LeftCtrl));
    }

    Fw->SignalReadyToBoot ();
    return K;
  }

  // One row of a recovery-media table: a fresh machine with the recovery
  // media as Change makes it, booted with the hotkey pressed.
  template<typename ChangeFn>
  Placed
  BootWithRecovery (
    const ChangeFn  &Change
    )
  {
    Reboot ();
    RecoverySetup  S;
    Change (S);
    Placed  P = AddRecovery (S);
    Boot (true);
    return P;
  }

  // What must hold after any run: no firmware misuse, nothing the driver
  // allocated or opened is left.
  void
  ExpectClean ()
  {
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
    EXPECT_EQ (Fw->LivePoolCount (), 0u);
    EXPECT_EQ (Fw->OpenFileCount (), 0u);
  }
};

}  // namespace zqdxe

#endif
