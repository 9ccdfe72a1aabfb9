/** @file
  The inline hand-off handler, on whichever MM model the linked build of the
  driver runs: maps inside the message named by offset, every way an offset
  or a length can leave the message or wrap, the exact fits, and the one
  set of copies and one closed state it shares with the by-address handler.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"

namespace zqtest {
namespace {
constexpr UINT64  kRecord = sizeof (MEMORY_MAP_HANDOFF);

/// Two memory-map entries of 48 bytes (96 bytes at offset 56) and one GCD
/// entry (56 bytes at offset 152): a message of 208 bytes.
struct InlineCase {
  const char    *Name;
  void          (*Bend)(InlineMessage &Message);
  bool          Accepted;
};

void
PrintTo (
  const InlineCase  &Case,
  std::ostream      *Out
  )
{
  *Out << Case.Name;
}

class InlineCaseTest : public RegionKindTest, public ::testing::WithParamInterface<InlineCase> {};

//
// Every row is sent with a closing command: a refused one must leave the
// hand-off open and the copies as they were.
//
TEST_P (InlineCaseTest, OffsetsAndLengthsMustStayInsideTheMessage) {
  const InlineCase  &Case = GetParam ();
  SenderMaps        Maps  = InlineMaps ();
  InlineMessage     Message (HANDOFF_COMMAND_FINAL_A, Maps);

  LoadActive ();
  Case.Bend (Message);
  DriverState  Before = CurrentDriverState ();

  ASSERT_EQ (DeliverInline (Message), Case.Accepted ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (!Case.Accepted) {
    EXPECT_TRUE (CurrentDriverState () == Before);
    EXPECT_TRUE (RegionKind::mHandoffEnabled);
    EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmAllocatePool), 1u) << "only the MMRAM table was allocated";
    return;
  }

  // The copies hold the message bytes at the offsets the record gave.
  MEMORY_MAP_HANDOFF  *Record = Message.Record ();
  UINT64              MmLen   = Record->MemoryMapEntryCount * Record->MemoryMapDescriptorSize;
  UINT64              GcdLen  = Record->GcdMemoryMapEntryCount * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  ASSERT_NE (RegionKind::mMemoryMapCopy, nullptr);
  ASSERT_NE (RegionKind::mGcdMemoryMapCopy, nullptr);
  EXPECT_EQ (RegionKind::mMemoryMapEntryCount, Record->MemoryMapEntryCount);
  EXPECT_EQ (RegionKind::mGcdMemoryMapEntryCount, Record->GcdMemoryMapEntryCount);
  EXPECT_EQ (std::memcmp (RegionKind::mMemoryMapCopy, Message.Bytes () + Record->MemoryMapAddress, MmLen), 0);
  EXPECT_EQ (std::memcmp (RegionKind::mGcdMemoryMapCopy, Message.Bytes () + Record->GcdMemoryMapAddress, GcdLen), 0);
  EXPECT_EQ (zqsmm::RegionKindTablesFault (mModel), "");
  EXPECT_FALSE (RegionKind::mHandoffEnabled);
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  InlineCaseTest,
  ::testing::Values (
                InlineCase{ "ExactFit", [](InlineMessage &) {}, true },
                InlineCase{ "MessageOneByteShort", [](InlineMessage &M) { M.Size ()--; }, false },
                InlineCase{ "MessageShorterThanRecord", [](InlineMessage &M) { M.Size () = kRecord - 1; }, false },
                InlineCase{ "MemoryMapEndsAtMessageEnd", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = M.Size () - 96; }, true },
                InlineCase{ "MemoryMapEndsOneBytePast", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = M.Size () - 95; }, false },
                InlineCase{ "GcdMapEndsOneBytePast", [](InlineMessage &M) { M.Record ()->GcdMemoryMapAddress++; }, false },
                InlineCase{ "MemoryMapOverlapsGcdMap", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = kRecord + 8; }, true },
                InlineCase{ "MapsNamedByAddress", [](InlineMessage &M) {
                  M.Record ()->MemoryMapAddress = reinterpret_cast<UINTN>(M.Bytes () + kRecord);
                }, false },
                InlineCase{ "MemoryMapOffsetWrapsToStart", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = 0 - 96ULL + kRecord; }, false },
                InlineCase{ "MemoryMapEndWrapsToZero", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = 0 - 96ULL; }, false },
                InlineCase{ "GcdOffsetWraps", [](InlineMessage &M) { M.Record ()->GcdMemoryMapAddress = MAX_UINT64 - 7; }, false },
                InlineCase{ "GcdCountTimesSizeOverflows", [](InlineMessage &M) { M.Record ()->GcdMemoryMapEntryCount = MAX_UINT64 / 56 + 1; }, false },
                InlineCase{ "GcdCountWrapsToSmallLength", [](InlineMessage &M) {
                  // 2^64 / 8 x 56 wraps to 0 in 64 bits.
                  M.Record ()->GcdMemoryMapEntryCount = 1ULL << 61;
                }, false },
                InlineCase{ "MemoryMapCountTimesStrideOverflows", [](InlineMessage &M) { M.Record ()->MemoryMapEntryCount = 1ULL << 60; }, false },
                InlineCase{ "StrideBelowDescriptor", [](InlineMessage &M) { M.Record ()->MemoryMapDescriptorSize = 39; }, false },
                InlineCase{ "EmptyMapsAtMessageEnd", [](InlineMessage &M) {
                  M.Record ()->MemoryMapEntryCount    = 0;
                  M.Record ()->GcdMemoryMapEntryCount = 0;
                  M.Record ()->MemoryMapAddress       = M.Size ();
                  M.Record ()->GcdMemoryMapAddress    = M.Size ();
                }, true },
                InlineCase{ "EmptyMapsAnywhere", [](InlineMessage &M) {
                  // Never read, as an empty map by address is never read.
                  M.Record ()->GcdMemoryMapEntryCount = 0;
                  M.Record ()->GcdMemoryMapAddress    = MAX_UINT64;
                  M.Record ()->MemoryMapEntryCount    = 0;
                  M.Record ()->MemoryMapAddress       = 3;
                }, true },
                InlineCase{ "MemoryMapOverRecord", [](InlineMessage &M) { M.Record ()->MemoryMapAddress = 0; }, false },
                InlineCase{ "GcdMapStartsInsideRecord", [](InlineMessage &M) { M.Record ()->GcdMemoryMapAddress = kRecord - 1; }, false },
                InlineCase{ "GcdMapRightBehindRecord", [](InlineMessage &M) { M.Record ()->GcdMemoryMapAddress = kRecord; }, true },
                InlineCase{ "RecordOnlyWithEmptyMaps", [](InlineMessage &M) {
                  M.Record ()->MemoryMapEntryCount    = 0;
                  M.Record ()->GcdMemoryMapEntryCount = 0;
                  M.Record ()->MemoryMapAddress       = kRecord;
                  M.Record ()->GcdMemoryMapAddress    = kRecord;
                  M.Size ()                           = kRecord;
                }, true },
                InlineCase{ "NoisyUnusedAndReservedBytes", [](InlineMessage &M) {
                  std::memset (M.Record ()->Unused, 0xFF, sizeof (M.Record ()->Unused));
                  M.Record ()->Reserved = MAX_UINT64;
                }, true }
                ),
  [](const ::testing::TestParamInfo<InlineCase> &Info) {
    return std::string (Info.param.Name);
  }
  );

TEST_F (RegionKindTest, InlinePublishCopiesTheMapsAndInstallsOnce) {
  SenderMaps  Maps = InlineMaps ();

  LoadActive ();
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
  SMM_REGION_KIND_PROTOCOL  *Protocol = LocateProtocol ();
  ASSERT_NE (Protocol, nullptr);

  UINT32  Type = 0;
  EXPECT_EQ (Protocol->LookupMemoryType (0x300000, 0x2000, &Type), EFI_SUCCESS);
  EXPECT_EQ (Type, static_cast<UINT32>(EfiRuntimeServicesData));
  EXPECT_EQ (Protocol->LookupMemoryType (0xFEC00000, 0x1000, &Type), EFI_SUCCESS);
  EXPECT_EQ (Type, static_cast<UINT32>(EfiMemoryMappedIO));

  SenderMaps  Other ({ { EfiLoaderData, 0x400000, 4 } }, {}, 41);
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Other)), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Other));
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), kInstallsPerPublish);
}

struct SharedStateCase {
  const char    *Name;
  bool          FirstInline;
  UINT8         FirstCommand;
  bool          SecondInline;
  bool          SecondActedOn;
};

void
PrintTo (
  const SharedStateCase  &Case,
  std::ostream           *Out
  )
{
  *Out << Case.Name;
}

class SharedStateTest : public RegionKindTest, public ::testing::WithParamInterface<SharedStateCase> {
protected:
  /// Delivers Maps with Command in one form; by address only where this
  /// MM model can read the maps where they lie.
  EFI_STATUS
  Send (
    bool              Inline,
    UINT8             Command,
    const SenderMaps  &Maps
    )
  {
    if (Inline) {
      return DeliverInline (InlineMessage (Command, Maps));
    }

    MapSenderMemory (Maps);
    return Deliver (Maps.Record (Command));
  }

  /// On Standalone MM, the platform describes the sender's maps to MM with
  /// resource HOBs, so the by-address form can reach them.
  void
  MapSenderMemory (
    const SenderMaps  &Maps
    )
  {
    if (zqsmm::kStandaloneImage) {
      mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.MemoryBytes ()), Maps.MemoryLength ());
      mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Maps.Gcd ()), Maps.GcdLength ());
    }
  }
};

TEST_P (SharedStateTest, BothFormsShareCopiesAndClosedState) {
  const SharedStateCase  &Case  = GetParam ();
  SenderMaps             First  = InlineMaps ();
  SenderMaps             Second ({ { EfiLoaderCode, 0x500000, 3 } }, { { EfiGcdMemoryTypeMemoryMappedIo, 0xFED00000, 0x1000 } }, 40);

  LoadActive ();
  ASSERT_EQ (Send (Case.FirstInline, Case.FirstCommand, First), EFI_SUCCESS);
  ASSERT_TRUE (CopiesHold (mModel, First));

  ASSERT_EQ (Send (Case.SecondInline, HANDOFF_COMMAND_PUBLISH, Second), EFI_SUCCESS);
  EXPECT_TRUE (CopiesHold (mModel, Case.SecondActedOn ? Second : First));
  EXPECT_EQ (LocateProtocol () != nullptr, Case.FirstCommand == HANDOFF_COMMAND_PUBLISH || Case.SecondActedOn);
  EXPECT_LE (mModel.Calls (zqsmm::Service::SmmInstallProtocolInterface), kInstallsPerPublish);
}

INSTANTIATE_TEST_SUITE_P (
  Rows,
  SharedStateTest,
  ::testing::Values (
                SharedStateCase{ "InlineCloseThenByAddressPublishIgnored", true, HANDOFF_COMMAND_FINAL_A, false, false },
                SharedStateCase{ "ByAddressCloseThenInlinePublishIgnored", false, HANDOFF_COMMAND_FINAL_B, true, false },
                SharedStateCase{ "InlineCloseThenInlinePublishIgnored", true, HANDOFF_COMMAND_FINAL_B, true, false },
                SharedStateCase{ "ByAddressPublishThenInlineReplaces", false, HANDOFF_COMMAND_PUBLISH, true, true },
                SharedStateCase{ "InlinePublishThenByAddressReplaces", true, HANDOFF_COMMAND_PUBLISH, false, true },
                SharedStateCase{ "InlineReplaceThenByAddressPublishInstalls", true, 0x11, false, true }
                ),
  [](const ::testing::TestParamInfo<SharedStateCase> &Info) {
    return std::string (Info.param.Name);
  }
  );

TEST_F (RegionKindTest, InlineMessageIsReadOnceBeforeItCanChange) {
  SenderMaps     Maps = InlineMaps ();
  InlineMessage  Message (HANDOFF_COMMAND_PUBLISH, Maps);
  UINTN          Size = Message.Size ();

  LoadActive ();
  if (zqsmm::kStandaloneImage) {
    // Handed over in place, as a core without its own copy would.
    mModel.AddMmResourceRange (reinterpret_cast<UINTN>(Message.Bytes ()), Size);
  }

  // A sender (or another processor) rewriting the record while the handler
  // allocates must not change what was checked: the counts grow past the
  // message after the checks.
  mModel.SetAllocateHook ([&Message](UINTN) {
                            Message.Record ()->MemoryMapEntryCount    = 1000;
                            Message.Record ()->GcdMemoryMapEntryCount = 1000;
                          });
  ASSERT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, Message.Bytes (), &Size), EFI_SUCCESS);
  mModel.SetAllocateHook (nullptr);
  EXPECT_TRUE (CopiesHold (mModel, Maps));
}

TEST_F (RegionKindTest, InlineHandlerRefusesAMissingMessage) {
  SenderMaps     Maps = InlineMaps ();
  InlineMessage  Message (HANDOFF_COMMAND_FINAL_A, Maps);
  UINTN          Size = Message.Size ();

  LoadActive ();
  EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, Message.Bytes (), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (RegionKind::mHandoffEnabled);
  EXPECT_EQ (RegionKind::mMemoryMapCopy, nullptr);
}
}  // namespace
}  // namespace zqtest
