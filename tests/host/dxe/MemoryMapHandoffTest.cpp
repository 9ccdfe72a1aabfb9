// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory-map hand-off sender with PcdMemoryMapHandoffPolicy 1: what it
// sends and when (publish at every ready-to-boot, close at ExitBootServices,
// both after SMM ready-to-lock), through which protocol, from which buffer
// (reserved before end of DXE, else the platform's communication region),
// and that no failure or refusal ever stops the boot.

#include "MemoryMapHandoffFixture.h"

namespace zqdxe {
namespace handoff {
namespace {
static_assert (_PCD_VALUE_PcdMemoryMapHandoffPolicy == 1, "these tests run the sender built with policy 1");

// Publish at ready-to-boot, with the maps of that moment, through whichever
// protocol the platform has (the second revision when both are there).
TEST_F (MemoryMapHandoffTest, PublishesBothMapsAtReadyToBoot) {
  const ProtocolCase  Cases[] = {
    { MmKind::Standalone,  true,  false, 2 },
    { MmKind::Standalone,  true,  true,  2 },
    { MmKind::Traditional, true,  true,  2 },
    { MmKind::Traditional, false, true,  1 },
    { MmKind::Standalone,  false, true,  1 },
  };

  for (const ProtocolCase &C : Cases) {
    SCOPED_TRACE (Describe (C));
    StartOn (C);
    void  *Reserved = RuntimeBuffer ();
    BootToBds ();
    EXPECT_TRUE (Fw->MmDeliveries ().empty ());

    Fw->SignalReadyToBoot ();
    ASSERT_EQ (Fw->MmDeliveries ().size (), 1u);
    const MmDelivery  &D = Fw->MmDeliveries ()[0];
    EXPECT_EQ (D.Revision, C.Expected);
    EXPECT_TRUE (SameGuid (D.HeaderGuid, kInlineGuid));
    EXPECT_EQ (D.Returned, EFI_SUCCESS);
    EXPECT_EQ (D.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    // Runtime-services data reserved at load, before end of DXE: what
    // Traditional SMM takes after ready-to-lock (the model refuses anything
    // else as the SMM core does).
    EXPECT_EQ (Fw->PoolType (D.Buffer), EfiRuntimeServicesData);
    EXPECT_EQ (D.Buffer, Reserved);
    EXPECT_TRUE (Fw->InEndOfDxeView (D.Buffer, OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data) + D.Message.size ()));

    ASSERT_EQ (Accepted.size (), 1u);
    EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_PUBLISH);
    EXPECT_EQ (Accepted[0].DescriptorSize, Firmware::kDescriptorSize);
    EXPECT_TRUE (SameMap (Accepted[0].Map, Fw->MemoryMap ()));
    EXPECT_TRUE (SameGcd (Accepted[0].Gcd, Fw->GcdMap ()));
    // The message buffer itself is in the map it carries.
    bool  Listed = false;
    for (auto &E : Accepted[0].Map) {
      Listed |= (E.Type == EfiRuntimeServicesData) && (E.NumberOfPages == 1);
    }

    EXPECT_TRUE (Listed);
    // The GCD copy was given back; only the message stays.
    EXPECT_EQ (Fw->LivePoolCount (), 1u);
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});
  }
}

