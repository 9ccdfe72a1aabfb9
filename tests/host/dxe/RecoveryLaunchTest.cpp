// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Recovery partition discovery and loader launch: the identity rules, the
// launch itself, and its failures.

#include "BootStory.h"

namespace zqdxe {
namespace {

using RecoveryLaunchTest = BootStory;

Bytes
LoaderPathFor (
  const Volume  *V
  )
{
  Bytes  Path (V->DevicePath.begin (), V->DevicePath.end () - 4);
  Bytes  File = DevicePathBuilder ().File (kLoaderPath).End ();
  Path.insert (Path.end (), File.begin (), File.end ());
  return Path;
}

TEST_F (RecoveryLaunchTest, RecoveryPartitionStartsItsLoader) {
  Placed  P = AddRecovery (RecoverySetup ());
  Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  EXPECT_EQ (Runs[0].Parent, Driver);
  EXPECT_EQ (Runs[0].Device, P.TheVolume->Handle);
  EXPECT_EQ (Runs[0].DevicePath, LoaderPathFor (P.TheVolume));
  EXPECT_EQ (Runs[0].DevicePath.size (), P.TheVolume->DevicePath.size () + 44);
  EXPECT_TRUE (Fw->IsUnloaded (Runs[0].Image));
  EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
  ExpectClean ();
}

struct IdentityCase {
  const char                            *Name;
  std::function<void (RecoverySetup &)>  Change;
  bool                                  Launch;
};

TEST_F (RecoveryLaunchTest, PartitionIdentityRules) {
  const IdentityCase  Cases[] = {
    { "matching partition", [](RecoverySetup &) {}, true },
    { "label in lower case", [](RecoverySetup &S) { S.Label = u"zqserv_part"; }, false },
    { "label one character longer", [](RecoverySetup &S) { S.Label = u"ZQSERV_PARTX"; }, false },
    { "label one character shorter", [](RecoverySetup &S) { S.Label = u"ZQSERV_PAR"; }, false },
    { "empty label", [](RecoverySetup &S) { S.Label = u""; }, false },
    { "label of 51 characters", [](RecoverySetup &S) { S.Label = std::u16string (51, u'Z'); }, false },
    { "label of 52 characters (GetInfo too small)", [](RecoverySetup &S) { S.Label = std::u16string (52, u'Z'); }, false },
    { "partition type 0x07", [](RecoverySetup &S) { S.RecordType = 0x07; }, false },
    { "partition type 0x13", [](RecoverySetup &S) { S.RecordType = 0x13; }, false },
    { "removable medium with matching record", [](RecoverySetup &S) { S.Removable = true; }, false },
    { "SATA port differs", [](RecoverySetup &S) { S.DiskPort = 3; }, false },
    { "record in position 3, node says 2", [](RecoverySetup &S) { S.RecordNumber = 3; }, false },
    { "partition number 0x103 means position 3", [](RecoverySetup &S) { S.RecordNumber = 3; S.NodePartition = 0x103; }, true },
    { "record in position 4", [](RecoverySetup &S) { S.RecordNumber = 4; S.NodePartition = 4; }, true },
    { "start at 0x80000000 and above", [](RecoverySetup &S) { S.RecordStart = 0x80000800; S.NodeStart = 0x80000800; }, true },
    { "start beyond 32 bits in the node", [](RecoverySetup &S) { S.NodeStart = 0x100000000ull + kRecoveryStart; }, false },
    { "start differs", [](RecoverySetup &S) { S.NodeStart = kRecoveryStart + 1; }, false },
    { "size differs", [](RecoverySetup &S) { S.NodeSize = kRecoverySize - 1; }, false },
    { "4096-byte blocks", [](RecoverySetup &S) { S.BlockSize = 4096; }, false },
    { "GPT disk", [](RecoverySetup &S) { S.GptDisk = true; }, false },
    { "signature bytes not 55 AA", [](RecoverySetup &S) { S.Signature[0] = 0; S.Signature[1] = 0; }, true },
    { "no SATA node on either side", [](RecoverySetup &S) { S.DiskSata = false; S.VolumeSata = false; }, true },
    { "volume without SATA node, disk on port 0", [](RecoverySetup &S) { S.VolumeSata = false; S.DiskPort = 0; }, true },
    { "volume without SATA node, disk on port 2", [](RecoverySetup &S) { S.VolumeSata = false; }, false },
    { "volume without hard-drive node", [](RecoverySetup &S) { S.VolumeHardDrive = false; }, false },
    { "disk with IoAlign 512", [](RecoverySetup &S) { S.IoAlign = 512; }, true },
    { "disk with IoAlign 4096", [](RecoverySetup &S) { S.IoAlign = 4096; }, true },
    { "disk without medium", [](RecoverySetup &S) { S.MediaPresent = false; }, false },
  };
  for (const IdentityCase &C : Cases) {
    SCOPED_TRACE (C.Name);
    Placed  P = BootWithRecovery (C.Change);
    EXPECT_EQ (Runs.size (), C.Launch ? 1u : 0u);
    // The disk side is checked for the volume whatever its label said.
    EXPECT_GE (P.TheDisk->Reads, 1u);
    EXPECT_EQ (P.TheVolume->OpenVolumeCalls, 1u);
    ExpectClean ();
  }
}

TEST_F (RecoveryLaunchTest, MatchingRecordOnAnotherFixedDiskOfThatPortCounts) {
  // The volume's own disk carries no recovery record; a second fixed disk
  // reporting the same port does.
  RecoverySetup  S;
  S.RecordType = 0x07;
  AddRecovery (S);
  DiskConfig  Other;
  Other.DevicePath = DiskPath (true, 2);
  Fw->AddDisk (Other, MbrBuilder ().Record (2, 0x12, kRecoveryStart, kRecoverySize).Build ());
  Boot (true);
  EXPECT_EQ (Runs.size (), 1u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, LogicalPartitionNeverSuppliesTheDiskSide) {
  // The whole disk has no recovery record; the partition's own first block
  // (read through its logical-partition Block I/O, on the SATA port's path)
  // carries a matching one.
  RecoverySetup  S;
  S.RecordType = 0x07;
  Placed  P = AddRecovery (S);
  P.TheVolume->Partition->WriteBytes (0, MbrBuilder ().Record (2, 0x12, kRecoveryStart, kRecoverySize).Build ());
  Boot (true);
  EXPECT_EQ (P.TheVolume->Partition->Reads, 1u);
  EXPECT_TRUE (Runs.empty ());
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, ShortSataNodeIsNotReadBeyondItsLength) {
  // A SATA node too short to hold its port counts as no SATA node: port 0
  // on the volume side, matched by a disk on port 0.
  RecoverySetup  S;
  S.DiskPort = 0;
  AddRecovery (S);
  Bytes  Path = DevicePathBuilder ()
                  .Pci (0x1F, 2)
                  .RawNode (Bytes { MESSAGING_DEVICE_PATH, MSG_SATA_DP, 5, 0, 2 })
                  .HardDrive (2, kRecoveryStart, kRecoverySize)
                  .End ();
  Volume  *V = Fw->AddVolume (Path, kLabel);
  V->AddFile (kLoaderPath, "zqloader");
  Boot (true);
  // The set-up's own volume (port 2) finds no disk on its port.
  ASSERT_EQ (Runs.size (), 1u);
  EXPECT_EQ (Runs[0].Device, V->Handle);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, TypeFfNodeDoesNotEndThePartitionWalk) {
  // Only a 0x7F/0xFF node ends the walk that gathers port and partition
  // values; a 0xFF/0xFF node before the SATA node is stepped over, so the
  // disk still counts as port 2 and supplies the recovery record.
  RecoverySetup  S;
  S.DiskPort = 0;
  Placed  P = AddRecovery (S);
  DiskConfig  Other;
  Other.DevicePath = DevicePathBuilder ()
                       .Pci (0x1F, 2)
                       .RawNode (Bytes { 0xFF, 0xFF, 4, 0 })
                       .Sata (2)
                       .End ();
  Fw->AddDisk (Other, MbrBuilder ().Record (2, 0x12, kRecoveryStart, kRecoverySize).Build ());
  Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  EXPECT_EQ (Runs[0].Device, P.TheVolume->Handle);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, NoVolumeMeansNotFoundWithoutDiskReads) {
  DiskConfig  Config;
  Config.DevicePath = DiskPath (true, 2);
  Disk  *D = Fw->AddDisk (Config, MbrBuilder ().Record (2, 0x12, kRecoveryStart, kRecoverySize).Build ());
  Arm ();
  Fw->RaiseTpl (TPL_CALLBACK);
  Fw->PushImage (Driver);
  EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), EFI_NOT_FOUND);
  Fw->PopImage ();
  EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ (D->Reads, 0u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, VolumeWithoutDevicePathIsSkipped) {
  Placed  P = AddRecovery (RecoverySetup ());
  Fw->Uninstall (P.TheVolume->Handle, gEfiDevicePathProtocolGuid, P.TheVolume->DevicePath.data ());
  Boot (true);
  EXPECT_TRUE (Runs.empty ());
  EXPECT_EQ (P.TheVolume->OpenVolumeCalls, 0u);
  EXPECT_EQ (P.TheDisk->Reads, 0u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, TwoRecoveryVolumesStartInHandleOrder) {
  Placed  First = AddRecovery (RecoverySetup ());
  RecoverySetup  S;
  S.DiskPort = S.VolumePort = 4;
  Placed  Second = AddRecovery (S);
  Boot (true);
  ASSERT_EQ (Runs.size (), 2u);
  EXPECT_EQ (Runs[0].Device, First.TheVolume->Handle);
  EXPECT_EQ (Runs[1].Device, Second.TheVolume->Handle);
  EXPECT_EQ (Runs[1].DevicePath, LoaderPathFor (Second.TheVolume));
  EXPECT_TRUE (Fw->IsUnloaded (Runs[0].Image));
  ExpectClean ();   // both loader device paths released
}

TEST_F (RecoveryLaunchTest, LoaderErrorEndsTheScan) {
  AddRecovery (RecoverySetup ());
  RecoverySetup  S;
  S.DiskPort = S.VolumePort = 4;
  Placed  Second = AddRecovery (S);
  LoaderResult = EFI_ABORTED;
  Arm ();
  Fw->RaiseTpl (TPL_CALLBACK);
  Fw->PushImage (Driver);
  EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), EFI_ABORTED);
  Fw->PopImage ();
  EXPECT_EQ (Runs.size (), 1u);
  EXPECT_EQ (Second.TheVolume->OpenVolumeCalls, 0u);
  ExpectClean ();

