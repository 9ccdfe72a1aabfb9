/** @file
  The SMM model's own rules that the driver tests lean on: the SMM core's
  treatment of SMI handler statuses, and SmmMemLib's buffer check before
  and after SMM ready-to-lock.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <gtest/gtest.h>

#include "SmmModel.h"

extern "C" {
#include <Library/SmmMemLib.h>
}

#include <string>

namespace zqtest {
namespace {
// The handler type TestHandler is registered under in each test, and the type every message in
// this file is sent to, so a message reaches only that handler.
EFI_GUID  mTestHandlerType = {
  0x6F1C2A55, 0x3B0E, 0x4E7D, { 0x9A, 0x41, 0x0C, 0x5E, 0x22, 0x7B, 0x18, 0xD3 }
};

// Shared with TestHandler: the status it hands back to the core, set by each case before it sends.
EFI_STATUS  mHandlerStatus;
// Reset to 0 before each send, so a count of 1 shows the handler ran exactly once, whether the
// core then accepts its status or not.
unsigned    mHandlerRuns;

EFI_STATUS
EFIAPI
TestHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  // The handler ignores the buffer and its size and returns whatever the current case chose, so
  // only that status decides what the core does and what the sender sees.
  mHandlerRuns++;
  return mHandlerStatus;
}

// Each row gives the status the handler returns, whether the model records an error for it, and
// the status the sender gets back. EFI_INTERRUPT_PENDING is accepted but still reaches the sender
// as EFI_NOT_FOUND. EFI_WARN_STALE_DATA is not one of the accepted statuses, so it is recorded as
// an error.
TEST (SmmModel, SmiManageTakesOnlyPiHandlerStatusesAndTellsTheSender) {
  struct {
    EFI_STATUS    Handler;
    bool          Fault;
    EFI_STATUS    Sender;
  } const  Cases[] = {
    { EFI_SUCCESS, false, EFI_SUCCESS },
    { EFI_INTERRUPT_PENDING, false, EFI_NOT_FOUND },
    { EFI_WARN_INTERRUPT_SOURCE_QUIESCED, false, EFI_SUCCESS },
    { EFI_WARN_INTERRUPT_SOURCE_PENDING, false, EFI_NOT_FOUND },
    { EFI_INVALID_PARAMETER, true, EFI_NOT_FOUND },
    { EFI_ACCESS_DENIED, true, EFI_NOT_FOUND },
    { EFI_OUT_OF_RESOURCES, true, EFI_NOT_FOUND },
    { EFI_WARN_STALE_DATA, true, EFI_NOT_FOUND },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (testing::Message () << "handler status 0x" << std::hex << Case.Handler);
    // A fresh model per row, so an error recorded for one status cannot show up in the next row's
    // Errors () check.
    zqsmm::SmmModel  Model;
    EFI_HANDLE  Handle = nullptr;
    ASSERT_EQ (Model.Smst ()->SmiHandlerRegister (TestHandler, &mTestHandlerType, &Handle), EFI_SUCCESS);
    mHandlerStatus = Case.Handler;
    mHandlerRuns   = 0;

    UINT8  Message[8] = {};
    auto   Result     = Model.Communicate (mTestHandlerType, Message, sizeof (Message));
    EXPECT_EQ (mHandlerRuns, 1u);
    EXPECT_EQ (Result.ReturnStatus, Case.Sender);
    EXPECT_EQ (!Model.Errors ().empty (), Case.Fault);
  }
}

TEST (SmmModel, BufferCheckFollowsSmmMemLib) {
  zqsmm::SmmModel  Model;
  // A 0x2000-byte SMRAM range. The rows probe its edges: Smram - 0x10 with length 0x10 ends
  // exactly at Smram and is accepted, while length 0x11 reaches one byte in and is refused.
  size_t           Index = Model.AddBackedSmram (0x2000);
  UINT64           Smram = Model.SmramDescriptors ()[Index].CpuStart;
  // One boot-services page. Before ready-to-lock the whole page is accepted, and after it the page
  // is refused. The range just past the page stays accepted in both phases.
  UINT8            *Boot = Model.AddBootServicesPages (1);
  UINT64           Page  = reinterpret_cast<UINTN>(Boot);
  // At the top of the address width, Top with length 1 is accepted, but length 2 runs past the
  // width. Top + 1 is refused even with length 0.
  UINT64           Top   = zqsmm::SmmModel::kMaxSupportAddress;

  struct {
    UINT64     Buffer;
    UINT64     Length;
    BOOLEAN    BeforeLock;
    BOOLEAN    AfterLock;
  } const  Cases[] = {
    { Smram - 0x10, 0x10, TRUE, TRUE },        // ends where SMRAM begins
    { Smram - 0x10, 0x11, FALSE, FALSE },      // last byte in SMRAM
    { Smram + 0x1FFF, 1, FALSE, FALSE },
    { Smram + 0x2000, 0x10, TRUE, TRUE },      // begins where SMRAM ends
    { Top, 1, TRUE, TRUE },
    { Top, 2, FALSE, FALSE },                  // past the address width
    { Top + 1, 0, FALSE, FALSE },
    { Page, 0x1000, TRUE, FALSE },             // unmapped after ready-to-lock
    { Page - 0x10, 0x11, TRUE, FALSE },
    { Page + 0x1000, 0x10, TRUE, TRUE },
  };

  // The unlocked pass must run first, because ready-to-lock is signalled once and the model is
  // never unlocked again.
  for (BOOLEAN Locked : { FALSE, TRUE }) {
    if (Locked) {
      Model.SignalReadyToLock ();
    }

    for (const auto &Case : Cases) {
      SCOPED_TRACE (testing::Message () << std::hex << Case.Buffer << "+" << Case.Length << (Locked ? " locked" : ""));
      // SmmMemLib's own check is called directly, and it answers from the model's SMRAM table and
      // memory map.
      EXPECT_EQ (SmmIsBufferOutsideSmmValid (Case.Buffer, Case.Length), Locked ? Case.AfterLock : Case.BeforeLock);
    }
  }

  EXPECT_TRUE (Model.Errors ().empty ());
}

TEST (SmmModel, CoreRefusesACommunicationBufferSmmCannotRead) {
  zqsmm::SmmModel  Model;
  EFI_HANDLE       Handle = nullptr;

  ASSERT_EQ (Model.Smst ()->SmiHandlerRegister (TestHandler, &mTestHandlerType, &Handle), EFI_SUCCESS);
  mHandlerStatus = EFI_SUCCESS;
  mHandlerRuns   = 0;

  // The header lives in a boot-services page, so it is readable from SMM only until ready-to-lock.
  auto  *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Model.AddBootServicesPages (1));
  Header->HeaderGuid    = mTestHandlerType;
  Header->MessageLength = 8;
  // The size covers the header up to Data plus the 8 message bytes that MessageLength declares.
  UINTN  Size = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) + 8;
  EXPECT_EQ (Model.CommunicateBuffer (Header, Size).ReturnStatus, EFI_SUCCESS);
  EXPECT_EQ (mHandlerRuns, 1u);

  Model.SignalReadyToLock ();
  // After ready-to-lock the core refuses the buffer with EFI_ACCESS_DENIED without calling the
  // handler, so the run count stays at 1.
  EXPECT_EQ (Model.CommunicateBuffer (Header, Size).ReturnStatus, EFI_ACCESS_DENIED);
  EXPECT_EQ (mHandlerRuns, 1u);
  EXPECT_TRUE (Model.Errors ().empty ());
}
}  // namespace
}  // namespace zqtest
