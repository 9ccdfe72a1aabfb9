/** @file
  Test fixture for the region-kind service: a platform with two SMRAM
  ranges backed by host memory, the driver image loaded the way the SMM core
  loads it, hand-offs delivered by SMM communication, and the protocol found
  the way another SMM driver finds it.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_REGION_KIND_FIXTURE_H_
#define ZQ_REGION_KIND_FIXTURE_H_

#include <gtest/gtest.h>

#include "RegionKindImage.h"
#include "RegionKindService.h"

#include <cstring>
#include <vector>

namespace zqtest {
/// One memory-map entry as a sender writes it.
struct MemEntry {
  UINT32    Type;
  UINT64    Start;
  UINT64    Pages;
};

/// One GCD memory-space entry as a sender writes it.
struct GcdEntry {
  UINT32                 Type;      ///< any number, as a sender may write it
  UINT64                 Base;
  UINT64                 Length;
  UINT64                 Capabilities = 0;
};

/// The two maps a sender hands over, in host memory outside SMRAM.
class SenderMaps {
public:
  SenderMaps (
    const std::vector<MemEntry>  &Memory,
    const std::vector<GcdEntry>  &Gcd,
    UINTN                        Stride = 48
    ) : mStride (Stride), mCount (Memory.size ()), mGcdCount (Gcd.size ())
  {
    // One spare byte in front lets odd strides start unaligned as well.
    mMemory.assign (Memory.size () * Stride + 1, 0xEE);
    for (size_t Index = 0; Index < Memory.size (); Index++) {
      EFI_MEMORY_DESCRIPTOR  Descriptor;
      std::memset (&Descriptor, 0, sizeof (Descriptor));
      Descriptor.Type          = Memory[Index].Type;
      Descriptor.PhysicalStart = Memory[Index].Start;
      Descriptor.VirtualStart  = 0;
      Descriptor.NumberOfPages = Memory[Index].Pages;
      Descriptor.Attribute     = EFI_MEMORY_WB;
      std::memcpy (MemoryBytes () + Index * Stride, &Descriptor, sizeof (Descriptor) < Stride ? sizeof (Descriptor) : Stride);
    }

    mGcd.resize (Gcd.size ());
    for (size_t Index = 0; Index < Gcd.size (); Index++) {
      std::memset (&mGcd[Index], 0, sizeof (mGcd[Index]));
      mGcd[Index].BaseAddress   = Gcd[Index].Base;
      mGcd[Index].Length        = Gcd[Index].Length;
      mGcd[Index].Capabilities  = Gcd[Index].Capabilities;
      std::memcpy (&mGcd[Index].GcdMemoryType, &Gcd[Index].Type, sizeof (UINT32));
    }
  }

  /// The record that hands these maps over with Command.
  MEMORY_MAP_HANDOFF
  Record (
    UINT8  Command
    ) const
  {
    MEMORY_MAP_HANDOFF  Record;

    std::memset (&Record, 0, sizeof (Record));
    Record.Command                 = Command;
    Record.MemoryMapAddress        = reinterpret_cast<UINTN>(MemoryBytes ());
    Record.MemoryMapEntryCount     = mCount;
    Record.MemoryMapDescriptorSize = mStride;
    Record.GcdMemoryMapAddress     = reinterpret_cast<UINTN>(mGcd.data ());
    Record.GcdMemoryMapEntryCount  = mGcdCount;
    return Record;
  }

  const UINT8 *
  MemoryBytes (
    ) const
  {
    return mMemory.data () + 1;
  }

  UINT8 *
  MemoryBytes (
    )
  {
    return mMemory.data () + 1;
  }

  UINTN MemoryLength () const { return mCount * mStride; }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Gcd () const { return mGcd.data (); }
  UINTN GcdLength () const { return mGcdCount * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR); }

private:
  UINTN                                         mStride;
  UINTN                                         mCount;
  UINTN                                         mGcdCount;
  std::vector<UINT8>                            mMemory;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>  mGcd;
};

/// Small maps for hand-offs: two memory-map entries (48-byte stride), one
/// memory-mapped I/O GCD entry.
inline SenderMaps
InlineMaps (
  )
{
  return SenderMaps (
           {
             { EfiConventionalMemory, 0x100000, 0x100 },
             { EfiRuntimeServicesData, 0x300000, 2 },
           },
           { { EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000 } }
           );
}

/// An inline hand-off message: the record, then the memory map, then the
/// GCD map, with the record naming each map by its offset from the
/// record's first byte. Tests may bend any field or the size afterwards.
class InlineMessage {
public:
  InlineMessage (
    UINT8             Command,
    const SenderMaps  &Maps
    )
  {
    MEMORY_MAP_HANDOFF  Record = Maps.Record (Command);

    Record.MemoryMapAddress    = sizeof (MEMORY_MAP_HANDOFF);
    Record.GcdMemoryMapAddress = sizeof (MEMORY_MAP_HANDOFF) + Maps.MemoryLength ();
    mBytes.resize (sizeof (Record) + Maps.MemoryLength () + Maps.GcdLength ());
    std::memcpy (mBytes.data (), &Record, sizeof (Record));
    if (Maps.MemoryLength () != 0) {
      std::memcpy (mBytes.data () + Record.MemoryMapAddress, Maps.MemoryBytes (), Maps.MemoryLength ());
    }

    if (Maps.GcdLength () != 0) {
      std::memcpy (mBytes.data () + Record.GcdMemoryMapAddress, Maps.Gcd (), Maps.GcdLength ());
    }

    mSize = mBytes.size ();
  }

  MEMORY_MAP_HANDOFF *Record () { return reinterpret_cast<MEMORY_MAP_HANDOFF *>(mBytes.data ()); }
  const UINT8 *Bytes () const { return mBytes.data (); }
  UINT8 *Bytes () { return mBytes.data (); }
  /// The message length the sender declares (at most the bytes built).
  UINTN  &Size () { return mSize; }
  UINTN Size () const { return mSize; }

private:
  std::vector<UINT8>  mBytes;
  UINTN               mSize;
};

/// The module state a test compares before and after a delivery.
struct DriverState {
  const void    *MemoryMapCopy;
  UINTN         MemoryMapEntryCount;
  UINTN         MemoryMapDescriptorSize;
  const void    *GcdMemoryMapCopy;
  UINTN         GcdMemoryMapEntryCount;
  BOOLEAN       HandoffEnabled;
  BOOLEAN       ProtocolInstalled;

  bool operator== (const DriverState &Other) const
  {
    return std::memcmp (this, &Other, sizeof (*this)) == 0;
  }
};

inline DriverState
CurrentDriverState (
  )
{
  DriverState  State;

  std::memset (&State, 0, sizeof (State));
  State.MemoryMapCopy           = RegionKind::mMemoryMapCopy;
  State.MemoryMapEntryCount     = RegionKind::mMemoryMapEntryCount;
  State.MemoryMapDescriptorSize = RegionKind::mMemoryMapDescriptorSize;
  State.GcdMemoryMapCopy        = RegionKind::mGcdMemoryMapCopy;
  State.GcdMemoryMapEntryCount  = RegionKind::mGcdMemoryMapEntryCount;
  State.HandoffEnabled          = RegionKind::mHandoffEnabled;
  State.ProtocolInstalled       = RegionKind::mProtocolInstalled;
  return State;
}

/// Checks that the copies are exactly the maps of Maps, in live pool.
::testing::AssertionResult CopiesHold (const zqsmm::SmmModel &Model, const SenderMaps &Maps);

/// Checks that every live pool block is one the driver keeps (SMRAM table,
/// latest copies), of type EfiRuntimeServicesData, and that every pointer
/// the driver keeps is live with the size its count gives.
::testing::AssertionResult PoolHeldOnlyByDriver (const zqsmm::SmmModel &Model);

/// Installations one accepted publish makes: the buffer protocol, then the
/// region-kind protocol, on one handle.
constexpr unsigned  kInstallsPerPublish = 2;

class RegionKindTest : public ::testing::Test {
protected:
  void
  SetUp (
    ) override
  {
    // Nothing of an earlier test's image may outlive its model.
    zqsmm::ResetRegionKindModuleState ();
    mSmramLow  = mModel.AddBackedSmram (0x10000);
    mSmramHigh = mModel.AddBackedSmram (0x2000);
  }

  void
  TearDown (
    ) override
  {
    for (const auto &Error : mModel.Errors ()) {
      ADD_FAILURE () << "model: " << Error;
    }

    EXPECT_TRUE (PoolHeldOnlyByDriver (mModel));
  }

  EFI_STATUS Load () { return zqsmm::LoadRegionKindImage (mModel); }

  /// Loads the image and checks it came up with its handler.
  void
  LoadActive (
    )
  {
    ASSERT_EQ (Load (), EFI_SUCCESS);
    ASSERT_EQ (mModel.HandlerCount (gMemoryMapHandoffGuid), 1u);
    ASSERT_EQ (mModel.HandlerCount (gMemoryMapHandoffInlineGuid), 1u);
  }

  /// Sends Record by SMM communication; returns what the sender is told:
  /// EFI_SUCCESS, or EFI_NOT_FOUND for a refused or failed delivery.
  EFI_STATUS
  Deliver (
    const MEMORY_MAP_HANDOFF  &Record
    )
  {
    auto  Result = mModel.Communicate (gMemoryMapHandoffGuid, &Record, sizeof (Record));

    EXPECT_EQ (Result.CommSizeAfter, sizeof (Record)) << "the handler changed the message length";
    EXPECT_EQ (Result.SmiManageStatus, Result.ReturnStatus == EFI_SUCCESS ? EFI_SUCCESS : EFI_INTERRUPT_PENDING)
      << "the handler reports success or EFI_INTERRUPT_PENDING only";
    return Result.ReturnStatus;
  }

  /// Hands Record, from memory outside SMRAM, to the handler's processing
  /// directly; returns its detailed status.
  EFI_STATUS
  Process (
    const MEMORY_MAP_HANDOFF  &Record
    )
  {
    MEMORY_MAP_HANDOFF  Copy = Record;
    UINTN               Size = sizeof (Copy);

    return ProcessRaw (&Copy, &Size);
  }

  /// The handler's processing with any buffer and size pointer.
  EFI_STATUS
  ProcessRaw (
    VOID   *CommBuffer,
    UINTN  *CommBufferSize
    )
  {
    return RegionKind::ProcessMemoryMapHandoff (RegionKind::HandoffForm::ByAddress, CommBuffer, CommBufferSize);
  }

  /// Dispatches straight through the SMST, as SMM code can, with any
  /// buffer and size pointer; returns what SmiManage returns.
  EFI_STATUS
  DispatchRaw (
    VOID   *CommBuffer,
    UINTN  *CommBufferSize
    )
  {
    return mModel.Smst ()->SmiManage (&gMemoryMapHandoffGuid, nullptr, CommBuffer, CommBufferSize);
  }

  /// The protocol as another SMM driver finds it, or nullptr.
  SMM_REGION_KIND_PROTOCOL *
  LocateProtocol (
    )
  {
    VOID  *Interface = nullptr;

    if (mModel.Smst ()->SmmLocateProtocol (&gSmmRegionKindProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
      return nullptr;
    }

    return static_cast<SMM_REGION_KIND_PROTOCOL *>(Interface);
  }

  /// Loads, publishes Maps and returns the installed protocol.
  SMM_REGION_KIND_PROTOCOL *
  PublishAndLocate (
    const SenderMaps  &Maps
    )
  {
    EXPECT_EQ (Load (), EFI_SUCCESS);
    EXPECT_EQ (Deliver (Maps.Record (HANDOFF_COMMAND_PUBLISH)), EFI_SUCCESS);
    return LocateProtocol ();
  }

  EFI_PHYSICAL_ADDRESS
  SmramAddress (
    size_t  Index,
    UINTN   Offset = 0
    ) const
  {
    return mModel.SmramDescriptors ()[Index].CpuStart + Offset;
  }

  /// Sends an inline message by MM communication under the inline GUID;
  /// returns what the sender is told.
  EFI_STATUS
  DeliverInline (
    const InlineMessage  &Message
    )
  {
    auto  Result = mModel.Communicate (gMemoryMapHandoffInlineGuid, Message.Bytes (), Message.Size ());

    EXPECT_EQ (Result.CommSizeAfter, Message.Size ()) << "the handler changed the message length";
    EXPECT_EQ (Result.SmiManageStatus, Result.ReturnStatus == EFI_SUCCESS ? EFI_SUCCESS : EFI_INTERRUPT_PENDING)
      << "the handler reports success or EFI_INTERRUPT_PENDING only";
    return Result.ReturnStatus;
  }

  zqsmm::SmmModel  mModel{ zqsmm::kImageKind };
  size_t           mSmramLow  = 0;
  size_t           mSmramHigh = 0;
};
}  // namespace zqtest

#endif
