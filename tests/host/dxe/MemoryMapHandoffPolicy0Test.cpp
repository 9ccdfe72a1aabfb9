// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory-map hand-off sender as the package ships it
// (PcdMemoryMapHandoffPolicy 0): it publishes and closes at end of DXE,
// before SMM ready-to-lock and before any third-party code, with the maps
// of that moment, and sends nothing afterwards; refusals are logged, the
// close is sent whatever became of the publish, and the boot goes on.

#include "MemoryMapHandoffFixture.h"
#include "../../model/ModelPerformanceLib.h"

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

// After an accepted publish the close is that same message, so it lands
// wherever the publish did; when nothing was accepted, a close without maps
// (nothing MM holds is lost by it) lands instead, on either model, from
// whatever buffer is left. A close that cannot land is logged as an error
// with its status and the occasion, and so is a close without maps; a
// platform without MM communication cannot be closed at all, and says so.
// On every path the notification's work is timed as one begin-end pair for
// a platform's performance records.
TEST_F (MemoryMapHandoffTest, CloseLandsWhateverBecameOfThePublish) {
  struct Case {
    const char                        *Name;
    bool                              Protocol;
    bool                              Handler;
    std::function<void (Firmware &)>  Break;
    unsigned                          RefuseFrom;   // the MM side refuses deliveries from this one on (1-based; 0: none)
    unsigned                          RefuseTo;     // ... up to this one
    EFI_STATUS                        Publish;      // what the publish got, when it reached the platform
    EFI_STATUS                        Close;        // what the close got
    unsigned                          Sent;         // deliveries reaching the platform
    Landed                            Result;
    bool                              StandaloneOnly;
  };
  auto        FailCommunicate = [](Firmware &F) {
                                  F.FailService ("MmCommunication2.Communicate", 1, EFI_DEVICE_ERROR);
                                };
  auto        NoGcdMap = [](Firmware &F) {
                           F.FailService ("GetMemorySpaceMap", 1, EFI_OUT_OF_RESOURCES);
                         };
  auto        NoPool = [](Firmware &F) {
                         F.FailService ("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
                       };
  auto        HugeMap = [](Firmware &F) {
                          // Some 560 KiB of maps: above Standalone MM's buffer.
                          std::vector<EFI_MEMORY_DESCRIPTOR>  Map (12000, F.MemoryMap ()[0]);
                          F.SetMemoryMap (Map);
                        };
  const Case  Cases[] = {
    { "accepted, closed",                 true,  true,  nullptr,         0, 0, EFI_SUCCESS,           EFI_SUCCESS,   2, Landed::WithMaps,    false },
    { "publish refused",                  true,  true,  nullptr,         1, 1, EFI_NOT_FOUND,         EFI_SUCCESS,   2, Landed::WithoutMaps, false },
    { "publish not delivered",            true,  true,  FailCommunicate, 0, 0, EFI_DEVICE_ERROR,      EFI_SUCCESS,   1, Landed::WithoutMaps, false },
    { "no GCD map",                       true,  true,  NoGcdMap,        0, 0, EFI_SUCCESS,           EFI_SUCCESS,   1, Landed::WithoutMaps, false },
    { "no pool",                          true,  true,  NoPool,          0, 0, EFI_SUCCESS,           EFI_SUCCESS,   1, Landed::WithoutMaps, false },
    { "above the MM core's buffer",       true,  true,  HugeMap,         0, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS,   2, Landed::WithoutMaps, true  },
    { "accepted, close refused",          true,  true,  nullptr,         2, 2, EFI_SUCCESS,           EFI_NOT_FOUND, 2, Landed::Open,        false },
    { "both refused",                     true,  true,  nullptr,         1, 2, EFI_NOT_FOUND,         EFI_NOT_FOUND, 2, Landed::Open,        false },
    { "no handler",                       true,  false, nullptr,         0, 0, EFI_NOT_FOUND,         EFI_NOT_FOUND, 2, Landed::Open,        false },
    { "no MM communication",              false, false, nullptr,         0, 0, EFI_SUCCESS,           EFI_SUCCESS,   0, Landed::Open,        false },
  };

  for (const Case &C : Cases) {
    for (MmKind Kind : { MmKind::Standalone, MmKind::Traditional }) {
      if (C.StandaloneOnly && (Kind != MmKind::Standalone)) {
        continue;
      }

      SCOPED_TRACE (std::string (C.Name) + ((Kind == MmKind::Standalone) ? ", standalone" : ", traditional"));
      Reset ();
      Fw->UseTypicalMaps ();
      unsigned  Seen = 0;
      if (C.Protocol) {
        Platform (Kind, true, false, false);
        if (C.Handler) {
          Fw->SetMmHandler (
                kInlineGuid,
                [this, &Seen, &C](uint8_t *Data, UINTN *Size) {
            Received  R;
            Seen++;
            if (((Seen >= C.RefuseFrom) && (Seen <= C.RefuseTo)) || !DecodeInline (Data, *Size, R)) {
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

      zqmodel::SetPerformanceRecording (true);
      Fw->SignalEndOfDxe ();
      const auto  &Perf = zqmodel::PerformanceRecords ();
      ASSERT_EQ (Perf.size (), 2u);
      EXPECT_EQ (Perf[0].Identifier, static_cast<uint32_t>(PERF_FUNCTION_START_ID));
      EXPECT_EQ (Perf[1].Identifier, static_cast<uint32_t>(PERF_FUNCTION_END_ID));
      EXPECT_EQ (Perf[0].String, "OnEndOfDxeSettle");
      EXPECT_EQ (Perf[1].String, "OnEndOfDxeSettle");
      zqmodel::SetPerformanceRecording (false);
      const auto  &D = Fw->MmDeliveries ();
      ASSERT_EQ (D.size (), C.Sent);
      if (C.Sent == 2) {
        EXPECT_EQ (D[0].Returned, C.Publish);
      }

      if (C.Sent != 0) {
        EXPECT_EQ (D.back ().Returned, C.Close);
        // A close that reached MM is a closing record, with the maps of
        // the publish only when that publish was taken.
        if (!D.back ().Message.empty ()) {
          EXPECT_EQ (D.back ().Message[0], HANDOFF_COMMAND_FINAL_A);
        }
      }

      if (C.Result == Landed::WithMaps) {
        ASSERT_EQ (Accepted.size (), 2u);
      }

      ExpectClose (C.Result);

      EXPECT_EQ (LoggedFormat (DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed (%a)\n"), C.Result == Landed::WithMaps);
      EXPECT_EQ (
        LoggedFormat (DEBUG_ERROR, "MemoryMapHandoffDxe: hand-off closed without maps: no publish was accepted, MM answers no memory-type question (%a)\n"),
        C.Result == Landed::WithoutMaps
        );
      EXPECT_EQ (
        LoggedFormat (DEBUG_ERROR, "MemoryMapHandoffDxe: close refused: %r; the hand-off stays open (%a)\n"),
        (C.Result == Landed::Open) && C.Protocol
        );
      EXPECT_EQ (
        LoggedFormat (
          DEBUG_ERROR,
          "MemoryMapHandoffDxe: no MM communication protocol: %r; maps not handed over and no close sent, the hand-off stays open (%a)\n"
          ),
        !C.Protocol
        );
      EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r (%a)\n"), (C.Sent != 0) && (C.Publish != EFI_SUCCESS));

      EXPECT_EQ (Fw->LivePoolCount (), 0u);
      Fw->SignalSmmReadyToLock ();
      Fw->SignalReadyToBoot ();
      ExitBootServices ();
      EXPECT_EQ (Fw->MmDeliveries ().size (), C.Sent);
      ExpectBootGoesOn ();
    }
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
