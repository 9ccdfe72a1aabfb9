/** @file
  Fuzzes the device-path helpers of the recovery driver on paths that end
  (with an end node, or cut short by a node of type 0 or length 0), each in
  a buffer of exactly its size so that any read past it is reported:
  GetDevicePathSize, DuplicateDevicePath, AppendDevicePath (every NULL
  combination) and FileDevicePath (a handle with the path, without one, or
  NULL; names of any length that fits a node) must give the reference's
  bytes in fresh pool buffers of exactly that size, leave their inputs
  unchanged, and with a failed allocation return NULL and leak nothing.

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DxeFuzzCommon.h"

#include "RescueHotkeyImage.h"

#include <cstring>
#include <memory>

using namespace zqfuzz;
using namespace zqdxe;

namespace {

/// A path: built from nodes, or raw bytes that must still end.
zqref::Bytes
DecodeAnyPath (FuzzInput &In)
{
  zqref::Bytes  Raw = (In.U8 () & 3) != 3 ? DecodeDevicePath (In, false, 0) : In.Bytes (In.Below (64));
  if (!zqref::WalkForSize (Raw).Bounded) {
    zqref::AddEnd (Raw);
    if (!zqref::WalkForSize (Raw).Bounded) {
      Raw.clear ();
      zqref::AddEnd (Raw);
    }
  }
  return Raw;
}

/// The result must be a fresh pool buffer holding exactly Expected.
void
CheckResult (Firmware &Fw, EFI_DEVICE_PATH_PROTOCOL *Result, const zqref::Bytes &Expected,
             const std::vector<const void *> &Inputs)
{
  Check (Result != nullptr);
  Check (Fw.IsLivePool (Result) && Fw.PoolSize (Result) == Expected.size ());
  for (const void *Input : Inputs) {
    Check (Input != Result);
  }
  Check (Expected.empty () || std::memcmp (Result, Expected.data (), Expected.size ()) == 0);
  Fw.Release (Result);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  FuzzInput  In (Data, Size);
  Firmware   Fw;

  // Paths in heap buffers of exactly their size.
  zqref::Bytes  A = DecodeAnyPath (In);
  zqref::Bytes  B = DecodeAnyPath (In);
  std::unique_ptr<uint8_t[]>  PathA (new uint8_t[A.size ()]);
  std::unique_ptr<uint8_t[]>  PathB (new uint8_t[B.size ()]);
  std::memcpy (PathA.get (), A.data (), A.size ());
  std::memcpy (PathB.get (), B.data (), B.size ());
  auto  *Pa = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathA.get ());
  auto  *Pb = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathB.get ());

  // A file name of 0 to 300 code units, none of them 0.
  std::u16string  Name;
  unsigned        NameMode = In.U8 ();
  if (NameMode < 0xC0) {
    Name = u"\\ZQVEM\\zqloader.efi";
  } else {
    unsigned  Length = NameMode == 0xFF ? 300 : In.Below (40);
    for (unsigned I = 0; I < Length; I++) {
      char16_t  C = (char16_t)In.U16 ();
      Name.push_back (C == 0 ? u'x' : C);
    }
  }
  std::unique_ptr<CHAR16[]>  NameBuffer (new CHAR16[Name.size () + 1]);
  std::memcpy (NameBuffer.get (), Name.data (), Name.size () * 2);
  NameBuffer[Name.size ()] = 0;

  EFI_HANDLE  WithPath = Fw.Install (nullptr, gEfiDevicePathProtocolGuid, Pa);
  EFI_HANDLE  Other    = Fw.Install (nullptr, gEfiBlockIoProtocolGuid, Pb);
  size_t      PoolBase = Fw.LivePoolCount ();

  Check (::RescueHotkey::GetDevicePathSize (nullptr) == 0);
  Check (::RescueHotkey::GetDevicePathSize (Pa) == zqref::WalkForSize (A).Size);
  Check (::RescueHotkey::GetDevicePathSize (Pb) == zqref::WalkForSize (B).Size);

  // Now and then one of the allocations below fails.
  uint8_t  Fail = In.U8 ();
  if ((Fail & 0xF0) == 0xF0) {
    Fw.FailAllocation (1 + (Fail & 0x07));
  }
  unsigned  AllocationsBefore = Fw.Calls ("AllocatePool");

  struct Op {
    EFI_DEVICE_PATH_PROTOCOL  *Result;
    zqref::Bytes              Expected;
  };
  std::vector<Op>  Ops;
  Ops.push_back ({ ::RescueHotkey::DuplicateDevicePath (Pa), zqref::Duplicate (A) });
  Ops.push_back ({ ::RescueHotkey::AppendDevicePath (Pa, Pb), zqref::Append (&A, &B) });
  Ops.push_back ({ ::RescueHotkey::AppendDevicePath (nullptr, Pb), zqref::Append (nullptr, &B) });
  Ops.push_back ({ ::RescueHotkey::AppendDevicePath (Pa, nullptr), zqref::Append (&A, nullptr) });
  Ops.push_back ({ ::RescueHotkey::AppendDevicePath (nullptr, nullptr), zqref::Append (nullptr, nullptr) });
  Ops.push_back ({ ::RescueHotkey::FileDevicePath (WithPath, NameBuffer.get ()), zqref::FilePath (&A, Name) });
  Ops.push_back ({ ::RescueHotkey::FileDevicePath (Other, NameBuffer.get ()), zqref::FilePath (nullptr, Name) });
  Ops.push_back ({ ::RescueHotkey::FileDevicePath (nullptr, NameBuffer.get ()), zqref::FilePath (nullptr, Name) });
  bool  Failed = Fw.Calls ("AllocatePool") - AllocationsBefore >= (unsigned)(1 + (Fail & 0x07)) &&
                 (Fail & 0xF0) == 0xF0;
  Fw.ClearInjections ();

  unsigned  Nulls = 0;
  for (Op &O : Ops) {
    if (O.Result == nullptr) {
      Nulls++;
      continue;
    }
    CheckResult (Fw, O.Result, O.Expected, { Pa, Pb });
  }
  // One failed allocation makes exactly one operation give NULL.
  Check (Nulls == (Failed ? 1u : 0u));
  Check (std::memcmp (PathA.get (), A.data (), A.size ()) == 0);
  Check (std::memcmp (PathB.get (), B.data (), B.size ()) == 0);
  Check (std::memcmp (NameBuffer.get (), Name.data (), Name.size () * 2) == 0);
  Check (Fw.LivePoolCount () == PoolBase);
  Check (Fw.Faults ().empty ());
  return 0;
}