// ExitBootServices closes the hand-off with the maps of the last
// ready-to-boot, from a TPL_NOTIFY callback that allocates nothing (the
// model reports any allocation or free there as a fault).
TEST_F (MemoryMapHandoffTest, ClosesAtExitBootServicesWithoutAllocating) {
  for (MmKind Kind : { MmKind::Standalone, MmKind::Traditional }) {
    Reset ();
    Platform (Kind);
    Start ();
    BootToBds ();
    Fw->SignalReadyToBoot ();
    ExitBootServices ();

    ASSERT_EQ (Fw->MmDeliveries ().size (), 2u);
    const MmDelivery  &Close = Fw->MmDeliveries ()[1];
    EXPECT_TRUE (Close.DuringExitBootServices);
    EXPECT_EQ (Close.Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
    EXPECT_EQ (Close.Returned, EFI_SUCCESS);
    ASSERT_EQ (Accepted.size (), 2u);
    EXPECT_EQ (Accepted[1].Command, HANDOFF_COMMAND_FINAL_A);
    EXPECT_TRUE (SameMap (Accepted[1].Map, Accepted[0].Map));
    EXPECT_TRUE (SameGcd (Accepted[1].Gcd, Accepted[0].Gcd));
    ExpectBootGoesOn ();
  }
}

// A handler that rewrites the message (Traditional MM hands it over in
// place) cannot change what the close sends.
TEST_F (MemoryMapHandoffTest, CloseSendsTheRecordAgainWhateverTheHandlerLeft) {
  Platform (MmKind::Traditional);
  Fw->SetMmHandler (
        kInlineGuid,
        [this](uint8_t *Data, UINTN *Size) {
    Received  R;
    if (!DecodeInline (Data, *Size, R)) {
      return EFI_INTERRUPT_PENDING;
    }

    Accepted.push_back (R);
    memset (Data, 0x5A, sizeof (MEMORY_MAP_HANDOFF));
    *Size = 8;
    return EFI_SUCCESS;
  }
        );
  Start ();
  BootToBds ();
  Fw->SignalReadyToBoot ();
  ExitBootServices ();
  ASSERT_EQ (Accepted.size (), 2u);
  EXPECT_EQ (Accepted[1].Command, HANDOFF_COMMAND_FINAL_A);
  EXPECT_TRUE (SameMap (Accepted[1].Map, Accepted[0].Map));
  ExpectBootGoesOn ();
}

// Every ready-to-boot (one per boot option tried) publishes the maps of
// that moment; the buffer grows when they do, and the old one is freed.
TEST_F (MemoryMapHandoffTest, EveryReadyToBootPublishesTheMapsOfThatMoment) {
  Platform ();
  Start ();
  BootToBds ();
  Fw->SignalReadyToBoot ();

  const std::vector<EFI_MEMORY_DESCRIPTOR>  Larger = MapWithMoreEntries (300, EfiBootServicesData);

  Fw->SetMemoryMap (Larger);
  Fw->SignalReadyToBoot ();
  ExitBootServices ();

  ASSERT_EQ (Accepted.size (), 3u);
  EXPECT_EQ (Accepted[1].Command, HANDOFF_COMMAND_PUBLISH);
  EXPECT_TRUE (SameMap (Accepted[1].Map, Larger));
  EXPECT_FALSE (SameMap (Accepted[0].Map, Larger));
  EXPECT_EQ (Accepted[2].Command, HANDOFF_COMMAND_FINAL_A);
  EXPECT_TRUE (SameMap (Accepted[2].Map, Larger));
  EXPECT_EQ (Fw->LivePoolCount (), 1u);
  ExpectBootGoesOn ();
}

// A map that outgrows the buffer between sizing and reading is read again.
TEST_F (MemoryMapHandoffTest, MapThatOutgrowsTheBufferIsReadAgain) {
  Platform ();
  Start ();
  BootToBds ();
  const unsigned  Before = Fw->Calls ("GetMemoryMap");
  Fw->FailService ("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL);
  Fw->SignalReadyToBoot ();
  ASSERT_EQ (Accepted.size (), 1u);
  EXPECT_TRUE (SameMap (Accepted[0].Map, Fw->MemoryMap ()));
  EXPECT_EQ (Fw->Calls ("GetMemoryMap") - Before, 4u);
  ExitBootServices ();
  ExpectBootGoesOn ();
}

// No protocol, no service, a refusal, a failing firmware call: the sender
// logs it and the boot goes on. Transient failures leave the next
// ready-to-boot free to publish.
TEST_F (MemoryMapHandoffTest, NothingStopsTheBoot) {
  struct Case {
    const char              *Name;
    MmKind                  Kind;
    bool                    Protocol;
    bool                    Handler;
    bool                    Refuse;
    std::function<void (Firmware &)>  Break;
    EFI_STATUS              Returned;     // what the publish got; EFI_SUCCESS: nothing sent
    bool                    Transient;
  };
  const Case  Cases[] = {
    { "no MM communication",   MmKind::Standalone,  false, false, false, nullptr, EFI_SUCCESS, false },
    { "no handler",            MmKind::Standalone,  true,  false, false, nullptr, EFI_NOT_FOUND, false },
    { "refused",               MmKind::Traditional, true,  true,  true,  nullptr, EFI_NOT_FOUND, false },
    { "Communicate fails",     MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("MmCommunication2.Communicate", 1, EFI_ACCESS_DENIED); }, EFI_ACCESS_DENIED, true },
    { "message too large",     MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) {
        std::vector<EFI_MEMORY_DESCRIPTOR>  Map (12000, F.MemoryMap ()[0]);
        F.SetMemoryMap (Map);
      }, EFI_INVALID_PARAMETER, false },
    { "no GCD map",            MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("GetMemorySpaceMap", 1, EFI_OUT_OF_RESOURCES); }, EFI_SUCCESS, true },
    { "no memory map",         MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("GetMemoryMap", 1, EFI_INVALID_PARAMETER); }, EFI_SUCCESS, true },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reset ();
    Refuse = C.Refuse;
    Fw->UseTypicalMaps ();
    if (C.Protocol) {
      Platform (C.Kind, true, false, C.Handler);
    }

    Start ();
    if (C.Break) {
      C.Break (*Fw);
    }

    Fw->SignalReadyToBoot ();
    EXPECT_TRUE (Accepted.empty ());
    // An injected failure returns before the platform records anything.
    EXPECT_EQ (Fw->Calls ("MmCommunication2.Communicate"), (C.Returned == EFI_SUCCESS) ? 0u : 1u);
    const bool  Injected = C.Transient && (C.Returned != EFI_SUCCESS);
    EXPECT_EQ (Fw->MmDeliveries ().size (), ((C.Returned == EFI_SUCCESS) || Injected) ? 0u : 1u);

    for (auto &D : Fw->MmDeliveries ()) {
      EXPECT_EQ (D.Returned, C.Returned);
    }

    EXPECT_TRUE (Logged (DEBUG_WARN | DEBUG_ERROR));
    if (C.Transient) {
      Fw->ClearInjections ();
      Fw->SignalReadyToBoot ();
      ASSERT_EQ (Accepted.size (), 1u);
      EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_PUBLISH);
    }

    ExitBootServices ();
    ExpectBootGoesOn ();
  }
}

