// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory-map hand-off sender on the DXE model: what it sends and when
// (publish at every ready-to-boot, close at ExitBootServices), through
// which protocol, in which memory, and that no failure or refusal ever
// stops the boot.

#include <gtest/gtest.h>

#include "MemoryMapHandoffImage.h"

#include <cstring>

namespace zqdxe {
namespace {

constexpr EFI_GUID  kInlineGuid = MEMORY_MAP_HANDOFF_INLINE_GUID;

// What the MM side made of one inline hand-off.
struct Received {
  uint8_t                                       Command;
  uint64_t                                      DescriptorSize;
  std::vector<EFI_MEMORY_DESCRIPTOR>            Map;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>  Gcd;
};

// [Offset, Offset + Count * Stride) inside a message of Size bytes, with
// no step of the sum wrapping.
bool
InsideMessage (uint64_t Offset, uint64_t Count, uint64_t Stride, uint64_t Size)
{
  if ((Stride != 0) && (Count > UINT64_MAX / Stride)) {
    return false;
  }

  uint64_t  Bytes = Count * Stride;
  return (Offset <= Size) && (Bytes <= Size - Offset);
}

// Reads an inline hand-off by its rules: the maps at byte offsets from the
// record, inside the message the handler was given.
bool
DecodeInline (const uint8_t *Data, UINTN Size, Received &Out)
{
  MEMORY_MAP_HANDOFF  Record;

  if (Size < sizeof (Record)) {
    return false;
  }

  memcpy (&Record, Data, sizeof (Record));
  if ((Record.MemoryMapDescriptorSize < HANDOFF_MIN_DESCRIPTOR_SIZE) ||
      !InsideMessage (Record.MemoryMapAddress, Record.MemoryMapEntryCount, Record.MemoryMapDescriptorSize, Size) ||
      !InsideMessage (Record.GcdMemoryMapAddress, Record.GcdMemoryMapEntryCount, HANDOFF_GCD_ENTRY_SIZE, Size))
  {
    return false;
  }

  Out.Command        = Record.Command;
  Out.DescriptorSize = Record.MemoryMapDescriptorSize;
  Out.Map.resize (Record.MemoryMapEntryCount);
  for (size_t Index = 0; Index < Out.Map.size (); Index++) {
    memcpy (&Out.Map[Index], Data + Record.MemoryMapAddress + Index * Record.MemoryMapDescriptorSize, sizeof (EFI_MEMORY_DESCRIPTOR));
  }

  Out.Gcd.resize (Record.GcdMemoryMapEntryCount);
  memcpy (Out.Gcd.data (), Data + Record.GcdMemoryMapAddress, Out.Gcd.size () * HANDOFF_GCD_ENTRY_SIZE);
  return true;
}

bool
SameMap (const std::vector<EFI_MEMORY_DESCRIPTOR> &A, const std::vector<EFI_MEMORY_DESCRIPTOR> &B)
{
  return (A.size () == B.size ()) && ((A.empty ()) || (memcmp (A.data (), B.data (), A.size () * sizeof (A[0])) == 0));
}

bool
SameGcd (const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &A, const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &B)
{
  return (A.size () == B.size ()) && ((A.empty ()) || (memcmp (A.data (), B.data (), A.size () * sizeof (A[0])) == 0));
}

class MemoryMapHandoffTest : public ::testing::Test {
protected:
  std::unique_ptr<Firmware>  Fw = std::make_unique<Firmware>();
  EFI_HANDLE                 Driver = nullptr;
  std::vector<Received>      Accepted;      // what the MM side took, in order
  bool                       Refuse = false;

  // A platform with the typical maps, MM of Kind with the given protocol
  // revisions, and an MM handler for the inline form.
  void
  Platform (MmKind Kind = MmKind::Standalone, bool Revision2 = true, bool Revision1 = false, bool Handler = true)
  {
    Fw->UseTypicalMaps ();
    Fw->InstallMmCommunication (Kind, Revision2, Revision1);
    if (Handler) {
      Fw->SetMmHandler (
            kInlineGuid,
            [this](uint8_t *Data, UINTN *Size) {
        Received  R;
        if (Refuse || !DecodeInline (Data, *Size, R)) {
          return EFI_INTERRUPT_PENDING;   // how the service refuses a delivery
        }

        Accepted.push_back (R);
        return EFI_SUCCESS;
      }
            );
    }
  }

  void
  Start ()
  {
    ASSERT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_SUCCESS);
  }

  // What a loader does last: read the map and exit boot services with its key.
  void
  ExitBootServices ()
  {
    ASSERT_EQ (Fw->ExitBootServices (Fw->FirmwareImage (), Fw->MapKey ()), EFI_SUCCESS);
  }

  bool
  Logged (UINTN Levels) const
  {
    for (auto &Line : Fw->DebugLines ()) {
      if ((Line.Level & Levels) != 0) {
        return true;
      }
    }

    return false;
  }

  // The driver is still there and left the firmware in order.
  void
  ExpectBootGoesOn ()
  {
    EXPECT_FALSE (Fw->IsUnloaded (Driver));
    EXPECT_TRUE (Fw->BootServicesEnded ());
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});
  }
};