  // Through ready-to-boot the clean-up follows the failed launch.
  Keyboard  *K = Fw->PlugKeyboard ();
  K->Press (CtrlBackslash (true));
  Fw->SignalReadyToBoot ();
  EXPECT_EQ (Runs.size (), 2u);
  EXPECT_EQ (K->LiveRegistrations (), 1u);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, MissingLoaderFileReturnsLoadImageStatus) {
  RecoverySetup  S;
  S.LoaderFile = false;
  AddRecovery (S);
  RecoverySetup  Next;
  Next.DiskPort = Next.VolumePort = 4;
  Placed  Second = AddRecovery (Next);
  Arm ();
  Fw->PushImage (Driver);
  EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), EFI_NOT_FOUND);
  Fw->PopImage ();
  EXPECT_TRUE (Runs.empty ());
  EXPECT_EQ (Second.TheVolume->OpenVolumeCalls, 0u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, UnbuildableLoaderPathIsRefusedByLoadImage) {
  AddRecovery (RecoverySetup ());
  Arm ();
  Fw->PushImage (Driver);
  // Allocations: volume information, sector buffer, temporary file path,
  // then the appended path, which fails.
  Fw->FailAllocation (4);
  EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), EFI_NOT_FOUND);
  Fw->PopImage ();
  EXPECT_TRUE (Runs.empty ());
  EXPECT_EQ (Fw->Calls ("LoadImage"), 1u);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, SecurityViolationImageIsUnloadedNotStarted) {
  AddRecovery (RecoverySetup ());
  Fw->SetImageVerdict (EFI_SECURITY_VIOLATION);
  Arm ();
  Fw->PushImage (Driver);
  EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), EFI_SECURITY_VIOLATION);
  Fw->PopImage ();
  EXPECT_TRUE (Runs.empty ());
  const ImageRecord  *Loaded = nullptr;
  for (auto &Image : Fw->Images ()) {
    if (Image->Name == "zqloader") {
      Loaded = Image.get ();
    }
  }

  ASSERT_NE (Loaded, nullptr);
  EXPECT_EQ (Loaded->Parent, Driver);
  EXPECT_FALSE (Loaded->Started);
  EXPECT_TRUE (Loaded->Unloaded);
  ExpectClean ();
}

