/** @file
  What a DEBUG build of the service tells the platform engineer: the MMRAM
  ranges it captured, its handlers, and for every hand-off it refuses or
  fails the reason and what it left behind, since the MM core hands the
  sender nothing but EFI_NOT_FOUND. The tests look for the facts in the
  lines (reason, values), not for whole sentences.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
namespace {
constexpr UINT64  kRecord = sizeof (MEMORY_MAP_HANDOFF);

class DiagnosticsTest : public RegionKindTest {
protected:
  std::string
  AllLines () const
  {
    std::string  All;
    for (auto &Line : mModel.DebugLines ()) {
      All += Line.Text;
    }

    return All;
  }

  // The lines printed since Mark that contain Part.
  std::vector<std::string>
  Since (
    size_t             Mark,
    const std::string  &Part
    ) const
  {
    std::vector<std::string>  Lines;
    for (size_t Index = Mark; Index < mModel.DebugLines ().size (); Index++) {
      if (mModel.DebugLines ()[Index].Text.find (Part) != std::string::npos) {
        Lines.push_back (mModel.DebugLines ()[Index].Text);
      }
    }

    return Lines;
  }
};

TEST_F (DiagnosticsTest, EntryListsMmramRangesAndHandlers) {
  LoadActive ();
  const auto  &Smram = mModel.SmramDescriptors ();
  ASSERT_EQ (Smram.size (), 2u);
  for (size_t Index = 0; Index < Smram.size (); Index++) {
    char  Range[80];
    snprintf (
      Range,
      sizeof (Range),
      "MMRAM range %zu: 0x%llX-0x%llX",
      Index,
      static_cast<unsigned long long>(Smram[Index].CpuStart),
      static_cast<unsigned long long>(Smram[Index].CpuStart + Smram[Index].PhysicalSize - 1)
      );
    EXPECT_EQ (mModel.DebugTextWith (Range).size (), 1u) << AllLines ();
  }

  EXPECT_EQ (mModel.DebugTextWith ("by-address hand-off handler D32BDE98-0D90-4FC4-9979-9BBDE2E75B7B registered: Success").size (), 1u) << AllLines ();
  EXPECT_EQ (mModel.DebugTextWith ("inline hand-off handler 432592AB-6E17-4840-A1B4-34A81848F3EA registered: Success").size (), 1u) << AllLines ();
}

struct RefusalCase {
  const char    *Name;
  void          (*Bend)(InlineMessage &Message);
  const char    *Reason;
};

TEST_F (DiagnosticsTest, RefusedInlineHandOffSaysWhy) {
  const RefusalCase  Cases[] = {
    { "message shorter than the record", [](InlineMessage &M) { M.Size () = kRecord - 1; },
      "refused: no message length, or one shorter than the 56-byte record" },
    { "GCD map one byte past the message", [](InlineMessage &M) { M.Size ()--; },
      "refused: GCD map at 0x98, 0x1 entries of 56 bytes, in a 207-byte message: it is not behind the 56-byte record and within the message" },
    { "memory map over the record", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = 0; },
      "refused: memory map at 0x0, 0x2 entries of 48 bytes, in a 208-byte message: it is not behind the 56-byte record" },
    { "GCD count above the platform's limit", [](InlineMessage &M) { M.Record ()->GcdMemoryMapEntryCount = MAX_UINT64 / 56 + 1; },
      "refused: GCD map at 0x98, 0x492492492492493 entries of 56 bytes, in a 208-byte message: it has more entries than PcdRegionKindHandoffMaxEntries allows per map" },
    { "count times descriptor size wraps", [](InlineMessage &M) { M.Record ()->MemoryMapDescriptorSize = MAX_UINT64 / 2 + 1; },
      "refused: memory map at 0x38, 0x2 entries of 9223372036854775808 bytes, in a 208-byte message: its length wraps past 64 bits" },
    { "memory map end wraps", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = 0 - 96ULL + 1; },
      "refused: memory map at 0xFFFFFFFFFFFFFFA1, 0x2 entries of 48 bytes, in a 208-byte message: its end wraps past 64 bits" },
    { "descriptor size below 40", [](InlineMessage &M) { M.Record ()->MemoryMapDescriptorSize = 39; },
      "refused: memory-map descriptor size 39 is below 40" },
  };
  SenderMaps  Maps = InlineMaps ();

  // A refusal changes nothing, so one loaded driver meets every case.
  LoadActive ();
  for (const RefusalCase &C : Cases) {
    SCOPED_TRACE (C.Name);
    InlineMessage  Message (HANDOFF_COMMAND_FINAL_A, Maps);
    C.Bend (Message);
    size_t  Mark = mModel.DebugLines ().size ();
    ASSERT_EQ (DeliverInline (Message), EFI_NOT_FOUND);
    EXPECT_EQ (Since (Mark, C.Reason).size (), 1u) << AllLines ();
    // A refusal is all it says: nothing accepted, nothing closed.
    EXPECT_TRUE (Since (Mark, "accepted").empty ()) << AllLines ();
    EXPECT_TRUE (RegionKind::mHandoffEnabled);
  }
}

TEST_F (DiagnosticsTest, ByAddressMapInMmramIsNamed) {
  SenderMaps          Maps = InlineMaps ();
  MEMORY_MAP_HANDOFF  Record = Maps.Record (HANDOFF_COMMAND_PUBLISH);

  LoadActive ();
  Record.GcdMemoryMapAddress = reinterpret_cast<UINTN>(mModel.SmramBytes (mSmramLow)) + 0x100;
  size_t  Mark = mModel.DebugLines ().size ();
  ASSERT_EQ (Deliver (Record), EFI_NOT_FOUND);
  EXPECT_EQ (Since (Mark, "refused: GCD map at 0x").size (), 1u) << AllLines ();
  EXPECT_EQ (Since (Mark, ", 0x1 entries of 56 bytes, in a 56-byte message: it overlaps MMRAM").size (), 1u) << AllLines ();
}

TEST_F (DiagnosticsTest, AcceptedCloseThenIgnored) {
  SenderMaps     Maps = InlineMaps ();
  InlineMessage  Close (HANDOFF_COMMAND_FINAL_A, Maps);

  LoadActive ();
  ASSERT_EQ (DeliverInline (Close), EFI_SUCCESS);
  EXPECT_EQ (
    mModel.DebugTextWith ("accepted command 0x20 (inline form): 2 memory-map and 1 GCD entries; hand-off closed").size (),
    1u
    ) << AllLines ();

  size_t  Mark = mModel.DebugLines ().size ();
  ASSERT_EQ (DeliverInline (Close), EFI_SUCCESS);
  EXPECT_EQ (Since (Mark, "delivery ignored: the hand-off is closed").size (), 1u) << AllLines ();
}

TEST_F (DiagnosticsTest, FailedCopySaysWhatItLeft) {
  SenderMaps     Maps = InlineMaps ();
  InlineMessage  Publish (HANDOFF_COMMAND_PUBLISH, Maps);
  InlineMessage  Close (HANDOFF_COMMAND_FINAL_A, Maps);

  LoadActive ();
  ASSERT_EQ (DeliverInline (Publish), EFI_SUCCESS);
  EXPECT_EQ (mModel.DebugTextWith ("SMM_REGION_KIND_PROTOCOL installed").size (), 1u) << AllLines ();

  // The memory-map copy of the close fails: that copy is emptied, the GCD
  // copy stays the one of the publish, and the close has taken effect.
  unsigned  Allocations = mModel.Calls (zqsmm::Service::SmmAllocatePool);
  mModel.FailService (zqsmm::Service::SmmAllocatePool, Allocations + 1, EFI_OUT_OF_RESOURCES);
  size_t  Mark = mModel.DebugLines ().size ();
  ASSERT_EQ (DeliverInline (Close), EFI_NOT_FOUND);
  EXPECT_EQ (
    Since (Mark, "memory-map copy of 96 bytes: Out of Resources; that copy is now empty, the GCD copy is the previous one, and the hand-off is closed").size (),
    1u
    ) << AllLines ();
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, 0u);
  EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, 1u);
  EXPECT_FALSE (RegionKind::mHandoffEnabled);
}
}  // namespace
}  // namespace zqtest