// The close at ExitBootServices carries the maps MM holds: those of the
// last publish it accepted, even when a later ready-to-boot could not
// capture the maps again (before or after it had written into the
// buffer), could not set the accepted message aside, or had its publish
// refused. Without any accepted publish (or any ready-to-boot) a close
// without maps lands, from the buffer reserved at load. A close that
// cannot land, and a platform without MM communication, are errors in the
// log with the status and the occasion.
TEST_F (MemoryMapHandoffTest, CloseCarriesWhatMmHolds) {
  struct Case {
    const char                        *Name;
    std::vector<MmKind>               Kinds;
    bool                              Protocol;
    unsigned                          ReadyToBoots;
    std::function<void (Firmware &)>  BeforeLast;   // before the last ready-to-boot
    unsigned                          RefuseNth;    // the MM side refuses this delivery (1-based; 0: none)
    unsigned                          Published;    // publishes MM accepted
    Landed                            Result;
    UINTN                             Level;        // level of Line
    const char                        *Line;        // a line that must be logged
  };
  auto        NoGcdMap = [](Firmware &F) {
                           F.FailService ("GetMemorySpaceMap", 1, EFI_OUT_OF_RESOURCES);
                         };
  // Both maps grow, then reading the memory map into the buffer fails:
  // the new, longer GCD map is in the buffer by then, over the start of
  // the memory map MM took.
  auto        MapFailsInBuffer = [](Firmware &F) {
                                   std::vector<EFI_MEMORY_DESCRIPTOR>            Map = F.MemoryMap ();
                                   std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>  Gcd = F.GcdMap ();
                                   Map.push_back (Map.back ());
                                   Map.back ().PhysicalStart += 0x100000000ull;
                                   Gcd.insert (Gcd.begin (), Gcd.back ());
                                   Gcd.front ().BaseAddress += 0x100000000ull;
                                   F.SetMemoryMap (Map);
                                   F.SetGcdMap (Gcd);
                                   F.FailService ("GetMemoryMap", 2, EFI_INVALID_PARAMETER);
                                 };
  auto        NoCopy = [](Firmware &F) {
                         F.FailService ("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
                       };
  auto        HugeMap = [](Firmware &F) {
                          std::vector<EFI_MEMORY_DESCRIPTOR>  Map (12000, F.MemoryMap ()[0]);
                          F.SetMemoryMap (Map);
                        };
  // Four hundred more entries than the buffer of load holds: the new
  // buffer lies outside the core's view of end of DXE.
  auto        Outgrown = [this](Firmware &F) {
                           F.SetMemoryMap (MapWithMoreEntries (400, EfiReservedMemoryType));
                         };
  const std::vector<MmKind>  Both { MmKind::Standalone, MmKind::Traditional };
  const std::vector<MmKind>  Standalone { MmKind::Standalone };
  const std::vector<MmKind>  Traditional { MmKind::Traditional };
  constexpr const char       *Kept =
    "MemoryMapHandoffDxe: MM keeps the maps of the last accepted publish, and the close will carry them (%a)\n";
  constexpr const char       *WithoutMaps =
    "MemoryMapHandoffDxe: hand-off closed without maps: no publish was accepted, MM answers no memory-type question (%a)\n";
  constexpr const char       *StaysOpen = "MemoryMapHandoffDxe: close refused: %r; the hand-off stays open (%a)\n";
  const Case                 Cases[] = {
    { "second capture fails",                       Both,        true,  2, NoGcdMap,         0, 1, Landed::WithMaps,    DEBUG_WARN,  Kept        },
    { "second capture fails in the buffer",         Both,        true,  2, MapFailsInBuffer, 0, 1, Landed::WithMaps,    DEBUG_WARN,  Kept        },
    { "second publish refused",                     Both,        true,  2, nullptr,          2, 1, Landed::WithMaps,    DEBUG_WARN,  Kept        },
    { "second publish above the core's buffer",     Standalone,  true,  2, HugeMap,          0, 1, Landed::WithMaps,    DEBUG_WARN,  Kept        },
    { "second publish outgrows the buffer of load", Traditional, true,  2, Outgrown,         0, 1, Landed::WithMaps,    DEBUG_WARN,  Kept        },
    { "first publish not set aside",                Both,        true,  2, NoCopy,           0, 1, Landed::WithMaps,    DEBUG_WARN,
      "MemoryMapHandoffDxe: maps not captured again, MM keeps those of the last publish: %r (%a)\n" },
    { "no publish accepted",                        Both,        true,  1, nullptr,          1, 0, Landed::WithoutMaps, DEBUG_ERROR, WithoutMaps },
    { "no ready-to-boot",                           Both,        true,  0, nullptr,          0, 0, Landed::WithoutMaps, DEBUG_ERROR, WithoutMaps },
    { "accepted, close refused",                    Both,        true,  1, nullptr,          2, 1, Landed::Open,        DEBUG_ERROR, StaysOpen   },
    { "no MM communication",                        Both,        false, 1, nullptr,          0, 0, Landed::Open,        DEBUG_ERROR,
      "MemoryMapHandoffDxe: no MM communication protocol: %r; maps not handed over and no close sent, the hand-off stays open (%a)\n" },
  };

  for (const Case &C : Cases) {
    for (MmKind Kind : C.Kinds) {
      SCOPED_TRACE (std::string (C.Name) + ((Kind == MmKind::Standalone) ? ", standalone" : ", traditional"));
      Reset ();
      Fw->UseTypicalMaps ();
      unsigned  Seen = 0;
      if (C.Protocol) {
        Platform (Kind, true, false, false);
        Fw->SetMmHandler (
              kInlineGuid,
              [this, &Seen, &C](uint8_t *Data, UINTN *Size) {
          Received  R;
          if ((++Seen == C.RefuseNth) || !DecodeInline (Data, *Size, R)) {
            return EFI_INTERRUPT_PENDING;
          }

          Accepted.push_back (R);
          return EFI_SUCCESS;
        }
              );
      }

      Start ();
      BootToBds ();
      for (unsigned Nth = 1; Nth <= C.ReadyToBoots; Nth++) {
        if ((Nth == C.ReadyToBoots) && C.BeforeLast) {
          C.BeforeLast (*Fw);
        }

        Fw->SignalReadyToBoot ();
      }

      Fw->ClearInjections ();
      ExitBootServices ();

      unsigned  Publishes = 0;
      for (auto &R : Accepted) {
        Publishes += (R.Command == HANDOFF_COMMAND_PUBLISH) ? 1 : 0;
      }

      EXPECT_EQ (Publishes, C.Published);
      ExpectClose (C.Result);
      if (C.Result != Landed::WithoutMaps) {
        EXPECT_EQ (LoggedFormat (DEBUG_INFO, "MemoryMapHandoffDxe: hand-off closed (%a)\n"), C.Result == Landed::WithMaps);
      }

      // Whatever was sent at ExitBootServices came from a buffer the core
      // takes after ready-to-lock.
      for (auto &D : Fw->MmDeliveries ()) {
        if (D.DuringExitBootServices && (Kind == MmKind::Traditional)) {
          EXPECT_NE (D.Returned, EFI_ACCESS_DENIED);
        }
      }

      EXPECT_TRUE (LoggedFormat (C.Level, C.Line));
      EXPECT_EQ (LoggedFormat (DEBUG_ERROR, StaysOpen), C.Result == Landed::Open && C.Protocol);
      ExpectBootGoesOn ();
    }
  }
}

// An entry that cannot arm all three notifications leaves nothing armed and
// nothing allocated (the model reports an event or pool outliving its
// image) and is unloaded.
TEST_F (MemoryMapHandoffTest, EntryArmsAllNotificationsOrNone) {
  for (unsigned Nth : { 1u, 2u, 3u }) {
    SCOPED_TRACE (Nth);
    Reset ();
    Platform ();
    Fw->FailService ("CreateEventEx", Nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Fw->LiveEventCount (), 0u);
    EXPECT_EQ (Fw->LivePoolCount (), 0u);
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});
  }

  Reset ();
  Fw->SystemTable ()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_UNSUPPORTED);
  EXPECT_EQ (Fw->LiveEventCount (), 0u);
}

