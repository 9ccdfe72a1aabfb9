/** @file
  The hand-off lock of the region-kind service (PcdRegionKindHandoffLockAtReadyToLock),
  on both MM models: built with the lock off (as the package ships it) the
  service ignores MM ready-to-lock; with it on, every delivery after the
  core's ready-to-lock notification is refused unread, closed or not, and
  nothing changes.

  The same cases run in four executables: Traditional and Standalone MM,
  lock off and on; the PCD's value comes from the build of the driver they
  link, as a platform's .dsc would set it.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindFixture.h"
#include "HandoffLock.h"

extern "C" {
#include <Protocol/MmReadyToLock.h>
}

namespace zqtest {
namespace {
constexpr bool      kLock        = (_PCD_VALUE_PcdRegionKindHandoffLockAtReadyToLock) != 0;
constexpr EFI_GUID  kReadyToLock = EFI_MM_READY_TO_LOCK_PROTOCOL_GUID;

SenderMaps
PlatformMaps (
  )
{
  return SenderMaps (
           {
             { EfiRuntimeServicesData, 0x3ED18000, 0x40 },
             { EfiACPIMemoryNVS, 0x7F000000, 0x20 },
           },
           { { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 } }
           );
}

// What someone else sends later: the whole low 4 GiB as reserved memory,
// no GCD map.
SenderMaps
ForgedMaps (
  )
{
  return SenderMaps ({ { EfiReservedMemoryType, 0, 0x100000 } }, {});
}

class HandoffLockTest : public RegionKindTest {
protected:
  // Type the service reports for a range, or MEMORY_TYPE_NONE with the
  // status in Status.
  UINT32
  TypeOf (
    SMM_REGION_KIND_PROTOCOL  *Protocol,
    EFI_PHYSICAL_ADDRESS      Address,
    UINT64                    Length,
    EFI_STATUS                *Status = nullptr
    )
  {
    UINT32      Type   = 0;
    EFI_STATUS  Result = Protocol->LookupMemoryType (Address, Length, &Type);

    if (Status != nullptr) {
      *Status = Result;
    }

    return EFI_ERROR (Result) ? MEMORY_TYPE_NONE : Type;
  }
};

// The lock registers for the core's ready-to-lock only when it is on; the
// load never fails either way.
TEST_F (HandoffLockTest, RegistersForReadyToLockOnlyWhenOn) {
  LoadActive ();
  EXPECT_EQ (mModel.ProtocolNotifyCount (kReadyToLock), kLock ? 1u : 0u);
  EXPECT_EQ (mModel.Calls (zqsmm::Service::SmmRegisterProtocolNotify), kLock ? 1u : 0u);
  EXPECT_FALSE (RegionKind::mHandoffLocked);
}

// After ready-to-lock: a publish, a replacement, a close, a closing record
// after a close, and a record too short to be one. With the lock every one
// is refused (the sender sees EFI_NOT_FOUND) and the answers stay as the
// platform's publish left them; without it they are judged as always.
struct LateCase {
  const char  *Name;
  bool        CloseFirst;       // the platform closed before the lock
  UINT8       Command;          // of the late delivery
  bool        Short;            // late delivery is 8 bytes only
  EFI_STATUS  Unlocked;         // what the sender sees without the lock
  bool        ReplacesUnlocked; // the forged maps take effect without the lock
};

const LateCase  kLateCases[] = {
  { "Publish",             false, HANDOFF_COMMAND_PUBLISH, false, EFI_SUCCESS,   true  },
  { "Replacement",         false, 0x11,                    false, EFI_SUCCESS,   true  },
  { "Close",               false, HANDOFF_COMMAND_FINAL_A, false, EFI_SUCCESS,   true  },
  { "PublishAfterAClose",  true,  HANDOFF_COMMAND_PUBLISH, false, EFI_SUCCESS,   false },
  { "CloseAfterAClose",    true,  HANDOFF_COMMAND_FINAL_B, false, EFI_SUCCESS,   false },
  { "ShortRecord",         false, HANDOFF_COMMAND_PUBLISH, true,  EFI_NOT_FOUND, false },
};

class LateDeliveryTest : public HandoffLockTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P (LateDeliveryTest, AfterReadyToLock) {
  const LateCase    &C   = GetParam ();
  const SenderMaps  Maps = PlatformMaps ();

  LoadActive ();
  ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, Maps)), EFI_SUCCESS);
  if (C.CloseFirst) {
    ASSERT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_FINAL_A, Maps)), EFI_SUCCESS);
  }

  SMM_REGION_KIND_PROTOCOL  *Protocol = LocateProtocol ();
  ASSERT_NE (Protocol, nullptr);
  ASSERT_EQ (TypeOf (Protocol, 0x7F000000, 0x1000), static_cast<UINT32>(EfiACPIMemoryNVS));
  const DriverState  Before = CurrentDriverState ();

  mModel.SignalReadyToLock ();
  EXPECT_EQ (RegionKind::mHandoffLocked, kLock);

  InlineMessage  Late (C.Command, ForgedMaps ());
  if (C.Short) {
    Late.Size () = 8;
  }

  EXPECT_EQ (DeliverInline (Late), kLock ? EFI_NOT_FOUND : C.Unlocked);
  const bool  Replaced = !kLock && C.ReplacesUnlocked;
  EXPECT_EQ (CurrentDriverState () == Before, !Replaced);
  EXPECT_EQ (TypeOf (Protocol, 0x7F000000, 0x1000), Replaced ? static_cast<UINT32>(EfiReservedMemoryType)
                                                             : static_cast<UINT32>(EfiACPIMemoryNVS));
  EXPECT_EQ (TypeOf (Protocol, 0xFEC00000, 0x1000), Replaced ? static_cast<UINT32>(EfiReservedMemoryType)
                                                             : static_cast<UINT32>(EfiMemoryMappedIO));
  if (kLock) {
    // Refused before anything was looked at, the closed state included.
    EXPECT_EQ (RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::Inline, nullptr, nullptr), EFI_ACCESS_DENIED);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Lock,
  LateDeliveryTest,
  ::testing::ValuesIn (kLateCases),
  [](const ::testing::TestParamInfo<LateCase> &Info) { return std::string (Info.param.Name); }
  );

// With the lock, a service that got nothing before ready-to-lock gets
// nothing afterwards either: no protocol for anyone to call.
TEST_F (HandoffLockTest, FirstPublishAfterReadyToLock) {
  LoadActive ();
  mModel.SignalReadyToLock ();
  EXPECT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, PlatformMaps ())), kLock ? EFI_NOT_FOUND : EFI_SUCCESS);
  EXPECT_EQ (LocateProtocol () == nullptr, kLock);
}

// With the lock on and no way to learn of ready-to-lock (the registration
// failed), the service takes nothing at all rather than stay open; the
// load still succeeds. Without the lock nothing is registered, so nothing
// can fail.
TEST_F (HandoffLockTest, FailedRegistrationLocksAtOnce) {
  mModel.FailService (zqsmm::Service::SmmRegisterProtocolNotify, 1, EFI_OUT_OF_RESOURCES);
  LoadActive ();
  EXPECT_EQ (RegionKind::mHandoffLocked, kLock);
  EXPECT_EQ (DeliverInline (InlineMessage (HANDOFF_COMMAND_PUBLISH, PlatformMaps ())), kLock ? EFI_NOT_FOUND : EFI_SUCCESS);
  EXPECT_EQ (LocateProtocol () == nullptr, kLock);
}
}  // namespace
}  // namespace zqtest
