// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the memory-map hand-off sender's tests share: an MM side that
// decodes inline hand-offs by their rules, and a platform with the typical
// maps and MM communication of either model.

#ifndef ZQ_MEMORY_MAP_HANDOFF_FIXTURE_H_
#define ZQ_MEMORY_MAP_HANDOFF_FIXTURE_H_

#include <gtest/gtest.h>

#include "MemoryMapHandoffImage.h"

#include <cstring>
#include <string>

namespace zqdxe {
namespace handoff {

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
inline bool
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
inline bool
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
  if (!Out.Gcd.empty ()) {
    memcpy (Out.Gcd.data (), Data + Record.GcdMemoryMapAddress, Out.Gcd.size () * HANDOFF_GCD_ENTRY_SIZE);
  }
  return true;
}

inline bool
SameMap (const std::vector<EFI_MEMORY_DESCRIPTOR> &A, const std::vector<EFI_MEMORY_DESCRIPTOR> &B)
{
  return (A.size () == B.size ()) && ((A.empty ()) || (memcmp (A.data (), B.data (), A.size () * sizeof (A[0])) == 0));
}

inline bool
SameGcd (const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &A, const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &B)
{
  return (A.size () == B.size ()) && ((A.empty ()) || (memcmp (A.data (), B.data (), A.size () * sizeof (A[0])) == 0));
}

// What reached MM as the close: the maps of the first accepted publish, a
// close without maps, or no close at all.
enum class Landed { WithMaps, WithoutMaps, Open };

// The MM communication protocols of a platform, and the revision the sender
// must use there.
struct ProtocolCase {
  MmKind    Kind;
  bool      Revision2;
  bool      Revision1;
  unsigned  Expected;
};

inline std::string
Describe (const ProtocolCase &C)
{
  return std::string ("revision 2 ") + (C.Revision2 ? "1" : "0") + ", 1 " + (C.Revision1 ? "1" : "0")
         + (C.Kind == MmKind::Standalone ? ", standalone" : ", traditional");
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

  // The platform's BDS up to the boot options, as OVMF's runs it: end of
  // DXE, then SMM ready-to-lock; from then on Traditional SMM takes only a
  // buffer inside its view of end of DXE.
  void
  BootToBds ()
  {
    Fw->SignalEndOfDxe ();
    Fw->SignalSmmReadyToLock ();
  }

  // The live runtime-services data pool block (the sender's message
  // buffer), or nullptr.
  void *
  RuntimeBuffer () const
  {
    for (void *Block : Fw->LivePool ()) {
      if (Fw->PoolType (Block) == EfiRuntimeServicesData) {
        return Block;
      }
    }

    return nullptr;
  }

  // Judges what MM accepted against how the close should have landed. A
  // close with maps is the last record, carries the maps of the first
  // and follows it; one without maps is the only record; an open hand-off
  // has no close among the records.
  void
  ExpectClose (Landed Result) const
  {
    switch (Result) {
      case Landed::WithMaps:
        ASSERT_GE (Accepted.size (), 2u);
        EXPECT_EQ (Accepted.back ().Command, HANDOFF_COMMAND_FINAL_A);
        EXPECT_TRUE (SameMap (Accepted.back ().Map, Accepted[0].Map));
        EXPECT_TRUE (SameGcd (Accepted.back ().Gcd, Accepted[0].Gcd));
        EXPECT_FALSE (Accepted.back ().Map.empty ());
        break;
      case Landed::WithoutMaps:
        ASSERT_EQ (Accepted.size (), 1u);
        EXPECT_EQ (Accepted[0].Command, HANDOFF_COMMAND_FINAL_A);
        EXPECT_TRUE (Accepted[0].Map.empty ());
        EXPECT_TRUE (Accepted[0].Gcd.empty ());
        break;
      case Landed::Open:
        for (auto &R : Accepted) {
          EXPECT_NE (R.Command, HANDOFF_COMMAND_FINAL_A);
        }

        break;
    }
  }

  // Fresh platform for the next case of a table.
  void
  Reset ()
  {
    Fw.reset ();
    Fw = std::make_unique<Firmware>();
    Accepted.clear ();
    Refuse = false;
  }

  // The current map with Count more one-page entries above 4 GiB,
  // alternately of EvenType and runtime-services data.
  std::vector<EFI_MEMORY_DESCRIPTOR>
  MapWithMoreEntries (unsigned Count, EFI_MEMORY_TYPE EvenType) const
  {
    std::vector<EFI_MEMORY_DESCRIPTOR>  Larger = Fw->MemoryMap ();
    for (unsigned Index = 0; Index < Count; Index++) {
      EFI_MEMORY_DESCRIPTOR  E = Larger.back ();
      E.PhysicalStart += 0x100000000ull + Index * EFI_PAGE_SIZE;
      E.NumberOfPages  = 1;
      E.Type           = (Index % 2) ? EfiRuntimeServicesData : EvenType;
      Larger.push_back (E);
    }

    return Larger;
  }

  // A fresh platform of C with the sender loaded. Every pool allocation
  // takes fresh pages, so the map changes under the sender's own feet:
  // what it sends must be the map after them.
  void
  StartOn (const ProtocolCase &C)
  {
    Reset ();
    Platform (C.Kind, C.Revision2, C.Revision1);
    Fw->SplitMapOnAllocations (100);
    Start ();
  }

  // Whether a DEBUG line with this exact format was logged at one of Levels.
  bool
  LoggedFormat (UINTN Levels, const std::string &Format) const
  {
    for (auto &Line : Fw->DebugLines ()) {
      if (((Line.Level & Levels) != 0) && (Line.Format == Format)) {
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

}  // namespace handoff
}  // namespace zqdxe

#endif