// Publish at ready-to-boot, with the maps of that moment, through whichever
// protocol the platform has (the second revision when both are there).
TEST_F (MemoryMapHandoffTest, PublishesBothMapsAtReadyToBoot) {
  struct Case {
    MmKind    Kind;
    bool      Revision2;
    bool      Revision1;
    unsigned  Expected;
  };
  const Case  Cases[] = {
    { MmKind::Standalone,  true,  false, 2 },
    { MmKind::Standalone,  true,  true,  2 },
    { MmKind::Traditional, true,  true,  2 },
    { MmKind::Traditional, false, true,  1 },
    { MmKind::Standalone,  false, true,  1 },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << "revision 2 " << C.Revision2 << ", 1 " << C.Revision1
                                      << (C.Kind == MmKind::Standalone ? ", standalone" : ", traditional"));
    Fw.reset ();
    Fw = std::make_unique<Firmware>();
    Accepted.clear ();
    Platform (C.Kind, C.Revision2, C.Revision1);
    // Every pool allocation takes fresh pages, so the map changes under the
    // sender's own feet: what it sends must be the map after them.
    Fw->SplitMapOnAllocations (100);
    Start ();
    EXPECT_TRUE (Fw->MmDeliveries ().empty ());

    Fw->SignalReadyToBoot ();
    ASSERT_EQ (Fw->MmDeliveries ().size (), 1u);
    const MmDelivery  &D = Fw->MmDeliveries ()[0];
    EXPECT_EQ (D.Revision, C.Expected);
    EXPECT_TRUE (SameGuid (D.HeaderGuid, kInlineGuid));
    EXPECT_EQ (D.Returned, EFI_SUCCESS);
    EXPECT_EQ (D.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    // Runtime-services data: Traditional SMM takes nothing else after
    // ready-to-lock (the model refuses it as the SMM core does).
    EXPECT_EQ (Fw->PoolType (D.Buffer), EfiRuntimeServicesData);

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
    Fw.reset ();
    Fw = std::make_unique<Firmware>();
    Accepted.clear ();
    Platform (Kind);
    Start ();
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
  Fw->SignalReadyToBoot ();

  std::vector<EFI_MEMORY_DESCRIPTOR>  Larger = Fw->MemoryMap ();
  for (unsigned Index = 0; Index < 300; Index++) {
    EFI_MEMORY_DESCRIPTOR  E = Larger.back ();
    E.PhysicalStart += 0x100000000ull + Index * EFI_PAGE_SIZE;
    E.NumberOfPages  = 1;
    E.Type           = (Index % 2) ? EfiRuntimeServicesData : EfiBootServicesData;
    Larger.push_back (E);
  }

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
  Fw->FailService ("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL);
  Fw->SignalReadyToBoot ();
  ASSERT_EQ (Accepted.size (), 1u);
  EXPECT_TRUE (SameMap (Accepted[0].Map, Fw->MemoryMap ()));
  EXPECT_EQ (Fw->Calls ("GetMemoryMap"), 4u);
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
      }, EFI_BAD_BUFFER_SIZE, false },
    { "no pool",               MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, EFI_SUCCESS, true },
    { "no GCD map",            MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("GetMemorySpaceMap", 1, EFI_OUT_OF_RESOURCES); }, EFI_SUCCESS, true },
    { "no memory map",         MmKind::Standalone,  true,  true,  false,
      [](Firmware &F) { F.FailService ("GetMemoryMap", 1, EFI_INVALID_PARAMETER); }, EFI_SUCCESS, true },
  };

  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Fw.reset ();
    Fw = std::make_unique<Firmware>();
    Accepted.clear ();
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

// Without a ready-to-boot there is nothing to close with: nothing is sent.
TEST_F (MemoryMapHandoffTest, ExitBootServicesWithoutReadyToBootSendsNothing) {
  Platform ();
  Start ();
  ExitBootServices ();
  EXPECT_TRUE (Fw->MmDeliveries ().empty ());
  EXPECT_TRUE (Logged (DEBUG_WARN));
  ExpectBootGoesOn ();
}

// An entry that cannot arm both notifications leaves nothing armed (the
// model reports an event outliving its image) and is unloaded.
TEST_F (MemoryMapHandoffTest, EntryArmsBothNotificationsOrNone) {
  for (unsigned Nth : { 1u, 2u }) {
    Fw.reset ();
    Fw = std::make_unique<Firmware>();
    Platform ();
    Fw->FailService ("CreateEventEx", Nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Fw->LiveEventCount (), 0u);
    EXPECT_EQ (Fw->Faults (), std::vector<std::string>{});
  }

  Fw.reset ();
  Fw = std::make_unique<Firmware>();
  Fw->SystemTable ()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  EXPECT_EQ (Fw->StartDriver (MemoryMapHandoff::Image (), &Driver), EFI_UNSUPPORTED);
  EXPECT_EQ (Fw->LiveEventCount (), 0u);
}

}  // namespace
}  // namespace zqdxe
