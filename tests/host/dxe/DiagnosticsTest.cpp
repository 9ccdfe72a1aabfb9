// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What a DEBUG build of the driver tells the platform engineer: why the
// feature stayed off, each keyboard hooked, the hotkey, and for every
// volume the identity row that kept it from being the recovery partition.
// The lines are the ones DebugLib prints; the tests look for the facts in
// them (values, the row named), not for whole sentences.

#include "BootStory.h"

namespace zqdxe {
namespace {

class DiagnosticsTest : public BootStory {
protected:
  // The one line printed that contains Part; an empty string (and a test
  // failure) when there is none or more than one.
  std::string
  OneLine (
    const std::string  &Part
    )
  {
    std::vector<std::string>  Lines = Fw->DebugTextWith (Part);
    EXPECT_EQ (Lines.size (), 1u) << "lines with \"" << Part << "\":\n" << AllLines ();
    return (Lines.size () == 1) ? Lines[0] : std::string ();
  }

  std::string
  AllLines () const
  {
    std::string  All;
    for (auto &Line : Fw->DebugLines ()) {
      All += Line.Text;
    }

    return All;
  }
};

TEST_F (DiagnosticsTest, FeatureOffSaysWhichByteAndWhere) {
  for (uint8_t Enable : { 0x00, 0x02, 0xFF }) {
    SCOPED_TRACE (int(Enable));
    Reboot ();
    Flash::WriteByte (kEnableByte, Enable);
    EXPECT_EQ (Arm (), EFI_UNSUPPORTED);

    char  Expected[80];
    snprintf (Expected, sizeof (Expected), "RecoveryHotkeyEnable is 0x%02X, not 1", Enable);
    std::string  Line = OneLine ("feature off");
    EXPECT_NE (Line.find (Expected), std::string::npos) << Line;
    EXPECT_NE (Line.find ("0xFFF1D000"), std::string::npos) << Line;
    EXPECT_TRUE (Fw->DebugTextWith ("armed").empty ()) << AllLines ();
  }
}

TEST_F (DiagnosticsTest, ArmedHookedPressedAndLaunched) {
  Placed  P = AddRecovery (RecoverySetup ());
  Boot (true);
  ASSERT_EQ (Runs.size (), 1u);
  OneLine ("feature on");
  OneLine ("armed: keyboards installed from now on are hooked");
  EXPECT_NE (OneLine (" hooked (").find ("(2 forms of the hotkey)"), std::string::npos);
  EXPECT_NE (OneLine ("hotkey seen").find ("shift state 0x80000008"), std::string::npos);
  OneLine ("hotkey pressed, looking for the recovery volume");
  EXPECT_TRUE (Fw->DebugTextWith ("passed over").empty ()) << AllLines ();
  EXPECT_NE (OneLine ("StartImage of the loader").find ("Success"), std::string::npos);
  EXPECT_NE (OneLine ("recovery scan ended").find ("Success"), std::string::npos);
  (void)P;
}

TEST_F (DiagnosticsTest, NoPressSaysSo) {
  AddRecovery (RecoverySetup ());
  Boot (false);
  EXPECT_TRUE (Runs.empty ());
  OneLine ("ready-to-boot: hotkey not pressed");
  EXPECT_TRUE (Fw->DebugTextWith ("volume").empty ()) << AllLines ();
}

struct RowCase {
  const char                             *Name;
  std::function<void (RecoverySetup &)>  Change;
  const char                             *Verdict;   // in the volume's "passed over" line
  const char                             *Detail;    // in a line of its own, or nullptr
};

TEST_F (DiagnosticsTest, NonMatchingVolumeNamesTheRowThatFailed) {
  const RowCase  Cases[] = {
    { "label in lower case", [](RecoverySetup &S) { S.Label = u"zqserv_part"; }, "label is not ZQSERV_PART", nullptr },
    { "record type 0x07", [](RecoverySetup &S) { S.RecordType = 0x07; }, "type 0x12 primary MBR record",
      "MBR record 2: type 0x07 start 0x100800 size 0x32000; wanted type 0x12 start 0x100800 size 0x32000" },
    { "start differs", [](RecoverySetup &S) { S.NodeStart = kRecoveryStart + 1; }, "type 0x12 primary MBR record",
      "MBR record 2: type 0x12 start 0x100800 size 0x32000; wanted type 0x12 start 0x100801 size 0x32000" },
    { "size differs", [](RecoverySetup &S) { S.NodeSize = kRecoverySize - 1; }, "type 0x12 primary MBR record",
      "wanted type 0x12 start 0x100800 size 0x31FFF" },
    { "partition number 5", [](RecoverySetup &S) { S.NodePartition = 5; }, "type 0x12 primary MBR record",
      "MBR record 5 (not a primary record, 1-4)" },
    { "SATA port differs", [](RecoverySetup &S) { S.DiskPort = 3; }, "type 0x12 primary MBR record",
      "SATA port 3, the volume's is 2" },
    { "no SATA node on the volume", [](RecoverySetup &S) { S.VolumeSata = false; }, "type 0x12 primary MBR record",
      "SATA port 2, the volume's is 0 (a path without a SATA node counts as port 0)" },
    { "removable medium", [](RecoverySetup &S) { S.Removable = true; }, "type 0x12 primary MBR record",
      "removable media, not a fixed disk" },
    { "4096-byte blocks", [](RecoverySetup &S) { S.BlockSize = 4096; }, "type 0x12 primary MBR record",
      "sector 0 not read as 512 bytes: Bad Buffer Size (block size 4096)" },
    { "both rows", [](RecoverySetup &S) { S.Label = u"OTHER"; S.RecordType = 0x0C; },
      "label is not ZQSERV_PART; no fixed disk", "MBR record 2: type 0x0C" },
  };
  for (const RowCase &C : Cases) {
    SCOPED_TRACE (C.Name);
    Placed  P = BootWithRecovery (C.Change);
    EXPECT_TRUE (Runs.empty ());

    char  Handle[40];
    snprintf (Handle, sizeof (Handle), "volume %016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P.TheVolume->Handle)));
    std::string  Verdict = OneLine (std::string (Handle) + " passed over");
    EXPECT_NE (Verdict.find (C.Verdict), std::string::npos) << Verdict;
    if (C.Detail != nullptr) {
      EXPECT_FALSE (Fw->DebugTextWith (C.Detail).empty ()) << AllLines ();
    }

    // What the volume's path said, as the disk side was matched against it.
    EXPECT_EQ (Fw->DebugTextWith (std::string (Handle) + ": SATA port").size (), 1u) << AllLines ();
    OneLine ("recovery scan ended: Success");
  }
}

TEST_F (DiagnosticsTest, RefusedLoaderIsReportedWithItsUnload) {
  AddRecovery (RecoverySetup ());
  Fw->SetImageVerdict (EFI_SECURITY_VIOLATION);
  Boot (true);
  EXPECT_TRUE (Runs.empty ());
  EXPECT_NE (OneLine ("LoadImage of the loader").find ("Security Violation"), std::string::npos);
  EXPECT_NE (OneLine ("refused loader image unloaded").find ("Success"), std::string::npos);
  EXPECT_NE (OneLine ("recovery scan ended").find ("Security Violation"), std::string::npos);
}

}  // namespace
}  // namespace zqdxe