// Load arms end of DXE, ready-to-boot and ExitBootServices and reserves the
// message buffer in runtime-services data, sending nothing; end of DXE
// keeps that buffer when it still has room, and closes its own event.
TEST_F (MemoryMapHandoffTest, LoadReservesTheBufferAndSendsNothingBeforeReadyToBoot) {
  Platform (MmKind::Traditional);
  Start ();
  EXPECT_EQ (Fw->EventsInGroup (gEfiEndOfDxeEventGroupGuid), 1u);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ (Fw->EventsInGroup (gEfiEventExitBootServicesGuid), 1u);
  ASSERT_EQ (Fw->LivePoolCount (), 1u);
  void  *Reserved = Fw->LivePool ()[0];
  EXPECT_EQ (Fw->PoolType (Reserved), EfiRuntimeServicesData);

  BootToBds ();
  EXPECT_EQ (Fw->EventsInGroup (gEfiEndOfDxeEventGroupGuid), 0u);
  ASSERT_EQ (Fw->LivePoolCount (), 1u);
  EXPECT_EQ (Fw->LivePool ()[0], Reserved);
  EXPECT_TRUE (Fw->MmDeliveries ().empty ());
  EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});
}

// Where the message lies when the maps outgrow the buffer reserved at load,
// and what the MM core then makes of it. Grown before end of DXE, the
// buffer is reserved again at end of DXE and is in the core's view, unless
// the core took that view before the sender's notification ran; grown
// after end of DXE, the message needs the communication region. Either
// way, a refusal by the core (EFI_ACCESS_DENIED, no handler reached) is
// answered with the region when it is large enough. When no publish got
// through, the close without maps still lands: from the buffer of load
// where the new one replaced it after end of DXE, else where the region
// holds it (OVMF's 4 pages do); only where nothing does is the hand-off
// left open, and logged.
TEST_F (MemoryMapHandoffTest, MessageLiesWhereTheCoreAcceptsIt) {
  struct Case {
    const char  *Name;
    MmKind      Kind;
    bool        GrowBeforeEndOfDxe;   // else after end of DXE, before ready-to-boot
    bool        ViewFirst;            // the core's view of end of DXE precedes the sender's notification
    UINTN       RegionPages;          // 0: the platform has no communication region
    Landed      Close;
    unsigned    FromRegion;           // deliveries from the region
    unsigned    Refused;              // deliveries the core refused (EFI_ACCESS_DENIED)
  };
  const Case  Cases[] = {
    { "grown before end of DXE",                   MmKind::Traditional, true,  false, 0,                       Landed::WithMaps,    0, 0 },
    { "core's view first, no region",              MmKind::Traditional, true,  true,  0,                       Landed::Open,        0, 2 },
    { "core's view first, region",                 MmKind::Traditional, true,  true,  16,                      Landed::WithMaps,    2, 2 },
    { "core's view first, OVMF's region",          MmKind::Traditional, true,  true,  kTraditionalRegionPages, Landed::WithoutMaps, 1, 2 },
    { "grown after end of DXE, region",            MmKind::Traditional, false, false, 16,                      Landed::WithMaps,    2, 0 },
    { "grown after end of DXE, OVMF's region",     MmKind::Traditional, false, false, kTraditionalRegionPages, Landed::WithoutMaps, 0, 1 },
    { "grown after end of DXE, no region",         MmKind::Traditional, false, false, 0,                       Landed::WithoutMaps, 0, 1 },
    { "grown after end of DXE, Standalone copies", MmKind::Standalone,  false, false, 0,                       Landed::WithMaps,    0, 0 },
    { "grown after end of DXE, Standalone region", MmKind::Standalone,  false, false, kStandaloneRegionPages,  Landed::WithMaps,    2, 0 },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reset ();
    Platform (C.Kind, true, false);
    if (C.RegionPages != 0) {
      Fw->InstallCommunicationRegion (C.RegionPages);
    }

    Fw->MmViewBeforeEndOfDxeNotifications (C.ViewFirst);
    Start ();
    void  *AtLoad = RuntimeBuffer ();

    // Four hundred more entries than the buffer of load has room for.
    const std::vector<EFI_MEMORY_DESCRIPTOR>  Larger = MapWithMoreEntries (400, EfiReservedMemoryType);

    if (C.GrowBeforeEndOfDxe) {
      Fw->SetMemoryMap (Larger);
    }

    BootToBds ();
    if (!C.GrowBeforeEndOfDxe) {
      Fw->SetMemoryMap (Larger);
    }

    Fw->SignalReadyToBoot ();
    ExitBootServices ();

    ExpectClose (C.Close);
    if (C.Close == Landed::WithMaps) {
      ASSERT_EQ (Accepted.size (), 2u);
      EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_PUBLISH);
      EXPECT_TRUE (SameMap (Accepted[0].Map, Larger));
    } else if (C.Close == Landed::Open) {
      EXPECT_TRUE (Accepted.empty ());
    }

    unsigned  Refused = 0;
    for (auto &D : Fw->MmDeliveries ()) {
      Refused += (D.Returned == EFI_ACCESS_DENIED) ? 1 : 0;
      EXPECT_TRUE ((D.Returned == EFI_SUCCESS) || (D.Returned == EFI_ACCESS_DENIED)) << D.Returned;
      if ((C.Kind == MmKind::Traditional) && (D.Returned == EFI_SUCCESS)) {
        EXPECT_TRUE (Fw->InEndOfDxeView (D.Buffer, OFFSET_OF (EFI_MM_COMMUNICATE_HEADER, Data) + D.Message.size ()));
      }
    }

    EXPECT_EQ (Refused, C.Refused);
    EXPECT_EQ (Fw->RegionDeliveries (), C.FromRegion);
    // Reserved again at end of DXE, the buffer of load is gone; replaced
    // after end of DXE, it is kept for the close when the publish from its
    // successor was not taken, and given back when it was.
    EXPECT_EQ (Fw->IsLivePool (AtLoad), !C.GrowBeforeEndOfDxe && (C.Close == Landed::WithoutMaps));
    EXPECT_EQ (Fw->LivePoolCount (), 1u + ((C.RegionPages != 0) ? 1u : 0u));

    EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r (%a)\n"), C.Close != Landed::WithMaps);
    EXPECT_EQ (LoggedFormat (DEBUG_ERROR, "MemoryMapHandoffDxe: close refused: %r; the hand-off stays open (%a)\n"), C.Close == Landed::Open);
    // The region is given back free after each delivery.
    if (C.RegionPages != 0) {
      auto  *Table = static_cast<const UINT8 *>(Fw->SystemTable ()->ConfigurationTable[0].VendorTable);
      auto  *Entry = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Table + 16);
      EXPECT_EQ (Entry->Type, static_cast<UINT32>(EfiConventionalMemory));
    }

    ExpectBootGoesOn ();
  }
}

