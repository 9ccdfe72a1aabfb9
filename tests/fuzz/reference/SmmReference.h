/** @file
  Independent reference of the region-kind service: the hand-off handler's
  decisions and state, and the answers of the query protocol. Written from
  the rules of the service with exact (128-bit) arithmetic and plain byte
  vectors, sharing no code with the driver.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef ZQ_FUZZ_SMM_REFERENCE_H_
#define ZQ_FUZZ_SMM_REFERENCE_H_

#include <cstdint>
#include <vector>

namespace zqref {

typedef unsigned __int128 U128;

constexpr uint64_t kSuccess          = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ULL;
constexpr uint64_t kAccessDenied     = 0x800000000000000FULL;
constexpr uint64_t kNotFound         = 0x800000000000000EULL;

constexpr uint64_t kRecordSize       = 56;
constexpr uint64_t kGcdEntrySize     = 56;
constexpr uint64_t kMinDescriptorSize = 40;
constexpr uint8_t  kNoType           = 0xFF;

struct SmramRange {
  uint64_t    Start;  ///< CpuStart
  uint64_t    Size;   ///< PhysicalSize
};

/// Does [A, A + L) overlap [S, S + N)? Exact; L above 0.
bool Overlaps (uint64_t A, U128 L, uint64_t S, uint64_t N);

/// A region of length 0 lies outside SMRAM; otherwise it overlaps nothing.
bool OutsideSmram (uint64_t A, U128 L, const std::vector<SmramRange> &Smram);

/// Is [A, A + L) contained in [S, S + N)? False when A + L exceeds 64 bits.
bool Contains (uint64_t A, uint64_t L, uint64_t S, U128 N);

/// Decoded fields of a hand-off record.
struct Record {
  uint8_t     Command;
  uint64_t    MemoryMapAddress;
  uint64_t    MemoryMapEntryCount;
  uint64_t    MemoryMapDescriptorSize;
  uint64_t    GcdMemoryMapAddress;
  uint64_t    GcdMemoryMapEntryCount;
};

Record DecodeRecord (const uint8_t *Bytes56);

/// How the handler must treat a delivery before it allocates anything.
enum class Verdict {
  Ignored,   ///< closed: EFI_SUCCESS, nothing looked at
  Refused,   ///< status in RefusalStatus, nothing changed
  Accepted   ///< copies are replaced
};

struct Delivery {
  bool        CommBufferNull;
  uint64_t    CommBufferAddress;   ///< where the record lies
  bool        SizePointerNull;
  uint64_t    SizeValue;           ///< *CommBufferSize
  Record      Rec;                 ///< meaningful when the record is read
  /// Inline form (the second handler GUID): the two address fields are
  /// offsets from the record's first byte, the maps lie in the message,
  /// whose SizeValue bytes are MessageBytes.
  bool            Inline       = false;
  const uint8_t   *MessageBytes = nullptr;
};

/// The MM model the handler runs on, as far as its buffer checks go.
struct MmWorld {
  /// Standalone MM: the message may be the core's copy inside one MMRAM
  /// range, and memory outside MMRAM is readable only inside the ranges of
  /// the MM HOB list's resource HOBs (Mapped), touching ones merged.
  bool                       Standalone = false;
  std::vector<SmramRange>    Mapped;
};

/// Model of the handler's module state.
struct HandlerState {
  bool                    Enabled     = true;
  bool                    Installed   = false;
  int                     InstallCalls = 0;
  bool                    MmAllocated = false;   ///< mMemoryMapCopy != NULL
  std::vector<uint8_t>    MmBytes;
  uint64_t                MmCount     = 0;
  uint64_t                MmDescriptorSize = 0;  ///< meaningful when MmCount > 0
  bool                    GcdAllocated = false;
  std::vector<uint8_t>    GcdBytes;
  uint64_t                GcdCount    = 0;
};

/// Can SMM read [A, A + L) at all: within the processor's address width
/// (the highest address MaxAddress)? A region of length 0 is never read.
bool Readable (uint64_t A, U128 L, uint64_t MaxAddress);

/// Pre-allocation verdict for a delivery against the driver's SMRAM table,
/// on a processor whose highest address is MaxAddress. AllSmram, when
/// given, is the platform's whole SMRAM as SmmMemLib knows it, which the
/// driver's table may lack part of: a region sharing a byte with it is
/// refused too.
Verdict Judge (const HandlerState &State, const Delivery &D, const std::vector<SmramRange> &Smram,
               uint64_t *RefusalStatus, uint64_t MaxAddress = ~0ULL,
               const std::vector<SmramRange> *AllSmram = nullptr, const MmWorld *World = nullptr);

/**
  Apply one delivery to State, as the handler must.

  @param ReadSource  reads Length bytes at a physical address (only called for
                     accepted regions).
  @param FailAlloc   which allocation of this delivery fails: 0 none, 1 the
                     memory-map copy, 2 the GCD copy.
  @param AllocFailStatus  status the allocator fails with.
  @param InstallStatus    status the first SmmInstallProtocolInterface
                          gives (the buffer protocol's).
  @param SecondInstallStatus  status the second gives (the region-kind
                          protocol's), made only when the first succeeded.
  @return the status the handler must return.
**/
template<typename ReadFn>
uint64_t Apply (HandlerState &State, const Delivery &D, const std::vector<SmramRange> &Smram,
                ReadFn ReadSource, int FailAlloc, uint64_t AllocFailStatus, uint64_t InstallStatus,
                uint64_t MaxAddress = ~0ULL, const std::vector<SmramRange> *AllSmram = nullptr,
                const MmWorld *World = nullptr, uint64_t SecondInstallStatus = 0)
{
  uint64_t Refusal = 0;
  // Inline, a map is read from the message bytes at its offset.
  auto  Read = [&](uint64_t A, uint64_t L) {
    if (!D.Inline) {
      return ReadSource (A, L);
    }
    // An empty map's offset may be anything: it is never used.
    if (L == 0) {
      return std::vector<uint8_t> ();
    }
    return std::vector<uint8_t> (D.MessageBytes + A, D.MessageBytes + A + L);
  };
  switch (Judge (State, D, Smram, &Refusal, MaxAddress, AllSmram, World)) {
    case Verdict::Ignored:
      return kSuccess;
    case Verdict::Refused:
      return Refusal;
    case Verdict::Accepted:
      break;
  }
  const Record &R = D.Rec;
  if (R.Command == 0x20 || R.Command == 0x30) {
    State.Enabled = false;
  }
  // Memory-map copy.
  State.MmBytes.clear ();
  if (FailAlloc == 1) {
    State.MmAllocated = false;
    State.MmCount     = 0;
    return AllocFailStatus;
  }
  uint64_t MmLen = R.MemoryMapEntryCount * R.MemoryMapDescriptorSize;
  State.MmAllocated = true;
  State.MmCount     = R.MemoryMapEntryCount;
  State.MmDescriptorSize = R.MemoryMapDescriptorSize;
  State.MmBytes     = Read (R.MemoryMapAddress, MmLen);
  // GCD copy.
  State.GcdBytes.clear ();
  if (FailAlloc == 2) {
    State.GcdAllocated = false;
    State.GcdCount     = 0;
    return AllocFailStatus;
  }
  uint64_t GcdLen = R.GcdMemoryMapEntryCount * kGcdEntrySize;
  State.GcdAllocated = true;
  State.GcdCount     = R.GcdMemoryMapEntryCount;
  State.GcdBytes     = Read (R.GcdMemoryMapAddress, GcdLen);
  if (R.Command != 0x10 || State.Installed) {
    return kSuccess;
  }
  State.Installed = true;
  State.InstallCalls++;
  if (InstallStatus != kSuccess) {
    return InstallStatus;
  }
  State.InstallCalls++;
  return SecondInstallStatus;
}

