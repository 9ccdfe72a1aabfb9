// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory-map hand-off sender as the package ships it
// (PcdMemoryMapHandoffPolicy 0): it publishes and closes at end of DXE,
// before SMM ready-to-lock and before any third-party code, with the maps
// of that moment, and sends nothing afterwards; refusals are logged, the
// close is sent whatever became of the publish, and the boot goes on.

#include "MemoryMapHandoffFixture.h"

namespace zqdxe {
namespace handoff {
namespace {
static_assert (_PCD_VALUE_PcdMemoryMapHandoffPolicy == 0, "these tests run the sender as the package ships it");

// Load arms end of DXE only and sends nothing; end of DXE publishes and
// closes with the maps captured for the publish, from a TPL_CALLBACK
// notification, through whichever protocol the platform has; afterwards
// nothing of the sender is left but its image: no event, no pool.
TEST_F (MemoryMapHandoffTest, PublishesAndClosesAtEndOfDxe) {
  const ProtocolCase  Cases[] = {
    { MmKind::Standalone,  true,  false, 2 },
    { MmKind::Traditional, true,  true,  2 },
    { MmKind::Traditional, false, true,  1 },
  };

  for (const ProtocolCase &C : Cases) {
    SCOPED_TRACE (Describe (C));
    StartOn (C);
    EXPECT_EQ (Fw->EventsInGroup (gEfiEndOfDxeEventGroupGuid), 1u);
    EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 0u);
    EXPECT_EQ (Fw->EventsInGroup (gEfiEventExitBootServicesGuid), 0u);
    EXPECT_EQ (Fw->LivePoolCount (), 0u);
    EXPECT_TRUE (Fw->MmDeliveries ().empty ());

    Fw->SignalEndOfDxe ();
    ASSERT_EQ (Fw->MmDeliveries ().size (), 2u);
    for (auto &D : Fw->MmDeliveries ()) {
      EXPECT_EQ (D.Revision, C.Expected);
      EXPECT_TRUE (SameGuid (D.HeaderGuid, kInlineGuid));
      EXPECT_EQ (D.Returned, EFI_SUCCESS);
      EXPECT_EQ (D.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    }

    ASSERT_EQ (Accepted.size (), 2u);
    EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_PUBLISH);
    EXPECT_EQ (Accepted[1].Command, HANDOFF_COMMAND_FINAL_A);
    // The maps of end of DXE, the message buffer included (every
    // allocation split the map), and the close carries the same ones.
    EXPECT_TRUE (SameMap (Accepted[0].Map, Fw->MemoryMap ()));
    EXPECT_TRUE (SameGcd (Accepted[0].Gcd, Fw->GcdMap ()));
    EXPECT_TRUE (SameMap (Accepted[1].Map, Accepted[0].Map));
    EXPECT_TRUE (SameGcd (Accepted[1].Gcd, Accepted[0].Gcd));
    EXPECT_TRUE (LoggedFormat (DEBUG_INFO, "MemoryMapHandoffDxe: published %Lu memory-map and %Lu GCD entries (%a)\n"));
    EXPECT_TRUE (LoggedFormat (DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed (%a)\n"));
    EXPECT_EQ (Fw->LiveEventCount (), 0u);
    EXPECT_EQ (Fw->LivePoolCount (), 0u);

    // Ready-to-lock, every later ready-to-boot and ExitBootServices: the
    // hand-off is settled, nothing more is sent.
    Fw->SignalSmmReadyToLock ();
    Fw->SignalReadyToBoot ();
    Fw->SignalReadyToBoot ();
    ExitBootServices ();
    EXPECT_EQ (Fw->MmDeliveries ().size (), 2u);
    ExpectBootGoesOn ();
  }
}

// Whatever became of the publish, the close is sent, so that nothing
// third-party finds the hand-off open; every refusal is logged. Maps that
// cannot be captured still get a close, without maps. No MM communication:
// nothing to send, a warning.
TEST_F (MemoryMapHandoffTest, CloseIsSentWhateverBecameOfThePublish) {
  struct Case {
    const char                        *Name;
    bool                              Protocol;
    bool                              Handler;
    std::function<void (Firmware &)>  Break;
    unsigned                          RefuseFirst;  // the MM side refuses this many deliveries
    EFI_STATUS                        Publish;      // what the publish got (EFI_SUCCESS: none sent when Sent is 1)
    EFI_STATUS                        Close;
    unsigned                          Sent;         // deliveries reaching the platform
    bool                              EmptyClose;   // the close carries no maps
  };
  const Case  Cases[] = {
    { "publish refused",       true,  true,  nullptr, 1, EFI_NOT_FOUND, EFI_SUCCESS,   2, false },
    { "both refused",          true,  true,  nullptr, 2, EFI_NOT_FOUND, EFI_NOT_FOUND, 2, false },
    { "no handler",            true,  false, nullptr, 0, EFI_NOT_FOUND, EFI_NOT_FOUND, 2, false },
    { "publish not delivered", true,  true,
      [](Firmware &F) { F.FailService ("MmCommunication2.Communicate", 1, EFI_DEVICE_ERROR); }, 0, EFI_DEVICE_ERROR, EFI_SUCCESS, 1, false },
    { "no GCD map",            true,  true,
      [](Firmware &F) { F.FailService ("GetMemorySpaceMap", 1, EFI_OUT_OF_RESOURCES); }, 0, EFI_SUCCESS, EFI_SUCCESS, 1, true },
    { "no pool",               true,  true,
      [](Firmware &F) { F.FailService ("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, 0, EFI_SUCCESS, EFI_SUCCESS, 1, true },
    { "no MM communication",   false, false, nullptr, 0, EFI_SUCCESS, EFI_SUCCESS, 0, false },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reset ();
    Fw->UseTypicalMaps ();
    unsigned  Seen = 0;
    if (C.Protocol) {
      Platform (MmKind::Traditional, true, false, false);
      if (C.Handler) {
        Fw->SetMmHandler (
              kInlineGuid,
              [this, &Seen, &C](uint8_t *Data, UINTN *Size) {
          Received  R;
          if ((Seen++ < C.RefuseFirst) || !DecodeInline (Data, *Size, R)) {
            return EFI_INTERRUPT_PENDING;
          }

          Accepted.push_back (R);
          return EFI_SUCCESS;
        }
              );
      }
    }

    Start ();
    if (C.Break) {
      C.Break (*Fw);
    }

    Fw->SignalEndOfDxe ();
    const auto  &D = Fw->MmDeliveries ();
    ASSERT_EQ (D.size (), C.Sent);
    if (C.Sent == 2) {
      EXPECT_EQ (D[0].Returned, C.Publish);
      EXPECT_EQ (D[1].Returned, C.Close);
      EXPECT_EQ (D[1].Message[0], HANDOFF_COMMAND_FINAL_A);
    } else if (C.Sent == 1) {
      EXPECT_EQ (D[0].Returned, C.Close);
      EXPECT_EQ (D[0].Message[0], HANDOFF_COMMAND_FINAL_A);
    }

    EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r (%a)\n"), C.Publish != EFI_SUCCESS);
    EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: close refused: %r (%a)\n"), C.Close != EFI_SUCCESS);
    if (C.EmptyClose) {
      EXPECT_TRUE (LoggedFormat (DEBUG_ERROR, "MemoryMapHandoffDxe: capturing the maps failed: %r (%a)\n"));
      ASSERT_EQ (Accepted.size (), 1u);
      EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_FINAL_A);
      EXPECT_TRUE (Accepted[0].Map.empty ());
      EXPECT_TRUE (Accepted[0].Gcd.empty ());
    } else if ((C.Close == EFI_SUCCESS) && (C.Sent != 0)) {
      ASSERT_FALSE (Accepted.empty ());
      EXPECT_EQ (Accepted.back ().Command, HANDOFF_COMMAND_FINAL_A);
      EXPECT_TRUE (SameMap (Accepted.back ().Map, Fw->MemoryMap ()));
    }

    if (!C.Protocol) {
      EXPECT_TRUE (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: no MM communication protocol, maps not handed over (%a)\n"));
    }

    EXPECT_EQ (Fw->LivePoolCount (), 0u);
    Fw->SignalSmmReadyToLock ();
    Fw->SignalReadyToBoot ();
    ExitBootServices ();
    EXPECT_EQ (Fw->MmDeliveries ().size (), C.Sent);
    ExpectBootGoesOn ();
  }
}

// An entry that cannot arm its one notification is unloaded with nothing
// left behind; firmware before UEFI 2.0 has no event groups.
TEST_F (MemoryMapHandoffTest, EntryArmsEndOfDxeOrNothing) {
  Platform ();
  Fw->FailService ("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Fw->LiveEventCount (), 0u);
  EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});

  Reset ();
  Fw->SystemTable ()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_UNSUPPORTED);
  EXPECT_EQ (Fw->LiveEventCount (), 0u);
}
}  // namespace
}  // namespace handoff
}  // namespace zqdxe