// The buffer cannot be reserved at load: end of DXE reserves it. Nor at
// end of DXE: the buffer of ready-to-boot is not in the core's view, and
// the region carries the message, or the refusal is logged.
TEST_F (MemoryMapHandoffTest, FailedReservationsAreLoggedAndMadeUpFor) {
  struct Case {
    const char  *Name;
    unsigned    Failures;     // AllocatePool calls failing from load on
    UINTN       RegionPages;
    bool        Delivered;
  };
  const Case  Cases[] = {
    { "load fails, end of DXE reserves",  1, 0,  true  },
    { "both fail, region",                2, 16, true  },
    { "both fail, no region",             2, 0,  false },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Reset ();
    Platform (MmKind::Traditional, true, false);
    if (C.RegionPages != 0) {
      Fw->InstallCommunicationRegion (C.RegionPages);
    }

    for (unsigned Nth = 1; Nth <= C.Failures; Nth++) {
      Fw->FailService ("AllocatePool", Nth, EFI_OUT_OF_RESOURCES);
    }

    Start ();
    EXPECT_TRUE (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: reserving the message buffer failed: %r (load)\n"));
    BootToBds ();
    EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: reserving the message buffer failed: %r (end of DXE)\n"),
               C.Failures > 1);
    Fw->SignalReadyToBoot ();
    ExitBootServices ();
    EXPECT_EQ (Accepted.size (), C.Delivered ? 2u : 0u);
    EXPECT_EQ (LoggedFormat (DEBUG_WARN, "MemoryMapHandoffDxe: publish refused: %r (%a)\n"), !C.Delivered);
    ExpectBootGoesOn ();
  }
}
}  // namespace
}  // namespace handoff
}  // namespace zqdxe
