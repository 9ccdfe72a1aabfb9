/** @file
  Fault-injection sweep of the region-kind service: for each story (hand-offs
  by address and inline), every firmware call that can fail (each
  LocateProtocol, GetSmstLocation, GetCapabilities, SmmAllocatePool,
  SmiHandlerRegister and SmmInstallProtocolInterface of the run; on the
  Standalone MM build, which has no boot services, the last three) is
  failed on its own, and after
  every step the driver must be exactly where the reference puts it for
  that failure: the status of each delivery, both copies byte for byte,
  the two flags, the installed protocol, and a pool that holds the SMRAM
  table and the copies and nothing else. The model records any use of
  released pool; ASan any other memory fault.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "RegionKindImage.h"
#include "RegionKindService.h"
#include "SmmModel.h"
#include "SmmReference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

using zqsmm::Service;

/// A sender's two maps and the records that hand them over.
struct Maps {
  std::vector<uint8_t>  Memory;
  std::vector<uint8_t>  Gcd;
  uint64_t              Count, Stride, GcdCount;

  Maps (uint64_t Count_, uint64_t Stride_, uint64_t GcdCount_, uint8_t Seed)
    : Memory (Count_ * Stride_ + 1), Gcd (GcdCount_ * 56 + 1), Count (Count_), Stride (Stride_), GcdCount (GcdCount_)
  {
    for (size_t I = 0; I < Memory.size (); I++) {
      Memory[I] = (uint8_t)(Seed + I * 7);
    }
    for (size_t I = 0; I < Gcd.size (); I++) {
      Gcd[I] = (uint8_t)(Seed * 3 + I * 5);
    }
    for (uint64_t I = 0; I < GcdCount; I++) {
      uint32_t  Type = (I % 2) ? 3 : 2;   // valid GCD types
      std::memcpy (&Gcd[1 + I * 56 + 32], &Type, 4);
    }
  }

  MEMORY_MAP_HANDOFF Record (uint8_t Command) const
  {
    MEMORY_MAP_HANDOFF  R;
    std::memset (&R, 0, sizeof (R));
    R.Command                 = Command;
    R.MemoryMapAddress        = (UINTN)(Memory.data () + 1);  // odd: unaligned source
    R.MemoryMapEntryCount     = Count;
    R.MemoryMapDescriptorSize = Stride;
    R.GcdMemoryMapAddress     = (UINTN)(Gcd.data () + 1);
    R.GcdMemoryMapEntryCount  = GcdCount;
    return R;
  }

  /// The inline message: the record naming the maps by offset, the maps
  /// behind it.
  std::vector<uint8_t> Message (uint8_t Command) const
  {
    MEMORY_MAP_HANDOFF    R = Record (Command);
    std::vector<uint8_t>  Bytes (sizeof (R));
    R.MemoryMapAddress    = sizeof (R);
    R.GcdMemoryMapAddress = sizeof (R) + Count * Stride;
    std::memcpy (Bytes.data (), &R, sizeof (R));
    Bytes.insert (Bytes.end (), Memory.begin () + 1, Memory.end ());
    Bytes.insert (Bytes.end (), Gcd.begin () + 1, Gcd.end ());
    return Bytes;
  }
};

struct Step {
  int        MapsIndex;
  uint8_t    Command;
  bool       Inline;
};

struct Story {
  const char           *Name;
  std::vector<Step>    Steps;
};

const EFI_STATUS  kInjected = EFI_OUT_OF_RESOURCES;

class Sweep {
public:
  Sweep (const std::vector<Maps> &AllMaps, const Story &S) : mMaps (AllMaps), mStory (S) {}

  /// Runs the story with the Nth call of Which failing (Nth 0: nothing
  /// fails). Returns the calls of Which the run made.
  unsigned Run (Service Which, unsigned Nth)
  {
    zqsmm::SmmModel  Model (zqsmm::kImageKind);
    EFI_SMRAM_DESCRIPTOR  Low  = { 0xFFFF0000, 0x00100000, 0x00100000, EFI_ALLOCATED };
    EFI_SMRAM_DESCRIPTOR  High = { 0x12345000, 0x7F000000, 0x00800000, EFI_ALLOCATED };
    Model.AddSmramDescriptor (Low);
    Model.AddSmramDescriptor (High);
    std::vector<zqref::SmramRange>  Smram = { { Low.CpuStart, Low.PhysicalSize }, { High.CpuStart, High.PhysicalSize } };
    // Standalone MM: MMRAM the core copies each message into, and the
    // sender's maps described by resource HOBs so that by address works.
    zqref::MmWorld  World;
    uint64_t        MessageAt = 0x10;   // Traditional: the model places it outside SMRAM
    if (zqsmm::kStandaloneImage) {
      size_t  Index = Model.AddBackedSmram (0x4000);
      Smram.push_back ({ Model.SmramDescriptors ()[Index].CpuStart, Model.SmramDescriptors ()[Index].PhysicalSize });
      MessageAt        = Model.SmramDescriptors ()[Index].CpuStart + OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);
      World.Standalone = true;
      for (const Maps &M : mMaps) {
        for (const std::vector<uint8_t> *Bytes : { &M.Memory, &M.Gcd }) {
          Model.AddMmResourceRange ((UINTN)Bytes->data (), Bytes->size ());
          World.Mapped.push_back ({ (uint64_t)(UINTN)Bytes->data (), Bytes->size () });
        }
      }
    }
    const size_t  AllRanges = Smram.size ();
    if (Nth != 0) {
      Model.FailService (Which, Nth, kInjected);
    }

    EXPECT_EQ (zqsmm::LoadRegionKindImage (Model), EFI_SUCCESS);

    // What the entry must have left for this failure. Each form's handler
    // is registered on its own, by address first.
    bool  Traditional = !zqsmm::kStandaloneImage;
    bool  Inert       = Nth != 0 && Traditional && ((Which == Service::LocateProtocol && Nth == 1) || Which == Service::GetSmstLocation);
    bool  NoByAddress = Inert || (Nth == 1 && Which == Service::SmiHandlerRegister);
    bool  NoInline    = Inert || (Nth == 2 && Which == Service::SmiHandlerRegister);
    bool  NoTable     = Inert || (Nth != 0 && ((Traditional && Which == Service::LocateProtocol && Nth == 2) ||
                                               Which == Service::GetCapabilities ||
                                               (Which == Service::SmmAllocatePool && Nth == 1)));
    EXPECT_EQ (Model.HandlerCount (gMemoryMapHandoffGuid), NoByAddress ? 0u : 1u);
    EXPECT_EQ (Model.HandlerCount (gMemoryMapHandoffInlineGuid), NoInline ? 0u : 1u);
    if (!Inert) {
      EXPECT_EQ (RegionKind::mSmramRangeCount, NoTable ? 0u : AllRanges);
    }
    if (NoTable) {
      Smram.clear ();
    }
    // The SMRAM table, when it was captured, is the one pool block the entry
    // keeps (also when the handler could not be registered afterwards).
    size_t  TableBlocks = RegionKind::mSmramRangeCount != 0 ? 1 : 0;
    EXPECT_EQ (zqsmm::RegionKindTablesFault (Model), "");
    EXPECT_EQ (Model.LivePool ().size (), TableBlocks);

    zqref::HandlerState  Ref;
    unsigned             Allocations = 1;   // the entry's table request
    unsigned             Installs    = 0;
    for (size_t StepIndex = 0; StepIndex < mStory.Steps.size (); StepIndex++) {
      SCOPED_TRACE (testing::Message () << "delivery " << StepIndex);
      const Step            &St = mStory.Steps[StepIndex];
      const Maps            &M  = mMaps[St.MapsIndex];
      MEMORY_MAP_HANDOFF    Record = M.Record (St.Command);
      std::vector<uint8_t>  Message = St.Inline ? M.Message (St.Command)
                                                : std::vector<uint8_t> ((const uint8_t *)&Record, (const uint8_t *)&Record + sizeof (Record));
      zqref::Delivery       D = {};
      D.CommBufferAddress = MessageAt;
      D.SizeValue         = Message.size ();
      D.Rec               = zqref::DecodeRecord (Message.data ());
      D.Inline            = St.Inline;
      D.MessageBytes      = Message.data ();
      bool  Unheard       = St.Inline ? NoInline : NoByAddress;

      // Which of this delivery's calls fails, in the reference's terms.
      int       FailAlloc     = 0;
      uint64_t  InstallStatus = EFI_SUCCESS;
      uint64_t  SecondInstallStatus = EFI_SUCCESS;
      uint64_t  Ignored;
      if (!Unheard && zqref::Judge (Ref, D, Smram, &Ignored, zqsmm::SmmModel::kMaxSupportAddress, nullptr, &World) == zqref::Verdict::Accepted) {
        if (Which == Service::SmmAllocatePool && Nth == Allocations + 1) {
          FailAlloc = 1;
        } else if (Which == Service::SmmAllocatePool && Nth == Allocations + 2) {
          FailAlloc = 2;
        }
        Allocations += FailAlloc == 1 ? 1 : 2;
        if (D.Rec.Command == HANDOFF_COMMAND_PUBLISH && !Ref.Installed && FailAlloc == 0) {
          // Two installations, the buffer protocol's first; a failed first
          // one ends the delivery.
          if (Which == Service::SmmInstallProtocolInterface && Nth == Installs + 1) {
            InstallStatus = kInjected;
          } else if (Which == Service::SmmInstallProtocolInterface && Nth == Installs + 2) {
            SecondInstallStatus = kInjected;
          }
          Installs += (InstallStatus == kInjected) ? 1 : 2;
        }
      }
      zqref::HandlerState  Before   = Ref;
      uint64_t             Expected = Unheard ? EFI_NOT_FOUND : zqref::Apply (
                                                                  Ref, D, Smram,
                                                                  [](uint64_t A, uint64_t L) {
                                                                    const uint8_t *P = (const uint8_t *)(uintptr_t)A;
                                                                    return std::vector<uint8_t> (P, P + L);
                                                                  },
                                                                  FailAlloc, kInjected, InstallStatus,
                                                                  zqsmm::SmmModel::kMaxSupportAddress, nullptr, &World,
                                                                  SecondInstallStatus);
      if (Unheard) {
        Ref = Before;
      }

      zqsmm::CommunicateResult  Result = Model.Communicate (
                                           St.Inline ? gMemoryMapHandoffInlineGuid : gMemoryMapHandoffGuid,
                                           Message.data (),
                                           Message.size ()
                                           );
      // The handler tells the SMM core only success or failure.
      if (!Unheard) {
        Expected = EFI_ERROR (Expected) ? EFI_INTERRUPT_PENDING : EFI_SUCCESS;
      }
      EXPECT_EQ (Result.SmiManageStatus, (EFI_STATUS)Expected);
      EXPECT_EQ (Result.CommSizeAfter, Message.size ());
      ExpectState (Model, Ref, TableBlocks);
    }
    for (const std::string &Error : Model.Errors ()) {
      ADD_FAILURE () << "model: " << Error;
    }
    return Model.Calls (Which);
  }

private:
  void ExpectState (zqsmm::SmmModel &Model, const zqref::HandlerState &Ref, size_t TableBlocks)
  {
    using namespace RegionKind;
    EXPECT_EQ (mHandoffEnabled, Ref.Enabled ? TRUE : FALSE);
    EXPECT_EQ (mProtocolInstalled, Ref.Installed ? TRUE : FALSE);
    EXPECT_EQ (mMemoryMapCopy != nullptr, Ref.MmAllocated);
    EXPECT_EQ (mMemoryMapEntryCount, Ref.MmCount);
    if (Ref.MmAllocated) {
      EXPECT_EQ (mMemoryMapDescriptorSize, Ref.MmDescriptorSize);
      EXPECT_EQ (std::vector<uint8_t> (mMemoryMapCopy, mMemoryMapCopy + Ref.MmBytes.size ()), Ref.MmBytes);
    }
    EXPECT_EQ (mGcdMemoryMapCopy != nullptr, Ref.GcdAllocated);
    EXPECT_EQ (mGcdMemoryMapEntryCount, Ref.GcdCount);
    if (Ref.GcdAllocated) {
      const uint8_t  *G = reinterpret_cast<const uint8_t *>(mGcdMemoryMapCopy);
      EXPECT_EQ (std::vector<uint8_t> (G, G + Ref.GcdBytes.size ()), Ref.GcdBytes);
    }
    EXPECT_EQ (Model.LivePool ().size (), TableBlocks + (Ref.MmAllocated ? 1 : 0) + (Ref.GcdAllocated ? 1 : 0));
    // Installed only by a successful installation, exactly once.
    size_t  Published = Model.SmmInterfaces (gSmmRegionKindProtocolGuid).size ();
    EXPECT_LE (Published, 1u);
    if (!Ref.Installed) {
      EXPECT_EQ (Published, 0u);
    }
    EXPECT_EQ (Model.Calls (Service::SmmInstallProtocolInterface), (unsigned)Ref.InstallCalls);

    // An installed protocol answers from the copies as they stand.
    if (Published == 1) {
      auto  *Protocol = static_cast<SMM_REGION_KIND_PROTOCOL *>(Model.SmmInterfaces (gSmmRegionKindProtocolGuid)[0]);
      for (unsigned I = 0; I < Ref.MmCount + Ref.GcdCount; I++) {
        // Each entry's own start and extent, read from the reference copy.
        uint64_t  Start, Length;
        if (I < Ref.MmCount) {
          std::memcpy (&Start, &Ref.MmBytes[I * Ref.MmDescriptorSize + 8], 8);
          std::memcpy (&Length, &Ref.MmBytes[I * Ref.MmDescriptorSize + 24], 8);
          Length = Length << 12;
        } else {
          std::memcpy (&Start, &Ref.GcdBytes[(I - Ref.MmCount) * 56], 8);
          std::memcpy (&Length, &Ref.GcdBytes[(I - Ref.MmCount) * 56 + 8], 8);
        }
        for (uint64_t L : { Length, Length / 2, (uint64_t)0 }) {
          uint32_t  RefType;
          uint64_t  RefStatus = zqref::LookupMemoryType (Start, L, Ref.MmBytes.data (), Ref.MmCount, Ref.MmDescriptorSize,
                                                         Ref.GcdBytes.data (), Ref.GcdCount, &RefType);
          UINT32    Type = 0;
          EXPECT_EQ (Protocol->LookupMemoryType (Start, L, &Type), (EFI_STATUS)RefStatus);
          EXPECT_EQ (Type, RefType);
        }
      }
    }
  }

  const std::vector<Maps>  &mMaps;
  const Story              &mStory;
};

TEST (RegionKindFaultSweep, EachFailingCallEndsWhereTheFailureTablesSay) {
  std::vector<Maps>  AllMaps = { Maps (3, 48, 2, 1), Maps (2, 41, 1, 2), Maps (0, 48, 0, 3), Maps (5, 40, 4, 4) };
  const Story        Stories[] = {
    { "replace, publish twice, close, late publish",
      { { 0, 0x01, false }, { 1, HANDOFF_COMMAND_PUBLISH, false }, { 3, HANDOFF_COMMAND_PUBLISH, false },
        { 2, HANDOFF_COMMAND_FINAL_A, false }, { 0, HANDOFF_COMMAND_PUBLISH, false } } },
    { "close first, then publish",
      { { 3, HANDOFF_COMMAND_FINAL_B, false }, { 1, HANDOFF_COMMAND_PUBLISH, false } } },
    { "publish empty maps, replace, close",
      { { 2, HANDOFF_COMMAND_PUBLISH, false }, { 0, 0x11, false }, { 1, HANDOFF_COMMAND_FINAL_A, false } } },
    { "inline: replace, publish twice, close, late publish by address",
      { { 0, 0x01, true }, { 1, HANDOFF_COMMAND_PUBLISH, true }, { 3, HANDOFF_COMMAND_PUBLISH, true },
        { 2, HANDOFF_COMMAND_FINAL_B, true }, { 0, HANDOFF_COMMAND_PUBLISH, false } } },
    { "publish by address, replace inline, close by address, late inline publish",
      { { 1, HANDOFF_COMMAND_PUBLISH, false }, { 3, 0x00, true }, { 0, HANDOFF_COMMAND_FINAL_A, false },
        { 2, HANDOFF_COMMAND_PUBLISH, true } } },
  };
  // Standalone MM has no boot services: its entry makes none of the calls
  // that locate SMM services or ask for the SMRAM ranges.
  std::vector<Service>  Failable = {
    Service::SmmAllocatePool, Service::SmiHandlerRegister, Service::SmmInstallProtocolInterface,
  };
  if (!zqsmm::kStandaloneImage) {
    Failable.insert (Failable.begin (), { Service::LocateProtocol, Service::GetSmstLocation, Service::GetCapabilities });
  }
  unsigned  Failed = 0;
  for (const Story &S : Stories) {
    SCOPED_TRACE (S.Name);
    Sweep  Run (AllMaps, S);
    for (Service Which : Failable) {
      unsigned  Calls = Run.Run (Which, 0);
      for (unsigned Nth = 1; Nth <= Calls; Nth++) {
        SCOPED_TRACE (testing::Message () << "failing call " << Nth << " of service " << static_cast<unsigned>(Which));
        Run.Run (Which, Nth);
        Failed++;
      }
    }
  }
  RecordProperty ("FailedCalls", static_cast<int>(Failed));
  std::printf ("failed calls checked: %u\n", Failed);
  EXPECT_GE (Failed, 30u);
}

}  // namespace