/// Answer of LookupMemoryType on the given copies.
uint64_t LookupMemoryType (uint64_t Address, uint64_t Length,
                           const uint8_t *Mm, uint64_t MmCount, uint64_t MmDescriptorSize,
                           const uint8_t *Gcd, uint64_t GcdCount, uint32_t *Type);

/// Whether every byte of [Address, Address + Length) is SMRAM, all ranges
/// taken as one whole; a range one range contains by the containment rule
/// is inside whatever its length.
bool InsideSmramUnion (uint64_t Address, uint64_t Length, const std::vector<SmramRange> &Smram);

/// Most entries per map in one delivery (PcdRegionKindHandoffMaxEntries as
/// the package ships it) and the largest pool request.
constexpr uint64_t  kMaxEntries     = 8192;
constexpr uint64_t  kMaxPoolRequest = 1ULL << 40;

/// Answer of the buffer check (after a publish) on the given copies and
/// SMRAM table: refused when the range does not end within 64 bits, when
/// it or, empty, its first byte shares a byte with SMRAM or with untested
/// memory (GCD reserved, present and initialized, not tested; an empty
/// entry holds none), or unless
/// entries contain it and every one has an allowed type.
uint64_t CheckBuffer (uint64_t Address, uint64_t Length, uint64_t Allowed,
                      const uint8_t *Mm, uint64_t MmCount, uint64_t MmDescriptorSize,
                      const uint8_t *Gcd, uint64_t GcdCount, const std::vector<SmramRange> &Smram);

/// Answer of IsSmramRange on an SMRAM table.
uint64_t IsSmramRange (uint64_t Address, uint64_t Length, const std::vector<SmramRange> &Smram,
                       bool *InSmram);

}  // namespace zqref

#endif