TEST_F (RecoveryLaunchTest, DeviceListFailuresAreSilent) {
  struct Case {
    const char  *Service;
    unsigned    Nth;
    EFI_STATUS  Expect;
  };
  // Entry to the launcher: the first LocateHandleBuffer lists the file
  // systems, the second the disks.
  for (Case C : { Case { "LocateHandleBuffer", 1, EFI_NOT_FOUND }, Case { "LocateHandleBuffer", 2, EFI_SUCCESS } }) {
    SCOPED_TRACE (C.Nth);
    Reboot ();
    Placed  P = AddRecovery (RecoverySetup ());
    Arm ();
    Fw->PushImage (Driver);
    Fw->FailService (C.Service, C.Nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (::RescueHotkey::LaunchRecoveryLoader (), C.Expect);
    Fw->PopImage ();
    EXPECT_TRUE (Runs.empty ());
    EXPECT_EQ (P.TheDisk->Reads, 0u);
    ExpectClean ();
  }
}

// Every firmware call of a whole boot story, failed in turn, on a platform
// without and with a TPM: the driver never misuses the firmware, never
// leaks, and the TPL ends where it began.
TEST_F (RecoveryLaunchTest, EveryFirmwareCallFailedInTurn) {
  for (bool WithTpm : { false, true }) {
    SCOPED_TRACE (WithTpm ? "with a TPM" : "without a TPM");
    auto  Story = [this, WithTpm](uint64_t FailAt) {
                    Reboot ();
                    if (WithTpm) {
                      Fw->InstallTpm2 ();
                    }

                    AddRecovery (RecoverySetup ());
                    RecoverySetup  S;
                    S.DiskPort = S.VolumePort = 4;
                    AddRecovery (S);
                    uint64_t  Start = Fw->CallCount ();
                    if (FailAt != 0) {
                      Fw->FailCall (FailAt, EFI_DEVICE_ERROR);
                    }

                    if (Arm () == EFI_SUCCESS) {
                      Keyboard  *K = Fw->PlugKeyboard ();
                      K->Press (CtrlBackslash (true));
                      Fw->SignalReadyToBoot ();
                    }

                    return Fw->CallCount () - Start;
                  };

    uint64_t                  Total = Story (0);
    std::vector<std::string>  Log (Fw->CallLog ().end () - Total, Fw->CallLog ().end ());
    ASSERT_EQ (Runs.size (), 2u);
    ASSERT_GT (Total, 50u);
    RecordProperty (WithTpm ? "FirmwareCallsWithTpm" : "FirmwareCalls", static_cast<int>(Total));
    for (uint64_t N = 1; N <= Total; N++) {
      // A failed FreePool keeps its buffer by definition; not the driver's leak.
      if (Log[N - 1] == "FreePool") {
        continue;
      }

      SCOPED_TRACE (testing::Message () << "call " << N << ": " << Log[N - 1]);
      Story (N);
      EXPECT_EQ (Fw->Faults (), std::vector<std::string>());
      EXPECT_EQ (Fw->OpenFileCount (), 0u);
      EXPECT_EQ (Fw->CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
      if (!Fw->IsUnloaded (Driver)) {
        EXPECT_EQ (Fw->LivePoolCount (), 0u);
      }

      // A measurement that failed never lets its loader start.
      if (WithTpm && (Log[N - 1] == "Tcg2.HashLogExtendEvent")) {
        EXPECT_LT (Runs.size (), 2u);
      }
    }
  }
}

TEST_F (RecoveryLaunchTest, EveryAllocationFailedInTurn) {
  for (unsigned N = 1; N <= 12; N++) {
    SCOPED_TRACE (N);
    Reboot ();
    AddRecovery (RecoverySetup ());
    Arm ();
    Keyboard  *K = Fw->PlugKeyboard ();
    K->Press (CtrlBackslash (true));
    Fw->FailAllocation (N);
    Fw->SignalReadyToBoot ();
    EXPECT_LE (Runs.size (), 1u);
    ExpectClean ();
  }
}

}  // namespace
}  // namespace zqdxe
